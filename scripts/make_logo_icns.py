#!/usr/bin/env python3
"""Renders a logo SVG at 128 and 256 pixels and packs both PNGs into an .icns.

Usage: make_logo_icns.py LOGO.svg OUT.icns   (needs rsvg-convert)

An .icns file is the magic "icns" and the total length (big-endian), then
entries of a four-letter type, the entry length (header included) and the
data: "ic07" holds a 128x128 PNG, "ic08" a 256x256 PNG.
"""
import struct
import subprocess
import sys


def render(svg, size):
    return subprocess.run(
        ["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png", svg],
        check=True, capture_output=True).stdout


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    svg, out = sys.argv[1], sys.argv[2]
    entries = b""
    for kind, size in ((b"ic07", 128), (b"ic08", 256)):
        png = render(svg, size)
        entries += kind + struct.pack(">I", 8 + len(png)) + png
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(entries)) + entries)


if __name__ == "__main__":
    main()

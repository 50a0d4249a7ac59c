#!/usr/bin/env bash
# Generates the demo release of Quorvia Vexlo Video Downloader:
#   OUT/QuorviaVexlo-2.4.0-mac.zip   the product archive (a small launchable
#                                    app folder with symlinks and incompressible
#                                    bulk, so the download uses ranged parts)
#   OUT/QuorviaVexlo-2.4.0-mac.7z    the same as 7z (use with --installer-format 7z)
#   OUT/node_modules-2.4.0.zip       component "node_modules" carrying node_modules.asar_tmp
#   OUT/ffmpeg-6.1.7z                component "ffmpeg", an ordinary folder
#   OUT/latest-mac.yml               the feed (relative addresses, or under --base-url)
#
# usage: make-demo-release.sh OUT --feed-tool PATH [--bulk-mib N] [--base-url URL]
#                             [--installer-format zip|7z]
set -euo pipefail

out=""; feed_tool=""; bulk_mib=60; base_url=""; format=zip
while [ $# -gt 0 ]; do
  case "$1" in
    --feed-tool) feed_tool=$2; shift 2 ;;
    --bulk-mib) bulk_mib=$2; shift 2 ;;
    --base-url) base_url=$2; shift 2 ;;
    --installer-format) format=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
[ -n "$out" ] && [ -x "$feed_tool" ] || { echo "usage: $0 OUT --feed-tool PATH [--bulk-mib N] [--base-url URL]" >&2; exit 2; }

version=2.4.0
name="Quorvia Vexlo Video Downloader"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

app="$work/app/$name.app"
fw="$app/Contents/Frameworks/VexloCore.framework"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources" "$fw/Versions/A/Resources"
cat > "$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleName</key><string>$name</string>
  <key>CFBundleIdentifier</key><string>com.quorvia.vexlo</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
  <key>CFBundleExecutable</key><string>vexlo</string>
</dict></plist>
PLIST
cat > "$app/Contents/MacOS/vexlo" <<'SH'
#!/bin/sh
# The demo product: tells that it runs and where it lies.
here=$(cd "$(dirname "$0")/../.." && pwd)
echo "Quorvia Vexlo Video Downloader 2.4.0 is running from $here"
SH
chmod +x "$app/Contents/MacOS/vexlo"
echo "VexloCore resources" > "$fw/Versions/A/Resources/info.txt"
printf 'core library\n' > "$fw/Versions/A/VexloCore"
ln -s A "$fw/Versions/Current"
ln -s Versions/Current/Resources "$fw/Resources"
ln -s Versions/Current/VexloCore "$fw/VexloCore"
head -c "$((bulk_mib * 1024 * 1024))" /dev/urandom > "$app/Contents/Resources/media.bin"

installer="QuorviaVexlo-$version-mac.$format"
rm -f "$out/QuorviaVexlo-$version-mac.zip" "$out/QuorviaVexlo-$version-mac.7z"
(cd "$work/app" && zip -q -r -y -0 "$out/QuorviaVexlo-$version-mac.zip" "$name.app")
(cd "$work/app" && 7zz a -bd -snl -mx0 "$out/QuorviaVexlo-$version-mac.7z" "$name.app" >/dev/null)

mkdir -p "$work/nm"
head -c $((2 * 1024 * 1024)) /dev/urandom > "$work/nm/node_modules.asar_tmp"
rm -f "$out/node_modules-$version.zip"
(cd "$work/nm" && zip -q -0 "$out/node_modules-$version.zip" node_modules.asar_tmp)

mkdir -p "$work/ff/ffmpeg/bin"
printf '#!/bin/sh\necho ffmpeg 6.1 demo\n' > "$work/ff/ffmpeg/bin/ffmpeg"
chmod +x "$work/ff/ffmpeg/bin/ffmpeg"
head -c $((1024 * 1024)) /dev/urandom > "$work/ff/ffmpeg/bin/libav.so"
rm -f "$out/ffmpeg-6.1.7z"
(cd "$work/ff" && 7zz a -bd -mx1 "$out/ffmpeg-6.1.7z" ffmpeg >/dev/null)

args=(write "$out" --version "$version" --installer "$installer"
      --component "node_modules:$version:node_modules-$version.zip:md5"
      --component "ffmpeg:6.1:ffmpeg-6.1.7z:sha512")
[ -n "$base_url" ] && args+=(--base-url "$base_url")
"$feed_tool" "${args[@]}" >/dev/null
echo "$out/latest-mac.yml"

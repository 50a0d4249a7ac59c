#!/usr/bin/env python3
"""Starts the installer window RUNS times (under a display) against a feed and
measures, per run:
  start   - from exec to the page's "frontend init" log record (the page's
            first script after mount, just before its first paint)
  peak    - the peak of the summed PSS of online_installer, WebKitWebProcess
            and WebKitNetworkProcess (from /proc/PID/smaps_rollup, sampled
            every 100 ms from then on while the window is open)
usage: window_probe.py EXECUTABLE FEED_URL WORK_DIR RUNS
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

NAMES = ("online_installe", "WebKitWebProces", "WebKitNetworkPr")  # comm is cut at 15 bytes
LOG = "Library/Logs/com.quorvia.vexlo.installer/Quorvia Vexlo Video Downloader Installer.log"


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def pss_kib(pids):
    by_name = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            if comm not in NAMES:
                continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        by_name[comm] = by_name.get(comm, 0) + int(line.split()[1])
                        break
        except OSError:
            continue
    return by_name


def one_run(exe, feed, work):
    # A fresh installation each time, but the caches of a user who has run
    # programs before (fontconfig, WebKit): the first run warms them.
    home = os.path.join(work, "home")
    for entry in ("Library", "Applications"):
        shutil.rmtree(os.path.join(home, entry), ignore_errors=True)
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
    env.pop("FEED_URL", None)
    log = os.path.join(home, LOG)
    begin = time.monotonic()
    proc = subprocess.Popen([exe, "--feed-url", feed], env=env,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "stderr.txt"), "w"))
    start = None
    peak, peak_parts = 0, {}
    next_sample = begin
    while proc.poll() is None and time.monotonic() - begin < 60:
        now = time.monotonic()
        if start is None:
            try:
                with open(log) as f:
                    if "frontend init" in f.read():
                        start = now - begin
            except OSError:
                pass
        # Reading smaps_rollup walks the process's page tables under its
        # memory lock and slows it: sample only once the page runs.
        if start is not None and now >= next_sample:
            parts = pss_kib(descendants(proc.pid))
            if sum(parts.values()) > peak:
                peak, peak_parts = sum(parts.values()), parts
            next_sample = now + 0.1
        time.sleep(0.005)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    return start, peak, peak_parts, proc.returncode


def main():
    exe, feed, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    starts, peaks = [], []
    one_run(exe, feed, work)  # warm-up
    for i in range(runs):
        start, peak, parts, status = one_run(exe, feed, work)
        detail = ", ".join(f"{k} {v / 1024:.0f}" for k, v in sorted(parts.items()))
        print(f"run {i + 1}: frontend init {start * 1000 if start else float('nan'):.0f} ms, "
              f"peak PSS {peak / 1024:.0f} MiB ({detail}), exit {status}")
        if start:
            starts.append(start * 1000)
        peaks.append(peak / 1024)
    print(f"frontend init: median {statistics.median(starts):.0f} ms, "
          f"min {min(starts):.0f}, max {max(starts):.0f}")
    print(f"peak PSS: median {statistics.median(peaks):.0f} MiB, max {max(peaks):.0f} MiB")


if __name__ == "__main__":
    main()

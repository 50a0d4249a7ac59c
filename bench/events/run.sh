#!/usr/bin/env bash
# Event delivery benchmark (not a test, not in CI). Release build, under Xvfb.
#   1. events per second a real page receives (batched delivery), N events
#   2. a 1 GiB loopback download with the installer's engine, one event per
#      progress message: headless, with an idle window (no events) and with
#      the window receiving the events, RUNS times each (sorted by speed)
# Environment: RUNS (default 3), BUILD (default build-bench-events), N (default 1000000).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
RUNS="${RUNS:-3}"
N="${N:-1000000}"
BUILD="${BUILD:-$ROOT/build-bench-events}"
SIZE=$((1024 * 1048576))

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
ninja -C "$BUILD" -j2 bench_events >/dev/null
DRIVER="$BUILD/bench/events/bench_events"
XVFB=("$ROOT/tests/shell/with-xvfb.sh")
export HOME="$BUILD/bench-home"
mkdir -p "$HOME"

echo "== event rate ($N events)"
for _ in $(seq "$RUNS"); do "${XVFB[@]}" "$DRIVER" rate "$N" 2>/dev/null | grep '^events'; done
echo "== 1 GiB download"
for _ in $(seq "$RUNS"); do
  "$DRIVER" download "$SIZE" --headless 2>/dev/null
  "${XVFB[@]}" "$DRIVER" download "$SIZE" --idle-window 2>/dev/null | grep MiB
  "${XVFB[@]}" "$DRIVER" download "$SIZE" 2>/dev/null | grep MiB
done | sort -k1,1 -k7,7n

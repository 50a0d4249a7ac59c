#!/usr/bin/env bash
# The newcomer's run: installs what is missing, builds, generates the demo
# release, serves it on 127.0.0.1 and runs the real installer window against
# it with a separate HOME under the build folder (your own home is never
# touched). Without a display it runs under Xvfb by itself and saves
# screenshots of the stages.
#
# usage: scripts/demo.sh [--bulk-mib N] [--rate-mib R]
#   N: size of the product's incompressible bulk in MiB (default 60)
#   R: per-connection rate of the demo server in MiB/s, so the stages can be
#      watched (default 4; 0 for full loopback speed)
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache hits across clones in other folders.
export CCACHE_BASEDIR="$(pwd)"
root=$(pwd)
bulk_mib=60
rate_mib=4
while [ $# -gt 0 ]; do
  case "$1" in
    --bulk-mib) bulk_mib=$2; shift 2 ;;
    --rate-mib) rate_mib=$2; shift 2 ;;
    *) echo "usage: $0 [--bulk-mib N] [--rate-mib R]" >&2; exit 2 ;;
  esac
done

bash scripts/setup-deps.sh
bash scripts/build-ui.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target online_installer oi-feed oi-serve

build="$root/build/release"
demo="$build/demo"
exe="$build/Quorvia Vexlo Video Downloader Installer.app/Contents/MacOS/online_installer"
rm -rf "$demo"
mkdir -p "$demo/home" "$demo/bin" "$demo/screens"

echo "=== generating the demo release"
bash scripts/make-demo-release.sh "$demo/release" --feed-tool "$build/tools/oi-feed" --bulk-mib "$bulk_mib" >/dev/null
printf '<!doctype html><title>tracking</title>\n' > "$demo/release/tracking.html"

rate_args=()
[ "$rate_mib" != 0 ] && rate_args=(--rate-mib "$rate_mib")
"$build/tools/oi-serve" "$demo/release" "${rate_args[@]}" > "$demo/serve.out" 2> "$demo/serve.log" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$demo/serve.out" ] && break; sleep 0.1; done
base=$(head -n 1 "$demo/serve.out")
echo "=== serving the release at $base"

# The desktop opener that launches the installed application: here it runs
# the demo product's own executable.
cat > "$demo/bin/xdg-open" <<SH
#!/bin/sh
"\$1/Contents/MacOS/vexlo" > "$demo/launched.txt" 2>&1
SH
chmod +x "$demo/bin/xdg-open"

# Runs the installer; with a folder given, saves a screenshot of the screen
# every half second while it runs.
cat > "$demo/run-installer.sh" <<'SH'
#!/usr/bin/env bash
exe=$1; feed=$2; screens=${3:-}
"$exe" --feed-url "$feed" &
pid=$!
if [ -n "$screens" ]; then
  n=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$((n + 1))
    import -window root "$screens/stage-$(printf %03d $n).png" 2>/dev/null || true
    sleep 0.3
  done
fi
status=0
wait "$pid" || status=$?
if [ -n "$screens" ]; then
  # Keep one picture of each distinct screen.
  declare -A seen
  for f in "$screens"/stage-*.png; do
    [ -e "$f" ] || continue
    sum=$(md5sum < "$f" | cut -c1-32)
    if [ -n "${seen[$sum]:-}" ]; then rm -f "$f"; else seen[$sum]=1; fi
  done
fi
exit "$status"
SH
chmod +x "$demo/run-installer.sh"

echo "=== running the installer (HOME=$demo/home)"
status=0
if [ -n "${DISPLAY:-}" ]; then
  HOME="$demo/home" PATH="$demo/bin:$PATH" TRACE_URL="$base/tracking.html" \
    "$demo/run-installer.sh" "$exe" "$base/latest-mac.yml" || status=$?
else
  # No accessibility bus on a bare X server: keep its warnings out.
  NO_AT_BRIDGE=1 HOME="$demo/home" PATH="$demo/bin:$PATH" TRACE_URL="$base/tracking.html" \
    xvfb-run -a -s "-screen 0 800x600x24" \
    "$demo/run-installer.sh" "$exe" "$base/latest-mac.yml" "$demo/screens" || status=$?
fi

app="$demo/home/Applications/Quorvia Vexlo Video Downloader.app"
log="$demo/home/Library/Logs/com.quorvia.vexlo.installer/Quorvia Vexlo Video Downloader Installer.log"
echo
echo "installer exit status: $status"
if [ -d "$app" ]; then
  echo "installed product:     $app"
  [ -s "$demo/launched.txt" ] && echo "launched:              $(cat "$demo/launched.txt")"
  echo "components:            $demo/home/Library/Application Support/Quorvia Vexlo Video Downloader/com.quorvia.vexlo"
else
  echo "the product was not installed; see the log"
fi
echo "installer log:         $log"
[ -z "${DISPLAY:-}" ] && echo "screenshots:           $demo/screens"
exit "$status"

#!/usr/bin/env bash
# Installation benchmark (heavy; not a test, not in CI). Needs bench/setup.sh.
#
# Serves the demo release (scripts/make-demo-release.sh, BULK_MIB MiB of
# incompressible product bulk) from /dev/shm through nginx on 127.0.0.1 and
# times, in one hyperfine invocation per server setting:
#   installer - the install command (bench_install: the installation library
#               as the page starts it, command to install_finished, no window)
#   naive     - naive-install.sh: curl, openssl and 7zz, one file after another
# once on plain loopback and once with nginx's limit_rate 10m per connection.
# Then the real installer window under Xvfb (window_probe.py): time from exec
# to the page's "frontend init" record, and the peak PSS of the UI, web and
# network processes during an installation from the limited server.
#
# Environment: RUNS (default 7), PORT (default 18090), BULK_MIB (default 60),
# BUILD (default build/release), OUT (default /dev/shm/oi-bench-install/results).
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
RUNS="${RUNS:-7}"
PORT="${PORT:-18090}"
BULK_MIB="${BULK_MIB:-60}"
BUILD="${BUILD:-$ROOT/build/release}"
SHM=/dev/shm/oi-bench-install
OUT="${OUT:-$SHM/results}"
WWW="$SHM/www"
NGX="$SHM/nginx"
WORK="$SHM/work"
BASE="http://127.0.0.1:$PORT"

for tool in nginx hyperfine curl openssl 7zz xvfb-run python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run bench/setup.sh" >&2; exit 1; }
done

echo "== building (release preset)"
(cd "$ROOT" && cmake --preset release >/dev/null)
ninja -C "$BUILD" -j2 bench_install online_installer oi-feed >/dev/null
DRIVER="$BUILD/bench/install/Bench.app/Contents/MacOS/bench_install"
INSTALLER="$BUILD/Quorvia Vexlo Video Downloader Installer.app/Contents/MacOS/online_installer"

rm -rf "$WWW" "$WORK"
mkdir -p "$WWW/bugreport" "$NGX/logs" "$NGX/tmp" "$OUT" "$WORK/bin"
chmod 755 "$SHM" "$WWW"
echo "== generating the demo release ($BULK_MIB MiB bulk)"
bash "$ROOT/scripts/make-demo-release.sh" "$WWW" --feed-tool "$BUILD/tools/oi-feed" \
  --bulk-mib "$BULK_MIB" --base-url "$BASE/files" >/dev/null
sed "s#$BASE/files/#$BASE/slow/#" "$WWW/latest-mac.yml" >"$WWW/latest-mac-slow.yml"
printf '{"version":2,"server_url":"%s/upload"}' "$BASE" >"$WWW/bugreport/BugReport.php"
chmod -R a+r "$WWW"
# The desktop opener that would launch the installed application: nothing.
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"

cat >"$NGX/nginx.conf" <<NGINX
worker_processes 1;
pid $NGX/nginx.pid;
error_log $NGX/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  client_body_temp_path $NGX/tmp/body;
  proxy_temp_path $NGX/tmp/proxy;
  fastcgi_temp_path $NGX/tmp/fastcgi;
  uwsgi_temp_path $NGX/tmp/uwsgi;
  scgi_temp_path $NGX/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$PORT;
    location /files/ { alias $WWW/; }
    location /slow/ { alias $WWW/; limit_rate 10m; }
    location /bugreport/ { alias $WWW/bugreport/; }
  }
}
NGINX
nginx -p "$NGX" -c "$NGX/nginx.conf" -t -q
nginx -p "$NGX" -c "$NGX/nginx.conf"
trap 'nginx -p "$NGX" -c "$NGX/nginx.conf" -s quit || true' EXIT
sleep 0.5

run_set() {  # label feed
  local label="$1" feed="$2" home="$WORK/home"
  echo "== $label"
  hyperfine --runs "$RUNS" --warmup 1 --prepare "rm -rf $home" \
    --export-json "$OUT/$label.json" \
    -n installer "$DRIVER $feed $home $BASE" \
    -n naive "$HERE/naive-install.sh $feed $home"
  # Both must have installed the product.
  rm -rf "$home"; "$DRIVER" "$feed" "$home" "$BASE" >/dev/null
  [ -f "$home/Applications/Quorvia Vexlo Video Downloader.app/Contents/Frameworks/VexloCore.framework/Resources/info.txt" ]
  rm -rf "$home"; "$HERE/naive-install.sh" "$feed" "$home" >/dev/null
  [ -f "$home/Applications/Quorvia Vexlo Video Downloader.app/Contents/Frameworks/VexloCore.framework/Resources/info.txt" ]
}

run_set loopback "$BASE/files/latest-mac.yml"
run_set limited-10m "$BASE/files/latest-mac-slow.yml"

echo "== the window: start and memory (installation from the limited server)"
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24" \
  python3 "$HERE/window_probe.py" "$INSTALLER" "$BASE/files/latest-mac-slow.yml" "$WORK" "$RUNS" \
  | tee "$OUT/window.txt"

echo "== summary (mean wall s; installer / naive)"
for f in "$OUT"/loopback.json "$OUT"/limited-10m.json; do
  python3 - "$f" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
r = {x["command"]: x for x in data["results"]}
i, n = r["installer"], r["naive"]
sd = lambda x: x["stddev"] or 0.0
print(f"{sys.argv[1].rsplit('/', 1)[-1]:18s} installer {i['mean']:.3f} ± {sd(i):.3f}  "
      f"naive {n['mean']:.3f} ± {sd(n):.3f}  ratio {i['mean'] / n['mean']:.2f}")
PY
done

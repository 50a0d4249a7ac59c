#!/usr/bin/env bash
# Download benchmark (heavy; not a test, not in CI). Needs bench/setup.sh.
#
# Serves a 1 GiB and a 100 MiB file of random data from /dev/shm through nginx
# on 127.0.0.1 and times, in one hyperfine invocation per file:
#   engine  - download_file through bench_download (Release build)
#   curl    - one curl
#   aria2c  - aria2c -x4 -s4 -k1M
#   curl4   - four `curl -r` processes writing into one file
# then the 100 MiB file again with nginx's limit_rate 10m per connection, and
# calc_sha512 against `openssl dgst -sha512` on the 1 GiB file. Peak RSS comes
# from one extra run of each under /usr/bin/time.
#
# Environment: SETUP_ONLY=1 (only start nginx), RUNS (default 7), PORT (default 18080), BUILD (build folder,
# default build-bench), OUT (results folder, default /dev/shm/oi-bench/results).
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
RUNS="${RUNS:-7}"
PORT="${PORT:-18080}"
BUILD="${BUILD:-$ROOT/build-bench}"
OUT="${OUT:-/dev/shm/oi-bench/results}"
SHM=/dev/shm/oi-bench
WWW="$SHM/www"
DL="$SHM/dl"
NGX="$SHM/nginx"

for tool in nginx hyperfine aria2c curl openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run bench/setup.sh" >&2; exit 1; }
done

echo "== building bench_download (Release)"
# GCC 12 reports a false -Wrestrict in std::string copies at -O3.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOI_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
ninja -C "$BUILD" -j2 bench_download >/dev/null
DRIVER="$BUILD/bench/download/bench_download"

mkdir -p "$WWW" "$DL" "$NGX/logs" "$NGX/tmp" "$OUT"
chmod 755 "$SHM" "$WWW"
for entry in "1g:1024" "100m:100"; do
  name="${entry%%:*}"; mib="${entry##*:}"
  if [ ! -f "$WWW/$name.bin" ] || [ "$(stat -c %s "$WWW/$name.bin")" -ne $((mib * 1048576)) ]; then
    echo "== generating $name.bin ($mib MiB of random data)"
    head -c $((mib * 1048576)) /dev/urandom >"$WWW/$name.bin"
  fi
  chmod 644 "$WWW/$name.bin"
done

cat >"$NGX/nginx.conf" <<EOF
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
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$PORT;
    location /files/ { alias $WWW/; }
    location /slow/ { alias $WWW/; limit_rate 10m; }
  }
}
EOF
# Four ranged curls writing into one file at their own offsets (each gets a
# descriptor positioned at its start offset; no copying through pipes).
cat >"$SHM/curl4.sh" <<'EOF'
#!/usr/bin/env bash
set -eu
url="$1"; file="$2"; size="$3"
: >"$file"
part=$(( (size + 3) / 4 ))
for i in 0 1 2 3; do
  first=$(( i * part )); last=$(( (i + 1) * part - 1 ))
  [ $i -eq 3 ] && last=$(( size - 1 ))
  perl -e 'open(my $f, "+<", $ARGV[0]) or die; sysseek($f, $ARGV[1], 0) or die;
           open(STDOUT, ">&", $f) or die; exec("curl", "-s", "-r", "$ARGV[1]-$ARGV[2]", $ARGV[3])' \
    "$file" "$first" "$last" "$url" &
done
wait
EOF
chmod +x "$SHM/curl4.sh"

nginx -p "$NGX" -c "$NGX/nginx.conf" -t -q
nginx -p "$NGX" -c "$NGX/nginx.conf"
if [ -n "${SETUP_ONLY:-}" ]; then  # leave nginx running for manual timing
  echo "nginx on 127.0.0.1:$PORT; stop with: nginx -p $NGX -c $NGX/nginx.conf -s quit"
  exit 0
fi
trap 'nginx -p "$NGX" -c "$NGX/nginx.conf" -s quit || true' EXIT
sleep 0.5


commands() {  # prefix size
  local url="http://127.0.0.1:$PORT/$1" size="$2"
  echo "engine" "$DRIVER $url $DL"
  echo "curl" "curl -s -o $DL/out.bin $url"
  echo "aria2c" "aria2c -q -x4 -s4 -k1M --allow-overwrite=true -d $DL -o out.bin $url"
  echo "curl4" "$SHM/curl4.sh $url $DL/out.bin $size"
}

run_set() {  # label prefix size
  local label="$1" prefix="$2" size="$3" args=()
  while read -r name cmd; do args+=(-n "$name" "$cmd"); done < <(commands "$prefix" "$size")
  echo "== $label"
  hyperfine --runs "$RUNS" --warmup 1 --prepare "rm -f $DL/*" \
    --export-json "$OUT/$label.json" "${args[@]}"
  echo "-- peak RSS (KiB), one run each under /usr/bin/time"
  while read -r name cmd; do
    rm -f "$DL"/*
    # shellcheck disable=SC2086
    /usr/bin/time -f "$name %e s, user %U s, sys %S s, max RSS %M KiB" $cmd >/dev/null 2>"$OUT/$label.$name.time" || true
    tail -1 "$OUT/$label.$name.time"
  done < <(commands "$prefix" "$size")
}

run_set full-1g files/1g.bin $((1024 * 1048576))
run_set full-100m files/100m.bin $((100 * 1048576))
run_set limited-100m slow/100m.bin $((100 * 1048576))

echo "== sha512 of 1 GiB (single core)"
hyperfine --runs "$RUNS" --warmup 1 --export-json "$OUT/sha512.json" \
  -n calc_sha512 "$DRIVER --sha512 $WWW/1g.bin" \
  -n openssl "openssl dgst -sha512 $WWW/1g.bin"

echo "== summary (mean wall s, mean user+sys s)"
for f in "$OUT"/*.json; do
  python3 - "$f" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
print(sys.argv[1].rsplit('/', 1)[-1])
for r in data["results"]:
    print(f"  {r['command']:12s} wall {r['mean']:.3f} ± {r['stddev']:.3f}  cpu {r['user'] + r['system']:.3f}")
EOF
done
rm -f "$DL"/*

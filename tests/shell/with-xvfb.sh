#!/usr/bin/env bash
# Runs a command with DISPLAY set to an Xvfb server of its own. The server
# picks a free display number itself (-displayfd), so runs started at the same
# moment never collide (xvfb-run -a can pick the same number twice).
set -uo pipefail
command -v Xvfb >/dev/null || { echo "with-xvfb: Xvfb is not installed (package xvfb)" >&2; exit 1; }
number_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" 2>/dev/null &
server=$!
for _ in $(seq 200); do
  [ -s "$number_file" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$number_file" ]; then
  echo "with-xvfb: Xvfb did not start" >&2
  rm -f "$number_file"
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$number_file")"
rm -f "$number_file"
"$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status

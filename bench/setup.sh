#!/usr/bin/env bash
# Installs what the benchmarks under bench/ need on Debian 12 (not part of CI):
# a web server to download from, a timing tool and the reference downloaders.
set -euo pipefail

packages=(nginx-light hyperfine aria2 curl openssl time)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every system package the project needs on Debian 12. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  libcurl4-openssl-dev libssl-dev zlib1g-dev libyaml-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libidn2-dev libicu-dev libbrotli-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth bubblewrap xdg-dbus-proxy x11-utils
  7zip zip unzip tinyproxy curl tzdata python3
  librsvg2-bin imagemagick xdotool
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another packaging that already ships npm; only
# install Debian's when none is present.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

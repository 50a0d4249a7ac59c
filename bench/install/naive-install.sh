#!/usr/bin/env bash
# The installation done by hand with standard tools, one file after another:
# fetch the feed, download each file with curl and check its digest with
# openssl, unpack the components into the product folder and the product
# archive into HOME/Applications with 7zz, delete the archives, write the
# manifest. The reference the installer is timed against.
#
# usage: naive-install.sh FEED_URL HOME
set -euo pipefail
feed_url=$1; home=$2
name="Quorvia Vexlo Video Downloader"
data="$home/Library/Application Support/$name"
product="$data/com.quorvia.vexlo"
cache="$data/installer-cache"
mkdir -p "$product" "$cache" "$home/Applications"

# role url digest, the installer first (the feed lists url before its digest).
entries=$(curl -sf "$feed_url" | awk '
  /^files:/ { section = "files" }
  /^componments:/ { section = "components" }
  { value = $NF; gsub(/"/, "", value) }
  /^ *-? *role:/ { role = value }
  /^ *-? *url:/ { url = value }
  /^ *-? *(sha512|md5):/ { print (section == "files" ? "installer" : role), url, value }')

matches() {  # file digest: 32 hex digits are MD5, else Base64 SHA-512
  if [ ${#2} -eq 32 ]; then
    [ "$(openssl dgst -md5 -r "$1" | cut -d' ' -f1)" = "$2" ]
  else
    [ "$(openssl dgst -sha512 -binary "$1" | base64 -w0)" = "$2" ]
  fi
}

while read -r role url digest; do
  case "$url" in http://*|https://*) ;; *) url="${feed_url%/*}/$url" ;; esac
  file="$cache/${url##*/}"
  curl -sf -o "$file" "$url"
  matches "$file" "$digest" || { echo "digest mismatch: $url" >&2; exit 1; }
done <<< "$entries"

manifest="{"
while read -r role url digest; do
  [ "$role" = installer ] && continue
  file="$cache/${url##*/}"
  7zz x -y -bd "$file" "-o$product" >/dev/null
  rm -f "$file"
  location="$product/$role"
  if [ "$role" = node_modules ] && [ -e "$product/node_modules.asar_tmp" ]; then
    mv -f "$product/node_modules.asar_tmp" "$product/node_modules.asar"
    location="$product/node_modules.asar"
  fi
  manifest+="\"$role\":{\"role\":\"$role\",\"path\":\"$location\"},"
done <<< "$entries"
printf '%s}' "${manifest%,}" > "$data/componments.json"

read -r _ url _ <<< "$entries"
file="$cache/${url##*/}"
# -snld20: keep the framework links that go through another link.
7zz x -y -bd -snld20 "$file" "-o$home/Applications" >/dev/null
rm -f "$file"

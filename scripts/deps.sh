#!/usr/bin/env bash
# Installs the Debian packages the service and its tests need (only when one is missing).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config git ca-certificates
  postgresql postgresql-contrib libpq-dev postgresql-15-auto-failover
  libcurl4-openssl-dev libc-ares-dev libcpp-httplib-dev libmicrohttpd-dev libssl-dev zlib1g-dev
  libgumbo-dev libxml2-dev libexpat1-dev nlohmann-json3-dev libre2-dev liburiparser-dev libfmt-dev libpsl-dev publicsuffix libicu-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev libstb-dev libkainjow-mustache-dev
  libgtest-dev libgmock-dev
  chromium
  systemd docker-compose python3-yaml python3-prometheus-client
  nginx-light wrk
)
# Node.js with npm runs the browser tests and the local PDS; a machine that has them from
# elsewhere keeps its own (Debian's npm conflicts with other builds of Node.js).
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

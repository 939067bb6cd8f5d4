#!/usr/bin/env bash
# Installs what building, running and testing Kestrun needs on Debian. Safe to run again:
# it only installs packages that are missing, and updates the package lists once.
set -euo pipefail

packages=(
  g++ cmake make ninja-build pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libssl-dev
  libre2-dev libfmt-dev libqrencode-dev libpng-dev zbar-tools
  ffmpeg fonts-noto-cjk librsvg2-bin
  # the embedded front-end is stored compressed as well (webui's embed step)
  gzip brotli
  # the front-end's browser tests drive it through playwright-core, which brings no browser
  chromium
  nginx openssl  # the proxy test runs deploy/nginx's site with a certificate it makes
)
# The web front-end builds with the machine's Node.js and npm; keep one that is already there.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
if [ "${KR_SETUP_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$KR_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

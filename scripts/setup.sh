#!/usr/bin/env bash
# Installs what building, running and testing Kestrun needs on Debian. Safe to run again:
# it only installs packages that are missing, and updates the package lists once.
# Packages whose names differ between releases (Boost, clang, Node.js) are chosen from what
# the running release offers; KR_SETUP_CLANG=1 adds clang for the fuzz targets.
set -euo pipefail
. "$(dirname "$0")/debian.sh"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# Choosing needs the package lists; a fresh system may have none yet.
updated=0
if ! ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
  $sudo apt-get update -qq
  updated=1
fi

packages=(
  g++ cmake make ninja-build pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libssl-dev
  libre2-dev libfmt-dev libqrencode-dev libpng-dev zbar-tools
  ffmpeg fonts-noto-cjk librsvg2-bin
  # the embedded front-end is stored compressed as well (webui's embed step)
  gzip brotli
  # the front-end's browser tests drive it through playwright-core, which brings no browser
  chromium
  nginx openssl  # the proxy test runs deploy/nginx's site with a certificate it makes
)
boost="$(kr_boost_package)"
if [ -z "$boost" ]; then
  echo "setup: Boost 1.81 or newer is needed (libboost-dev or libboost1.NN-dev), and this release's packages offer none" >&2
  exit 1
fi
packages+=("$boost")
if [ "${KR_SETUP_CLANG:-}" = "1" ]; then
  clang="$(kr_clang_version)"
  if [ -z "$clang" ]; then
    echo "setup: the fuzz targets need clang-N with libclang-rt-N-dev, and this release's packages offer none" >&2
    exit 1
  fi
  packages+=("clang-$clang" "libclang-rt-$clang-dev")
fi
# The web front-end needs Node.js 20.19 or newer: keep one that is already there, else take
# the release's own when it is new enough; otherwise stop before anything is built.
if ! kr_node_ok; then
  node_offered="$(kr_candidate nodejs)"
  if [ -z "$node_offered" ] || ! dpkg --compare-versions "$node_offered" ge 20.19; then
    echo "setup: the web front-end needs Node.js 20.19 or newer (found $(node --version 2>/dev/null || echo none), this release offers ${node_offered:-none}): install Node.js 20.19+ with npm (e.g. from nodejs.org) and run this again" >&2
    exit 1
  fi
  packages+=(nodejs npm)
fi
if [ "${KR_SETUP_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$KR_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! kr_installed "$p"; then missing+=("$p"); fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ $updated -eq 0 ]; then $sudo apt-get update -qq; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

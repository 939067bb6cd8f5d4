#!/usr/bin/env bash
# Installs what Kestrun needs on Debian. Safe to run again: it only installs packages that are
# missing, and updates the package lists once.
#   bash scripts/setup.sh          what building and running the engine needs (scripts/run.sh)
#   bash scripts/setup.sh --test   that and what the tests add (scripts/test.sh)
# Packages whose names differ between releases (Boost, clang, Node.js) are chosen from what
# the running release offers; KR_SETUP_CLANG=1 adds clang for the fuzz targets.
set -euo pipefail
. "$(dirname "$0")/debian.sh"

testing=0
if [ "${1:-}" = "--test" ]; then testing=1; fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# Choosing needs the package lists; a fresh system may have none yet.
updated=0
if ! ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
  $sudo apt-get update -qq
  updated=1
fi

# Building and running the engine: the compiler, the build tools and libraries, ffmpeg and
# the fonts its subtitles are burnt in with; gzip and brotli compress the embedded front-end.
packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libssl-dev
  libre2-dev libfmt-dev libqrencode-dev libpng-dev
  ffmpeg fonts-noto-cjk
  gzip brotli
)
if [ $testing -eq 1 ]; then
  packages+=(
    lld libgtest-dev libgmock-dev libbenchmark-dev
    zbar-tools    # reads back the QR codes the engine draws
    librsvg2-bin  # renders the mock art's SVG in its tests
    # the front-end's browser tests drive it through playwright-core, which brings no browser
    chromium
    nginx openssl  # the proxy test runs deploy/nginx's site with a certificate it makes
  )
fi
boost="$(kr_boost_package)"
if [ -z "$boost" ]; then
  echo "setup: Boost 1.81 or newer is needed (libboost-dev or libboost1.NN-dev), and this release's packages offer none" >&2
  exit 1
fi
packages+=("$boost")
if [ "${KR_SETUP_CLANG:-}" = "1" ]; then
  clang="$(kr_clang_version)"
  if [ -z "$clang" ]; then
    have="$(for n in $(kr_clang_majors); do if kr_installed "clang-$n"; then printf ' %s' "$n"; fi; done)"
    echo "setup: the fuzz targets need clang $kr_clang_min or newer with its runtimes (installed:${have:- none}), and this release's packages offer none: install clang-N with libclang-rt-N-dev (N >= $kr_clang_min) and run this again" >&2
    exit 1
  fi
  packages+=("clang-$clang" "$(kr_clang_runtime "$clang")")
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

#!/usr/bin/env bash
# Installs what building and running the engine needs, builds the web front-end and the
# engine (which embeds it) and starts it (mock mode unless a gateway key is configured
# through ORVANE_API_KEY or a .env file). Run again with nothing changed, it rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian.sh

bash scripts/setup.sh
bash scripts/app.sh

build=build-release
kr_ninja_folder "$build"
echo "run: configuring and building the engine ($build)"
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "Starting the engine; open the address it prints (default http://127.0.0.1:7788/). Ctrl-C stops it."
exec "$build/engine/cmd/kestrun/kestrun"

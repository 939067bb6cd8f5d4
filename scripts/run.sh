#!/usr/bin/env bash
# Sets everything up, builds the web front-end and the engine (which embeds it) and starts
# it (mock mode unless a gateway key is configured through ORVANE_API_KEY or a .env file).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/app.sh

build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ -x "$build/engine/cmd/kestrun/kestrun" ]; then
  exec "$build/engine/cmd/kestrun/kestrun"
fi
echo "Built the engine's libraries. The engine's entry point (engine/cmd/kestrun) is not built yet; nothing to start."

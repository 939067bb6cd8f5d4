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
# The address the engine will listen on, read as it reads it: the environment, else the first
# KR_ADDR line of .env here, then of ../.env (quotes around the value dropped), else the default.
listen_addr() {
  local v= file line name
  if [[ -v KR_ADDR ]]; then
    v="$KR_ADDR"
  else
    for file in .env ../.env; do
      [[ -r $file ]] || continue
      while IFS= read -r line || [[ -n $line ]]; do
        line="${line%$'\r'}"
        [[ $line == *=* ]] || continue
        name="${line%%=*}"
        name="${name#"${name%%[![:space:]]*}"}"
        name="${name%"${name##*[![:space:]]}"}"
        [[ $name == KR_ADDR ]] || continue
        v="${line#*=}"
        v="${v#"${v%%[![:space:]]*}"}"
        v="${v%"${v##*[![:space:]]}"}"
        v="${v#"${v%%[!\"\']*}"}"
        v="${v%"${v##*[!\"\']}"}"
        break 2
      done <"$file"
    done
  fi
  v="${v#"${v%%[![:space:]]*}"}"
  v="${v%"${v##*[![:space:]]}"}"
  echo "${v:-127.0.0.1:7788}"
}
echo "Starting the engine; open the address it prints (http://$(listen_addr)/). Ctrl-C stops it."
exec "$build/engine/cmd/kestrun/kestrun"

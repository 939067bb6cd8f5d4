#!/usr/bin/env bash
# Sets everything up, tests and builds the web front-end, then builds with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/app.sh --test

build=build-test
# Ninja starts a module's objects before the libraries they link with are done; a folder
# configured for another generator is configured anew.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Test -DKR_SANITIZE=ON -DKR_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest -j"$(nproc)" --output-on-failure --timeout 600)

# The coverage-guided fuzz targets, a bounded time each.
KR_FUZZ_SECONDS="${KR_FUZZ_SECONDS:-60}" bash scripts/fuzz.sh

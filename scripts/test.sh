#!/usr/bin/env bash
# Installs what building, running and testing needs, tests and builds the web front-end, then
# builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian.sh

# clang for the fuzz targets is installed with the rest, before anything runs beside the tests.
KR_SETUP_CLANG=1 bash scripts/setup.sh --test
bash scripts/app.sh --test

# The engine as the run command builds it, without sanitizers: the address-space test runs
# it, as the sanitizers' shadow memory does not fit under such a limit.
plain=build-release
kr_ninja_folder "$plain"
echo "test: building the engine without sanitizers ($plain)"
cmake -G Ninja -S . -B "$plain" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF >/dev/null
cmake --build "$plain" -j"$(nproc)" --target kestrun

build=build-test
# Ninja starts a module's objects before the libraries they link with are done.
kr_ninja_folder "$build"
echo "test: building the tests with AddressSanitizer and UndefinedBehaviorSanitizer ($build)"
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Test -DKR_SANITIZE=ON -DKR_TESTS=ON \
  -DKR_PLAIN_PROGRAM="$PWD/$plain/engine/cmd/kestrun/kestrun" >/dev/null
cmake --build "$build" -j"$(nproc)"

# The fuzz targets' clang build needs nothing from the tests, so it runs beside them at the
# lowest priority, on the time their waits leave the cores idle. It has its own process
# group, so a failed test run ends it too. A new session is a scheduling group of its own
# where the kernel groups by session, shared fairly whatever nice says, so the group's own
# priority is lowered too.
setsid nice -n 19 bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null
  exec env KR_FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh' >"$build/fuzz-build.log" 2>&1 &
fuzz_build=$!
trap 'kill -- -"$fuzz_build" 2>/dev/null || true' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "test: running every CTest entry"
(cd "$build" && ctest -j"$(nproc)" --output-on-failure --timeout 600)

if ! wait "$fuzz_build"; then
  tail -n 60 "$build/fuzz-build.log"
  echo "test: the fuzz build failed"
  exit 1
fi
# The coverage-guided fuzz targets, a bounded time each.
KR_FUZZ_SECONDS="${KR_FUZZ_SECONDS:-60}" bash scripts/fuzz.sh

#!/usr/bin/env bash
# Builds the coverage-guided fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed corpus.
# KR_FUZZ_SECONDS sets the time per target (default 60). A crash fails the script and
# leaves its input in build-fuzz/artifacts/. KR_FUZZ_BUILD_ONLY=1 builds and stops there.
# The targets run side by side, each one process pinned to a core of its own; with more
# targets than cores they run in rounds, one target per core in each.
set -euo pipefail
cd "$(dirname "$0")/.."

KR_SETUP_CLANG=1 bash scripts/setup.sh
. scripts/debian.sh
clang="$(kr_clang_version)"

build=build-fuzz
kr_ninja_folder "$build"
CC="clang-$clang" CXX="clang++-$clang" cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Test \
  -DKR_TESTS=OFF -DKR_BENCH=OFF -DKR_FUZZ=ON >/dev/null
echo "fuzz: building the targets with clang-$clang ($build)"
cmake --build "$build" -j"$(nproc)" --target kr_fuzz_all

if [ "${KR_FUZZ_BUILD_ONLY:-}" = "1" ]; then exit 0; fi

seconds="${KR_FUZZ_SECONDS:-60}"
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The cores this process may use, one number each ("0-3,6" gives 0 1 2 3 6).
cores=()
IFS=, read -r -a spans <<<"$(taskset -cp $$ | sed 's/.*: //')"
for s in "${spans[@]}"; do
  if [[ $s == *-* ]]; then
    for ((c = ${s%-*}; c <= ${s#*-}; c++)); do cores+=("$c"); done
  else
    cores+=("$s")
  fi
done
bins=("$build"/fuzz/*_fuzz)
failed=0
# Rounds of at most one target per core: with more targets than cores, a round waits for
# the one before it, so no two targets ever share a core.
for ((first = 0; first < ${#bins[@]}; first += ${#cores[@]})); do
  names=()
  pids=()
  for ((i = first; i < ${#bins[@]} && i < first + ${#cores[@]}; i++)); do
    bin=${bins[$i]}
    name=$(basename "$bin" _fuzz)
    work="$build/corpus/$name"
    mkdir -p "$work"
    seeds=()
    if [ -d "fuzz/corpus/$name" ]; then seeds=("fuzz/corpus/$name"); fi
    core=${cores[$((i - first))]}
    echo "fuzz: $name for ${seconds}s on core $core"
    # The working corpus comes first: new inputs go there, never into the seeds.
    taskset -c "$core" "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/${name}-" "$work" "${seeds[@]}" 2>"$build/$name.log" &
    names+=("$name")
    pids+=($!)
  done
  for j in "${!pids[@]}"; do
    name=${names[$j]}
    if wait "${pids[$j]}"; then
      grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/$name.log" | sed "s/^/fuzz: $name /"
    else
      tail -n 60 "$build/$name.log"
      echo "fuzz: $name failed"
      failed=1
    fi
  done
done
exit $failed

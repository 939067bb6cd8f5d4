# Shared by the bench scripts, sourced once $root and $build are set.

# Configures and builds the targets into $build (Release, benchmarks on) unless every named
# executable is there already. Arguments: target=path-under-build ...
bench_need() {
  local missing=0 targets=() pair
  for pair in "$@"; do
    targets+=("${pair%%=*}")
    [[ -x "$build/${pair#*=}" ]] || missing=1
  done
  if ((missing)); then
    cmake -S "$root" -B "$build" -DKR_BENCH=ON -DKR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target "${targets[@]}" >/dev/null
  fi
}

# Stops the background processes in $pids.
bench_stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}

# A working folder and the background processes, both gone on exit.
bench_workspace() {
  work="$(mktemp -d)"
  pids=()
  trap 'bench_stop; rm -rf "$work"' EXIT
}

# Starts "$@" after the cpu list $1, pinned to it, remembers it in $pids, and sets $addr to
# the first line it prints (the address it serves on).
bench_start() {
  local cpus="$1" out="$work/addr.$RANDOM"
  shift
  taskset -c "$cpus" "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$out" ]] && break; sleep 0.1; done
  addr="$(head -n1 "$out")"
}

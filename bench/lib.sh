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

# Prints "p50 p99 max" in milliseconds of $6 probes, each a new connection's GET /api/health
# to $1, while wrk floods http://$1$2 with $4 connections of $5 threads; all on the cpus $3.
# A probe that takes 10 s counts as 10 s.
bench_probe_flood() {
  local addr="$1" path="$2" cpus="$3" conns="$4" wthreads="$5" tries="$6" times="$work/times"
  : >"$times"
  taskset -c "$cpus" wrk -t"$wthreads" -c"$conns" -d600s "http://$addr$path" >/dev/null 2>&1 &
  local flood=$!
  sleep 3  # the flood's connections open and get going
  local t
  for _ in $(seq "$tries"); do
    # curl prints its time also when it gives up: one line a probe either way.
    t="$(taskset -c "$cpus" curl -s -o /dev/null --max-time 10 -w '%{time_total}' "http://$addr/api/health")" || t=10
    echo "$t" >>"$times"
  done
  kill "$flood" 2>/dev/null || true
  wait "$flood" 2>/dev/null || true
  sort -g "$times" | awk '{t[NR] = $1 * 1000} END {
    p99 = int(NR * 0.99 + 0.999); if (p99 > NR) p99 = NR
    printf "%.1f %.1f %.1f\n", t[int((NR + 1) / 2)], t[p99], t[NR]}'
}

# A free port on 127.0.0.1.
bench_freeport() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts the engine $1 in mock mode (a prefix command in the rest, such as prlimit) on a fresh
# port and data folder under $work, pinned to the cpus $cpus, and waits for its health check;
# sets $pid and $port and remembers it in $pids. prlimit and taskset exec the engine: $pid is
# the engine itself.
bench_engine_start() {
  local exe="$1"
  shift
  port="$(bench_freeport)"
  local data="$work/data.$port"
  mkdir -p "$data"
  env -i PATH="$PATH" HOME="$work" KR_MOCK=1 KR_NO_BROWSER=1 KR_DATA_DIR="$data" KR_ADDR="127.0.0.1:$port" \
    "$@" taskset -c "$cpus" "$exe" >"$work/log.$port" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.1; done
}
bench_engine_stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }

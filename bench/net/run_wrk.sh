#!/usr/bin/env bash
# Requests per second and latency of a small JSON route, net_wrk_server beside a Go net/http
# server with the same route, in one run. Each server is pinned to its cores with taskset and
# wrk to the others. Needs wrk and Go (Debian: apt-get install wrk golang-go).
# Usage: bench/net/run_wrk.sh [build-dir] [duration] [wrk-threads] [connections]
#   build dir configured with -DKR_BENCH=ON (Release); defaults: build-bench 10s 4 64
# Environment: KR_BENCH_CORES server core counts to run ("4 2"), KR_BENCH_CPU0 the first
# server cpu (0), KR_BENCH_WRK_CPUS wrk's cpus (those after the server's).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
duration="${2:-10s}"
wthreads="${3:-4}"
conns="${4:-64}"
source "$root/bench/lib.sh"
bench_need net_wrk_server=bench/net/net_wrk_server
bench_workspace
(cd "$work" && cp "$root/bench/net/go_server.go" . && GOFLAGS=-mod=mod GO111MODULE=off go build -o go_server go_server.go)

ncpu="$(nproc)"
# Prints "requests/s p99" for one wrk run against $1 with wrk on cpus $2.
measure() {
  local addr="$1" cpus="$2" out="$work/wrk.out"
  taskset -c "$cpus" wrk -t"$wthreads" -c"$conns" -d"$duration" --latency "http://$addr/api/health" >"$out"
  local rps p99
  rps="$(awk '/Requests\/sec/ {print $2}' "$out")"
  p99="$(awk '$1 == "99%" {print $2}' "$out")"
  echo "$rps $p99"
}
printf '| server cores | net::Server | Go net/http | ratio |\n|---|---|---|---|\n'
cpu0="${KR_BENCH_CPU0:-0}"
for cores in ${KR_BENCH_CORES:-4 2}; do
  server_cpus="$cpu0-$((cpu0 + cores - 1))"
  wrk_cpus="${KR_BENCH_WRK_CPUS:-$((cpu0 + cores))-$((ncpu - 1))}"
  bench_start "$server_cpus" "$build/bench/net/net_wrk_server" 127.0.0.1:0 inline "$cores"
  ours="$addr"
  bench_start "$server_cpus" "$work/go_server" 127.0.0.1:0
  go="$addr"
  # Warm both, then measure them one after the other under the same conditions.
  taskset -c "$wrk_cpus" wrk -t"$wthreads" -c"$conns" -d2s "http://$ours/api/health" >/dev/null
  taskset -c "$wrk_cpus" wrk -t"$wthreads" -c"$conns" -d2s "http://$go/api/health" >/dev/null
  read -r ours_rps ours_p99 < <(measure "$ours" "$wrk_cpus")
  read -r go_rps go_p99 < <(measure "$go" "$wrk_cpus")
  ratio="$(awk -v a="$ours_rps" -v b="$go_rps" 'BEGIN {printf "%.2f", a / b}')"
  printf '| %s | %.1fk req/s, p99 %s | %.1fk req/s, p99 %s | %s |\n' "$cores" \
    "$(awk -v a="$ours_rps" 'BEGIN {print a / 1000}')" "$ours_p99" \
    "$(awk -v a="$go_rps" 'BEGIN {print a / 1000}')" "$go_p99" "$ratio"
  bench_stop
done

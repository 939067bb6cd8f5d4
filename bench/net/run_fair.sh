#!/usr/bin/env bash
# Fairness under a connection flood: while wrk holds many keep-alive connections busy on
# /api/health, a separate client opens a new connection for one GET /api/health at a time;
# its latency (p50, p99, max over the tries) for net_wrk_server beside the Go net/http server,
# one after the other on the same cores. Server, wrk and the probe share those cores, as a
# busy desktop would. Needs wrk, Go and curl (Debian: apt-get install wrk golang-go curl).
# Usage: bench/net/run_fair.sh [build-dir] [cpus] [connections] [tries] [wrk-threads]
#   defaults: build-bench 0-1 5000 50 4; a probe that takes 10 s counts as 10 s
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
cpus="${2:-0-1}"
conns="${3:-5000}"
tries="${4:-50}"
wthreads="${5:-4}"
source "$root/bench/lib.sh"
bench_need net_wrk_server=bench/net/net_wrk_server
bench_workspace
(cd "$work" && cp "$root/bench/net/go_server.go" . && GOFLAGS=-mod=mod GO111MODULE=off go build -o go_server go_server.go)
ulimit -n "$((conns + 1024))"

ncores="$(taskset -c "$cpus" nproc)"
# Prints "p50 p99 max" in milliseconds of $tries probes of $1 under the flood.
measure() {
  local addr="$1" times="$work/times"
  : >"$times"
  taskset -c "$cpus" wrk -t"$wthreads" -c"$conns" -d600s "http://$addr/api/health" >/dev/null 2>&1 &
  local flood=$!
  sleep 3  # the flood's connections open and get going
  for _ in $(seq "$tries"); do
    taskset -c "$cpus" curl -s -o /dev/null --max-time 10 -w '%{time_total}\n' "http://$addr/api/health" >>"$times" ||
      echo 10 >>"$times"
  done
  kill "$flood" 2>/dev/null || true
  wait "$flood" 2>/dev/null || true
  sort -g "$times" | awk '{t[NR] = $1 * 1000} END {
    p99 = int(NR * 0.99 + 0.999); if (p99 > NR) p99 = NR
    printf "%.1f %.1f %.1f\n", t[int((NR + 1) / 2)], t[p99], t[NR]}'
}
bench_start "$cpus" "$build/bench/net/net_wrk_server" 127.0.0.1:0 inline "$ncores"
read -r o50 o99 omax < <(measure "$addr")
bench_stop
bench_start "$cpus" "$work/go_server" 127.0.0.1:0
read -r g50 g99 gmax < <(measure "$addr")
bench_stop
printf '| cpus %s, wrk -c%s, %s probes | p50 | p99 | max |\n|---|---|---|---|\n' "$cpus" "$conns" "$tries"
printf '| net::Server | %s ms | %s ms | %s ms |\n' "$o50" "$o99" "$omax"
printf '| Go net/http | %s ms | %s ms | %s ms |\n' "$g50" "$g99" "$gmax"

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
bench_start "$cpus" "$build/bench/net/net_wrk_server" 127.0.0.1:0 inline "$ncores"
read -r o50 o99 omax < <(bench_probe_flood "$addr" /api/health "$cpus" "$conns" "$wthreads" "$tries")
bench_stop
bench_start "$cpus" "$work/go_server" 127.0.0.1:0
read -r g50 g99 gmax < <(bench_probe_flood "$addr" /api/health "$cpus" "$conns" "$wthreads" "$tries")
bench_stop
printf '| cpus %s, wrk -c%s, %s probes | p50 | p99 | max |\n|---|---|---|---|\n' "$cpus" "$conns" "$tries"
printf '| net::Server | %s ms | %s ms | %s ms |\n' "$o50" "$o99" "$omax"
printf '| Go net/http | %s ms | %s ms | %s ms |\n' "$g50" "$g99" "$gmax"

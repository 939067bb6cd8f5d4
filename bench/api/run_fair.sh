#!/usr/bin/env bash
# Fairness of the real engine under a flood of project lists: while wrk holds thousands of
# keep-alive connections on GET /api/projects of an engine with a realistic store (`docs`
# stored documents, bench/common/fill.h), a separate client opens a new connection for one
# GET /api/health at a time; its latency (p50, p99, max over the tries) beside a Go
# net/http server that answers /api/projects with the engine's own list bytes, encoded once.
# One after the other on the same cores; server, wrk and the probe share them.
# Needs wrk, Go and curl (Debian: apt-get install wrk golang-go curl).
# Usage: bench/api/run_fair.sh [build-dir] [cpus] [docs] [connections] [tries] [wrk-threads]
#   defaults: build-bench 0-1 20000 5000 50 4
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
cpus="${2:-0-1}"
docs="${3:-20000}"
conns="${4:-5000}"
tries="${5:-50}"
wthreads="${6:-4}"
source "$root/bench/lib.sh"
bench_need api_engine_bench=bench/api/api_engine_bench kestrun=engine/cmd/kestrun/kestrun
bench_workspace
(cd "$work" && cp "$root/bench/api/go_limit.go" . && GO111MODULE=off go build -o go_limit go_limit.go)
ulimit -n "$((conns + 1024))"

mkdir "$work/data"
"$build/bench/api/api_engine_bench" fill "$work/data" "$docs"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
bench_start "$cpus" "$build/bench/api/api_engine_bench" serve "$build/engine/cmd/kestrun/kestrun" "$work/data" \
  "127.0.0.1:$port"
curl -sf "http://$addr/api/projects" >"$work/list.json"
rows="$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/list.json")"
read -r o50 o99 omax < <(bench_probe_flood "$addr" /api/projects "$cpus" "$conns" "$wthreads" "$tries")
bench_stop
bench_start "$cpus" "$work/go_limit" "$work/list.json" 127.0.0.1:0 /api/projects
read -r g50 g99 gmax < <(bench_probe_flood "$addr" /api/projects "$cpus" "$conns" "$wthreads" "$tries")
bench_stop
printf '| cpus %s, %s documents (%s projects, list %s bytes), wrk -c%s on /api/projects, %s probes | p50 | p99 | max |\n' \
  "$cpus" "$docs" "$rows" "$(stat -c %s "$work/list.json")" "$conns" "$tries"
printf '|---|---|---|---|\n'
printf '| kestrun (the engine) | %s ms | %s ms | %s ms |\n' "$o50" "$o99" "$omax"
printf '| Go net/http (the same bytes) | %s ms | %s ms | %s ms |\n' "$g50" "$g99" "$gmax"

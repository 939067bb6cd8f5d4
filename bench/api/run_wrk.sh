#!/usr/bin/env bash
# GET of a 60-episode, 900-shot project snapshot with wrk over keep-alive connections:
# the real engine (kestrun, started by api_engine_bench serve) beside two Go net/http servers
# reading the same records, in one run. The Go servers take the engine's own reply.
#   peer:  decodes the records once, encodes them with encoding/json per request
#   limit: writes the same snapshot bytes, encoded once
# Each server is pinned to the same cores with taskset and wrk to the others.
# Needs wrk, Go, curl and python3 (Debian: apt-get install wrk golang-go curl python3).
# Usage: bench/api/run_wrk.sh [build-dir] [duration] [server-cores] [wrk-threads] [connections]
#   build dir configured with -DKR_BENCH=ON (Release); defaults: build-bench 10s 4 4 64
# Environment: KR_BENCH_CPU0 the first server cpu (0), KR_BENCH_WRK_CPUS wrk's cpus (those
# after the server's).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
duration="${2:-10s}"
cores="${3:-4}"
wthreads="${4:-4}"
conns="${5:-64}"
gen="$build/bench/api/api_snapshot_server"
bench="$build/bench/api/api_engine_bench"
engine="$build/engine/cmd/kestrun/kestrun"
source "$root/bench/lib.sh"
bench_need api_snapshot_server=bench/api/api_snapshot_server api_engine_bench=bench/api/api_engine_bench \
  kestrun=engine/cmd/kestrun/kestrun
bench_workspace

"$gen" gen "$work" >&2

ncpu="$(nproc)"
cpu0="${KR_BENCH_CPU0:-0}"
server_cpus="$cpu0-$((cpu0 + cores - 1))"
wrk_cpus="${KR_BENCH_WRK_CPUS:-$((cpu0 + cores))-$((ncpu - 1))}"
path=/api/projects/prj_snap
# Prints "requests/s p99" for one wrk run against $1.
measure() {
  local out="$work/wrk.out"
  taskset -c "$wrk_cpus" wrk -t"$wthreads" -c"$conns" -d"$duration" --latency "http://$1$path" >"$out"
  echo "$(awk '/Requests\/sec/ {print $2}' "$out") $(awk '$1 == "99%" {print $2}' "$out")"
}
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
bench_start "$server_cpus" "$bench" serve "$engine" "$work" "127.0.0.1:$port"
ours="$addr"
# The engine's reply less its run key is the snapshot the Go servers serve: whatever the
# engine did to the records at start-up, all three send the same texts.
curl -sf "http://$ours$path" | python3 -c '
import sys
b = sys.stdin.buffer.read()
tail = b",\"running\":false}\n"
assert b.endswith(tail), b[-40:]
sys.stdout.buffer.write(b[: -len(tail)] + b"}")' >"$work/snapshot.json"
python3 "$root/bench/api/gostructs.py" "$work/snapshot.json" >"$work/records.go"
cp "$root/bench/api/go_peer.go" "$root/bench/api/go_limit.go" "$work/"
(cd "$work" && GO111MODULE=off go build -o go_peer go_peer.go records.go && GO111MODULE=off go build -o go_limit go_limit.go)
bench_start "$server_cpus" "$work/go_peer" "$work/snapshot.json"
peer="$addr"
bench_start "$server_cpus" "$work/go_limit" "$work/snapshot.json"
limit="$addr"
for a in "$ours" "$peer" "$limit"; do
  taskset -c "$wrk_cpus" wrk -t"$wthreads" -c"$conns" -d2s "http://$a$path" >/dev/null
done
read -r o_rps o_p99 < <(measure "$ours")
read -r p_rps p_p99 < <(measure "$peer")
read -r l_rps l_p99 < <(measure "$limit")
printf '| server cores %s | req/s | p99 | ours / it |\n|---|---|---|---|\n' "$cores"
printf '| kestrun (the engine) | %s | %s | |\n' "$o_rps" "$o_p99"
printf '| Go peer (encoding/json per request) | %s | %s | %s |\n' "$p_rps" "$p_p99" \
  "$(awk -v a="$o_rps" -v b="$p_rps" 'BEGIN {printf "%.2f", a / b}')"
printf '| Go limit (bytes encoded once) | %s | %s | %s |\n' "$l_rps" "$l_p99" \
  "$(awk -v a="$o_rps" -v b="$l_rps" 'BEGIN {printf "%.2f", a / b}')"

#!/usr/bin/env bash
# GET of a 60-episode, 900-shot project snapshot with wrk over keep-alive connections:
# api_snapshot_server beside two Go net/http servers reading the same records, in one run.
#   peer:  decodes the records once, encodes them with encoding/json per request
#   limit: writes the same snapshot bytes, encoded once
# Each server is pinned to the same cores with taskset and wrk to the others.
# Needs wrk, Go and python3 (Debian: apt-get install wrk golang-go python3).
# Usage: bench/api/run_wrk.sh [build-dir] [duration] [server-cores] [wrk-threads] [connections]
#   build dir configured with -DKR_BENCH=ON (Release); defaults: build-bench 10s 4 4 64
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
duration="${2:-10s}"
cores="${3:-4}"
wthreads="${4:-4}"
conns="${5:-64}"
server="$build/bench/api/api_snapshot_server"
if [[ ! -x "$server" ]]; then
  cmake -S "$root" -B "$build" -DKR_BENCH=ON -DKR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target api_snapshot_server >/dev/null
fi
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$server" gen "$work" >&2
python3 "$root/bench/api/gostructs.py" "$work/snapshot.json" >"$work/records.go"
cp "$root/bench/api/go_peer.go" "$root/bench/api/go_limit.go" "$work/"
(cd "$work" && GO111MODULE=off go build -o go_peer go_peer.go records.go && GO111MODULE=off go build -o go_limit go_limit.go)

ncpu="$(nproc)"
server_cpus="0-$((cores - 1))"
wrk_cpus="$cores-$((ncpu - 1))"
path=/api/projects/prj_snap
# Starts "$@" pinned to the server cores and sets $addr to the address it prints.
start() {
  local out="$work/addr.$RANDOM"
  taskset -c "$server_cpus" "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$out" ]] && break; sleep 0.1; done
  addr="$(head -n1 "$out")"
}
# Prints "requests/s p99" for one wrk run against $1.
measure() {
  local out="$work/wrk.out"
  taskset -c "$wrk_cpus" wrk -t"$wthreads" -c"$conns" -d"$duration" --latency "http://$1$path" >"$out"
  echo "$(awk '/Requests\/sec/ {print $2}' "$out") $(awk '$1 == "99%" {print $2}' "$out")"
}
start "$server" serve "$work" 127.0.0.1:0 "$cores"
ours="$addr"
start "$work/go_peer" "$work/snapshot.json"
peer="$addr"
start "$work/go_limit" "$work/snapshot.json"
limit="$addr"
for a in "$ours" "$peer" "$limit"; do
  taskset -c "$wrk_cpus" wrk -t"$wthreads" -c"$conns" -d2s "http://$a$path" >/dev/null
done
read -r o_rps o_p99 < <(measure "$ours")
read -r p_rps p_p99 < <(measure "$peer")
read -r l_rps l_p99 < <(measure "$limit")
printf '| server cores %s | req/s | p99 | ours / it |\n|---|---|---|---|\n' "$cores"
printf '| api_snapshot_server | %s | %s | |\n' "$o_rps" "$o_p99"
printf '| Go peer (encoding/json per request) | %s | %s | %s |\n' "$p_rps" "$p_p99" \
  "$(awk -v a="$o_rps" -v b="$p_rps" 'BEGIN {printf "%.2f", a / b}')"
printf '| Go limit (bytes encoded once) | %s | %s | %s |\n' "$l_rps" "$l_p99" \
  "$(awk -v a="$o_rps" -v b="$l_rps" 'BEGIN {printf "%.2f", a / b}')"

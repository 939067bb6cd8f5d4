#!/usr/bin/env bash
# The project list of a large store under a flood: wrk holds thousands of keep-alive
# connections on GET /api/projects of the real engine (`projects` small projects, filled by
# api_engine_bench fill-projects) while a separate client opens a new connection for one
# GET /api/health at a time; then the same against a Go net/http server writing the engine's
# own list bytes (go_limit.go). Per server: lists/s, the probe's p50/p99/max, memory idle
# and at its peak under the flood, the CPU it spends in the 5 s after wrk stopped, and the
# CPU that 1,000 list requests cost whose clients reset their connections at once.
# Server, wrk and the probe share the same cores, one server after the other.
# Needs wrk, Go, curl and python3 (Debian: apt-get install wrk golang-go curl python3).
# Usage: bench/api/run_list.sh [build-dir] [cpus] [projects] [connections] [seconds] [tries] [wrk-threads]
#   defaults: build-bench 0-3 3000 5000 20 50 4
# Environment: KR_BENCH_ENGINE another kestrun to measure (an older build, say).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
cpus="${2:-0-3}"
projects="${3:-3000}"
conns="${4:-5000}"
secs="${5:-20}"
tries="${6:-50}"
wthreads="${7:-4}"
source "$root/bench/lib.sh"
bench_need api_engine_bench=bench/api/api_engine_bench kestrun=engine/cmd/kestrun/kestrun
bench_workspace
(cd "$work" && cp "$root/bench/api/go_limit.go" . && GO111MODULE=off go build -o go_limit go_limit.go)
ulimit -n "$((conns + 1024))"

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints "lists/s idle-MB peak-MB p50 p99 max cpu-after-s" for the server $2 (pid) at $1.
measure() {
  local addr="$1" pid="$2" out="$work/wrk.out" times="$work/times" peak="$work/peak"
  : >"$times"
  local idle
  idle="$(rss_mb "$pid")"
  echo "$idle" >"$peak"
  taskset -c "$cpus" wrk -t"$wthreads" -c"$conns" -d"${secs}s" "http://$addr/api/projects" >"$out" 2>&1 &
  local flood=$!
  (while kill -0 "$flood" 2>/dev/null; do
    now="$(rss_mb "$pid")"
    awk -v a="$now" -v b="$(cat "$peak")" 'BEGIN {exit !(a > b)}' && echo "$now" >"$peak"
    sleep 0.2
  done) &
  local sampler=$!
  sleep 3  # the flood's connections open and get going
  local t n=0
  while ((n < tries)) && kill -0 "$flood" 2>/dev/null; do
    t="$(taskset -c "$cpus" curl -s -o /dev/null --max-time 10 -w '%{time_total}' "http://$addr/api/health")" || t=10
    echo "$t" >>"$times"
    n=$((n + 1))
  done
  wait "$flood" || true
  wait "$sampler" || true
  local c0 c1
  c0="$(cpu_ticks "$pid")"
  sleep 5
  c1="$(cpu_ticks "$pid")"
  # 1,000 requests whose clients reset their connections right after sending them.
  local r0 r1
  r0="$(cpu_ticks "$pid")"
  python3 - "$addr" <<'PY'
import socket, struct, sys
host, port = sys.argv[1].rsplit(":", 1)
socks = []
for _ in range(1000):
    s = socket.create_connection((host, int(port)))
    s.sendall(b"GET /api/projects HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
    socks.append(s)
for s in socks:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
PY
  sleep 5
  r1="$(cpu_ticks "$pid")"
  local lists
  lists="$(awk '/Requests\/sec/ {print $2}' "$out")"
  local probes
  probes="$(sort -g "$times" | awk '{t[NR] = $1 * 1000} END {
    p99 = int(NR * 0.99 + 0.999); if (p99 > NR) p99 = NR
    printf "%.1f %.1f %.1f", t[int((NR + 1) / 2)], t[p99], t[NR]}')"
  local hz
  hz="$(getconf CLK_TCK)"
  echo "$lists $idle $(cat "$peak") $probes $(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}') \
    $(awk -v a="$r0" -v b="$r1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}')"
}

mkdir "$work/data"
"$build/bench/api/api_engine_bench" fill-projects "$work/data" "$projects"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
bench_start "$cpus" "$build/bench/api/api_engine_bench" serve "${KR_BENCH_ENGINE:-$build/engine/cmd/kestrun/kestrun}" "$work/data" \
  "127.0.0.1:$port"
engine="$(pgrep -P "${pids[-1]}")"
curl -sf "http://$addr/api/projects" >"$work/list.json"
rows="$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/list.json")"
sleep 2
read -r ol oi op o50 o99 omax ocpu oreset < <(measure "$addr" "$engine")
bench_stop
bench_start "$cpus" "$work/go_limit" "$work/list.json" 127.0.0.1:0 /api/projects
read -r gl gi gp g50 g99 gmax gcpu greset < <(measure "$addr" "${pids[-1]}")
bench_stop
printf '| cpus %s, %s projects (list %s bytes), wrk -t%s -c%s %ss on /api/projects, %s health probes | lists/s | health p50 | p99 | max | RSS idle | RSS peak | CPU in the 5 s after | CPU for 1,000 reset lists |\n' \
  "$cpus" "$rows" "$(stat -c %s "$work/list.json")" "$wthreads" "$conns" "$secs" "$tries"
printf '|---|---|---|---|---|---|---|---|---|\n'
printf '| kestrun (the engine) | %s | %s ms | %s ms | %s ms | %s MB | %s MB | %s s | %s s |\n' "$ol" "$o50" "$o99" "$omax" \
  "$oi" "$op" "$ocpu" "$oreset"
printf '| Go net/http (the same bytes) | %s | %s ms | %s ms | %s ms | %s MB | %s MB | %s s | %s s |\n' "$gl" "$g50" "$g99" \
  "$gmax" "$gi" "$gp" "$gcpu" "$greset"
python3 -c "import sys; print('engine / Go lists/s: %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$ol" "$gl"

#!/usr/bin/env bash
# The online edition under 64 keep-alive connections with wrk: sign-in (POST /api/auth/login
# against the fake gateway's account service, each request from its own forwarded address so
# the login limit never refuses) and a session-checked GET (/api/projects with the cookie),
# then the micro-benchmarks of token hashing and session lookup (online_bench).
# kestrun is pinned to the server cores with taskset, the fake gateway and wrk to the others.
# Needs wrk, curl and python3.
# Usage: bench/online/run_wrk.sh [build-dir] [duration] [server-cores] [wrk-threads] [connections]
#   build dir configured with -DKR_BENCH=ON (Release); defaults: build-bench 10s 4 4 64
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
duration="${2:-10s}"
cores="${3:-4}"
wthreads="${4:-4}"
conns="${5:-64}"
source "$root/bench/lib.sh"
bench_need kestrun=engine/cmd/kestrun/kestrun fakegateway=engine/cmd/fakegateway/fakegateway \
  online_bench=bench/online/online_bench
build="$(cd "$build" && pwd)"
bench_workspace

ncpu="$(nproc)"
server_cpus="0-$((cores - 1))"
other_cpus="$cores-$((ncpu - 1))"

cat >"$work/scenario.json" <<'JSON'
{"accounts": [{"id": "10001", "name": "bench", "phone": "13800138000", "password": "pw-bench"}]}
JSON
taskset -c "$other_cpus" "$build/engine/cmd/fakegateway/fakegateway" "$work/scenario.json" --quiet \
  >"$work/gw.out" 2>"$work/gw.err" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/gw.out" ]] && break; sleep 0.1; done
api="$(head -n1 "$work/gw.out")"
gwroot="${api%/v1}"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
addr="127.0.0.1:$port"
(cd "$work" && env -i PATH="$PATH" HOME="$work" KR_EDITION=saas KR_SECRET=bench-secret-0123456789abcdef \
  ORVANE_AUTH_URL="$gwroot" ORVANE_BASE_URL="$api" KR_ADDR="$addr" KR_DATA_DIR="$work/data" KR_NO_BROWSER=1 \
  taskset -c "$server_cpus" "$build/engine/cmd/kestrun/kestrun" >"$work/kr.out" 2>"$work/kr.err") &
pids+=($!)
for _ in $(seq 300); do curl -fs "http://$addr/api/health" >/dev/null && break; sleep 0.1; done

body='{"account":"13800138000","password":"pw-bench"}'
cookie="$(curl -fs -D - -o /dev/null -H 'Content-Type: application/json' -d "$body" "http://$addr/api/auth/login" |
  tr -d '\r' | awk -F'[:;] *' 'tolower($1) == "set-cookie" && $2 ~ /^kr_session=/ {print $2}')" || true
[[ -n "$cookie" ]] || { echo "login failed" >&2; cat "$work/kr.err" "$work/gw.err" >&2; exit 1; }

cat >"$work/login.lua" <<LUA
-- Requests cycle through 1000 forwarded addresses per thread: the limit allows 20 per
-- address in 10 minutes, and the limiter stays below the size at which it prunes.
local threads = 0
function setup(thread) threads = threads + 1; thread:set("tid", threads) end
local n = 0
function request()
  n = n + 1
  local k = n % 1000
  local ip = string.format("10.%d.%d.%d", tid, math.floor(k / 256), k % 256)
  return wrk.format("POST", "/api/auth/login", {["Content-Type"] = "application/json", ["X-Real-IP"] = ip},
    '$body')
end
LUA

# Prints "requests/s p99 non-2xx" for one wrk run.
measure() {
  local out="$work/wrk.out"
  taskset -c "$other_cpus" wrk -t"$wthreads" -c"$conns" -d"$duration" --latency "$@" >"$out"
  local bad
  bad="$(awk '/Non-2xx/ {print $NF}' "$out")"
  echo "$(awk '/Requests\/sec/ {print $2}' "$out") $(awk '$1 == "99%" {print $2}' "$out") ${bad:-0}"
}
get=("http://$addr/api/projects" -H "Cookie: $cookie")
taskset -c "$other_cpus" wrk -t"$wthreads" -c"$conns" -d2s "${get[@]}" >/dev/null
read -r g_rps g_p99 g_bad < <(measure "${get[@]}")
read -r l_rps l_p99 l_bad < <(measure -s "$work/login.lua" "http://$addr")
printf '| server cores %s, %s connections | req/s | p99 | non-2xx |\n|---|---|---|---|\n' "$cores" "$conns"
printf '| GET /api/projects with session | %s | %s | %s |\n' "$g_rps" "$g_p99" "$g_bad"
printf '| POST /api/auth/login | %s | %s | %s |\n' "$l_rps" "$l_p99" "$l_bad"
echo
taskset -c "$server_cpus" "$build/bench/online/online_bench" --benchmark_min_time=0.2

#!/usr/bin/env bash
# Project creation latency while another requester's gateway calls hang: the model API is a
# server that accepts and never answers (hung.py serve), the fake gateway is the account
# service. Online: user A sends a burst of GET /api/orvane/balance, user B creates projects.
# Desktop: a burst of POST /api/settings/test, then projects are created. Each row gives
# creation p50/p99/max (ms) and how many were not answered 201, idle and during the hang,
# and what the burst was answered within a second.
# KR_BIN names another kestrun to measure (an older build, for a before/after comparison).
# kestrun is pinned to the server cores with taskset, the rest to the others.
# Needs curl and python3.
# Usage: bench/online/run_hung.sh [build-dir] [burst] [creations] [server-cores]
#   build dir configured with -DKR_BENCH=ON (Release); defaults: build-bench 300 50 4
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
burst="${2:-300}"
tries="${3:-50}"
cores="${4:-4}"
source "$root/bench/lib.sh"
bench_need kestrun=engine/cmd/kestrun/kestrun fakegateway=engine/cmd/fakegateway/fakegateway
build="$(cd "$build" && pwd)"
bin="${KR_BIN:-$build/engine/cmd/kestrun/kestrun}"
bench_workspace

ncpu="$(nproc)"
server_cpus="0-$((cores - 1))"
other_cpus="$cores-$((ncpu - 1))"

cat >"$work/scenario.json" <<'JSON'
{"accounts": [{"id": "10001", "name": "a", "phone": "13800138000", "password": "pw-a"},
              {"id": "10002", "name": "b", "phone": "13800138001", "password": "pw-b"}]}
JSON
bench_start "$other_cpus" "$build/engine/cmd/fakegateway/fakegateway" "$work/scenario.json" --quiet
gwroot="${addr%/v1}"
bench_start "$other_cpus" python3 "$root/bench/online/hung.py" serve
hung="http://$addr/v1"

# Starts kestrun with the environment given; sets $kr to its address.
start_engine() {
  local port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  kr="127.0.0.1:$port"
  rm -rf "$work/data"
  (cd "$work" && exec env -i PATH="$PATH" HOME="$work" KR_ADDR="$kr" KR_DATA_DIR="$work/data" KR_NO_BROWSER=1 \
    ORVANE_BASE_URL="$hung" "$@" taskset -c "$server_cpus" "$bin" >"$work/kr.out" 2>"$work/kr.err") &
  pids+=($!)
  for _ in $(seq 300); do curl -fs "http://$kr/api/health" >/dev/null && break; sleep 0.1; done
}

# Stops the engine start_engine started last.
stop_engine() {
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
}

login() {
  curl -fs -D - -o /dev/null -H 'Content-Type: application/json' -H "X-Real-IP: 10.0.0.$1" \
    -d "{\"account\":\"$2\",\"password\":\"$3\"}" "http://$kr/api/auth/login" |
    tr -d '\r' | awk -F'[:;] *' 'tolower($1) == "set-cookie" && $2 ~ /^kr_session=/ {sub(/^kr_session=/, "", $2); print $2}'
}

row() {
  local name="$1"
  shift
  read -r ip50 ip99 imax ibad hp50 hp99 hmax hbad statuses < <(taskset -c "$other_cpus" python3 "$root/bench/online/hung.py" measure "$kr" "$tries" "$burst" "$@")
  printf '| %s | %s / %s / %s | %s | %s / %s / %s | %s | %s |\n' "$name" "$ip50" "$ip99" "$imax" "$ibad" \
    "$hp50" "$hp99" "$hmax" "$hbad" "$statuses"
}

printf '| %s burst, %s creations, server cores %s | idle p50/p99/max ms | not 201 | hung p50/p99/max ms | not 201 | burst answered within 1 s |\n' \
  "$burst" "$tries" "$cores"
printf '|---|---|---|---|---|---|\n'

start_engine KR_EDITION=saas KR_SECRET=bench-secret-0123456789abcdef ORVANE_AUTH_URL="$gwroot" KR_USER_PROJECTS=100000
a="$(login 1 13800138000 pw-a)"
b="$(login 2 13800138001 pw-b)"
[[ -n "$a" && -n "$b" ]] || { echo "login failed" >&2; cat "$work/kr.err" >&2; exit 1; }
row "online: A's GET /api/orvane/balance, B creates" GET /api/orvane/balance "$a" "$b"
stop_engine

start_engine ORVANE_API_KEY=bench-key
row "desktop: POST /api/settings/test" POST /api/settings/test
stop_engine

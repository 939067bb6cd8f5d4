#!/usr/bin/env bash
# How often the engine ends by itself (a signal: SIGABRT from an exception it could not
# survive) under an address-space limit, for two engines side by side, RUNS runs each:
# at 400 MiB, three rounds of 500 event streams with 48 concurrent 4 MiB uploads in the
# second and a mock project running; at 300 MiB, three rounds of 500 streams beside a mock
# project. All on loopback.
# Usage: bench/net/run_oom.sh BEFORE-ENGINE AFTER-ENGINE [runs]   (default 10)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
before="$1"
after="$2"
runs="${3:-10}"
work="$(mktemp -d)"
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
ulimit -n 8192
clients="$root/bench/net/limits_clients.py"
freeport() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# One run of engine $1 under limit $2 (MiB), with uploads ($3: 1 or 0); prints "ended" when
# the engine died on its own, with its signal, else "up".
one() {
  local exe="$1" mib="$2" uploads="$3" port data
  port="$(freeport)"
  data="$work/data.$port"
  mkdir -p "$data"
  env -i PATH="$PATH" HOME="$work" KR_MOCK=1 KR_NO_BROWSER=1 KR_DATA_DIR="$data" KR_ADDR="127.0.0.1:$port" \
    prlimit --as=$((mib << 20)) "$exe" >"$work/log.$port" 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.1; done
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d '{"title":"内存","episodes":2,"mode":"full","previz_gate":false,"start":true}' "http://127.0.0.1:$port/api/projects" || true
  for round in 1 2 3; do
    if [[ $round == 2 && $uploads == 1 ]]; then
      python3 "$clients" streams "$port" 500 3 >/dev/null &
      local s=$!
      python3 "$clients" uploads "$port" 48 4 >/dev/null || true
      wait "$s" || true
    else
      python3 "$clients" streams "$port" 500 2 >/dev/null || true
    fi
    kill -0 "$pid" 2>/dev/null || break
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo up
  else
    local st=0
    wait "$pid" || st=$?
    echo "ended $st $(tail -n 1 "$work/log.$port" | cut -c1-120)"
  fi
  pid=
}

echo "| address-space limit, load | engine | runs | ended by a signal |"
echo "|---|---|---|---|"
for setup in "400 1" "300 0"; do
  read -r mib uploads <<<"$setup"
  for which in before after; do
    exe="$before"; [[ $which == after ]] && exe="$after"
    ended=0
    for _ in $(seq "$runs"); do
      r="$(one "$exe" "$mib" "$uploads")"
      [[ $r == ended* ]] && { ended=$((ended + 1)); echo "  $which $mib MiB: $r" >&2; }
    done
    load="3 x 500 streams, a mock project"
    [[ $uploads == 1 ]] && load="$load, 48 x 4 MiB uploads"
    printf '| %s MiB, %s | %s | %d | %d |\n' "$mib" "$load" "$which" "$runs" "$ended"
  done
done

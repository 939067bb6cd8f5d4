#!/usr/bin/env bash
# Requests per second and latency of a small JSON route over 64 keep-alive connections.
# Usage: bench/net/run_wrk.sh [build-dir] [duration]   (build dir configured with -DKR_BENCH=ON)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
duration="${2:-10s}"
if [[ ! -x "$build/bench/net/net_wrk_server" ]]; then
  cmake -S "$root" -B "$build" -DKR_BENCH=ON -DKR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target net_wrk_server >/dev/null
fi
out="$(mktemp)"
"$build/bench/net/net_wrk_server" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do [[ -s "$out" ]] && break; sleep 0.1; done
addr="$(head -n1 "$out")"
echo "server on $addr"
wrk -t4 -c64 -d"$duration" --latency "http://$addr/api/health"

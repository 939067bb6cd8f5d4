#!/usr/bin/env bash
# Two engines side by side (e.g. a build of main and one of this tree) under the limits an
# operator meets: peak resident memory with many concurrent 4 MiB uploads to /api/estimate
# (idle, peak, and the replies), and, at an open-file limit of 1,024 with 2,000 idle
# keep-alive clients, the share of new clients answered 200 within 2 s. All on loopback.
# Usage: bench/net/run_limits.sh BEFORE-ENGINE AFTER-ENGINE [uploads] [idle] [new] [cpus]
#   defaults: 96 2000 288 0-3
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
before="$1"
after="$2"
uploads="${3:-96}"
idle="${4:-2000}"
new="${5:-288}"
cpus="${6:-0-3}"
ulimit -n "$((idle + 1024))"
. "$root/bench/lib.sh"
bench_workspace
clients="$root/bench/net/limits_clients.py"

kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }

echo "| $uploads concurrent 4 MiB uploads | idle RSS | peak RSS | replies |"
echo "|---|---|---|---|"
for which in before after; do
  exe="$before"; [[ $which == after ]] && exe="$after"
  bench_engine_start "$exe"
  idle_kb="$(kb VmRSS "$pid")"
  replies="$(python3 "$clients" uploads "$port" "$uploads" 4)"
  peak_kb="$(kb VmHWM "$pid")"
  printf '| %s | %d MB | %d MB | %s |\n' "$which" $((idle_kb / 1024)) $((peak_kb / 1024)) "$replies"
  bench_engine_stop
done
echo
echo "| open-file limit 1024, $idle idle keep-alive clients | new clients answered 200 |"
echo "|---|---|"
for which in before after; do
  exe="$before"; [[ $which == after ]] && exe="$after"
  bench_engine_start "$exe" prlimit --nofile=1024:1024
  read -r ok total < <(python3 "$clients" idle "$port" "$idle" "$new")
  printf '| %s | %d of %d (%d%%) |\n' "$which" "$ok" "$total" $((ok * 100 / total))
  bench_engine_stop
done

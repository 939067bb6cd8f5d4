#!/usr/bin/env bash
# Two engines one after the other (e.g. a build of main and one of this tree) against one
# greedy client address while another address goes on working, all on loopback:
# - slow bodies: 16 connections announce 4 MiB each and trickle a byte every 10-25 s, while
#   the other address sends "{}" POSTs and health checks: how many of its requests are
#   served and how many refused 503;
# - a head flood: 500 connections each send about 960 KB of header fields and never the
#   blank line: the engine's peak resident memory, the other address's health checks, and
#   how the flood's connections ended; once more under an address-space limit (prlimit
#   --as), where what the flood holds is what the others lack.
# Usage: bench/net/run_abuse.sh BEFORE-ENGINE AFTER-ENGINE [slow-seconds] [low] [high]
#          [flood-conns] [flood-seconds] [as-mib] [cpus]
#   defaults: 120 10 25 500 20 400 0-3; slow-seconds 0 leaves the slow bodies out.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
before="$1"
after="$2"
slow_s="${3:-120}"
low="${4:-10}"
high="${5:-25}"
flood_n="${6:-500}"
flood_s="${7:-20}"
as_mib="${8:-400}"
cpus="${9:-0-3}"
ulimit -n "$((flood_n + 1024))"
. "$root/bench/lib.sh"
bench_workspace
clients="$root/bench/net/abuse_clients.py"

if ((slow_s > 0)); then
  echo "| 16 slow 4 MiB bodies from one address, ${slow_s} s, a byte every ${low}-${high} s | the other address's requests |"
  echo "|---|---|"
  for which in before after; do
    exe="$before"; [[ $which == after ]] && exe="$after"
    bench_engine_start "$exe"
    printf '| %s | %s |\n' "$which" "$(python3 "$clients" slow "$port" 16 "$slow_s" "$low" "$high")"
    bench_engine_stop
  done
  echo
fi
for limit in none "$as_mib"; do
  echo "| $flood_n unfinished 960 KB heads from one address, ${flood_s} s, address-space limit: $limit | idle RSS | the other address, the flood's ends |"
  echo "|---|---|---|"
  for which in before after; do
    exe="$before"; [[ $which == after ]] && exe="$after"
    if [[ $limit == none ]]; then bench_engine_start "$exe"; else bench_engine_start "$exe" prlimit --as=$((limit << 20)); fi
    idle_kb="$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status")"
    printf '| %s | %d MB | %s |\n' "$which" $((idle_kb / 1024)) \
      "$(python3 "$clients" flood "$port" "$flood_n" "$flood_s" 40 "$pid")"
    bench_engine_stop
  done
  echo
done

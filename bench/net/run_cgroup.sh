#!/usr/bin/env bash
# Who the kernel ends when a memory cgroup fills: the engine or its tools. For two engines,
# RUNS runs each (taken in turn), at 400 and 256 MiB (memory.limit_in_bytes and
# memory.memsw.limit_in_bytes of a cgroup v1 group made below this shell's own): three mock
# seasons (ffmpeg clips and assemblies) while rounds of 500 event streams that read nothing
# and 96 concurrent 4 MiB uploads come in. Per run: the engine alive and answering
# /api/health, or lost (killed by SIGKILL, ended otherwise, or alive but not answering), the
# processes the kernel's OOM killer ended in the group, and the group's peak. All on
# loopback; each run at most about 60 s.
# Usage: bench/net/run_cgroup.sh BEFORE-ENGINE AFTER-ENGINE [runs] [limits...]
#   (defaults: 5 runs; 400 256). Needs root (to make the group) and ffmpeg on PATH.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
before="$1"
after="$2"
runs="${3:-5}"
shift $(($# < 3 ? $# : 3))
limits=("$@")
((${#limits[@]})) || limits=(400 256)
clients="$root/bench/net/limits_clients.py"
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed on PATH" >&2; exit 1; }

mine="/sys/fs/cgroup/memory$(awk -F: '$2 == "memory" {print $3}' /proc/self/cgroup)"
[[ -w $mine ]] || { echo "cannot make a memory cgroup below $mine" >&2; exit 1; }
work="$(mktemp -d)"
pid=
group=
# Ends what this script started in the group (by pid), then the group itself.
cleanup() {
  if [[ -n $group && -d $group ]]; then
    local p
    for p in $(cat "$group/cgroup.procs" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    for _ in $(seq 50); do [[ -s $group/cgroup.procs ]] || break; sleep 0.1; done
    rmdir "$group" 2>/dev/null || true
  fi
  group=
}
trap 'cleanup; rm -rf "$work"' EXIT
ulimit -n 8192
. "$root/bench/lib.sh"

# One run of engine $1 in a group of $2 MiB; prints "<up|killed|ended(N)|unanswering> <oom kills>
# <peak MiB> <most children at once>".
one() {
  local exe="$1" mib="$2" port data
  port="$(bench_freeport)"
  data="$work/data.$port"
  mkdir -p "$data"
  group="$mine/kr-bench-cgroup-$$-$port"
  mkdir "$group"
  echo $((mib << 20)) >"$group/memory.limit_in_bytes"
  echo $((mib << 20)) >"$group/memory.memsw.limit_in_bytes" 2>/dev/null || true
  # The shell joins the group and becomes the engine, so the engine and every tool it
  # starts are charged to it.
  bash -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' _ "$group" \
    env -i PATH="$PATH" HOME="$work" KR_MOCK=1 KR_MOCK_SPEED=10 KR_NO_BROWSER=1 KR_DATA_DIR="$data" \
    KR_ADDR="127.0.0.1:$port" "$exe" >"$work/log.$port" 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.1; done
  for n in 1 2 3; do
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
      -d "{\"title\":\"季$n\",\"mode\":\"season\",\"episodes\":3,\"previz_gate\":false,\"start\":true}" \
      "http://127.0.0.1:$port/api/projects" || true
  done
  # The most processes the group held at once, besides the engine.
  (
    most=0
    while kill -0 "$pid" 2>/dev/null; do
      n=$(($(wc -l <"$group/cgroup.procs") - 1))
      ((n > most)) && { most=$n; echo "$most" >"$work/most.$port"; }
      sleep 0.2
    done
  ) &
  local sampler=$!
  local deadline=$((SECONDS + 60))
  for _ in 1 2 3 4 5 6; do
    python3 "$clients" streams "$port" 500 4 >/dev/null 2>&1 &
    local s=$!
    python3 "$clients" uploads "$port" 96 4 >/dev/null 2>&1 || true
    wait "$s" || true
    kill -0 "$pid" 2>/dev/null || break
    ((SECONDS < deadline)) || break
  done
  local state=up st=0
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || st=$?
    state=killed
    ((st == 137)) || state="ended($st)"
    echo "    engine log: $(tail -n 2 "$work/log.$port" | cut -c1-160 | tr '\n' ' ')" >&2
    # What the group still held: process memory, and file pages no process owns.
    echo "    group then: $(awk '$1 ~ /^total_(rss|cache|dirty|writeback|shmem)$/ {printf "%s %d MiB  ", $1, $2 / 1048576}' "$group/memory.stat")" >&2
  elif ! curl -sf -m 10 -o /dev/null "http://127.0.0.1:$port/api/health"; then
    state=unanswering
  fi
  local kills peak
  kills="$(awk '$1 == "oom_kill" {print $2}' "$group/memory.oom_control")"
  peak=$(($(cat "$group/memory.max_usage_in_bytes") >> 20))
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  wait "$sampler" 2>/dev/null || true
  cleanup
  echo "$state ${kills:-?} $peak $(cat "$work/most.$port" 2>/dev/null || echo 0)"
}

echo "| memory cgroup | engine | runs | engine lost | OOM kills (all runs) | engine alive, tools ended | peak MiB (max) |"
echo "|---|---|---|---|---|---|---|"
for mib in "${limits[@]}"; do
  declare -A killed=() kills=() spared=() peak=()
  for which in before after; do killed[$which]=0; kills[$which]=0; spared[$which]=0; peak[$which]=0; done
  for i in $(seq "$runs"); do
    for which in before after; do
      exe="$before"; [[ $which == after ]] && exe="$after"
      read -r state k p tools <<<"$(one "$exe" "$mib")"
      echo "  $mib MiB run $i $which: engine $state, $k OOM kills, peak $p MiB, up to $tools children at once" >&2
      [[ $state != up ]] && killed[$which]=$((killed[$which] + 1))
      [[ $k =~ ^[0-9]+$ ]] && kills[$which]=$((kills[$which] + k))
      [[ $state == up && $k =~ ^[1-9] ]] && spared[$which]=$((spared[$which] + 1))
      ((p > peak[$which])) && peak[$which]=$p
    done
  done
  for which in before after; do
    printf '| %s MiB | %s | %d | %d | %d | %d | %d |\n' "$mib" "$which" "$runs" "${killed[$which]}" \
      "${kills[$which]}" "${spared[$which]}" "${peak[$which]}"
  done
done

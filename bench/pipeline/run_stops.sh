#!/usr/bin/env bash
# Paid work kept at every stop: live 3-episode seasons made over HTTP against the fake
# gateway behind a billing proxy (bench/pipeline/stops.py; chats answered after 1.5-4 s,
# submissions after 3-8 s), under SIGTERMs (some after a SIGSTOP), pauses and kill -9, each
# aimed at a paid request on its way and followed by a restart and a resume. The engines run
# side by side, each with its own gateway, proxy and data folder, through the same stops in
# the same order. Prints per engine: chats, pictures and clips billed and booked, chats asked
# twice (by the stop before them and by task), what was answered only once the engine had
# ended, seasons ending with fewer episodes than planned, and marks left at stops and
# warnings given for requests the gateway never received.
#
# Usage: bench/pipeline/run_stops.sh BEFORE-ENGINE AFTER-ENGINE [sigterms] [sigstops] [pauses] [kills] [minutes]
#   defaults: 100 6 60 80 30 (the SIGSTOPs are among the SIGTERMs; no new stop after
#   `minutes`, then each engine's last season is made to its end)
# The fake gateway is the one built beside BEFORE-ENGINE (FAKEGATEWAY overrides it).
# For example, main's build against this tree's:
#   bench/pipeline/run_stops.sh /work/base/build-release/engine/cmd/kestrun/kestrun \
#     build-release/engine/cmd/kestrun/kestrun
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
before="$(realpath "$1")"
after="$(realpath "$2")"
gateway="${FAKEGATEWAY:-$(dirname "$before")/../fakegateway/fakegateway}"
exec python3 "$root/bench/pipeline/stops.py" --fakegateway "$(realpath "$gateway")" \
  --scenario "$root/engine/cmd/fakegateway/scenarios" \
  --sigterms "${3:-100}" --sigstops "${4:-6}" --pauses "${5:-60}" --kills "${6:-80}" --minutes "${7:-30}" \
  before="$before" after="$after"

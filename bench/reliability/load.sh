#!/usr/bin/env bash
# Load: SUBSCRIBERS connections (1000), each with one subscription to one of TOPICS topics,
# while PUBLISHERS publishers (8) send signed events as fast as they are answered for SECONDS
# (30). Every EVENT must be answered, every matching live event delivered (counted per
# subscriber against the accepted events of its topic), and the relay's memory sampled each
# second must stay level.
# Usage: bench/reliability/load.sh [SUBSCRIBERS] [PUBLISHERS] [SECONDS] [TOPICS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
subscribers=${1:-1000}
publishers=${2:-8}
seconds=${3:-30}
topics=${4:-100}
build_all
work=$(mktemp -d /tmp/ostrel-load-XXXXXX)
trap 'rm -rf "$work"' EXIT
new_relay_dir "$work"
port=$(free_port)
start_relay "$work" "$port"
ticks_before=$(cpu_ticks "$RELAY_PID")
"$CLIENT" load --port "$port" --subscribers "$subscribers" --publishers "$publishers" \
    --seconds "$seconds" --topics "$topics" --window 16 --relay-pid "$RELAY_PID" \
    | tee "$work/client.txt"
echo "relay_cpu_seconds: $(( ($(cpu_ticks "$RELAY_PID") - ticks_before) / $(getconf CLK_TCK) ))"
echo "events_in_database: $(sqlite3 "$work/db/ostrel.db" 'SELECT count(*) FROM events;')"
echo "broadcast_rows: $(sqlite3 "$work/db/ostrel.db" 'SELECT count(*) FROM event_broadcasts;')"
stop_relay
echo "relay_exit_status: $RELAY_STATUS"
echo "relay_errors: $(grep -c 'ERROR' "$work/relay.out" || true)"

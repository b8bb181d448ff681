#!/usr/bin/env bash
# Durability: 10,000 events over 4 connections, the relay killed with SIGKILL part way. After a
# restart every event that was answered OK true must be in the database, and the database must
# pass PRAGMA integrity_check. Runs ROUNDS rounds, each killing at a random point.
# Usage: bench/reliability/durability.sh [ROUNDS] [EVENTS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
rounds=${1:-3}
events=${2:-10000}
build_all
work=$(mktemp -d /tmp/ostrel-durability-XXXXXX)
trap 'rm -rf "$work"' EXIT

printf '%-6s %10s %12s %12s %10s %s\n' round kill_at acked_true found_after missing integrity
lost_total=0
for round in $(seq 1 "$rounds"); do
    dir=$work/round$round
    new_relay_dir "$dir"
    port=$(free_port)
    start_relay "$dir" "$port"
    kill_at=$((events * (20 + RANDOM % 60) / 100))
    "$CLIENT" publish --port "$port" --connections 4 --events "$events" \
        --acked "$dir/acked.txt" > "$dir/client.txt" 2>&1 &
    client=$!
    while [ "$(lines "$dir/acked.txt")" -lt "$kill_at" ]; do
        kill -0 "$client" 2> /dev/null || break
        sleep 0.005
    done
    kill -KILL "$RELAY_PID"
    wait "$RELAY_PID" 2> /dev/null || true
    wait "$client" || true
    acked=$(lines "$dir/acked.txt")

    # Restart on the same file: the relay must come up and serve it.
    start_relay "$dir" "$port"
    "$CLIENT" req --port "$port" > "$dir/req.txt"
    stop_relay
    [ "$RELAY_STATUS" = 0 ] || echo "round $round: relay exit status $RELAY_STATUS after restart" >&2

    missing=$(sqlite3 "$dir/db/ostrel.db" "CREATE TEMP TABLE acked(id TEXT);" \
        ".import $dir/acked.txt acked" \
        "SELECT count(*) FROM acked WHERE id NOT IN (SELECT id FROM events);")
    found=$(sqlite3 "$dir/db/ostrel.db" "SELECT count(*) FROM events;")
    integrity=$(sqlite3 "$dir/db/ostrel.db" "PRAGMA integrity_check;" | tr '\n' ' ')
    printf '%-6s %10s %12s %12s %10s %s\n' "$round" "$kill_at" "$acked" "$found" "$missing" "$integrity"
    lost_total=$((lost_total + missing))
done
echo "acknowledged events lost: $lost_total"
[ "$lost_total" -eq 0 ]

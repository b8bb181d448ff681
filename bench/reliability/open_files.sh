#!/usr/bin/env bash
# Running out of descriptors: the relay under an open-files limit of LIMIT (256, soft and hard)
# while CLIENTS (1000) WebSocket clients connect at once and hold their connections. Measures
# the relay's CPU time and standard error over the hold, then checks that a new client is
# served once the crowd has gone.
# RELAY_BINARY=... runs it against another build.
# Usage: bench/reliability/open_files.sh [LIMIT] [CLIENTS] [HOLD_SECONDS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
limit=${1:-256}
clients=${2:-1000}
hold=${3:-5}
build_all
work=$(mktemp -d /tmp/ostrel-fds-XXXXXX)
trap 'rm -rf "$work"' EXIT
new_relay_dir "$work"
port=$(free_port)
start_relay "$work" "$port" prlimit --nofile="$limit:$limit"
grep -o 'open files limit.*' "$work/relay.out" | sed 's/\x1b\[[0-9;]*m//g' || true
ticks_before=$(cpu_ticks "$RELAY_PID")
"$CLIENT" flood --port "$port" --connections "$clients" --seconds "$hold"
ticks_after=$(cpu_ticks "$RELAY_PID")
echo "relay_cpu_seconds_during_flood: $(echo "scale=2; ($ticks_after - $ticks_before) / $(getconf CLK_TCK)" | bc)"
echo "relay_stderr_bytes: $(stat -c %s "$work/relay.err")"
echo "accept_error_lines: $(grep -c 'accept' "$work/relay.err" || true)"
"$CLIENT" req --port "$port"
stop_relay
echo "relay_exit_status: $RELAY_STATUS"

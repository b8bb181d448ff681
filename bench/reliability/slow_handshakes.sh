#!/usr/bin/env bash
# Slow handshakes: SOCKETS sockets from this one host send their request headers a byte a
# second, reconnecting at once whenever dropped, while a new client tries to connect every half
# second for SECONDS. Prints how many new clients got in and how long their handshakes took.
# RELAY_BINARY=... runs it against another build (for instance one with the old fixed pool).
# Usage: bench/reliability/slow_handshakes.sh [SOCKETS] [SECONDS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
sockets=${1:-64}
seconds=${2:-30}
build_all
work=$(mktemp -d /tmp/ostrel-slow-XXXXXX)
trap 'rm -rf "$work"' EXIT
new_relay_dir "$work"
port=$(free_port)
start_relay "$work" "$port"
rss_before=$(grep VmRSS /proc/$RELAY_PID/status | awk '{print $2}')
"$CLIENT" slowloris --port "$port" --connections "$sockets" --seconds "$seconds" &
client=$!
sleep $((seconds / 2))
rss_during=$(grep VmRSS /proc/$RELAY_PID/status | awk '{print $2}')
wait "$client"
echo "relay_rss_before_kib: $rss_before"
echo "relay_rss_during_kib: $rss_during"
stop_relay
echo "relay_exit_status: $RELAY_STATUS"

#!/usr/bin/env bash
# A subscriber to everything that never reads while EVENTS events are published (100,000 by
# default), beside one that reads. The relay's memory must stay bounded by the outbound queue's
# cap (16 MiB), the stalled client must be closed once past it (a WARNING line), and the reader
# must get every event.
# Usage: bench/reliability/stalled_subscriber.sh [EVENTS] [CONTENT_BYTES]
set -euo pipefail
source "$(dirname "$0")/common.sh"
events=${1:-100000}
content=${2:-200}
build_all
work=$(mktemp -d /tmp/ostrel-stall-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
new_relay_dir "$work"
port=$(free_port)
start_relay "$work" "$port"
echo "relay_rss_idle_kib: $(grep VmRSS /proc/$RELAY_PID/status | awk '{print $2}')"
"$CLIENT" stall --port "$port" --events "$events" --content-bytes "$content" --window 32 \
    --relay-pid "$RELAY_PID" | tee "$work/client.txt"
echo "warning_lines: $(grep -c 'bytes waiting to be sent' "$work/relay.out" || true)"
grep -m1 'bytes waiting to be sent' "$work/relay.out" | sed 's/\x1b\[[0-9;]*m//g' || true
# The stalled connection closes on the service pass after its WARNING line, while the others
# are still publishing and reading (they close only at the end).
echo "stalled_closed_by_relay: $(awk '/bytes waiting to be sent/ {w = NR}
    w && /WebSocket connection closed/ && NR - w < 500 {print "yes"; exit}' "$work/relay.out")"
stop_relay
echo "relay_exit_status: $RELAY_STATUS"

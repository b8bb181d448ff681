#!/usr/bin/env bash
# Connection churn and memory: ROUNDS rounds (20) of CONNECTIONS WebSocket connections (2000)
# opened together and closed, then the relay's resident memory against its idle figure. With
# TRIM=1 it then has gdb call malloc_trim(0) in the idle relay and prints the memory again;
# allocator settings reach the relay through the environment (GLIBC_TUNABLES).
# Usage: bench/reliability/churn.sh [ROUNDS] [CONNECTIONS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
rounds=${1:-20}
connections=${2:-2000}
build_all
work=$(mktemp -d /tmp/ostrel-churn-XXXXXX)
trap 'rm -rf "$work"' EXIT
new_relay_dir "$work"
port=$(free_port)
start_relay "$work" "$port"
rss() { grep VmRSS "/proc/$RELAY_PID/status" | awk '{print $2}'; }
echo "relay_rss_idle_kib: $(rss)"
for _ in $(seq 1 "$rounds"); do
    "$CLIENT" flood --port "$port" --connections "$connections" --seconds 1 > "$work/flood.txt"
done
sleep 2  # the relay sees the last closes
echo "connections_upgraded_last_round: $(value connections_upgraded "$work/flood.txt")"
echo "relay_rss_after_churn_kib: $(rss)"
if [ "${TRIM:-0}" = 1 ]; then
    gdb -p "$RELAY_PID" -batch -ex 'call (void) malloc_stats()' \
        -ex 'call (int) malloc_trim(0)' > /dev/null 2>&1
    echo "relay_rss_after_malloc_trim_kib: $(rss)"
    grep -A3 '^Total' "$work/relay.err" | sed 's/^/malloc_stats: /' || true
fi
stop_relay
echo "relay_exit_status: $RELAY_STATUS"

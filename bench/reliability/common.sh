# Shared by the reliability scenarios (sourced): the build, a relay in a fresh directory with
# db/ made from db/schema.sql, its pid and log, and a few helpers.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${RELIABILITY_BUILD:-$ROOT/build/reliability}
RELAY_BINARY=${RELAY_BINARY:-$BUILD/ostrel/ostrel}
CLIENT=$BUILD/reliability_client

build_all() {
    cmake -S "$ROOT/bench/reliability" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > /dev/null
    cmake --build "$BUILD" -j "$(nproc)" > /dev/null
}

# A port on 127.0.0.1 that nothing listens on.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 30000))
        ss -ltn | awk '{print $4}' | grep -q ":$port\$" || { echo "$port"; return; }
    done
}

# new_relay_dir DIR: DIR/db/ostrel.db with the schema.
new_relay_dir() {
    mkdir -p "$1/db"
    sqlite3 "$1/db/ostrel.db" < "$ROOT/db/schema.sql" > /dev/null
}

# start_relay DIR PORT [WRAPPER...]: starts the relay in DIR (log in DIR/relay.out and
# DIR/relay.err, appended) and waits for its listening line. Sets RELAY_PID.
start_relay() {
    local dir=$1 port=$2
    shift 2
    local before
    before=$(grep -c 'listening on' "$dir/relay.out" 2> /dev/null || true)
    (cd "$dir" && exec "$@" "$RELAY_BINARY" -p "$port" >> relay.out 2>> relay.err) &
    RELAY_PID=$!
    for _ in $(seq 1 500); do
        [ "$(grep -c 'listening on' "$dir/relay.out" 2> /dev/null || true)" -gt "${before:-0}" ] && return 0
        kill -0 "$RELAY_PID" 2> /dev/null || { echo "relay did not start" >&2; return 1; }
        sleep 0.02
    done
    echo "relay did not announce its port" >&2
    return 1
}

# stop_relay: SIGINT and wait (not in a subshell: the relay is this shell's child). Sets
# RELAY_STATUS to its exit status.
stop_relay() {
    kill -INT "$RELAY_PID" 2> /dev/null || true
    RELAY_STATUS=0
    wait "$RELAY_PID" || RELAY_STATUS=$?
}

# lines FILE: its number of lines, 0 when it does not exist yet.
lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# cpu_ticks PID: user + system clock ticks used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# value NAME FILE: the value of a "name: value" line.
value() { grep "^$1: " "$2" | tail -1 | cut -d' ' -f2-; }

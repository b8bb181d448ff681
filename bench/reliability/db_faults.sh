#!/usr/bin/env bash
# Database faults, each with events before, during and after:
#   locked     a sqlite3 session holds BEGIN EXCLUSIVE for a few seconds
#   full disk  the database on a small tmpfs, filled to the last byte, then freed (needs root)
#   read-only  the relay started by an unprivileged user on a database file it cannot write
# During the fault events must be refused with OK false and the relay must keep answering REQ;
# afterwards events must be stored again, and the file must pass integrity_check.
# Usage: bench/reliability/db_faults.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"
build_all
work=$(mktemp -d /tmp/ostrel-dbfaults-XXXXXX)
mnt=$work/tmpfs
# KEEP=1 keeps the working directory (the tmpfs is always unmounted).
cleanup() {
    if mountpoint -q "$mnt" 2> /dev/null; then umount "$mnt"; fi
    if [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

# phase NAME DIR PORT EVENTS: publishes EVENTS new events and asks one REQ; prints one row.
# The client's files stay off the relay's file system, which may be full.
first=0
phase() {
    local name=$1 dir=$2 port=$3 events=$4
    local out=$work/$name.txt
    "$CLIENT" publish --port "$port" --connections 1 --events "$events" --window 1 \
        --first "$first" --acked "$work/acked-$name.txt" > "$out" 2>&1 || true
    first=$((first + events))
    "$CLIENT" req --port "$port" >> "$out" 2>&1 || true
    local alive=yes
    kill -0 "$RELAY_PID" 2> /dev/null || alive=no
    printf '  %-18s ok_true %5s  ok_false %5s  unanswered %3s  req_eose %-3s  relay_alive %s\n' \
        "$name" "$(value ok_true "$out")" "$(value ok_false "$out")" \
        "$(value unanswered "$out")" "$(value req_eose "$out")" "$alive"
}

finish() {
    local dir=$1
    stop_relay
    echo "  exit status $RELAY_STATUS; integrity_check: $(sqlite3 "$dir/db/ostrel.db" 'PRAGMA integrity_check;' | tr '\n' ' ')"
    echo "  events stored: $(sqlite3 "$dir/db/ostrel.db" 'SELECT count(*) FROM events;')"
    echo "  distinct errors logged: $(grep -o 'ERROR.*' "$dir/relay.out" | sed 's/\x1b\[[0-9;]*m//g' | sort | uniq -c | tr '\n' ';')"
}

echo "locked by another process"
dir=$work/locked
new_relay_dir "$dir"
port=$(free_port)
start_relay "$dir" "$port"
phase before "$dir" "$port" 50
{ echo "BEGIN EXCLUSIVE;"; sleep 4; echo "COMMIT;"; } | sqlite3 "$dir/db/ostrel.db" &
locker=$!
sleep 0.5
phase during "$dir" "$port" 50
wait "$locker"
phase after "$dir" "$port" 50
finish "$dir"

if [ "$(id -u)" -eq 0 ]; then
    echo "full disk (tmpfs of 16 MiB)"
    mkdir -p "$mnt"
    mount -t tmpfs -o size=16m tmpfs "$mnt"
    # Only db/ is on the tmpfs: the relay's log stays writable.
    dir=$work/fulldisk
    new_relay_dir "$mnt"
    mkdir -p "$dir"
    ln -s "$mnt/db" "$dir/db"
    port=$(free_port)
    start_relay "$dir" "$port"
    phase before "$dir" "$port" 50
    dd if=/dev/zero of="$mnt/filler" bs=4k 2> /dev/null || true
    echo "  free after filling: $(df --output=avail -B1 "$mnt" | tail -1) bytes"
    phase full "$dir" "$port" 200
    rm -f "$mnt/filler"
    phase space_back "$dir" "$port" 50
    finish "$dir"
    umount "$mnt"

    echo "read-only database file (relay run as nobody)"
    dir=$work/readonly
    new_relay_dir "$dir"
    chmod 0755 "$work" "$dir"
    chmod 0777 "$dir/db"
    chmod 0444 "$dir/db/ostrel.db"
    touch "$dir/relay.out" "$dir/relay.err"
    chmod 0666 "$dir/relay.out" "$dir/relay.err"
    port=$(free_port)
    start_relay "$dir" "$port" setpriv --reuid=65534 --regid=65534 --clear-groups
    phase read_only "$dir" "$port" 20
    # SQLite gave the -wal and -shm files it made the database file's mode: all three change.
    chmod 0666 "$dir/db/ostrel.db"*
    phase made_writable "$dir" "$port" 20
    stop_relay
    start_relay "$dir" "$port" setpriv --reuid=65534 --regid=65534 --clear-groups
    phase after_restart "$dir" "$port" 20
    finish "$dir"
else
    echo "full disk and read-only file: skipped (need root for the tmpfs and for setpriv)"
fi

#!/usr/bin/env bash
# Makes DB_DIR/ostrel.db (default db/) with db/schema.sql, or brings an existing file up to
# date: the migrations db/migrations/NNN.sql numbered above its schema version (PRAGMA
# user_version), then db/schema.sql, all in one transaction, so a failure leaves the file as it
# was. Running it again changes nothing.
# Usage: scripts/init_db.sh [DB_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
db_dir=${1:-$root/db}
db=$db_dir/ostrel.db
mkdir -p "$db_dir"

version=$(sqlite3 "$db" 'PRAGMA user_version;')
has_tables=$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'events';")
steps=()
if [ "$has_tables" -gt 0 ]; then
    for migration in "$root"/db/migrations/[0-9][0-9][0-9].sql; do
        number=$((10#$(basename "$migration" .sql)))
        [ "$number" -gt "$version" ] && steps+=("$migration")
    done
fi

{
    echo ".bail on"
    echo "PRAGMA journal_mode=WAL;"
    echo "BEGIN;"
    for migration in ${steps[@]+"${steps[@]}"}; do echo ".read '$migration'"; done
    echo ".read '$root/db/schema.sql'"
    echo "COMMIT;"
} | sqlite3 "$db" > /dev/null

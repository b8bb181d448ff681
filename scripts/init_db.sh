#!/usr/bin/env bash
# Creates db/ostrel.db from db/schema.sql, or applies the idempotent script to an existing file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
db_dir=${1:-$root/db}
mkdir -p "$db_dir"
sqlite3 "$db_dir/ostrel.db" < "$root/db/schema.sql" > /dev/null

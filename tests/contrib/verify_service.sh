#!/usr/bin/env bash
# Checks contrib/ostrel.service with systemd-analyze verify: every key known, every setting
# valid. ExecStart names the installed binary, which a build tree does not have, so the copy
# checked names the built one. Exits 77 (skipped) where systemd-analyze is not installed.
#   verify_service.sh <contrib/ostrel.service> <built ostrel>
set -euo pipefail
unit=$1
binary=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found: the service unit is not checked"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/local/bin/ostrel |ExecStart=$binary |" "$unit" > "$dir/ostrel.service"
grep -q "^ExecStart=$binary " "$dir/ostrel.service"
output=$(systemd-analyze verify "$dir/ostrel.service" 2>&1) || { echo "$output"; exit 1; }
# Warnings (an unknown key, a bad value that is ignored) come with status 0.
if [ -n "$output" ]; then
    echo "$output"
    exit 1
fi
echo "contrib/ostrel.service verified"

#!/usr/bin/env bash
# Installs the Debian packages the relay needs (run) or the relay and its tests need (test).
# As root they are installed with apt-get; otherwise the exact command is printed and we stop.
set -euo pipefail
mode=${1:-run}

packages=(build-essential cmake pkg-config libwebsockets-dev libcjson-dev libsqlite3-dev
          libsecp256k1-dev libtomlplusplus-dev sqlite3)
if [ "$mode" = test ]; then
    # prometheus provides promtool, which checks the relay's metrics page.
    packages+=(libgtest-dev libbenchmark-dev libssl-dev libboost-dev clang libclang-rt-14-dev
               valgrind clang-format prometheus)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The interop tests run Node.js; a Node.js that came from elsewhere is fine.
if [ "$mode" = test ] && ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"

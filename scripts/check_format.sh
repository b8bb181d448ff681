#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format says, with Debian's
# clang-format (scripts/setup.sh test installs it). Lists the files that differ and exits 1;
# `clang-format -i FILE...` formats them. Files may be named to check only those.
# Usage: scripts/check_format.sh [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" > /dev/null || {
    echo "check_format: $clang_format not found (Debian: apt-get install clang-format)" >&2
    exit 2
}

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
fi
differ=()
for f in "${files[@]}"; do
    "$clang_format" --dry-run -Werror "$f" > /dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    echo "Not formatted as .clang-format says ($("$clang_format" --version)):" >&2
    printf '  %s\n' "${differ[@]}" >&2
    echo "Format them with: $clang_format -i ${differ[*]}" >&2
    exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"

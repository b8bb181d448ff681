#!/usr/bin/env bash
# Configures the tree as a packager would, with no options, in a temporary directory while
# GoogleTest, Google Benchmark, OpenSSL and Boost are hidden from find_package: a REQUIRED
# find_package of a hidden package is a configure error, so success means that a plain
# configure reaches none of them. Configure only: `make test` builds such a tree in full.
# Usage: check_plain_configure.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?source directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! cmake -S "$source_dir" -B "$work/build" \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON \
        > "$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "a plain configure needs a test or benchmark package" >&2
    exit 1
fi
# It configured the product and nothing that tests it.
for option in OSTREL_BUILD_TESTS OSTREL_BUILD_BENCHMARKS OSTREL_FUZZ OSTREL_SANITIZE; do
    grep -q "^$option:BOOL=OFF$" "$work/build/CMakeCache.txt" || {
        echo "$option is not OFF by default" >&2
        exit 1
    }
done
echo "plain configure: no test or benchmark package looked for"

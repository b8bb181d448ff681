#!/usr/bin/env bash
# Installs a built tree into a temporary prefix with `cmake --install`, then builds and runs
# two C consumers of the library from outside the tree: the CMake project in consumer/
# (find_package(OstrelNostr), shared and static) and a plain compiler line from pkg-config
# (shared, and static with --static). A static program must not need libostrel-nostr.so. Both
# include <ostrel/...> as the README does, and the README's own example is built and run too.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "check_install: $*" >&2
    exit 1
}

# Runs a consumer and checks that it reports success.
run_consumer() {
    local program=$1
    local out
    out=$("$program") || fail "$program exited with $?"
    [ "$out" = "installed library: ok" ] || fail "$program printed: $out"
}

# A statically linked consumer carries no dependency on the shared library.
expect_static() {
    if readelf -d "$1" | grep -q 'NEEDED.*libostrel-nostr'; then
        fail "$1 needs the shared library"
    fi
}

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || {
    cat "$work/install.log"
    fail "install failed"
}
pc=$(find "$prefix" -name ostrel-nostr.pc)
[ -n "$pc" ] || fail "no ostrel-nostr.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# The CMake consumer.
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" > "$work/cmake.log" 2>&1 || {
    cat "$work/cmake.log"
    fail "find_package(OstrelNostr) failed"
}
cmake --build "$work/cmake" > "$work/cmake-build.log" 2>&1 || {
    cat "$work/cmake-build.log"
    fail "the CMake consumer did not build"
}
run_consumer "$work/cmake/app_shared"
run_consumer "$work/cmake/app_static"
expect_static "$work/cmake/app_static"

# The pkg-config consumer. The shared program finds the library through LD_LIBRARY_PATH; the
# static one links the archive by name, with what `pkg-config --static` adds.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cflags=$(pkg-config --cflags ostrel-nostr)
# shellcheck disable=SC2086
"$cc" -o "$work/pc_shared" "$here/consumer/app.c" $cflags $(pkg-config --libs ostrel-nostr) ||
    fail "the pkg-config consumer did not build"
LD_LIBRARY_PATH="$libdir" run_consumer "$work/pc_shared"
static_libs=$(pkg-config --static --libs ostrel-nostr | sed 's/-lostrel-nostr/-l:libostrel-nostr.a/')
# shellcheck disable=SC2086
"$cc" -o "$work/pc_static" "$here/consumer/app.c" $cflags $static_libs ||
    fail "the static pkg-config consumer did not build"
run_consumer "$work/pc_static"
expect_static "$work/pc_static"

# The README's example program: the C block of its section on linking the library.
awk '/^## Linking the library/ { section = 1; next } /^## / { section = 0 }
     section && /^```c$/ { block = 1; next } block && /^```$/ { exit } block' "$readme" \
    > "$work/readme_example.c"
grep -q 'int main' "$work/readme_example.c" || fail "no C example found in $readme"
# shellcheck disable=SC2086
"$cc" -o "$work/readme_example" "$work/readme_example.c" $cflags \
    $(pkg-config --libs ostrel-nostr) || fail "the README's example did not build"
out=$(LD_LIBRARY_PATH="$libdir" "$work/readme_example") || fail "the README's example failed"
case $out in
    npub1*"-> hello, bob") ;;
    *) fail "the README's example printed: $out" ;;
esac
echo "install: CMake and pkg-config consumers, shared and static, and the README's example: ok"

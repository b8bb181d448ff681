#!/usr/bin/env bash
# Runs every libFuzzer target of a `make fuzz` build for the given number of seconds, one
# process per target, all in parallel. Each grows a working corpus under BUILD/corpus/<target>
# from the committed seeds (which stay as they are), keeps crashing inputs under
# BUILD/artifacts/<target>/ and its log under BUILD/logs/<target>.log. Prints executions and
# this run's findings per target (earlier artifacts stay, and do not count); exits 1 when any
# target found something.
# Usage: fuzz/run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
build=${1:?build directory}
seconds=${2:?seconds}
shift 2
here=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for bin in "$build"/fuzz/fuzz_*; do
        [ -x "$bin" ] && targets+=("$(basename "$bin")")
    done
fi

mkdir -p "$build/logs"
stamp="$build/logs/run.stamp"
touch "$stamp"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
    dict=()
    [ -f "$here/dict/$t.dict" ] && dict=(-dict="$here/dict/$t.dict")
    "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=4096 -artifact_prefix="$build/artifacts/$t/" "${dict[@]}" \
        "$build/corpus/$t" "$here/corpus/$t" > "$build/logs/$t.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

found=0
printf '%-22s %14s %8s %10s %s\n' target executions exec/s corpus findings
for t in "${targets[@]}"; do
    log="$build/logs/$t.log"
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | awk '{print $2}')
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | awk '{print $2}')
    corpus=$(find "$build/corpus/$t" -type f | wc -l)
    findings=$(find "$build/artifacts/$t" -type f -newer "$stamp" | wc -l)
    [ "$findings" -gt 0 ] && found=1
    printf '%-22s %14s %8s %10s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus" "$findings"
done
exit $found

#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS [HARNESS...]
# Configures a Clang build with the libFuzzer harnesses (build/fuzz, or
# $ORDELIN_FUZZ_BUILD_DIR) and fuzzes each harness (default: all of them:
# image, faults, script_line) for SECONDS. New inputs go to the build folder;
# the committed corpus is only read. Ends with "N passed, M failed", one
# harness each; each fuzzer's own output goes to <build>/fuzz-HARNESS.log.
set -euo pipefail
seconds=${1:-}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: fuzz/run.sh SECONDS [HARNESS...]   (a whole number of seconds, at least 1)" >&2
    exit 2
fi
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORDELIN_FUZZ_BUILD_DIR:-$root/build/fuzz}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# harness -> corpus folder and largest input
declare -A corpus=([image]=image [faults]=faults [script_line]=script)
declare -A max_len=([image]=4096 [faults]=256 [script_line]=8192)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(image faults script_line)
targets=()
for h in "${harnesses[@]}"; do
    [ -n "${corpus[$h]:-}" ] || { echo "fuzz/run.sh: no harness '$h'" >&2; exit 2; }
    targets+=("${h}_fuzzer")
done

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDELIN_FUZZ=ON -DORDELIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

passed=0
failed=0
artifacts="$build/fuzz-artifacts/"
for h in "${harnesses[@]}"; do
    work="$build/fuzz-work/${corpus[$h]}"
    mkdir -p "$work" "$artifacts"
    log="$build/fuzz-$h.log"
    if "$build/bin/${h}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts" -max_len="${max_len[$h]}" -rss_limit_mb=2048 \
        "$work" "$root/fuzz/corpus/${corpus[$h]}" > "$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        passed=$((passed + 1)); echo "fuzz $h: ${seconds}s, ${runs:-?} runs, no crash"
    else
        tail -40 "$log"
        failed=$((failed + 1)); echo "fuzz $h: FAILED (log $log, inputs in $artifacts)"
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

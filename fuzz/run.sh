#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS
# Configures a Clang build with the libFuzzer harnesses (build/fuzz, or
# $ORDELIN_FUZZ_BUILD_DIR) and fuzzes the token image parser for SECONDS.
# New inputs go to the build folder; the committed corpus is only read.
set -euo pipefail
seconds=${1:-}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: fuzz/run.sh SECONDS   (a whole number of seconds, at least 1)" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORDELIN_FUZZ_BUILD_DIR:-$root/build/fuzz}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDELIN_FUZZ=ON -DORDELIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target image_fuzzer -j "$jobs"

work="$build/fuzz-work/image"
artifacts="$build/fuzz-artifacts/"
mkdir -p "$work" "$artifacts"
"$build/bin/image_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" -max_len=4096 "$work" "$root/fuzz/corpus/image"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. native optimised build           (build/release), warnings as errors,
#      and the style check over its compile database (format and names)
#   2. native ASan + UBSan build        (build/asan), warnings as errors
#      (each folder is its preset of the same name in CMakePresets.json)
#   3. the Debian packages, installed and removed (root only)
#   4. short libFuzzer runs of the image parser, the fault rules and the
#      script runner (build/fuzz, Clang)
#   5. Windows cross builds under Wine  (build/mingw-i686 in a 32-bit prefix,
#                                        build/mingw-x86_64 in a 64-bit one)
#   6. the Windows installer and cabinet under Wine (build/win-packages)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

jobs=$(nproc)
# Ninja where it is installed; a build folder keeps the generator it was made with.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja > /dev/null; then
    export CMAKE_GENERATOR=Ninja
fi
passed=0
failed=0

run_ctest() {  # dir
    local log
    log=$(mktemp)
    set +e
    ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    set -e
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=$((failed + BASH_REMATCH[1]))
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    elif [ "$rc" -ne 0 ]; then
        failed=$((failed + 1))
    fi
    rm -f "$log"
    return "$rc"
}

# A suite is a command whose output ends with a line "N passed, M failed";
# its figures join the total, and a suite that fails or prints no such line fails.
run_suite() {  # name command...
    local name=$1 log
    shift
    log=build/suite-$name.log
    mkdir -p build
    set +e
    "$@" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    set -e
    local line
    line=$(grep -E '(^|: )[0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)
    if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
        passed=$((passed + BASH_REMATCH[1]))
        failed=$((failed + BASH_REMATCH[2]))
        [ "${BASH_REMATCH[2]}" -eq 0 ] || rc=1
    else
        failed=$((failed + 1))
        [ "$rc" -ne 0 ] || rc=1
    fi
    [ "$rc" -eq 0 ] || { status=1; echo "suite $name: FAILED (log: $log)"; }
}

status=0
for cfg in release asan; do
    cmake --preset "$cfg" >/dev/null
    cmake --build "build/$cfg" -j "$jobs"
    run_ctest "build/$cfg" || status=1
    # The code's format and names (.clang-format, .clang-tidy), once.
    if [ "$cfg" = release ]; then
        run_suite style scripts/check-style.sh build/release
    fi
done

# The Debian packages: built, installed, used, removed (as root only: it
# installs into this system).
run_suite packages bash tests/packaging/deb_test.sh "$root/build/release"
# The login service's package: its unit's command line run as its account, then removed.
run_suite server-package bash tests/packaging/server_deb_test.sh "$root/build/release"

# The login server on a real, throwaway PostgreSQL cluster: the backend cases and two
# services racing on one challenge.
run_suite server-postgres bash tests/server/run-postgres.sh "$root/build/release"

# ordelin-bridge with a real pinentry dialog on its own Xvfb display, typed into.
run_suite bridge-dialog python3 tests/bridge/real_dialog.py "$root/build/release"

# nginx terminating TLS in front of two services on one PostgreSQL cluster: a browser
# login, the challenge race and slow clients, all through nginx.
run_suite deploy bash tests/deploy/run.sh "$root/build/release"

# The page library, the extension and the native program in Chromium and Firefox.
ORDELIN_BUILD_DIR=$root/build/release run_suite browser bash tests/browser/run.sh

# What is shipped to stores and page authors: the extension's packages linted
# (web-ext), a signed CRX checked, the npm package and a typed page (tsc --strict).
run_suite shipped bash tests/shipped/run.sh "$root/build/release"

fuzz_seconds=${ORDELIN_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" -gt 0 ]; then
    # Each harness (image parser, fault rules, script lines) for that long.
    run_suite fuzz fuzz/run.sh "$fuzz_seconds"
fi

if [ "${ORDELIN_SKIP_WINDOWS:-0}" != 1 ] && [ -x tests/wine/run.sh ]; then
    for arch in i686 x86_64; do
        summary=build/mingw-$arch/wine-summary.txt
        rm -f "$summary"
        set +e
        tests/wine/run.sh --arch "$arch"
        rc=$?
        set -e
        [ $rc -eq 0 ] || status=1
        if [ -f "$summary" ]; then
            read -r wp wf < "$summary"
            passed=$((passed + wp))
            failed=$((failed + wf))
        elif [ $rc -ne 0 ]; then
            failed=$((failed + 1))
        fi
    done
fi

# The installer and the download package: built signed, installed under Wine,
# used, upgraded and removed.
if [ "${ORDELIN_SKIP_WINDOWS:-0}" != 1 ]; then
    run_suite wine-install tests/wine/install_test.sh
fi

echo "all: $passed passed, $failed failed"
exit $status

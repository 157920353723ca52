#!/usr/bin/env bash
# The Windows module's end-to-end tests under Wine:
#   build build/mingw-<arch> (Release), check the binaries' machine type,
#   Ordelin.ocx's and the software token's export and import tables and the
#   module's resources, register it in a fresh prefix, run the script suite,
#   the container program, message mode under Xvfb, the bridge and its dialog
#   for the person (typed into with xdotool), the planted-library test and the
#   faulting-library test, unregister it and check that every key it
#   wrote is gone.
# Prints each case and "N passed, M failed", writes "N M" into
# <build>/wine-summary.txt and exits nonzero on any failure.
#
# Usage: run.sh [--arch i686|x86_64]
#   i686 (the default) runs in a 32-bit prefix; x86_64 runs the 64-bit build
#   in a 64-bit prefix with the 64-bit loader, regsvr32 and script host.
# Environment: ORDELIN_WINE_ARCH (same as --arch), ORDELIN_WINE_BUILD_DIR
# (default build/mingw-<arch> under the repository), ORDELIN_WINE_JOBS (build
# jobs, default up to 8), ORDELIN_WINE64 (the 64-bit loader, default
# /usr/lib/wine/wine64).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/wine
arch=${ORDELIN_WINE_ARCH:-i686}
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=${2-}; shift 2 || shift ;;
        --arch=*) arch=${1#--arch=}; shift ;;
        *) echo "usage: $0 [--arch i686|x86_64]" >&2; exit 2 ;;
    esac
done
# The loader, the system programs and the PE format of each architecture. In a
# 64-bit prefix the plain "wine" starts the 32-bit regsvr32 and script host,
# which see only the 32-bit registry view, so everything runs through the
# 64-bit loader and the system32 programs by full path.
case $arch in
    i686)
        winearch=win32 wine=wine regsvr32=regsvr32 cscript=cscript pe_format=pei-i386 ;;
    x86_64)
        winearch=win64 wine=${ORDELIN_WINE64:-/usr/lib/wine/wine64}
        regsvr32='C:\windows\system32\regsvr32.exe'
        cscript='C:\windows\system32\cscript.exe'
        pe_format=pei-x86-64 ;;
    *) echo "unknown architecture '$arch' (i686 or x86_64)" >&2; exit 2 ;;
esac
build=${ORDELIN_WINE_BUILD_DIR:-$root/build/mingw-$arch}
jobs=${ORDELIN_WINE_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
bin=$build/bin
. "$root/tests/support/checks.sh"
# The totals also go into <build>/wine-summary.txt for the test command.
finish_wine() {
    mkdir -p "$build" && echo "$passed $failed" > "$build/wine-summary.txt"
    finish wine
}

# ---- build and static checks -------------------------------------------------
echo "== building $build"
mkdir -p "$build"
log=$build/wine-build.log
# The preset mingw-<arch> of CMakePresets.json, in the folder chosen above; Ninja
# where it is installed (a build folder keeps the generator it was made with).
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja > /dev/null; then
    export CMAKE_GENERATOR=Ninja
fi
if ! { cmake --preset "mingw-$arch" -S "$root" -B "$build" > "$log" 2>&1 &&
       cmake --build "$build" -j "$jobs" >> "$log" 2>&1; }; then
    tail -40 "$log"
    fail "cross build"
    finish_wine
fi
ok "cross build"

# The naming rules of .clang-tidy on the files only this build compiles (the
# native style check cannot parse them), with the cross compiler's headers.
gcc_dir=$(dirname "$("$arch-w64-mingw32-g++-posix" -print-libgcc-file-name 2>/dev/null)")
if command -v clang-tidy > /dev/null && [ -d "$gcc_dir/include/c++" ]; then
    tidy_args=(--extra-arg=--target=$arch-w64-mingw32 --extra-arg=-nostdinc++
               "--extra-arg=-isystem$gcc_dir/include/c++"
               "--extra-arg=-isystem$gcc_dir/include/c++/$arch-w64-mingw32"
               "--extra-arg=-isystem/usr/$arch-w64-mingw32/include")
    # A copy of the compile database without the options only GCC knows.
    mkdir -p "$build/tidy"
    python3 - "$build/compile_commands.json" "$root" "$build/tidy/compile_commands.json" \
        > "$build/windows-sources.txt" <<'PY'
import json, os, sys
root = sys.argv[2]
gcc_only = {"-fno-keep-inline-dllexport"}
entries = json.load(open(sys.argv[1]))
for e in entries:
    if "command" in e:
        e["command"] = " ".join(w for w in e["command"].split(" ") if w not in gcc_only)
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    rel = f[len(root) + 1:]
    if f.startswith(root + "/") and "/build/" not in rel and (
            rel.startswith(("comserver/", "tests/wine/")) or rel.endswith("_win32.cpp")):
        print(f)
json.dump(entries, open(sys.argv[3], "w"))
PY
    sort -u "$build/windows-sources.txt" |
        xargs -P "$jobs" -n 2 clang-tidy -p "$build/tidy" --quiet "${tidy_args[@]}" \
        > "$build/windows-tidy.log" 2>&1
    tidy_rc=$?
    grep -E '(warning|error):' "$build/windows-tidy.log" | sed "s|$root/||" | sort -u | head -20
    check "naming rules on the Windows-only files" test "$tidy_rc" -eq 0
fi

ocx=$bin/Ordelin.ocx
objdump=$(command -v "$arch-w64-mingw32-objdump" || command -v objdump)
exports=$("$objdump" -p "$ocx" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          grep -E '^\s+\[ *[0-9]+\]' | awk '{print $NF}' | sort | tr '\n' ' ')
check "exports exactly the four entry points" \
    test "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer "
imports=$("$objdump" -p "$ocx" | awk '/DLL Name:/ {print tolower($3)}' | sort | tr '\n' ' ')
echo "     imports: $imports"
check "imports no MinGW runtime DLL" \
    bash -c '! grep -qE "lib(gcc|stdc|winpthread)" <<< "$1"' _ "$imports"
check "does not link the key device library" bash -c '! grep -q "vz_hard_api" <<< "$1"' _ "$imports"
check "imports only system DLLs" bash -c 'for d in $1; do
        case $d in advapi32.dll|bcrypt.dll|gdi32.dll|kernel32.dll|msvcrt.dll|ole32.dll|oleaut32.dll|user32.dll|api-ms-win-*) ;;
        *) echo "unexpected import $d"; exit 1;; esac; done' _ "$imports"
for f in Ordelin.ocx VZ_HARD_API.dll vzkey.exe resource_check.exe registry_check.exe \
         container_test.exe boxwatch.exe fault_check.exe faulty/VZ_HARD_API.dll ordelin-bridge.exe \
         person_prompt_check.exe; do
    check "$f is $pe_format" bash -c '"$1" -f "$2" | grep -q "file format $3\$"' _ "$objdump" "$bin/$f" "$pe_format"
done
# The key device library's entry points by their plain names, as its .def
# file lists them: no stdcall decoration on i686, nothing missing or extra.
token_exports=$("$objdump" -p "$bin/VZ_HARD_API.dll" |
                sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
                grep -E '^\s+\[ *[0-9]+\]' | awk '{print $NF}' | sort | tr '\n' ' ')
token_def=$(sed -n '/^EXPORTS/,$p' "$root/softtoken/VZ_HARD_API.def" | awk 'NR > 1 && NF {print $1}' |
            sort | tr '\n' ' ')
check "software token exports its 18 entry points undecorated" \
    test "$token_exports" = "$token_def" -a "$(wc -w <<< "$token_def")" -eq 18
check "version resource names Ordelin.OCX" bash -c 'strings -el "$1" | grep -qx "Ordelin.OCX"' _ "$ocx"
check "version resource names ordelin-bridge.exe" \
    bash -c 'strings -el "$1" | grep -qx "ordelin-bridge.exe"' _ "$bin/ordelin-bridge.exe"

# ---- a fresh prefix and a display of our own ------------------------------------
work=$(mktemp -d /tmp/ordelin-wine.XXXXXX)
. "$here/prefix.sh"
prefix_env
trap prefix_cleanup EXIT

# Every Windows program runs in the GBK code page (936).
w() { env LC_ALL=zh_CN.UTF-8 timeout 90 "$wine" "$@" < /dev/null; }
winpath() { env LC_ALL=zh_CN.UTF-8 "$wine" winepath -w "$1" 2>/dev/null; }

echo "== preparing the Wine prefix"
if ! start_display; then
    cat "$work/xvfb.log"
    fail "Xvfb started"
    finish_wine
fi
ok "Xvfb started on $DISPLAY"
check "wineboot ($winearch)" timeout 180 "$wine" wineboot -i
# A crashing program ends at once instead of waiting on the crash dialog.
check "crash dialog off" w reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f

# ---- the module's resources ---------------------------------------------------------
w "$bin/resource_check.exe" "$(winpath "$ocx")" > "$work/out" 2>&1
count_suite "resources" "$work/out" $?

# ---- registration ----------------------------------------------------------------
check "regsvr32 Ordelin.ocx" w "$regsvr32" /s "$(winpath "$ocx")"
w "$bin/registry_check.exe" present > "$work/out" 2>&1
count_suite "registry after regsvr32" "$work/out" $?

# ---- token stores for the scenarios ----------------------------------------------
vzkey() { w "$bin/vzkey.exe" --store "$(winpath "$1")" "${@:2}" > /dev/null; }
mkdir -p "$work/empty" "$work/one" "$work/two" "$work/slot3"
vzkey "$work/one" init 0 --serial WINE-SN-0001 --pin 1234 &&
    vzkey "$work/one" write 0 20 "$(printf 'known-user' | od -An -tx1 | tr -d ' \n')" &&
    vzkey "$work/one" write 0 21 0123456789ABCDEFFEDCBA987654321089ABCDEF01234567 &&
    vzkey "$work/two" init 0 --serial WINE-SN-0002 --pin 1234 &&
    vzkey "$work/two" init 1 --serial WINE-SN-0003 --pin 1234 &&
    vzkey "$work/slot3" init 3 --serial WINE-SN-0004 --pin 1234
check "software tokens set up with vzkey" test $? -eq 0

suite_js=$(winpath "$here/suite.js")
run_scenario() {  # title, current folder, store folder, scenario and its arguments...
    local title=$1 dir=$2 store=$3; shift 3
    echo "== script suite: $title"
    (cd "$dir" && VZ_STORE=$(winpath "$store") w "$cscript" //nologo "$suite_js" "$@") > "$work/out" 2>&1
    count_suite "script suite $title" "$work/out" $?
}
for s in empty two slot3; do run_scenario "$s" "$work" "$work/$s" "$s"; done
run_scenario flow "$work" "$work/one" flow WINE-SN-0001

# The enrolled keys and ciphertexts the flow printed, checked with OpenSSL.
des3=$(tr -d '\r' < "$work/out" | grep '^DES3 ' || true)
check "flow printed its enrolments" test "$(grep -c . <<< "$des3")" -eq 2
while read -r _ key challenge cipher; do
    [ -n "$key" ] || continue
    want=$(printf '%s' "$challenge" | openssl enc -des-ede3 -K "$key" -nosalt 2>/dev/null |
           od -An -tx1 | tr -d ' \n' | tr a-f A-F)
    check "triple-DES ciphertext under enrolled key ${key:0:8}..." test "$want" = "$cipher"
done <<< "$des3"

# The flow again on the token it changed: only the cases of the planted key
# and name fail, the 128-character name the flow enrolled is reported whole,
# and the script host ends with its summary.
echo "== script suite: flow again on the changed token"
(cd "$work" && VZ_STORE=$(winpath "$work/one") w "$cscript" //nologo "$suite_js" flow WINE-SN-0001) \
    > "$work/out" 2>&1
rerun_rc=$?
tr -d '\r' < "$work/out" > "$work/rerun"
grep '^FAIL ' "$work/rerun" | cut -c1-100 | sed 's/^/     /'
tail -n 3 "$work/rerun" | grep -v '^FAIL ' | cut -c1-100 | sed 's/^/     /'
planted='FAIL Web3DesCrypt known key, ASCII challenge|FAIL Web3DesCrypt known key, Chinese challenge (GBK bytes)|FAIL WebGetUserName of the planted name|'
check "a second flow fails only the cases of the planted key and name" bash -c '
    [ "$(grep "^FAIL " "$1" | sed "s/:.*//" | LC_ALL=C sort | tr "\n" "|")" = "$2" ] &&
    grep -qxE "[0-9]+ passed, 3 failed" "$1" && [ "$3" -eq 1 ]' _ "$work/rerun" "$planted" "$rerun_rc"
check "the second flow reports the enrolled 128-character name whole" \
    grep -qF "got [$(printf '\\u9f99%.0s' $(seq 128))] want [known-user]" "$work/rerun"

# ---- the container program ----------------------------------------------------------
echo "== container test"
VZ_STORE=$(winpath "$work/empty") w "$bin/container_test.exe" "$(winpath "$ocx")" \
    "$(winpath "$work/one")" > "$work/out" 2>&1
count_suite "container test" "$work/out" $?

# ---- message mode: boxes watched by boxwatch, dismissed by xdotool ------------------
echo "== message mode"
boxes=(no-key-2 no-key about)
patterns=("Tovaris" "Tovaris" "Ordelin Control")
export VZ_STORE
VZ_STORE=$(winpath "$work/empty")
w "$bin/boxwatch.exe" "${boxes[@]}" > "$work/watch" 2>&1 &
watch_pid=$!
sleep 0.5
w "$cscript" //nologo "$suite_js" message > "$work/message" 2>&1 &
script_pid=$!
for i in "${!boxes[@]}"; do
    box=${boxes[$i]}
    shown=
    for _ in $(seq 1 120); do
        grep -q "^shown $box" "$work/watch" && shown=1 && break
        sleep 0.25
    done
    if [ -z "$shown" ]; then fail "box $box shown"; break; fi
    check "the call is still waiting while box $box is shown" kill -0 "$script_pid"
    # One Return at a time: a key press left over in the queue would close
    # the next box at once.
    dismissed=
    for _ in 1 2 3; do
        for id in $(xdotool search --name "${patterns[$i]}" 2>/dev/null); do
            xdotool key --window "$id" Return 2>/dev/null
        done
        for _ in $(seq 1 20); do
            grep -q "box dismissed $box" "$work/watch" && dismissed=1 && break
            sleep 0.2
        done
        [ -n "$dismissed" ] && break
    done
    check "xdotool dismissed box $box" test -n "$dismissed"
done
wait "$watch_pid"; watch_rc=$?
wait "$script_pid"; script_rc=$?
unset VZ_STORE
count_suite "message boxes" "$work/watch" $watch_rc
count_suite "message mode script" "$work/message" $script_rc

# ---- the browser bridge over pipes, its policy and its host keys ---------------------
echo "== browser bridge"
timeout 600 python3 "$here/bridge_check.py" "$wine" "$bin" "$work" > "$work/out" 2>&1
count_suite "browser bridge" "$work/out" $?

# ---- the bridge's dialog for the person, typed into with xdotool ---------------------
# In the C.UTF-8 locale: under the Chinese one Wine draws the dialog in the
# Chinese fallback font, which has no Latin glyphs, and drops non-ASCII keys.
echo "== person dialog"
LC_ALL=C.UTF-8 timeout 300 python3 "$here/person_prompt_check.py" "$wine" "$bin" "$work" "$build" \
    > "$work/out" 2>&1
count_suite "person dialog" "$work/out" $?

# ---- the library is found beside the control, never in the current directory -------
echo "== library search"
mkdir -p "$work/alone" "$work/planted" "$work/elsewhere"
cp "$ocx" "$work/alone/"
cp "$bin/VZ_HARD_API.dll" "$work/planted/"
check "regsvr32 of a copy without the library beside it" \
    w "$regsvr32" /s "$(winpath "$work/alone/Ordelin.ocx")"
# A store with a token: were the library loaded, WebKeyExist would say 1.
run_scenario "library missing" "$work/elsewhere" "$work/one" nolib
run_scenario "library planted in the current directory is not loaded" \
    "$work/planted" "$work/one" nolib

# ---- a library that faults inside its entry points ----------------------------------
echo "== faulting library"
mkdir -p "$work/faulty"
cp "$ocx" "$bin/faulty/VZ_HARD_API.dll" "$work/faulty/"
check "regsvr32 of a copy beside a faulting library" \
    w "$regsvr32" /s "$(winpath "$work/faulty/Ordelin.ocx")"
export VZ_FAULT_FILE
VZ_FAULT_FILE=$(winpath "$work/fault-order")
run_scenario "faulting library" "$work/elsewhere" "$work/empty" fault "$VZ_FAULT_FILE"
w "$bin/fault_check.exe" "$(winpath "$work/faulty/Ordelin.ocx")" "$VZ_FAULT_FILE" \
    > "$work/out" 2>&1
fault_rc=$?
unset VZ_FAULT_FILE
tr -d '\r' < "$work/out" > "$work/fault-check"
sed -n '1,/^unhandled/s/^/     /p' "$work/fault-check"
check "after a contained fault the thread's own handlers still work" \
    bash -c 'grep -qx "faulted WebGetKeySn empty, code 15" "$1" && grep -qx "probe refused" "$1" &&
             [ "$(grep -cx "WebKeyExist 1" "$1")" -eq 2 ]' _ "$work/fault-check"
# The program's own fault reaches its unhandled-exception filter, past the
# control's handler, and the process ends with the fault's code.
check "a fault outside the library still ends the program (exit $fault_rc)" \
    bash -c '[ "$1" -ne 0 ] && grep -qx faulting "$2" && grep -qx "unhandled c0000005" "$2" &&
             ! grep -q survived "$2"' _ "$fault_rc" "$work/fault-check"

# ---- the software token's store checks ----------------------------------------------
echo "== store checks"
checks=$work/store-checks
mkdir -p "$checks/files"
mkfifo "$checks/files/token-1.img" "$checks/files/token-5.lock"
ln -s /dev/null "$checks/files/token-2.img"
ln -s /dev/null "$checks/files/token-4.lock"
# A folder of another user, which only root can make.
mkdir -m 700 "$checks/foreign" && chown 65534 "$checks/foreign" 2>/dev/null
w "$bin/store_checks.exe" "$(winpath "$checks")" > "$work/out" 2>&1
count_suite "store checks" "$work/out" $?

# ---- unregistration removes every key -------------------------------------------------
check "regsvr32 /u" w "$regsvr32" /s /u "$(winpath "$work/faulty/Ordelin.ocx")"
w "$bin/registry_check.exe" absent > "$work/out" 2>&1
count_suite "registry after regsvr32 /u" "$work/out" $?

finish_wine

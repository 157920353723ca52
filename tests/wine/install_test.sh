#!/usr/bin/env bash
# The Windows installer and the browser download package, under Wine:
#   make a test code-signing certificate; build the installer and the cabinet
#   signed (and an unsigned "previous" installer with a lower version); verify
#   the signatures; check the cabinet; then, in a fresh prefix: silent install
#   of the previous version, silent upgrade to this one with the software
#   token and the extension's force-install policies, the script suite against
#   the installed control, the bridge's host keys and the policies, silent uninstall (waited for) leaving no file and no registry key of
#   ours (registry exports before and after), and an install next to a key
#   device library already on the system, which must stay untouched.
# Prints each case and "N passed, M failed"; exits nonzero on any failure.
#
# Usage: install_test.sh [--arch x86_64|i686]
#   x86_64 (the default): a 64-bit prefix, where the installer puts both
#   controls; i686: a 32-bit prefix, the 32-bit control only.
# Needs the MinGW builds build/mingw-i686 and build/mingw-x86_64 (built here
# or brought up to date here). Environment: ORDELIN_WINE64 (the 64-bit loader);
# ORDELIN_INSTALL_BUILDS="I686_DIR X86_64_DIR" packs those folders as they are.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/wine
arch=x86_64
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=${2-}; shift 2 || shift ;;
        --arch=*) arch=${1#--arch=}; shift ;;
        *) echo "usage: $0 [--arch x86_64|i686]" >&2; exit 2 ;;
    esac
done
case $arch in
    x86_64) winearch=win64 wine64=${ORDELIN_WINE64:-/usr/lib/wine/wine64}
            progfiles='C:\Program Files (x86)' ;;
    i686) winearch=win32 wine64= progfiles='C:\Program Files' ;;
    *) echo "unknown architecture '$arch'" >&2; exit 2 ;;
esac
instdir="$progfiles\\Ordelin"
clsid=$(sed -n 's/^#define ORDELIN_CLSID_CONTROL *\([0-9A-F-]*\).*/\1/p' "$root/res/ordelin_ids.h")
version=$(sed -n 's/^project(Ordelin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
previous=0.9.0

. "$root/tests/support/checks.sh"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# ---- builds -------------------------------------------------------------------------
out=$root/build/win-packages
mkdir -p "$out"
read -r b32 b64 <<< "${ORDELIN_INSTALL_BUILDS:-$root/build/mingw-i686 $root/build/mingw-x86_64}"
for a in i686 x86_64; do
    b=$root/build/mingw-$a
    [ -z "${ORDELIN_INSTALL_BUILDS:-}" ] || continue
    if ! { cmake -S "$root" -B "$b" -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-$a.cmake" &&
           cmake --build "$b" -j "${ORDELIN_WINE_JOBS:-4}"; } > "$out/mingw-$a.log" 2>&1; then
        tail -n 30 "$out/mingw-$a.log"
        fail "cross build $a" "see $out/mingw-$a.log"
        finish "wine install"
    fi
done
ok "cross builds"

work=$(mktemp -d /tmp/ordelin-install.XXXXXX)
. "$here/prefix.sh"
trap prefix_cleanup EXIT

# A code-signing certificate of our own, for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Ordelin test code signing" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" \
    > "$work/openssl.log" 2>&1
check "test certificate made" test -s "$work/cert.pem"

build_args=(--i686 "$b32" --x86_64 "$b64")
if packaging_log=$("$root/packaging/windows/build.sh" --out "$out" "${build_args[@]}" \
                   --cert "$work/cert.pem" --key "$work/key.pem" 2>&1); then
    ok "signed installer and cabinet built"
else
    echo "$packaging_log"; fail "signed installer and cabinet built"; finish "wine install"
fi
echo "$packaging_log" | sed 's/^/     /'
setup=$out/Ordelin-$version-setup.exe
cab=$out/Ordelin.cab
if "$root/packaging/windows/build.sh" --out "$work/previous" "${build_args[@]}" --version "$previous" \
       > "$work/previous.log" 2>&1; then
    ok "unsigned installer of version $previous built"
else
    cat "$work/previous.log"; fail "unsigned installer of version $previous built"; finish "wine install"
fi
old_setup=$work/previous/Ordelin-$previous-setup.exe

# ---- signatures --------------------------------------------------------------------------
verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" > "$work/verify.log" 2>&1; }
signed=("$setup" "$cab" "$out/stage/x86/Ordelin.ocx" "$out/stage/x64/Ordelin.ocx"
        "$out/stage/x86/VZ_HARD_API.dll" "$out/stage/x86/vzkey.exe")
[ -f "$out/stage/x86/ordelin-bridge.exe" ] && signed+=("$out/stage/x86/ordelin-bridge.exe")
for f in "${signed[@]}"; do
    check "osslsigncode verify ${f#"$out/"}" verify "$f"
done
check "the unsigned build has no signature" bash -c '! osslsigncode verify -in "$1" >/dev/null 2>&1' _ "$old_setup"
check "a file changed after signing fails to verify" bash -c '
    cp "$1" "$2" && printf "\x01" | dd of="$2" bs=1 seek=$(( $(stat -c %s "$2") / 2 )) conv=notrunc 2>/dev/null &&
    ! osslsigncode verify -CAfile "$3" -in "$2" >/dev/null 2>&1' _ "$setup" "$work/tampered.exe" "$work/cert.pem"

# ---- the cabinet -------------------------------------------------------------------------
check "the cabinet holds the INF and the control" \
    test "$(gcab -t "$cab" | sort | tr '\n' ' ')" = "Ordelin.inf Ordelin.ocx "
mkdir -p "$work/cab" && (cd "$work/cab" && gcab -x "$cab" > /dev/null)
check "the cabinet's control is the signed 32-bit one" cmp -s "$work/cab/Ordelin.ocx" "$out/stage/x86/Ordelin.ocx"
inf=$(tr -d '\r' < "$work/cab/Ordelin.inf")
check "the INF names the control's CLSID" grep -qx "clsid={$clsid}" <<< "$inf"
check "the INF registers the control" grep -qx "RegisterServer=yes" <<< "$inf"
check "the INF carries the version ${version//./,},0" grep -qx "FileVersion=${version//./,},0" <<< "$inf"
check "examples/login.html fetches the cabinet of this version" \
    grep -q "codebase=\"Ordelin.cab#Version=${version//./,},0\"" "$root/examples/login.html"
check "the installed control's version resource is $version.0" \
    test "$(python3 "$root/tests/packaging/pe_version.py" "$out/stage/x86/Ordelin.ocx")" = \
         "$version.0 $version.0 $version.0 $version.0"

# ---- a fresh prefix ------------------------------------------------------------------
prefix_env
start_display || { cat "$work/xvfb.log"; fail "Xvfb started"; finish "wine install"; }
w() { env LC_ALL=zh_CN.UTF-8 timeout 120 wine "$@" < /dev/null; }
w64() { env LC_ALL=zh_CN.UTF-8 timeout 120 "$wine64" "$@" < /dev/null; }
winpath() { env LC_ALL=zh_CN.UTF-8 wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }
unixpath() { env LC_ALL=zh_CN.UTF-8 wine winepath -u "$1" 2>/dev/null | tr -d '\r'; }
check "wineboot ($winearch)" timeout 180 wine wineboot -i
w reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f > /dev/null
wineserver -w

# The whole registry as text, one "[key] value" line per value, for comparing.
export_registry() {  # file
    local reg=$work/export.reg
    rm -f "$reg"
    if [ -n "$wine64" ]; then w64 regedit /E "$(winpath "$reg")"; else w regedit /E "$(winpath "$reg")"; fi
    wineserver -w
    iconv -f UTF-16LE -t UTF-8 "$reg" 2>/dev/null | tr -d '\r' |
        awk '/^\[/ {key = $0; print key; next} NF {print key " " $0}' | sort -u > "$1"
}
export_registry "$work/before.txt"
check "registry exported before installing" test -s "$work/before.txt"

unix_instdir=$(unixpath "$instdir")
reg_value() {  # key, value name (empty for the default), [32|64]: the value's data
    local view=${3:-32} args
    if [ -n "$2" ]; then args=(/v "$2"); else args=(/ve); fi
    if [ -n "$wine64" ]; then w64 reg query "$1" "${args[@]}" "/reg:$view"; else w reg query "$1" "${args[@]}"; fi 2>/dev/null |
        tr -d '\r' | awk -F'    ' 'NF >= 4 {print $4}'
}
uninst_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ordelin'

install() {  # name, setup, arguments...
    local name=$1 exe=$2 start rc
    shift 2
    start=$(now_ms)
    w "$exe" /S "$@"
    rc=$?
    wineserver -w
    check "$name (exit $rc, $(($(now_ms) - start)) ms)" test "$rc" -eq 0
}
uninstall() {  # name: runs the quiet uninstall command the system lists, waits for it
    local cmd start
    cmd=$(reg_value "$uninst_key" QuietUninstallString)
    check "Add/Remove Programs lists a quiet uninstall command" test -n "$cmd"
    start=$(now_ms)
    # The uninstaller copies itself out of the folder and runs from there:
    # waiting for the prefix's programs waits for that copy too.
    printf '@%s\r\n' "$cmd" > "$work/uninstall.bat"
    w cmd /c "$(winpath "$work/uninstall.bat")"
    wineserver -w
    check "$1 ($(($(now_ms) - start)) ms)" test ! -e "$unix_instdir/uninstall.exe"
}

# ---- the previous version, then the upgrade -----------------------------------------------
install "silent install of $previous" "$old_setup"
check "ARP version is $previous" test "$(reg_value "$uninst_key" DisplayVersion)" = "$previous"
check "the software token is off by default" test ! -e "$unix_instdir/VZ_HARD_API.dll"
check "32-bit control installed" test -f "$unix_instdir/Ordelin.ocx"

update_url=https://intranet.example/ordelin/update.xml
xpi_url=https://intranet.example/ordelin/ordelin.xpi
install "silent upgrade to $version with the software token and the extension's policies" "$setup" /SOFTTOKEN \
    "/EXTENSIONPOLICY=$update_url" "/FIREFOXPOLICY=$xpi_url"
check "ARP name, version, publisher" test \
    "$(reg_value "$uninst_key" DisplayName)|$(reg_value "$uninst_key" DisplayVersion)|$(reg_value "$uninst_key" Publisher)" = \
    "Ordelin|$version|The Ordelin developers"
check "ARP uninstall command" test "$(reg_value "$uninst_key" UninstallString)" = "\"$instdir\\uninstall.exe\""
check "ARP quiet uninstall command" test "$(reg_value "$uninst_key" QuietUninstallString)" = "\"$instdir\\uninstall.exe\" /S"
check "the upgrade replaced the control in place" cmp -s "$unix_instdir/Ordelin.ocx" "$out/stage/x86/Ordelin.ocx"
check "the installed uninstaller is signed" verify "$unix_instdir/uninstall.exe"
check "software token installed" test -f "$unix_instdir/VZ_HARD_API.dll" -a -f "$unix_instdir/vzkey.exe"
check "32-bit registration names the installed control" \
    test "$(reg_value "HKCR\\CLSID\\{$clsid}\\InprocServer32" "" 32)" = "$instdir\\Ordelin.ocx"
if [ -n "$wine64" ]; then
    check "64-bit control installed beside it" cmp -s "$unix_instdir/x64/Ordelin.ocx" "$out/stage/x64/Ordelin.ocx"
    check "64-bit registration names the installed 64-bit control" \
        test "$(reg_value "HKCR\\CLSID\\{$clsid}\\InprocServer32" "" 64)" = "$instdir\\x64\\Ordelin.ocx"
fi
if [ -f "$out/stage/x86/ordelin-bridge.exe" ]; then
    for key in 'Google\Chrome' Chromium 'Microsoft\Edge' Mozilla; do
        browser=chromium
        [ "$key" = Mozilla ] && browser=firefox
        manifest="$instdir\\org.ordelin.bridge.$browser.json"
        check "host key $key names the $browser manifest" \
            test "$(reg_value "HKLM\\Software\\$key\\NativeMessagingHosts\\org.ordelin.bridge" "")" = "$manifest"
    done
    check "the host manifests and the bridge are installed" test -f "$unix_instdir/ordelin-bridge.exe" -a \
        -f "$unix_instdir/org.ordelin.bridge.chromium.json" -a -f "$unix_instdir/org.ordelin.bridge.firefox.json"
    # The browsers read policies from the machine's own registry view.
    view=32
    [ -n "$wine64" ] && view=64
    extension_id=$(sed -n 's/^ORDELIN_EXTENSION_ID:STRING=//p' "$b32/CMakeCache.txt")
    for key in 'Google\Chrome' Chromium 'Microsoft\Edge'; do
        check "$key force-installs the extension from $update_url" \
            test "$(reg_value "HKLM\\Software\\Policies\\$key\\ExtensionInstallForcelist" 1 "$view")" = "$extension_id;$update_url"
    done
    check "Firefox force-installs the extension from $xpi_url" test \
        "$(reg_value 'HKLM\Software\Policies\Mozilla\Firefox' ExtensionSettings "$view")" = \
        '{"bridge@ordelin.org": {"installation_mode": "force_installed", "install_url": "'"$xpi_url"'"}}'
fi

# ---- the script suite against the installed control -------------------------------------
vzkey() { w "$instdir\\vzkey.exe" --store "$(winpath "$1")" "${@:2}" > /dev/null; }
# The flow enrols and renames, so each run of it gets a token of its own.
one_token() {  # store folder
    mkdir -p "$1"
    vzkey "$1" init 0 --serial WINE-SN-0001 --pin 1234 &&
        vzkey "$1" write 0 20 "$(printf 'known-user' | od -An -tx1 | tr -d ' \n')" &&
        vzkey "$1" write 0 21 0123456789ABCDEFFEDCBA987654321089ABCDEF01234567
}
mkdir -p "$work/empty"
one_token "$work/one"
check "a token made with the installed vzkey" test $? -eq 0
suite_js=$(winpath "$here/suite.js")
cscript32='cscript'
[ -n "$wine64" ] && cscript32='C:\windows\syswow64\cscript.exe'
for scenario in "empty:$work/empty:empty" "flow:$work/one:flow WINE-SN-0001"; do
    IFS=: read -r title store words <<< "$scenario"
    # shellcheck disable=SC2086  # the scenario's words
    (cd "$work" && VZ_STORE=$(winpath "$store") w "$cscript32" //nologo "$suite_js" $words) > "$work/out" 2>&1
    count_suite "script suite $title, installed 32-bit control" "$work/out" $?
done
if [ -n "$wine64" ]; then
    # The 64-bit control loads the 64-bit key device library beside it.
    one_token "$work/one64"
    (cd "$work" && VZ_STORE=$(winpath "$work/one64") w64 'C:\windows\system32\cscript.exe' //nologo "$suite_js" flow WINE-SN-0001) \
        > "$work/out" 2>&1
    count_suite "script suite flow, installed 64-bit control" "$work/out" $?
fi

# ---- silent uninstall -----------------------------------------------------------------
uninstall "silent uninstall"
check "no file of ours is left" test ! -e "$unix_instdir"
export_registry "$work/after.txt"
ours='ordelin|NativeMessagingHosts|ExtensionInstallForcelist|ExtensionSettings|Policies.Google|'$clsid
for id in $(sed -n 's/^#define ORDELIN_[A-Z_]* *\([0-9A-F]\{8\}-[0-9A-F-]*\).*/\1/p' "$root/res/ordelin_ids.h"); do
    ours+="|$id"
done
comm -13 "$work/before.txt" "$work/after.txt" > "$work/added.txt"
grep -iE "$ours" "$work/added.txt" > "$work/ours.txt"
check "no registry key or value of ours is left ($(wc -l < "$work/added.txt") other lines changed)" \
    test ! -s "$work/ours.txt"
head -n 20 "$work/ours.txt"
check "nothing of the registry before the install was lost" \
    bash -c '! comm -23 "$1" "$2" | grep -qiE "$3"' _ "$work/before.txt" "$work/after.txt" "$ours"

# ---- a key device library already there is never replaced -----------------------------------
sysdir=$(unixpath 'C:\windows\system32')
[ -n "$wine64" ] && sysdir=$(unixpath 'C:\windows\syswow64')
printf 'the token maker library\n' > "$sysdir/VZ_HARD_API.dll"
install "silent install with the software token beside a key device library" "$setup" /SOFTTOKEN
check "the software token is left out" test ! -e "$unix_instdir/VZ_HARD_API.dll"
check "the installed key device library is untouched" grep -qx 'the token maker library' "$sysdir/VZ_HARD_API.dll"
uninstall "silent uninstall again"
check "the key device library stays after the uninstall" grep -qx 'the token maker library' "$sysdir/VZ_HARD_API.dll"
check "no file of ours is left again" test ! -e "$unix_instdir"
rm -f "$sysdir/VZ_HARD_API.dll"

for f in "$setup" "$cab" "$work/previous/Ordelin-$previous-setup.exe"; do
    echo "     $(basename "$f"): $(stat -c %s "$f") bytes"
done
finish "wine install"

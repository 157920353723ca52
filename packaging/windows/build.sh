#!/usr/bin/env bash
# Makes the Windows forms of a release from the MinGW builds:
#   Ordelin-VERSION-setup.exe   the installer (NSIS): the 32-bit control, the
#                               64-bit one beside it, the bridge, the software
#                               token as an option
#   Ordelin.cab                 the browser download package: the 32-bit
#                               control and the INF that registers it
# Given a certificate and key, every module, the cabinet, the installer and its
# uninstaller are signed (Authenticode, osslsigncode); without, all is unsigned.
#
# Usage: build.sh --out DIR [--i686 BUILD] [--x86_64 BUILD] [--version V]
#                 [--cert CERT.pem --key KEY.pem]
#   --i686 (required) and --x86_64 are MinGW build folders; the version is the
#   one the i686 build was configured with, unless --version says otherwise.
#   ORDELIN_SIGN_CERT and ORDELIN_SIGN_KEY stand for --cert and --key.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

out="" b32="" b64="" version="" cert=${ORDELIN_SIGN_CERT:-} key=${ORDELIN_SIGN_KEY:-}
while [ $# -gt 0 ]; do
    case $1 in
        --out) out=$2; shift 2 ;;
        --i686) b32=$2; shift 2 ;;
        --x86_64) b64=$2; shift 2 ;;
        --version) version=$2; shift 2 ;;
        --cert) cert=$2; shift 2 ;;
        --key) key=$2; shift 2 ;;
        *) echo "build.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
die() { echo "build.sh: $*" >&2; exit 1; }
[ -n "$out" ] && [ -n "$b32" ] || die "usage: build.sh --out DIR --i686 BUILD [--x86_64 BUILD] [--version V] [--cert C --key K]"
if [ -n "$cert" ] && [ -z "$key" ] || [ -z "$cert" ] && [ -n "$key" ]; then
    die "signing needs both a certificate and a key"
fi
if [ -z "$version" ]; then
    version=$(sed -n 's/^#define ORDELIN_VERSION "\(.*\)"$/\1/p' "$b32/generated/ordelin_version.h")
    [ -n "$version" ] || die "no version in $b32/generated/ordelin_version.h"
fi
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version '$version' is not MAJOR.MINOR.PATCH"
for tool in makensis gcab; do command -v "$tool" >/dev/null || die "$tool is missing (install-deps.sh)"; done
[ -z "$cert" ] || command -v osslsigncode >/dev/null || die "osslsigncode is missing (install-deps.sh)"

out=$(mkdir -p "$out" && cd "$out" && pwd)
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage/x86" "$stage/cab"

# Signs a file in place.
sign() {
    [ -n "$cert" ] || return 0
    osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Ordelin" -i "https://ordelin.org/" \
        -in "$1" -out "$1.signed" > "$stage/sign.log" 2>&1 || { cat "$stage/sign.log" >&2; die "signing $1 failed"; }
    mv "$1.signed" "$1"
}

for f in Ordelin.ocx VZ_HARD_API.dll vzkey.exe; do
    cp "$b32/bin/$f" "$stage/x86/"
done
nsis_defs=(-DVERSION="$version" -DOUTFILE="$out/Ordelin-$version-setup.exe" -DX86="$stage/x86")
if [ -f "$b32/bin/ordelin-bridge.exe" ]; then
    cp "$b32/bin/ordelin-bridge.exe" "$stage/x86/"
    # Relative to the manifest's folder, as both browsers take it on Windows.
    # The IDs the bridge was built for (ORDELIN_EXTENSION_ID, ORDELIN_FIREFOX_ID).
    extension_id=$(sed -n 's/^ORDELIN_EXTENSION_ID:STRING=//p' "$b32/CMakeCache.txt")
    gecko_id=$(sed -n 's/^ORDELIN_FIREFOX_ID:STRING=//p' "$b32/CMakeCache.txt")
    [ -n "$extension_id" ] || extension_id=$(tr -d ' \r\n' < "$root/browser/extension/EXTENSION_ID")
    [ -n "$gecko_id" ] || gecko_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["browser_specific_settings"]["gecko"]["id"])' \
               "$root/browser/extension/manifest.json")
    for browser in chromium firefox; do
        sed -e 's/@ORDELIN_HOST_NAME@/org.ordelin.bridge/' -e 's/@ORDELIN_BRIDGE_PATH@/ordelin-bridge.exe/' \
            -e "s/@ORDELIN_EXTENSION_ID@/$extension_id/" -e "s/@ORDELIN_GECKO_ID@/$gecko_id/" \
            "$root/packaging/debian/$browser-host.json.in" > "$stage/x86/org.ordelin.bridge.$browser.json"
    done
    nsis_defs+=(-DBRIDGE -DEXTENSION_ID="$extension_id" -DGECKO_ID="$gecko_id")
fi
if [ -n "$b64" ]; then
    mkdir -p "$stage/x64"
    for f in Ordelin.ocx VZ_HARD_API.dll; do cp "$b64/bin/$f" "$stage/x64/"; done
    nsis_defs+=(-DX64="$stage/x64")
fi
# Shipped without their symbols, then signed.
for f in "$stage"/x86/*.exe "$stage"/x86/*.dll "$stage"/x86/*.ocx "$stage"/x64/*; do
    [ -f "$f" ] || continue
    case $f in
        "$stage"/x64/*) strip=x86_64-w64-mingw32-strip ;;
        *) strip=i686-w64-mingw32-strip ;;
    esac
    if command -v "$strip" >/dev/null; then "$strip" --strip-unneeded "$f"; fi
    sign "$f"
done

# The cabinet.
clsid=$(sed -n 's/^#define ORDELIN_CLSID_CONTROL *\([0-9A-Fa-f-]*\).*/\1/p' "$root/res/ordelin_ids.h")
[ -n "$clsid" ] || die "no control CLSID in res/ordelin_ids.h"
cp "$stage/x86/Ordelin.ocx" "$stage/cab/"
sed -e "s/@CLSID@/$clsid/" -e "s/@VERSION_COMMAS@/${version//./,},0/" "$here/Ordelin.inf.in" |
    sed 's/$/\r/' > "$stage/cab/Ordelin.inf"
rm -f "$out/Ordelin.cab"
(cd "$stage/cab" && gcab -c -z "$out/Ordelin.cab" Ordelin.inf Ordelin.ocx)
sign "$out/Ordelin.cab"

# The installer; its uninstaller is signed as makensis writes it.
if [ -n "$cert" ]; then
    cat > "$stage/sign-one.sh" <<SIGN
#!/bin/sh
osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Ordelin" -i "https://ordelin.org/" \\
    -in "\$1" -out "\$1.signed" > /dev/null && mv "\$1.signed" "\$1"
SIGN
    nsis_defs+=(-DSIGN="sh $stage/sign-one.sh")
fi
makensis -V2 -INPUTCHARSET UTF8 "${nsis_defs[@]}" "$here/ordelin.nsi" > "$stage/makensis.log" 2>&1 ||
    { cat "$stage/makensis.log" >&2; die "makensis failed (log: $stage/makensis.log)"; }
sign "$out/Ordelin-$version-setup.exe"

for f in "$out/Ordelin-$version-setup.exe" "$out/Ordelin.cab"; do
    echo "$(basename "$f"): $(stat -c %s "$f") bytes${cert:+, signed}"
done

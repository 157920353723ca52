#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# Runs as root, or through sudo.
set -euo pipefail

native=(build-essential cmake pkg-config clang libclang-rt-14-dev
        libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
        nlohmann-json3-dev libcli11-dev python3 openssl libbotan-2-dev
        libcpp-httplib-dev libsqlite3-dev sqlite3 libpq-dev postgresql
        chromium firefox-esr lintian fakeroot)
windows=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev
         wine wine64 wine32:i386 xvfb xdotool nsis gcab osslsigncode)

want=("${native[@]}")
[ "${ORDELIN_SKIP_WINDOWS:-0}" = 1 ] || want+=("${windows[@]}")

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"

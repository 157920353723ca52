#!/usr/bin/env bash
# The Debian packages, end to end on this machine: build them from a build
# folder, check them with lintian, install them with dpkg, run the demo's flow
# against the installed programs only, remove and purge them, and check that
# nothing of theirs is left.
#
# This installs into the real system, so it runs only as root (as in CI) and
# only when neither package is installed already; otherwise it says why and
# counts nothing.
#
# Usage: deb_test.sh [BUILD_DIR]   (default build/release, configured here
#                                   with the install prefix /usr)
# Prints each case and "N passed, M failed"; exits nonzero on any failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
packages=(ordelin ordelin-softtoken)
. "$(dirname "$0")/../support/checks.sh"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
since_ms() { echo $(($(now_ms) - $1)); }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
known() { dpkg-query -W -f='${Status}' "$1" >/dev/null 2>&1 &&
          ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'not-installed'; }

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the package test installs into the system and runs only as root"
    finish
fi
for p in "${packages[@]}"; do
    if known "$p"; then
        echo "skipped: $p is already on this system; the test will not replace it"
        finish
    fi
done

work=$(mktemp -d)
logs=$build/logs
mkdir -p "$logs"
cleanup() {
    for p in "${packages[@]}"; do
        known "$p" && dpkg --purge "$p" >> "$logs/deb-test.log" 2>&1
    done
    rm -rf "$work"
}
trap cleanup EXIT

# --- Build and inspect ------------------------------------------------------
step_log=$logs/deb-build.log
if ! { cmake -S "$root" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr &&
       cmake --build "$build" -j "${ORDELIN_JOBS:-4}" &&
       (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake"); } > "$step_log" 2>&1; then
    tail -n 30 "$step_log"
    fail "packages built" "see $step_log"
    finish
fi
ok "packages built"
version=$(sed -n 's/^#define ORDELIN_VERSION "\(.*\)"$/\1/p' "$build/generated/ordelin_version.h")
arch=$(dpkg --print-architecture)
debs=()
for p in "${packages[@]}"; do
    deb=$work/${p}_${version}_${arch}.deb
    check "$p: file named with the project's version ($version)" test -f "$deb"
    debs+=("$deb")
    du -b "$deb" | awk -v p="$p" '{print "     size of " p ": " $1 " bytes"}'
done

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
has() {  # deb, path
    contents "$1" | grep -qx "$2"
}
ord=${debs[0]} soft=${debs[1]}
for path in /usr/bin/ordelin /usr/share/man/man1/ordelin.1.gz /usr/share/ordelin/extension/manifest.json \
            /usr/share/ordelin/examples/login.html /usr/share/doc/ordelin/copyright; do
    check "ordelin holds $path" has "$ord" "$path"
done
for js in "$root"/browser/*.js; do
    [ -f "$js" ] && check "ordelin holds the page library $(basename "$js")" \
        has "$ord" "/usr/share/ordelin/page/$(basename "$js")"
done
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for path in /usr/bin/vzkey "$libdir/libVZ_HARD_API.so" /usr/share/man/man1/vzkey.1.gz; do
    check "ordelin-softtoken holds $path" has "$soft" "$path"
done
bridge=0
# Where Chromium, Google Chrome, Microsoft Edge and Firefox look system-wide.
system_manifests=(/etc/chromium/native-messaging-hosts/org.ordelin.bridge.json
                  /etc/opt/chrome/native-messaging-hosts/org.ordelin.bridge.json
                  /etc/opt/edge/native-messaging-hosts/org.ordelin.bridge.json
                  /usr/lib/mozilla/native-messaging-hosts/org.ordelin.bridge.json)
if has "$ord" /usr/bin/ordelin-bridge; then
    bridge=1
    for path in "${system_manifests[@]}" /usr/share/man/man1/ordelin-bridge.1.gz /etc/ordelin/bridge.json; do
        check "ordelin holds $path" has "$ord" "$path"
    done
fi
# Dependencies come from the binaries' libraries (dpkg-shlibdeps).
for deb in "${debs[@]}"; do
    check "$(basename "$deb"): libc6 and libstdc++6 among its dependencies" \
        bash -c 'd=$(dpkg-deb -f "$1" Depends); [[ $d == *libc6* && $d == *libstdc++6* ]]' _ "$deb"
done
check "ordelin-softtoken depends on libssl3 (its cipher)" \
    bash -c 'dpkg-deb -f "$1" Depends | grep -q libssl' _ "$soft"

if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "${debs[@]}" > "$logs/lintian.log" 2>&1
    if grep -q '^E: ' "$logs/lintian.log"; then
        grep '^E: ' "$logs/lintian.log"
        fail "lintian: no errors" "see $logs/lintian.log"
    else
        ok "lintian: no errors ($(grep -c '^W: ' "$logs/lintian.log") warnings, $logs/lintian.log)"
    fi
else
    fail "lintian: no errors" "lintian is not installed"
fi

# --- Install and use --------------------------------------------------------
start=$(now_ms)
if dpkg -i "${debs[@]}" > "$logs/deb-install.log" 2>&1; then
    ok "dpkg -i both packages ($(since_ms "$start") ms)"
else
    tail -n 20 "$logs/deb-install.log"
    fail "dpkg -i both packages" "see $logs/deb-install.log"
    finish
fi
for p in "${packages[@]}"; do
    check "$p is installed" installed "$p"
done

# The user's environment: no build folder anywhere on the search paths.
clean_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 TMPDIR="$work")
mkdir -p "$work/home"
prints_version() {  # name: /usr/bin/NAME --version says "NAME VERSION"
    [ "$("${clean_env[@]}" "/usr/bin/$1" --version)" = "$1 $version" ]
}
for p in ordelin vzkey; do
    check "$p --version from /usr/bin" prints_version "$p"
done
check "the loader's cache has the software token" \
    bash -c 'ldconfig -p | grep -q "libVZ_HARD_API.so "'
if "${clean_env[@]}" ORDELIN_DEMO_INSTALLED=1 bash "$root/scripts/demo.sh" > "$logs/deb-demo.log" 2>&1 &&
   grep -q 'using the installed programs in /usr/bin' "$logs/deb-demo.log" &&
   grep -q 'answer accepted' "$logs/deb-demo.log"; then
    ok "the demo's flow on the installed programs"
else
    tail -n 20 "$logs/deb-demo.log"
    fail "the demo's flow on the installed programs" "see $logs/deb-demo.log"
fi
if [ "$bridge" = 1 ]; then
    for manifest in "${system_manifests[@]}"; do
        check "$manifest names the installed bridge" python3 - "$manifest" <<'EOF'
import json, os, sys
m = json.load(open(sys.argv[1]))
assert m["name"] == "org.ordelin.bridge" and m["type"] == "stdio", m
assert m["path"] == "/usr/bin/ordelin-bridge" and os.access(m["path"], os.X_OK), m
key = "allowed_extensions" if "mozilla" in sys.argv[1] else "allowed_origins"
assert len(m[key]) == 1 and set(m) == {"name", "description", "path", "type", key}, m
EOF
    done
    check "ordelin-bridge --version from /usr/bin" prints_version ordelin-bridge
    for browser in chromium chrome edge firefox; do
        check "the bridge's own status finds its $browser manifest valid" \
            "${clean_env[@]}" /usr/bin/ordelin-bridge status --system --browser "$browser"
    done
    # A user with no manifests of their own: every browser finds the system's.
    "${clean_env[@]}" /usr/bin/ordelin-bridge status > "$logs/deb-status.log" 2>&1
    check "a plain ordelin-bridge status exits 0 after dpkg -i" test $? -eq 0
    for browser in chromium chrome edge firefox; do
        check "status: $browser finds the program through its system manifest" \
            grep -q "^$browser: finds this program through /" "$logs/deb-status.log"
    done
fi

# --- Remove and purge -------------------------------------------------------
mapfile -t files < <(for deb in "${debs[@]}"; do contents "$deb"; done | grep -v '/$' | sort -u)
conffiles=()
[ "$bridge" = 1 ] && conffiles=("${system_manifests[@]:0:3}" /etc/ordelin/bridge.json)
left() {  # files that are still there, except the given ones
    local f c keep
    for f in "${files[@]}"; do
        keep=0
        for c in "$@"; do [ "$f" = "$c" ] && keep=1; done
        [ "$keep" = 1 ] || [ ! -e "$f" ] || echo "$f"
    done
}
start=$(now_ms)
if dpkg -r "${packages[@]}" > "$logs/deb-remove.log" 2>&1; then
    ok "dpkg -r both packages ($(since_ms "$start") ms)"
else
    fail "dpkg -r both packages" "see $logs/deb-remove.log"
fi
rest=$(left "${conffiles[@]}")
check "after dpkg -r only the configuration files are left" test -z "$rest"
[ -z "$rest" ] || echo "$rest"
for c in "${conffiles[@]}"; do
    check "dpkg -r keeps $c" test -e "$c"
done
dpkg --purge "${packages[@]}" >> "$logs/deb-remove.log" 2>&1
check "dpkg --purge both packages" bash -c '! dpkg-query -W ordelin ordelin-softtoken >/dev/null 2>&1'
rest=$(left)
check "after --purge no file of the packages is left" test -z "$rest"
[ -z "$rest" ] || echo "$rest"
for d in /usr/share/ordelin /usr/share/doc/ordelin /usr/share/doc/ordelin-softtoken /etc/ordelin; do
    check "after --purge $d is gone" test ! -e "$d"
done
check "the loader's cache no longer has the software token" \
    bash -c '! ldconfig -p | grep -q "libVZ_HARD_API.so "'
finish

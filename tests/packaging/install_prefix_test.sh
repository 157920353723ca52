#!/usr/bin/env bash
# install_prefix_test.sh SOURCE_DIR BUILD_DIR
# 1. `cmake --install BUILD --prefix DIR` writes under DIR alone. It runs in a
#    private mount namespace where every other mount is read-only, except the
#    build folder (cmake keeps install_manifest.txt there): a write anywhere
#    else fails the install. The programs then work from DIR, and
#    `ordelin-bridge install --user` points the browsers at DIR's bridge.
# 2. Packages from a build configured for another prefix than /usr are
#    refused with a message, and none is made.
# 3. That build, configured with the force-install policy's URLs, would put
#    the browsers' policies in their managed folders as configuration files.
# Exits 77 (skipped) where no mount namespace can be made.
set -u
source=$1 build=$2
failed=0
expect() {  # name, command...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failed=1; fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$prefix"

unshare_cmd=(unshare --mount)
[ "$(id -u)" -eq 0 ] || unshare_cmd=(unshare --map-root-user --mount)
if ! "${unshare_cmd[@]}" true 2>/dev/null; then
    echo "skipped: no private mount namespace here (unshare --mount failed)"
    exit 77
fi

# Inside the namespace: the prefix on a fresh tmpfs, the build folder writable,
# everything else read-only; then install and use what was installed.
"${unshare_cmd[@]}" bash -s "$build" "$prefix" > "$work/inside.log" 2>&1 <<'INSIDE'
set -u
build=$1 prefix=$2
mount --make-rprivate / || exit 10
mount -t tmpfs tmpfs "$prefix" || exit 11
mount --bind "$build" "$build" || exit 12
findmnt -rn -o TARGET | while read -r m; do
    m=$(printf '%b' "$m")
    case $m in /proc*|/sys*|/dev*|"$prefix"|"$build") continue ;; esac
    mount -o remount,bind,ro "$m" 2>/dev/null
done
touch /etc/.ordelin-write-probe 2>/dev/null && { rm -f /etc/.ordelin-write-probe; echo "RESULT /etc is writable"; exit 13; }
if cmake --install "$build" --prefix "$prefix"; then
    echo "RESULT installed"
else
    echo "RESULT install failed"
fi
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) | sed 's/^/FILE /'
"$prefix/bin/ordelin" --version | sed 's/^/VERSION /'
if [ -x "$prefix/bin/ordelin-bridge" ]; then
    mkdir -p "$prefix/home"
    HOME=$prefix/home XDG_CONFIG_HOME= "$prefix/bin/ordelin-bridge" install --user --browser chromium --browser firefox > /dev/null &&
        sed 's/^/MANIFEST /' "$prefix/home/.config/chromium/NativeMessagingHosts/org.ordelin.bridge.json"
    HOME=$prefix/home XDG_CONFIG_HOME= "$prefix/bin/ordelin-bridge" status --browser chromium --browser firefox | sed 's/^/STATUS /'
fi
INSIDE
rc=$?
log=$work/inside.log
expect "a private namespace with every system folder read-only (rc $rc)" test "$rc" -eq 0
if ! grep -qx "RESULT installed" "$log"; then
    cat "$log"
    expect "cmake --install --prefix DIR with all else read-only" false
else
    expect "cmake --install --prefix DIR with all else read-only" true
fi
expect "the programs, the library, the examples and the page library under DIR" bash -c '
    for f in bin/ordelin bin/vzkey share/ordelin/examples/login-browser.html share/ordelin/examples/ordelin.js \
             share/ordelin/page/ordelin.js share/ordelin/page/ordelin.d.ts; do
        grep -qx "FILE $f" "$1" || { echo "missing $f"; exit 1; }
    done
    grep -q "^FILE lib.*/libVZ_HARD_API.so$" "$1"' _ "$log"
expect "no host manifest or /etc file in a plain install" bash -c '! grep -E "^FILE (etc/|.*native-messaging-hosts)" "$1"' _ "$log"
expect "the installed ordelin runs from DIR" grep -q "^VERSION ordelin " "$log"
if grep -q "^MANIFEST" "$log"; then
    expect "install --user names the bridge in DIR" grep -qF "\"path\": \"$prefix/bin/ordelin-bridge\"" "$log"
    expect "status: chromium and firefox find the bridge in DIR" bash -c '
        grep -q "^STATUS chromium: finds this program" "$1" && grep -q "^STATUS firefox: finds this program" "$1"' _ "$log"
fi

# --- packages from another prefix -------------------------------------------
other=$work/other-build
update_url=https://intranet.example/ordelin/update.xml
xpi_url=https://intranet.example/ordelin/ordelin.xpi
if cmake -S "$source" -B "$other" -DCMAKE_INSTALL_PREFIX="$work/opt" -DORDELIN_BUILD_TESTS=OFF \
        -DORDELIN_BUILD_BENCH=OFF -DORDELIN_POLICY_UPDATE_URL=$update_url \
        -DORDELIN_POLICY_FIREFOX_URL=$xpi_url > "$work/configure.log" 2>&1; then
    mkdir -p "$work/debs"
    (cd "$work/debs" && cpack -G DEB --config "$other/CPackConfig.cmake") > "$work/cpack.log" 2>&1
    cpack_rc=$?
    expect "cpack refuses packages from a build for $work/opt" test "$cpack_rc" -ne 0
    expect "and says to configure with -DCMAKE_INSTALL_PREFIX=/usr" \
        bash -c 'tr -s " \n" " " < "$1" | grep -q -- "need a build configured with -DCMAKE_INSTALL_PREFIX=/usr"' _ "$work/cpack.log"
    expect "no package made" bash -c '! ls "$1"/*.deb 2>/dev/null | grep -q .' _ "$work/debs"
    id=$(sed -n 's/^ORDELIN_EXTENSION_ID:STRING=//p' "$other/CMakeCache.txt")
    expect "the Chromium-family policy force-installs $id from the update URL" python3 -c '
import json, sys
p = json.load(open(sys.argv[1]))
assert p == {"ExtensionInstallForcelist": [sys.argv[2] + ";" + sys.argv[3]]}, p' \
        "$other/packaging/files/policy/chromium.json" "$id" "$update_url"
    expect "the Firefox policy force-installs the signed XPI, signatures still required" python3 -c '
import json, sys
p = json.load(open(sys.argv[1]))["policies"]
assert p == {"ExtensionSettings": {"bridge@ordelin.org": {"installation_mode": "force_installed",
                                                          "install_url": sys.argv[2]}}}, p' \
        "$other/packaging/files/policy/policies.json" "$xpi_url"
    for f in /etc/chromium/policies/managed/ordelin-extension.json /etc/opt/chrome/policies/managed/ordelin-extension.json \
             /etc/opt/edge/policies/managed/ordelin-extension.json /etc/firefox/policies/policies.json; do
        expect "the package carries $f as a configuration file" \
            grep -qx "$f" "$other/packaging/files/control-ordelin/conffiles"
    done
else
    cat "$work/configure.log"
    expect "configure a build for another prefix" false
fi
exit $failed

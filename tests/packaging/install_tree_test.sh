#!/usr/bin/env bash
# install_tree_test.sh BUILD_DIR PREFIX BINDIR LIBDIR MANDIR SYSCONFDIR
# `cmake --install` of the build into a staging folder (DESTDIR): the GNU
# layout under the configured prefix, the installed examples beside their own
# copy of the page library, installed programs without the build's run path,
# and no system file in a plain install. The packages' install (component
# ordelin, as cpack does it) adds the host manifests of every browser in its
# system-wide place, naming the installed bridge, and the empty origin policy.
set -u
build=$1 prefix=$2 bindir=$3 libdir=$4 mandir=$5 sysconfdir=$6
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failed=0
expect() {  # name, command...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failed=1; fi
}
if ! DESTDIR=$stage cmake --install "$build" > "$stage.log" 2>&1; then
    cat "$stage.log"; rm -f "$stage.log"; echo "FAIL cmake --install"; exit 1
fi
rm -f "$stage.log"
s=$stage
expect "programs in $bindir" test -x "$s$bindir/ordelin" -a -x "$s$bindir/vzkey"
expect "the software token in $libdir under the name the control loads" test -f "$s$libdir/libVZ_HARD_API.so"
for p in ordelin vzkey; do
    expect "manual page of $p" test -f "$s$mandir/man1/$p.1.gz"
    expect "$p installed without the build's run path" \
        bash -c '! readelf -d "$1" | grep -qE "RUNPATH|RPATH"' _ "$s$bindir/$p"
done
# In the build folder a program's run path is its own folder alone: an empty
# entry (which CMake pads a run path with when it plans to rewrite it at install)
# would have the loader take libraries from the current folder.
for p in ordelin ordelin-bridge; do
    expect "$p in the build folder runs with its own folder as its only run path" \
        bash -c 'readelf -d "$1" | grep -qF "Library rpath: [\$ORIGIN]"' _ "$build/bin/$p"
done
expect "the extension" test -f "$s$prefix/share/ordelin/extension/manifest.json"
expect "the examples" test -f "$s$prefix/share/ordelin/examples/login.html"
for f in ordelin.js ordelin.mjs ordelin-login.js ordelin-login.mjs index.html login-browser.html; do
    expect "the examples hold $f as a file of their own" \
        bash -c 'test -f "$1" -a ! -L "$1"' _ "$s$prefix/share/ordelin/examples/$f"
done
expect "the page library's types" test -f "$s$prefix/share/ordelin/page/ordelin.d.ts"
expect "nothing outside the prefix in a plain install" bash -c '
    cd "$1" && find . \( -type f -o -type l \) | sed "s|^\.||" | grep -v "^$2/" | grep -q . && exit 1 || exit 0' \
    _ "$s" "$prefix"
if [ -x "$s$bindir/ordelin-bridge" ]; then
    expect "ordelin-bridge installed without the build's run path" \
        bash -c '! readelf -d "$1" | grep -qE "RUNPATH|RPATH"' _ "$s$bindir/ordelin-bridge"
    expect "manual page of ordelin-bridge" test -f "$s$mandir/man1/ordelin-bridge.1.gz"
    pkg=$(mktemp -d)
    if DESTDIR=$pkg cmake --install "$build" --component ordelin > "$pkg.log" 2>&1; then
        for m in /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts \
                 /etc/opt/edge/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts; do
            expect "the packages' host manifest in $m names $bindir/ordelin-bridge" \
                grep -qF "\"path\": \"$bindir/ordelin-bridge\"" "$pkg$m/org.ordelin.bridge.json"
        done
        expect "the packages' origin policy allows nothing" \
            grep -qF '"allowed_origins": []' "$pkg/etc/ordelin/bridge.json"
    else
        cat "$pkg.log"; expect "cmake --install --component ordelin" false
    fi
    rm -rf "$pkg" "$pkg.log"
fi
if [ -x "$s$bindir/ordelin-server" ]; then
    expect "ordelin-server installed without the build's run path" \
        bash -c '! readelf -d "$1" | grep -qE "RUNPATH|RPATH"' _ "$s$bindir/ordelin-server"
    expect "manual page of ordelin-server, section 8" test -f "$s$mandir/man8/ordelin-server.8.gz"
    unit=$s$prefix/lib/systemd/system/ordelin-server.service
    expect "the service's unit starts $bindir/ordelin-server with its settings file" bash -c '
        grep -qx "ExecStart=$2/ordelin-server serve" "$1" &&
        grep -qx "EnvironmentFile=$3/ordelin-server/server.env" "$1"' _ "$unit" "$bindir" "$sysconfdir"
    pkg=$(mktemp -d)
    if DESTDIR=$pkg cmake --install "$build" --component server > "$pkg.log" 2>&1; then
        expect "the package's settings file names its master key in $sysconfdir/ordelin-server" \
            grep -qx "ORDELIN_MASTER_KEY=$sysconfdir/ordelin-server/master.key" \
            "$pkg$sysconfdir/ordelin-server/server.env"
    else
        cat "$pkg.log"; expect "cmake --install --component server" false
    fi
    rm -rf "$pkg" "$pkg.log"
fi
exit $failed

#!/usr/bin/env bash
# install_tree_test.sh BUILD_DIR PREFIX BINDIR LIBDIR MANDIR SYSCONFDIR
# `cmake --install` of the build into a staging folder (DESTDIR): the GNU
# layout under the configured prefix, the host manifests naming the installed
# bridge, and installed programs without the build's run path.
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
expect "the extension" test -f "$s$prefix/share/ordelin/extension/manifest.json"
expect "the examples" test -f "$s$prefix/share/ordelin/examples/login.html"
if [ -x "$s$bindir/ordelin-bridge" ]; then
    expect "ordelin-bridge installed without the build's run path" \
        bash -c '! readelf -d "$1" | grep -qE "RUNPATH|RPATH"' _ "$s$bindir/ordelin-bridge"
    expect "manual page of ordelin-bridge" test -f "$s$mandir/man1/ordelin-bridge.1.gz"
    for m in "$sysconfdir/chromium/native-messaging-hosts" "$prefix/lib/mozilla/native-messaging-hosts"; do
        expect "host manifest in $m names $bindir/ordelin-bridge" \
            grep -qF "\"path\": \"$bindir/ordelin-bridge\"" "$s$m/org.ordelin.bridge.json"
    done
    expect "an origin policy that allows nothing" \
        grep -qF '"allowed_origins": []' "$s$sysconfdir/ordelin/bridge.json"
fi
if [ -x "$s$bindir/ordelin-server" ]; then
    expect "ordelin-server installed without the build's run path" \
        bash -c '! readelf -d "$1" | grep -qE "RUNPATH|RPATH"' _ "$s$bindir/ordelin-server"
    expect "manual page of ordelin-server, section 8" test -f "$s$mandir/man8/ordelin-server.8.gz"
    unit=$s$prefix/lib/systemd/system/ordelin-server.service
    expect "the service's unit starts $bindir/ordelin-server with its settings file" bash -c '
        grep -qx "ExecStart=$2/ordelin-server serve" "$1" &&
        grep -qx "EnvironmentFile=$3/ordelin-server/server.env" "$1"' _ "$unit" "$bindir" "$sysconfdir"
    expect "the service's settings file names its master key in $sysconfdir/ordelin-server" \
        grep -qx "ORDELIN_MASTER_KEY=$sysconfdir/ordelin-server/master.key" \
        "$s$sysconfdir/ordelin-server/server.env"
fi
expect "nothing outside the prefix but the configuration" bash -c '
    cd "$1" && find . -type f | sed "s|^\.||" | grep -vE "^($2|$3)/" | grep -q . && exit 1 || exit 0' \
    _ "$s" "$prefix" "$sysconfdir"
exit $failed

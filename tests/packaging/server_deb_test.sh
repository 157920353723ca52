#!/usr/bin/env bash
# The package ordelin-server on this machine: build it, check it with lintian, install
# it, have systemd-analyze check its unit, start the service as the unit would (its
# account, its settings file, its command line, a read-only system but for the state
# folder), then remove, install again, and purge.
#
# This machine runs no systemd, so the unit's command runs under setpriv in a private
# mount namespace: what the unit's User=, EnvironmentFile=, UMask=, NoNewPrivileges=,
# CapabilityBoundingSet=, ProtectSystem=strict, StateDirectory= and PrivateTmp= make of
# the process, as far as they decide whether the service works.
#
# It installs into the real system, so it runs only as root and only when the package
# is not installed already; otherwise it says why and counts nothing. dpkg runs under
# flock /tmp/ordelin-apt.lock, as every package step of the project's tests does.
#
# Usage: server_deb_test.sh [BUILD_DIR]   (default build/release, configured here with
#                                          the install prefix /usr)
# Prints each case and "N passed, M failed"; exits nonzero on any failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build/release}")
package=ordelin-server
account=ordelin-server
unit=/usr/lib/systemd/system/ordelin-server.service
template=/usr/lib/systemd/system/ordelin-server@.service
settings=/etc/ordelin-server/server.env
state=/var/lib/ordelin-server
. "$(dirname "$0")/../support/checks.sh"
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv 'not-installed'; }
apt_locked() { flock /tmp/ordelin-apt.lock "$@"; }

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the package test installs into the system and runs only as root"
    finish
fi
if known "$package"; then
    echo "skipped: $package is already on this system; the test will not replace it"
    finish
fi

work=$(mktemp -d)
logs=$build/logs
mkdir -p "$logs"
log=$logs/server-deb-test.log
: > "$log"
account_was_there=0
getent passwd "$account" > /dev/null && account_was_there=1
service_pid=
cleanup() {
    [ -z "$service_pid" ] || kill "$service_pid" 2> /dev/null
    known "$package" && apt_locked dpkg --purge "$package" >> "$log" 2>&1
    if [ "$account_was_there" = 0 ] && getent passwd "$account" > /dev/null; then
        userdel "$account" >> "$log" 2>&1
        getent group "$account" > /dev/null && groupdel "$account" >> "$log" 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- Build and inspect ------------------------------------------------------
if ! { cmake -S "$root" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr &&
       cmake --build "$build" -j "${ORDELIN_JOBS:-4}" &&
       (cd "$work" && cpack -G DEB -D CPACK_COMPONENTS_ALL=server \
                          --config "$build/CPackConfig.cmake"); } >> "$log" 2>&1; then
    tail -n 30 "$log"
    fail "package built" "see $log"
    finish
fi
version=$(sed -n 's/^#define ORDELIN_VERSION "\(.*\)"$/\1/p' "$build/generated/ordelin_version.h")
deb=$work/${package}_${version}_$(dpkg --print-architecture).deb
if [ -f "$deb" ]; then ok "package built: $(basename "$deb"), $(du -b "$deb" | cut -f1) bytes"
else fail "package built" "no $deb"; finish; fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for path in /usr/bin/ordelin-server /usr/share/man/man8/ordelin-server.8.gz "$unit" "$template" "$settings" \
            /usr/share/doc/ordelin-server/copyright /usr/share/doc/ordelin-server/changelog.gz; do
    check "the package holds $path" grep -qx "$path" <<< "$contents"
done
check "the settings file is its one conffile" \
    test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "$settings"
depends=$(dpkg-deb -f "$deb" Depends)
for d in adduser libc6 libssl3 libsqlite3-0 libpq5; do
    check "depends on $d" grep -q "\b$d\b" <<< "$depends"
done

if lintian --tag-display-limit 0 "$deb" > "$logs/lintian-server.log" 2>&1; then :; fi
if grep -qE '^[EW]: ' "$logs/lintian-server.log"; then
    grep -E '^[EW]: ' "$logs/lintian-server.log"
    fail "lintian: no errors and no warnings" "see $logs/lintian-server.log"
else
    ok "lintian: no errors and no warnings ($(grep -c '^[IPX]: ' "$logs/lintian-server.log") notes)"
fi

# --- Install ----------------------------------------------------------------
if apt_locked dpkg -i "$deb" >> "$log" 2>&1; then
    ok "dpkg -i"
else
    tail -n 20 "$log"
    fail "dpkg -i" "see $log"
    finish
fi

owner_mode() { stat -c '%U %a' "$1" 2> /dev/null; }
check "the account $account is a system account without a login shell" bash -c '
    IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$1") &&
    [ "$uid" -lt 1000 ] && [ "$home" = "$2" ] && [[ $shell == */nologin || $shell == */false ]]' \
    _ "$account" "$state"
check "the state folder belongs to the account, mode 0700" \
    test "$(owner_mode "$state")" = "$account 700"
check "a master key was made, the account's, mode 0600" \
    test "$(owner_mode /etc/ordelin-server/master.key)" = "$account 600"
check "the database was initialised, the account's, mode 0600" \
    test "$(owner_mode "$state/login.db")" = "$account 600"
check "the service is enabled for multi-user.target" \
    test "$(readlink -f /etc/systemd/system/multi-user.target.wants/ordelin-server.service)" = \
         "$(readlink -f "$unit")"

if systemd-analyze verify "$unit" > "$work/verify.log" 2>&1 && ! grep -q . "$work/verify.log"; then
    ok "systemd-analyze verify accepts the unit"
else
    cat "$work/verify.log"
    fail "systemd-analyze verify accepts the unit"
fi
# An instance of the template, named as systemctl would start it.
ln -s "$template" "$work/ordelin-server@a.service"
if systemd-analyze verify "$work/ordelin-server@a.service" > "$work/verify.log" 2>&1 &&
   ! grep -q . "$work/verify.log"; then
    ok "systemd-analyze verify accepts an instance of the template, ordelin-server@a"
else
    cat "$work/verify.log"
    fail "systemd-analyze verify accepts an instance of the template, ordelin-server@a"
fi
check "the template's instance a reads /etc/ordelin-server/a.env" \
    grep -qx 'EnvironmentFile=/etc/ordelin-server/%i.env' "$template"
# The exposure score of the unit's sandboxing (0 = fully confined, 10 = none).
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
           sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
check "systemd-analyze security: exposure ${exposure:-?} is below 2.0" \
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e < 2.0) }'

# --- The service as the unit starts it --------------------------------------
service_value() {  # KEY: its last value in the unit's [Service] section
    awk -F= -v key="$1" '/^\[/ { s = ($0 == "[Service]") } s && $1 == key { v = substr($0, length(key) + 2) }
                         END { print v }' "$unit"
}
user=$(service_value User) group=$(service_value Group)
exec_start=$(service_value ExecStart) env_file=$(service_value EnvironmentFile)
umask_value=$(service_value UMask)
check "the unit runs as $account and reads $settings" \
    test "$user:$group:$env_file" = "$account:$account:$settings"
# systemd's reading of the file: NAME=VALUE lines, comments and blank lines skipped. A
# drop-in's Environment=ORDELIN_PORT=0 lets the system pick a free port.
mapfile -t environment < <(grep -E '^[A-Z_]+=' "$env_file")
environment+=(ORDELIN_PORT=0)
read -ra command <<< "$exec_start"
# ProtectSystem=strict with StateDirectory=: every mount read-only but the state folder;
# PrivateTmp= and ProtectHome=: empty /tmp, /var/tmp, and nothing in /home and /root.
confined='
    state=$1; shift
    mount --bind "$state" "$state"
    for m in $(findmnt -rn -o TARGET | grep -vE "^/(proc|sys|dev)(/|$)"); do
        [ "$m" = "$state" ] || mount -o remount,bind,ro "$m" 2> /dev/null
    done
    for d in /tmp /var/tmp /home /root; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
    cd /
    exec "$@"'
unshare --mount --propagation private sh -c "$confined" confined "$state" \
    setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
            --inh-caps=-all --bounding-set=-all \
    sh -c 'umask "$1"; shift; exec env -i "$@"' umask "$umask_value" \
    "${environment[@]}" "${command[@]}" > "$work/serve.out" 2> "$work/serve.err" &
service_pid=$!
url=
for _ in $(seq 300); do
    url=$(grep -o 'http://[^ ]*' "$work/serve.out" 2> /dev/null) && break
    kill -0 "$service_pid" 2> /dev/null || break
    sleep 0.1
done
if [ -n "$url" ]; then
    ok "the unit's command line starts the service: $url"
    # Each wrapper execs the next, so the process started is the program itself.
    check "it runs as $account, with no capabilities and no_new_privs" bash -c '
        s=/proc/$1/status
        [ "$(cat "/proc/$1/comm")" = ordelin-server ] && [ "$(stat -c %U "/proc/$1")" = "$2" ] &&
        grep -qE "^CapEff:\s+0+$" "$s" && grep -qE "^CapBnd:\s+0+$" "$s" && grep -qE "^NoNewPrivs:\s+1$" "$s"' \
        _ "$service_pid" "$account"
    check "/api/health answers 200 ok" bash -c \
        'curl -sf --max-time 5 "$1api/health" | grep -q "\"ok\": *true"' _ "$url"
    kill -TERM "$service_pid"
    wait "$service_pid"
    rc=$?
    service_pid=
    check "SIGTERM stops it with exit status 0 (was $rc)" test "$rc" -eq 0
    check "its log went to stderr with journald's level prefixes" grep -qE '^<[0-7]>' "$work/serve.err"
else
    cat "$work/serve.out" "$work/serve.err"
    fail "the unit's command line starts the service"
fi

# An administrator's command, as the manual page gives it.
admin() {
    runuser -u "$account" -- sh -c 'set -a; . "$0"; exec ordelin-server "$@"' "$settings" "$@"
}
code=$(admin create-code alice 2>> "$log")
check_that "create-code as the account with the settings file" '[[ $code =~ ^[0-9a-fA-F]{32}$ ]]'
check "ordelin-server --version from /usr/bin" \
    test "$(env -i /usr/bin/ordelin-server --version)" = "ordelin-server $version"

# --- Remove, install again, purge -------------------------------------------
key_before=$(sha256sum < /etc/ordelin-server/master.key)
if apt_locked dpkg -r "$package" >> "$log" 2>&1; then ok "dpkg -r"; else fail "dpkg -r" "see $log"; fi
check "dpkg -r removes the program, the units and the manual page" bash -c \
    '! test -e /usr/bin/ordelin-server -o -e "$1" -o -e "$2" -o -e /usr/share/man/man8/ordelin-server.8.gz' \
    _ "$unit" "$template"
check "dpkg -r keeps the settings, the master key and the database" \
    test -f "$settings" -a -f /etc/ordelin-server/master.key -a -f "$state/login.db"
check "dpkg -r leaves the service disabled" \
    test ! -e /etc/systemd/system/multi-user.target.wants/ordelin-server.service
if apt_locked dpkg -i "$deb" >> "$log" 2>&1; then ok "dpkg -i again"; else fail "dpkg -i again" "see $log"; fi
check "installing again keeps the master key" \
    test "$(sha256sum < /etc/ordelin-server/master.key)" = "$key_before"
check "installing again keeps the database and enables the service again" bash -c '
    test -f "$1/login.db" && test -L /etc/systemd/system/multi-user.target.wants/ordelin-server.service' _ "$state"

apt_locked dpkg --purge "$package" >> "$log" 2>&1
check "dpkg --purge" bash -c '! dpkg-query -W ordelin-server > /dev/null 2>&1'
rest=$(while read -r f; do [ -z "$f" ] || [ ! -e "$f" ] || [ -d "$f" ] || echo "$f"; done <<< "$contents")
check "after --purge no file of the package is left" test -z "$rest"
[ -z "$rest" ] || echo "$rest"
for d in /etc/ordelin-server "$state" /usr/share/doc/ordelin-server; do
    check "after --purge $d is gone" test ! -e "$d"
done
left=$(find /etc/systemd /var/lib/systemd -name '*ordelin-server*' 2> /dev/null)
check "after --purge systemd holds nothing of the service" test -z "$left"
[ -z "$left" ] || echo "$left"

# Settings made before the install (kept with --force-confold) that name a PostgreSQL
# server not there yet: the install goes through and says what to do.
mkdir -p /etc/ordelin-server
dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$settings" |
    sed 's|^ORDELIN_DB=.*|ORDELIN_DB="postgresql:host=/nonexistent dbname=ordelin"|' > "$settings"
if apt_locked dpkg -i --force-confold "$deb" > "$work/unreachable.log" 2>&1; then
    ok "an unreachable database does not fail the install"
else
    cat "$work/unreachable.log"
    fail "an unreachable database does not fail the install"
fi
check "the install says the database is not initialised yet" \
    grep -q 'database is not initialised yet' "$work/unreachable.log"
check "the administrator's settings are kept, the master key made" bash -c \
    'grep -q "^ORDELIN_DB=\"postgresql:host=/nonexistent" "$1" && test -f /etc/ordelin-server/master.key' _ "$settings"
apt_locked dpkg --purge "$package" >> "$log" 2>&1
check "dpkg --purge once more" test ! -e /etc/ordelin-server -a ! -e "$state"
finish

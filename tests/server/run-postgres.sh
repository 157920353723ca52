#!/usr/bin/env bash
# The server's PostgreSQL backend on a real, throwaway cluster: the library's case table,
# then two services on one database answering the same challenge at once.
#   tests/server/run-postgres.sh [BUILD_DIR]        (default build/release)
# Ends with "N passed, M failed".
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
bin=$build/bin
rounds=${ORDELIN_RACE_ROUNDS:-200}
# shellcheck source=pg-cluster.sh
. "$root/tests/server/pg-cluster.sh"

work=$(mktemp -d /tmp/ordelin-pg-test-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pg_cluster_stop
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$(pg_cluster_bin)" ]; then
    echo "postgresql: not installed (initdb/pg_ctl under /usr/lib/postgresql), skipped"
    echo "0 passed, 0 failed"
    exit 0
fi
pg_cluster_start

CHECKS_OK_MARK='ok: ' CHECKS_FAIL_MARK='FAILED: '
. "$root/tests/support/checks.sh"

# The library on PostgreSQL: every case of the table, as gtest reports them.
set +e
ORDELIN_TEST_PG=$PG_CONNINFO "$bin/server_test" --gtest_filter='*postgresql*' \
    > "$work/gtest.log" 2>&1
set -e
while read -r line; do
    name=${line#*] }
    name=${name%% (*}
    case $line in
        "[       OK ]"*) ok "$name" ;;
        "[  FAILED  ]"*"ms)") fail "$name" ;;
    esac
done < "$work/gtest.log"
grep -q 'postgresql' "$work/gtest.log" || { cat "$work/gtest.log"; fail "backend tests ran"; }
grep -q '^\[  FAILED  \]' "$work/gtest.log" && grep -B30 '^\[  FAILED  \]' "$work/gtest.log" | head -60

# Two instances sharing a database of their own.
"$PG_BIN/createdb" -h "$PG_DIR" -p "$PG_PORT" -U ordelin race
"$bin/ordelin-server" new-master-key "$work/master.key"
export ORDELIN_MASTER_KEY=$work/master.key
export ORDELIN_DB="postgresql:host=$PG_DIR port=$PG_PORT user=ordelin dbname=race"
"$bin/ordelin-server" init > /dev/null
start_service() {  # log file; the URL it serves lands in $url
    "$bin/ordelin-server" serve --port 0 --rate 100000 --burst 100000 > "$1" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do  # up to 30 s: a loaded machine may be slow to start it
        grep -q 'listening on' "$1" && break
        sleep 0.1
    done
    url=$(grep -o 'http://[^ ]*' "$1" | head -1)
    [ -n "$url" ] || { cat "$1"; echo "a service did not start"; exit 1; }
}
start_service "$work/a.log"
url_a=$url
start_service "$work/b.log"
url_b=$url
key=0123456789ABCDEFFEDCBA987654321000112233445566AA
code=$("$bin/ordelin-server" create-code racer 2> /dev/null)
curl -sf -H 'Content-Type: application/json' \
    -d "{\"user\":\"racer\",\"code\":\"$code\",\"serial\":\"RACE-1\",\"key\":\"$key\"}" \
    "${url_a}api/enrol" > /dev/null && ok "enrol at one instance" || fail "enrol at one instance"

if "$bin/login_driver" race "$url_a" "$url_b" racer "$key" "$rounds" > "$work/race.log" 2>&1; then
    ok "race: $rounds rounds, each challenge accepted at exactly one of two instances"
else
    cat "$work/race.log"
    fail "race: each challenge accepted at exactly one of two instances"
fi
# The second instance sees what the first stored.
if "$bin/ordelin-server" list | grep -q $'^racer\tRACE-1\t.*\t0\tactive$'; then
    ok "shared state: the admin list shows the user enrolled through a service"
else
    fail "shared state: the admin list shows the user enrolled through a service"
fi
finish

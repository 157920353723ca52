#!/usr/bin/env bash
# Load on the login service over loopback: full logins (challenge, then the token's answer)
# from several clients at once, against SQLite and against a throwaway PostgreSQL cluster.
# A benchmark, not a test: it prints figures and checks nothing beyond every login passing.
#   bench/server-load.sh [BUILD_DIR] [LOGINS] [CLIENTS]    (build/release, 2000, 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
logins=${2:-2000}
clients=${3:-8}
bin=$build/bin
# shellcheck source=../tests/server/pg-cluster.sh
. "$root/tests/server/pg-cluster.sh"

work=$(mktemp -d /tmp/ordelin-load-XXXXXX)
pid=
stop_service() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    pid=
}
cleanup() { stop_service; pg_cluster_stop; rm -rf "$work"; }
trap cleanup EXIT

"$bin/ordelin-server" new-master-key "$work/master.key"
export ORDELIN_MASTER_KEY=$work/master.key
key=0123456789ABCDEFFEDCBA987654321000112233445566AA

run() {  # label database
    export ORDELIN_DB=$2
    "$bin/ordelin-server" serve --port 0 --rate 1000000 --burst 1000000 > "$work/service.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do grep -q 'listening on' "$work/service.log" && break; sleep 0.1; done
    local url code
    url=$(grep -o 'http://[^ ]*' "$work/service.log")
    code=$("$bin/ordelin-server" create-code bench)
    curl -sf -H 'Content-Type: application/json' \
        -d "{\"user\":\"bench\",\"code\":\"$code\",\"serial\":\"LOAD\",\"key\":\"$key\"}" \
        "${url}api/enrol" > /dev/null
    # A short warm-up, then the measured run.
    "$bin/login_driver" load "$url" bench "$key" 200 "$clients" > /dev/null
    printf '%-10s ' "$1:"
    "$bin/login_driver" load "$url" bench "$key" "$logins" "$clients"
    stop_service
}

run sqlite "sqlite:$work/load.db"
if pg_cluster_start; then
    run postgresql "postgresql:$PG_CONNINFO"
else
    echo "postgresql: not installed, skipped"
fi

#!/usr/bin/env bash
# Load on the login service over loopback: full logins (challenge, then the token's answer)
# from several clients at once, against SQLite and against a throwaway PostgreSQL cluster,
# each beside its floor: the same statements as raw transactions through the same client
# library (bench/login_floor), in the same run on the same machine.
# A benchmark, not a test: it prints figures and checks nothing beyond every login passing.
#   bench/server-load.sh [BUILD_DIR] [LOGINS] [CLIENTS]    (build/release, 20000, 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
logins=${2:-20000}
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

rate() { sed 's/.* \([0-9]*\) logins\/s.*/\1/'; }
run() {  # label service-database floor-database
    export ORDELIN_DB=$2
    "$bin/ordelin-server" init > /dev/null
    # The request log is written (to a file): it is part of what a login costs.
    "$bin/ordelin-server" serve --port 0 --rate 1000000 --burst 1000000 > "$work/service.out" 2> "$work/service.log" &
    pid=$!
    for _ in $(seq 100); do grep -q 'listening on' "$work/service.out" && break; sleep 0.1; done
    local url code service floor1 floorn best
    url=$(grep -o 'http://[^ ]*' "$work/service.out" | head -1)
    for c in $(seq 0 $((clients - 1))); do
        code=$("$bin/ordelin-server" create-code "bench$c" 2> /dev/null)
        curl -sf -H 'Content-Type: application/json' \
            -d "{\"user\":\"bench$c\",\"code\":\"$code\",\"serial\":\"LOAD\",\"key\":\"$key\"}" \
            "${url}api/enrol" > /dev/null
    done
    # A short warm-up, then the measured run.
    "$bin/login_driver" load "$url" bench "$key" 200 "$clients" > /dev/null
    # Other work on the machine moves both figures: its load is printed beside them.
    local load1 load2
    load1=$(cut -d' ' -f1 /proc/loadavg)
    service=$("$bin/login_driver" load "$url" bench "$key" "$logins" "$clients")
    stop_service
    load2=$(cut -d' ' -f1 /proc/loadavg)
    # The floor at one client and at the service's client count; the better one counts.
    floor1=$("$bin/login_floor" "$3" "$logins" 1)
    floorn=$("$bin/login_floor" "$3" "$logins" "$clients")
    best=$(printf '%s\n%s\n' "$(rate <<< "$floor1")" "$(rate <<< "$floorn")" | sort -n | tail -1)
    printf '%s load average (1 min) before the service, before the floor: %s, %s of %s processors\n' \
        "$1" "$load1" "$load2" "$(nproc)"
    printf '%s service: %s\n' "$1" "$service"
    printf '%s floor:   %s\n' "$1" "$floor1"
    printf '%s floor:   %s\n' "$1" "$floorn"
    awk -v s="$(rate <<< "$service")" -v f="$best" -v label="$1" \
        'BEGIN { printf "%s: service / floor = %d / %d = %.2f\n", label, s, f, s / f }'
}

: > "$work/floor.db"
run sqlite "sqlite:$work/load.db" "sqlite:$work/floor.db"
if pg_cluster_start; then
    "$PG_BIN/createdb" -h "$PG_DIR" -p "$PG_PORT" -U ordelin service
    "$PG_BIN/createdb" -h "$PG_DIR" -p "$PG_PORT" -U ordelin floor
    run postgresql "postgresql:${PG_CONNINFO/dbname=postgres/dbname=service}" \
        "postgresql:${PG_CONNINFO/dbname=postgres/dbname=floor}"
else
    echo "postgresql: not installed, skipped"
fi

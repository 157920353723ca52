#!/usr/bin/env bash
# The service under 1,000 connections that drip a header byte every 2 s, all from one
# address and then from twenty: a real /api/health and a whole login keep being answered
# within 50 ms (p99), and the service's memory stays bounded.
#   tests/server/slow_clients_test.sh BIN_DIR [SECONDS]     (12 s a trial by default)
set -uo pipefail
bin=$1
seconds=${2:-12}
work=$(mktemp -d /tmp/ordelin-slow-XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
    rm -rf "$work"
}
trap cleanup EXIT
CHECKS_OK_MARK='ok: ' CHECKS_FAIL_MARK='FAILED: '
. "$(dirname "$0")/../support/checks.sh"

export ORDELIN_MASTER_KEY=$work/master.key ORDELIN_DB=sqlite:$work/db
"$bin/ordelin-server" new-master-key "$ORDELIN_MASTER_KEY"
"$bin/ordelin-server" init > /dev/null
# The request log of thousands of refused sockets is not what this looks at.
# The probe's own pace is not what the rate limit is for.
"$bin/ordelin-server" serve --port 0 --rate 1000 --burst 1000 --metrics-listen 127.0.0.1:0 \
    > "$work/serve.out" 2> /dev/null &
pid=$!
for _ in $(seq 300); do grep -q 'listening on' "$work/serve.out" && break; sleep 0.1; done
url=$(grep -o 'http://[^ ]*' "$work/serve.out" | head -1)
metrics=$(grep -o 'http://[^ ]*/metrics' "$work/serve.out")
key=0123456789ABCDEFFEDCBA987654321000112233445566AA
code=$("$bin/ordelin-server" create-code trial 2> /dev/null)
curl -sf -H 'Content-Type: application/json' \
    -d "{\"user\":\"trial\",\"code\":\"$code\",\"serial\":\"T\",\"key\":\"$key\"}" "${url}api/enrol" > /dev/null

memory() { awk '/^VmRSS|^VmHWM/ {printf "%s %d MB  ", $1, $2 / 1024}' "/proc/$pid/status"; }
p99_under() {  # log line name, milliseconds
    local p99
    p99=$(grep "^$1:" "$work/trial.log" | sed 's/.*p99 \([0-9.]*\) ms.*/\1/')
    awk -v p="$p99" -v limit="$2" 'BEGIN { exit !(p != "" && p < limit) }'
}
# A sanitizer build is several times slower on every request: its run checks that every
# probe is answered and memory stays bounded; the 50 ms are the optimised build's figure.
latency=50
sanitized=0
grep -q __asan_init "$bin/ordelin-server" && { latency=250; sanitized=1; }
for addresses in 1 20; do
    "$bin/slow_clients" "$url" trial "$key" 1000 "$addresses" "$seconds" > "$work/trial.log" 2>&1 &
    trial=$!
    sleep $((seconds / 2))
    open=$(curl -s "$metrics" | awk '/^ordelin_open_connections / {print $2}')
    wait "$trial"
    rc=$?
    sed 's/^/    /' "$work/trial.log"
    echo "    service: $(memory) open connections half-way: $open"
    check_that "1000 drippers from $addresses address(es): every probe answered" 'test "$rc" = 0'
    check_that "1000 drippers from $addresses address(es): health p99 under $latency ms" 'p99_under health $latency'
    check_that "1000 drippers from $addresses address(es): login p99 under $latency ms" 'p99_under login $latency'
done
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
# A sanitizer build keeps shadow memory and a quarantine of freed blocks on top.
limit=100
[ "$sanitized" = 1 ] && limit=400
check_that "memory bounded: peak under $limit MB" 'test "$hwm" -lt $((limit * 1024))'
check_that "the service still serves" 'test "$(curl -s -o /dev/null -w "%{http_code}" "${url}api/health")" = 200'
finish

#!/usr/bin/env bash
# ordelin-server as its administrator meets it: the master key file's rules, startup errors,
# where plain HTTP may listen, TLS from certificate files, and the admin commands.
#   tests/server/cli_test.sh BIN_DIR
set -uo pipefail
bin=$1
server=$bin/ordelin-server
work=$(mktemp -d /tmp/ordelin-server-cli-XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
    rm -rf "$work"
}
trap cleanup EXIT
CHECKS_OK_MARK= CHECKS_FAIL_MARK='FAILED: '
. "$(dirname "$0")/../support/checks.sh"
# Runs the server; its exit code in $rc, its stderr in $err.
run() {
    err=$(timeout 20 "$server" "$@" 2>&1 >"$work/out")
    rc=$?
}
start() {  # arguments...; sets $url
    "$server" "$@" > "$work/serve.log" 2>&1 &
    pid=$!
    # Up to 30 s: a loaded machine may be slow to start it.
    for _ in $(seq 600); do
        grep -q 'listening on' "$work/serve.log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    url=$(grep -o 'https\?://[^ ]*' "$work/serve.log")
}
stop() { kill "$pid"; wait "$pid"; local code=$?; pid=; return $code; }
post() {  # path json
    curl -sk -o "$work/body" -w '%{http_code}' -H 'Content-Type: application/json' -d "$2" "$url$1"
}

export ORDELIN_DB=sqlite:$work/db.sqlite
unset ORDELIN_MASTER_KEY

# The master key file.
run new-master-key "$work/mk"
check_that "new-master-key writes an owner-only file" 'test "$rc" = 0 -a "$(stat -c %a "$work/mk")" = 600'
before=$(cat "$work/mk")
run new-master-key "$work/mk"
check_that "new-master-key never replaces a key" 'test "$rc" != 0 -a "$(cat "$work/mk")" = "$before"'
run list
check_that "no master key: usage error" 'test "$rc" = 2'
run --master-key "$work/none" list
check_that "missing key file: clear error" '[ "$rc" = 1 ] && [[ $err == *"cannot open the master key file"* ]]'
cp "$work/mk" "$work/open"; chmod 644 "$work/open"
run --master-key "$work/open" list
check_that "key readable by others: refused" '[ "$rc" = 1 ] && [[ $err == *"chmod 600"* ]]'
export ORDELIN_MASTER_KEY=$work/mk
run list
check_that "first start on an empty database" 'test "$rc" = 0 -a ! -s "$work/out"'
"$server" new-master-key "$work/other" > /dev/null
run --master-key "$work/other" list
check_that "another key than the database's: refused" '[ "$rc" = 1 ] && [[ $err == *"not the one this database was created with"* ]]'

# Where it may listen.
run serve --listen 0.0.0.0 --port 0
check_that "plain HTTP off loopback: refused" '[ "$rc" = 2 ] && [[ $err == *"loopback"* ]]'
run serve --port 0 --examples "$work/none"
check_that "a missing examples folder: refused" 'test "$rc" = 2'
run serve --cert "$work/none.pem" --port 0
check_that "TLS needs both files" 'test "$rc" = 2'
run serve --cert "$work/none.pem" --key "$work/none.pem" --port 0
check_that "unreadable certificate: error" 'test "$rc" = 1'
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
start serve --port 0 --cert "$work/cert.pem" --key "$work/key.pem"
check_that "TLS: serves https" '[[ $url == https://* ]]'
check_that "TLS: health over TLS" 'test "$(curl -sk -o /dev/null -w '\''%{http_code}'\'' "${url}api/health")" = 200'
check_that "TLS: no plain HTTP on the TLS port" 'test "$(curl -s -o /dev/null -w '\''%{http_code}'\'' "${url/https/http}api/health")" != 200'
check_that "SIGTERM stops it cleanly" 'stop'

# The admin commands around a user locked by wrong answers.
start --max-failures 3 serve --port 0
run create-code "bad
name"
check_that "create-code refuses a bad name" 'test "$rc" = 2'
code=$("$server" create-code alice --seconds 60)
check_that "create-code prints a code" '[[ $code =~ ^[0-9A-F]{32}$ ]]'
check_that "enrol with the code" 'test "$(post api/enrol "{\"user\":\"alice\",\"code\":\"$code\",\"serial\":\"SN-7\",\"key\":\"$(printf '\''AB%.0s'\'' {1..24})\"}")" = 200'
for _ in 1 2 3; do
    challenge=$(post api/challenge '{"user":"alice"}' > /dev/null; sed 's/.*"challenge":"\([0-9A-F]*\)".*/\1/' "$work/body")
    post api/login "{\"user\":\"alice\",\"challenge\":\"$challenge\",\"answer\":\"00\"}" > /dev/null
done
run list
check_that "list shows the lock" 'test "$(cat "$work/out")" = "$(printf '\''alice\tSN-7\t%s\t3\tlocked'\'' "$(cut -f3 "$work/out")")"'
run unlock alice
run list
check_that "unlock clears it" '[[ $(cat "$work/out") == *$'\''\t0\tactive'\'' ]]'
run unlock bob
check_that "unlock of an unknown user fails" 'test "$rc" = 1'
run remove alice
check_that "remove" 'test "$rc" = 0'
run list
check_that "list is empty after remove" 'test ! -s "$work/out"'
run remove alice
check_that "remove twice fails" 'test "$rc" = 1'
stop

finish

#!/usr/bin/env bash
# ordelin-server as its administrator meets it: the master key file's rules, init and startup
# errors, where plain HTTP may listen, TLS from certificate files, settings from the
# environment, the log and metrics, and the admin commands.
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
    url=$(grep -o 'https\?://[^ ]*' "$work/serve.log" | head -1)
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
run --version
check_that "--version" '[ "$rc" = 0 ] && [[ $(cat "$work/out") =~ ^ordelin-server\ [0-9]+\.[0-9]+\.[0-9]+$ ]]'
run list
check_that "no master key: usage error" 'test "$rc" = 2'
run --master-key "$work/none" init
check_that "missing key file: clear error, and no database made" '[ "$rc" = 1 ] && [[ $err == *"cannot open the master key file"* ]] && [ ! -e "$work/db.sqlite" ]'
cp "$work/mk" "$work/open"; chmod 644 "$work/open"
run --master-key "$work/open" list
check_that "key readable by others: refused" '[ "$rc" = 1 ] && [[ $err == *"chmod 600"* ]]'
if [ "$(id -u)" = 0 ]; then
    cp "$work/mk" "$work/foreign"; chown nobody "$work/foreign"
    run --master-key "$work/foreign" list
    check_that "key of another account: refused" '[ "$rc" = 1 ] && [[ $err == *"belongs to another account"* ]]'
else
    echo "skipped: a key file of another account (needs root)"
fi
export ORDELIN_MASTER_KEY=$work/mk
run serve --port 0
check_that "serve on a missing database: refused, names init, makes no file" '[ "$rc" = 1 ] && [[ $err == *"ordelin-server init"* ]] && [ ! -e "$work/db.sqlite" ]'
run init
check_that "init makes an owner-only database" '[ "$rc" = 0 ] && [ "$(stat -c %a "$work/db.sqlite")" = 600 ]'
run init
check_that "init again: nothing to do" 'test "$rc" = 0'
run list
check_that "an initialised database lists nobody" 'test "$rc" = 0 -a ! -s "$work/out"'
"$server" new-master-key "$work/other" > /dev/null
run --master-key "$work/other" list
check_that "another key than the database's: refused" '[ "$rc" = 1 ] && [[ $err == *"not the one this database was created with"* ]]'
run --master-key "$work/other" init
check_that "init with another key: refused" '[ "$rc" = 1 ] && [[ $err == *"not the one this database was created with"* ]]'
: > "$work/empty.sqlite"
run --db "sqlite:$work/empty.sqlite" serve --port 0
check_that "serve on a file that was never initialised: refused" '[ "$rc" = 1 ] && [[ $err == *"not initialised"* ]]'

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
check_that "TLS: HSTS" '[[ $(curl -sk -D - -o /dev/null "${url}api/health") == *"Strict-Transport-Security: max-age="* ]]'
check_that "TLS: no plain HTTP on the TLS port" 'test "$(curl -s -o /dev/null -w '\''%{http_code}'\'' "${url/https/http}api/health")" != 200'
hostport=${url#https://}; hostport=${hostport%/}
tls_accepts() {  # openssl s_client arguments...
    openssl s_client -connect "$hostport" "$@" < /dev/null > /dev/null 2>&1
}
check_that "TLS 1.2 with ECDHE and AES-GCM" 'tls_accepts -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256'
check_that "TLS 1.3" 'tls_accepts -tls1_3'
check_that "TLS 1.2 CBC suites refused" '! tls_accepts -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384'
check_that "TLS 1.1 refused" '! tls_accepts -tls1_1 -cipher DEFAULT@SECLEVEL=0'
check_that "SIGTERM stops it cleanly" 'stop'

# Settings from the environment (a systemd environment file), the JSON log, metrics.
ORDELIN_LOG_FORMAT=json ORDELIN_METRICS_LISTEN=127.0.0.1:0 ORDELIN_TRUST_PROXY="10.0.0.0/8,127.0.0.1" start serve --port 0
metrics=$(grep -o 'http://[^ ]*/metrics' "$work/serve.log")
curl -s -o /dev/null -H 'X-Forwarded-For: 203.0.113.9' "${url}api/health"
check_that "metrics on their own listener" '[[ $(curl -s "$metrics") == *"ordelin_open_connections "* ]]'
check_that "no metrics on the service port" 'test "$(curl -s -o /dev/null -w '\''%{http_code}'\'' "${url}metrics")" = 404'
check_that "a JSON request line with the proxied client" 'grep -q '\''^<6>{"level":"info","event":"request","method":"GET","path":"/api/health","status":"200","ms":"[0-9.]*","client":"203.0.113.9"}$'\'' "$work/serve.log"'
stop
ORDELIN_TRUST_PROXY="10.0.0.0/33" run serve --port 0
check_that "a bad proxy range: usage error" '[ "$rc" = 2 ] && [[ $err == *"10.0.0.0/33"* ]]'
run serve --port 0 --require-site-answer
check_that "--require-site-answer without --origin: usage error" 'test "$rc" = 2'

# The admin commands around a user locked by wrong answers, which only --lock-after does.
start --lock-after 3 serve --port 0
run create-code "bad
name"
check_that "create-code refuses a bad name" 'test "$rc" = 2'
code=$("$server" create-code alice --seconds 60 2> /dev/null)
check_that "create-code prints a code" '[[ $code =~ ^[0-9A-F]{32}$ ]]'
check_that "enrol with the code" 'test "$(post api/enrol "{\"user\":\"alice\",\"code\":\"$code\",\"serial\":\"SN-7\",\"key\":\"$(printf '\''AB%.0s'\'' {1..24})\"}")" = 200'
for _ in 1 2 3; do
    challenge=$(post api/challenge '{"user":"alice"}' > /dev/null; sed 's/.*"challenge":"\([0-9A-F]*\)".*/\1/' "$work/body")
    post api/login "{\"user\":\"alice\",\"challenge\":\"$challenge\",\"answer\":\"00\"}" > /dev/null
done
run list
check_that "list shows the lock, the time in ISO 8601 UTC" '[[ $(cat "$work/out") =~ ^alice$'\''\t'\''SN-7$'\''\t'\''20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z$'\''\t'\''3$'\''\t'\''locked$ ]]'
run unlock alice
run list
check_that "unlock clears it" '[[ $(cat "$work/out") == *$'\''\t0\tactive'\'' ]]'
run lock alice
check_that "a lock is an audit event" '[[ $err == "<5>lock user=alice" ]]'
run list
check_that "an administrator locks" '[[ $(cat "$work/out") == *$'\''\tlocked'\'' ]]'
run unlock alice
run unlock bob
check_that "unlock of an unknown user fails" 'test "$rc" = 1'
run remove alice
check_that "remove" 'test "$rc" = 0'
run list
check_that "list is empty after remove" 'test ! -s "$work/out"'
run remove alice
check_that "remove twice fails" 'test "$rc" = 1'
# The load driver counts failed logins (here: nobody is enrolled) and goes on.
driver=$("$bin/login_driver" load "$url" nobody "$(printf 'AB%.0s' {1..24})" 6 2 2>&1)
driver_rc=$?
check_that "the load driver counts failures instead of aborting" '[ "$driver_rc" = 1 ] && [[ $driver == *"6 logins, 2 clients"*", 6 failed"* ]]'
stop

finish

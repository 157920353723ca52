#!/usr/bin/env bash
# The deployment of packaging/deploy/ on this machine's loopback: nginx terminating TLS
# (a throwaway self-signed certificate) and balancing two ordelin-server instances that
# share a throwaway PostgreSQL cluster. The configuration files are the examples
# themselves with only ports and paths changed; nginx runs on its own ports with its own
# prefix and main configuration (as root: its workers as www-data).
#
# Checked here with curl: the redirect to HTTPS, the TLS profile, HSTS, oversized heads
# refused at nginx, the client's address as the service sees it, both instances in use.
# Then cases.mjs: a browser login through nginx, the two-instance challenge race
# through nginx, and slow clients against nginx while real logins go on; it runs in
# the browser suite's private mount namespace, away from the machine's host manifests,
# browser policies and the bridge's machine policy.
#
#   tests/deploy/run.sh [BUILD_DIR]      (default build/release)
# Ends with "N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
bin=$build/bin
here=$root/tests/deploy
examples=$root/packaging/deploy
. "$root/tests/support/checks.sh"
. "$root/tests/server/pg-cluster.sh"

for need in nginx openssl curl node; do
    if ! command -v "$need" > /dev/null; then
        fail "deployment" "$need is not installed (scripts/install-deps.sh installs it)"
        finish
    fi
done
if [ -z "$(pg_cluster_bin)" ]; then
    fail "deployment" "PostgreSQL is not installed (scripts/install-deps.sh installs it)"
    finish
fi
[ -x "$bin/ordelin-server" ] || { fail "deployment" "$bin/ordelin-server is not built"; finish; }

work=$(mktemp -d /tmp/ordelin-deploy-XXXXXX)
chmod 755 "$work"
pids=()
nginx_pid=
cleanup() {
    [ -z "$nginx_pid" ] || kill -QUIT "$nginx_pid" 2> /dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
    for pid in "${pids[@]}" $nginx_pid; do wait "$pid" 2> /dev/null; done
    pg_cluster_stop
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Copies an example to DEST with each FROM replaced by TO; every FROM must occur, so the
# test and the examples cannot drift apart unnoticed.
substitute() {  # example, dest, FROM TO...
    local text from
    text=$(< "$1")
    local dest=$2
    shift 2
    while [ $# -ge 2 ]; do
        from=$1
        if [[ $text != *"$from"* ]]; then
            fail "$(basename "$dest") made from the example" "\"$from\" is not in it"
            return 1
        fi
        text=${text//"$from"/$2}
        shift 2
    done
    printf '%s\n' "$text" > "$dest"
}

# The variables of a settings file, read as systemd's EnvironmentFile= reads them.
settings_of() {  # file: NAME=VALUE lines
    sed -n 's/^\([A-Z_][A-Z0-9_]*\)=\(.*\)$/\1=\2/p' "$1" | sed 's/^\([^=]*\)="\(.*\)"$/\1=\2/'
}
with_settings() {  # file, command...
    local file=$1
    shift
    local vars
    mapfile -t vars < <(settings_of "$file")
    env -i PATH=/usr/bin:/bin "${vars[@]}" "$@"
}

# --- PostgreSQL, the certificate, the instances -----------------------------
pg_cluster_start || { fail "a throwaway PostgreSQL cluster starts"; finish; }
# The role and database the example names, as docs/deploy.md has them made.
"$PG_BIN/createuser" -h "$PG_DIR" -p "$PG_PORT" -U ordelin ordelin-server
"$PG_BIN/createdb" -h "$PG_DIR" -p "$PG_PORT" -U ordelin -O ordelin-server ordelin

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
    -keyout "$work/tls.key" -out "$work/tls.pem" 2> "$work/openssl.log" ||
    { cat "$work/openssl.log"; fail "a self-signed certificate"; finish; }
"$bin/ordelin-server" new-master-key "$work/master.key"

port_a=$(free_port) port_b=$(free_port) port_https=$(free_port) port_http=$(free_port)
for name in a b; do
    port=$port_a
    [ $name = b ] && port=$port_b
    substitute "$examples/instance.env" "$work/$name.env" \
        /run/postgresql "$PG_DIR" 5432 "$PG_PORT" \
        /etc/ordelin-server/master.key "$work/master.key" 8441 "$port" || finish
done
if with_settings "$work/a.env" "$bin/ordelin-server" init > "$work/init.log" 2>&1; then
    ok "init on the shared database"
else
    cat "$work/init.log"
    fail "init on the shared database"
    finish
fi
for name in a b; do
    with_settings "$work/$name.env" "$bin/ordelin-server" serve \
        > "$work/$name.out" 2> "$work/$name.log" &
    pids+=($!)
done
for name in a b; do
    for _ in $(seq 300); do
        grep -q 'listening on' "$work/$name.out" 2> /dev/null && break
        sleep 0.1
    done
    grep -q 'listening on' "$work/$name.out" ||
        { cat "$work/$name.out" "$work/$name.log"; fail "instance $name starts"; finish; }
done
ok "two instances on ports $port_a and $port_b"

# --- nginx ------------------------------------------------------------------
prefix=$work/nginx
mkdir -p "$prefix/temp"
cp -rL "$root/examples" "$work/www"
substitute "$examples/nginx-site.conf" "$prefix/site.conf" \
    "listen 80;" "listen 127.0.0.1:$port_http;" \
    "listen 443 " "listen 127.0.0.1:$port_https " \
    127.0.0.1:8441 "127.0.0.1:$port_a" 127.0.0.1:8442 "127.0.0.1:$port_b" \
    /etc/ssl/certs/login.example.org.pem "$work/tls.pem" \
    /etc/ssl/private/login.example.org.key "$work/tls.key" \
    /usr/share/ordelin/examples "$work/www" || finish
worker_user=
[ "$(id -u)" -eq 0 ] && worker_user="user www-data www-data;"
cat > "$prefix/nginx.conf" <<EOF
# nginx for this test only: its own prefix, pid file, logs and temporary folders.
$worker_user
worker_processes 2;
worker_rlimit_nofile 16384;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 8192; }
http {
    types { text/html html; text/javascript js mjs; }
    default_type application/octet-stream;
    access_log $prefix/access.log;
    client_body_temp_path $prefix/temp/body;
    proxy_temp_path $prefix/temp/proxy;
    fastcgi_temp_path $prefix/temp/fastcgi;
    uwsgi_temp_path $prefix/temp/uwsgi;
    scgi_temp_path $prefix/temp/scgi;
    include $prefix/site.conf;
}
EOF
if ! nginx -t -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" > "$work/nginx-t.log" 2>&1; then
    cat "$work/nginx-t.log"
    fail "nginx accepts the site's configuration"
    finish
fi
ok "nginx accepts the site's configuration"
ulimit -n 16384 2> /dev/null || true
nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" -g 'daemon off;' \
    > "$work/nginx.out" 2>&1 &
nginx_pid=$!
origin=https://127.0.0.1:$port_https
curl_tls=(curl -s --max-time 5 --cacert "$work/tls.pem")
for _ in $(seq 100); do
    "${curl_tls[@]}" -o /dev/null "$origin/api/health" && break
    sleep 0.1
done
check "nginx answers on $origin" "${curl_tls[@]}" -f -o /dev/null "$origin/api/health"
worker_account=$(id -un)
[ "$worker_account" = root ] && worker_account=www-data
check "nginx's workers run as $worker_account" bash -c '
    workers=$(pgrep -P "$1" -x nginx) && [ -n "$workers" ] &&
    for w in $workers; do [ "$(stat -c %U "/proc/$w")" = "$2" ] || exit 1; done' \
    _ "$nginx_pid" "$worker_account"

# --- What curl sees ---------------------------------------------------------
check "plain HTTP is sent to HTTPS" bash -c '
    [ "$(curl -s -o /dev/null -w "%{http_code} %{redirect_url}" "http://127.0.0.1:$1/login-browser.html")" = \
      "301 https://127.0.0.1/login-browser.html" ]' _ "$port_http"
check "the page comes from nginx's root" bash -c \
    '"${@:2}" -f "$1/login-browser.html" | grep -q "ordelin.js"' _ "$origin" "${curl_tls[@]}"
check "HSTS on the answers" bash -c \
    '"${@:2}" -D - -o /dev/null "$1/api/health" | grep -qi "^strict-transport-security: max-age="' \
    _ "$origin" "${curl_tls[@]}"
check "TLS 1.1 is refused" bash -c '! "${@:2}" --tlsv1.1 --tls-max 1.1 -o /dev/null "$1/api/health"' \
    _ "$origin" "${curl_tls[@]}"
check "a CBC suite on TLS 1.2 is refused" bash -c '
    ! "${@:2}" --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-SHA -o /dev/null "$1/api/health"' \
    _ "$origin" "${curl_tls[@]}"
check "an ECDHE AEAD suite on TLS 1.2 is taken" "${curl_tls[@]}" -f --tls-max 1.2 \
    --ciphers ECDHE-ECDSA-AES128-GCM-SHA256 -o /dev/null "$origin/api/health"
big=$(head -c 20000 /dev/zero | tr '\0' a)
# HTTP/1.1 gets nginx's 4xx; on HTTP/2 nginx ends the connection instead (GOAWAY: curl exit 16, 18 or 92).
for http in http1.1 http2; do
    check "a 20 kB header is refused by nginx ($http)" bash -c '
        s=$("${@:4}" --$3 -o /dev/null -w "%{http_code}" -H "X-Big: $2" "$1/api/health"); rc=$?
        [[ $s == 4* ]] || { [ "$3" = http2 ] && [ "$s" = 000 ] && [[ $rc == 16 || $rc == 18 || $rc == 92 ]]; } ||
            { echo "     status $s, curl exit $rc"; exit 1; }' _ "$origin" "$big" "$http" "${curl_tls[@]}"
done

# The address the service sees is the client's, whatever headers the client sends.
"${curl_tls[@]}" -o /dev/null --interface 127.0.0.9 -H 'X-Forwarded-For: 203.0.113.7' \
    -H 'Forwarded: for=203.0.113.8' "$origin/api/health?from=client"
sleep 0.3
check "the service logs the client's own address (127.0.0.9)" \
    grep -qh '"event":"request".*"client":"127.0.0.9"' "$work/a.log" "$work/b.log"
check "no address the client named reaches the service" \
    bash -c '! grep -qh "203.0.113" "$1" "$2"' _ "$work/a.log" "$work/b.log"

# Throttling counts per client address: one that floods is answered 429, another is not.
# Each instance keeps its own counts, so the flood is more than both bursts together.
urls=()
for _ in $(seq 300); do urls+=(-o /dev/null "$origin/api/health"); done
"${curl_tls[@]}" --interface 127.0.0.20 -w '%{http_code}\n' "${urls[@]}" > "$work/flood.txt"
check "a flooding client is throttled ($(grep -c '^429$' "$work/flood.txt") of 300 answered 429)" \
    grep -q '^429$' "$work/flood.txt"
check "at the same time another client is not" "${curl_tls[@]}" -f --interface 127.0.0.21 -o /dev/null \
    "$origin/api/health"

# --- Browser, race, slow clients --------------------------------------------
logins_before_a=$(grep -c '"path":"/api/login"' "$work/a.log")
logins_before_b=$(grep -c '"path":"/api/login"' "$work/b.log")
ORDELIN_BUILD_DIR=$build DEPLOY_ORIGIN=$origin DEPLOY_CA=$work/tls.pem \
    DEPLOY_SETTINGS=$work/a.env bash "$root/tests/browser/run.sh" --run node "$here/cases.mjs" > "$work/cases.log" 2>&1
count_suite "browser, race and slow clients" "$work/cases.log" $?
check "both instances checked answers" bash -c '
    [ $(grep -c "\"path\":\"/api/login\"" "$1") -gt "$3" ] && [ $(grep -c "\"path\":\"/api/login\"" "$2") -gt "$4" ]' \
    _ "$work/a.log" "$work/b.log" "$logins_before_a" "$logins_before_b"
check "no request through nginx failed upstream" bash -c '! grep -q "upstream" "$1"' _ "$prefix/error.log"
grep "upstream" "$prefix/error.log" | head -5
check "the services logged no error" bash -c '! grep -qh "^<3>" "$1" "$2"' _ "$work/a.log" "$work/b.log"
finish

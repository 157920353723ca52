#!/usr/bin/env bash
# The main job: a web page's login flow, driven through the command-line host
# `ordelin` on a software token in a temporary store.
#
#   bash scripts/demo.sh
#
# Builds what it needs into build/release (installing missing Debian packages
# through scripts/install-deps.sh first; with ORDELIN_DEMO_INSTALLED=1 it
# uses the installed programs on PATH instead), then enrols a token, answers a
# server's challenge and checks it with an independent triple DES, changes the
# PIN, reads the user name, keeps and reads user data, and shows what a page
# sees in silent mode with no token and with two tokens.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${ORDELIN_DEMO_BUILD_DIR:-$root/build/release}"
bin="$build/bin"

if [ -t 1 ]; then
    bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' red=$'\e[31m' off=$'\e[0m'
else
    bold="" dim="" green="" red="" off=""
fi

title() { printf '\n%s== %s ==%s\n' "$bold" "$*" "$off"; }
note() { printf '%s\n' "$*"; }
fail() { printf '%sdemo: %s%s\n' "$red" "$*" "$off" >&2; exit 1; }

# --- Build -----------------------------------------------------------------

# One line a step; each step's whole output goes to a log file that an error
# names.
log_dir="$build/logs"
step() {  # text, log name, command...
    local text=$1 log="$log_dir/$2" start=$SECONDS
    shift 2
    printf '%s%s ... %s' "$dim" "$text" "$off"
    if "$@" > "$log" 2>&1 < /dev/null; then
        printf '%sdone in %s s%s\n' "$dim" "$((SECONDS - start))" "$off"
    else
        printf '%sfailed after %s s%s\n' "$red" "$((SECONDS - start))" "$off"
        tail -n 30 "$log" >&2
        fail "$text failed; the whole log is $log"
    fi
}

if [ "${ORDELIN_DEMO_INSTALLED:-0}" = 1 ]; then
    # The installed programs (the Debian packages): nothing to build.
    for p in ordelin vzkey; do
        command -v "$p" >/dev/null || fail "$p is not installed (ORDELIN_DEMO_INSTALLED=1)"
    done
    bin=$(dirname "$(command -v ordelin)")
    note "${dim}using the installed programs in $bin${off}"
else
    mkdir -p "$log_dir"
    # install-deps.sh returns at once when every package is there; it needs
    # root or sudo only to install what is missing. Elsewhere than Debian, the
    # build says what is missing.
    if command -v dpkg-query >/dev/null; then
        if ! ORDELIN_SKIP_WINDOWS=1 bash "$root/scripts/install-deps.sh"; then
            fail "could not install the build packages. Run, as root or with sudo:
    sudo ORDELIN_SKIP_WINDOWS=1 bash scripts/install-deps.sh
or the full test command (sudo bash scripts/test-all.sh), then run the demo again."
        fi
    fi
    command -v cmake >/dev/null || fail "cmake is missing; run: sudo ORDELIN_SKIP_WINDOWS=1 bash scripts/install-deps.sh"
    # Ninja where it is installed; a build folder keeps the generator it was made with.
    if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja > /dev/null; then
        export CMAKE_GENERATOR=Ninja
    fi
    step "configuring ${build#"$root/"}" configure.log \
        cmake --preset release -S "$root" -B "$build"
    step "building ordelin, vzkey, the software token and ordelin-server" build.log \
        cmake --build "$build" -j "$(nproc)" --target ordelin vzkey VZ_HARD_API ordelin-server
    # The server's side of the check; without the test tree, the openssl command.
    cmake --build "$build" -j "$(nproc)" --target tdes-oracle > "$log_dir/tdes-oracle.log" 2>&1 || true
fi

# Triple DES (three keys, ECB, PKCS #7) of a text under a hex key, by OpenSSL.
server_tdes() {
    if [ -x "$bin/tdes-oracle" ]; then
        "$bin/tdes-oracle" "$1" "$2"
    elif command -v openssl >/dev/null; then
        printf '%s' "$2" | openssl enc -des-ede3 -K "$1" -nosalt | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F
        echo
    else
        fail "no independent triple DES: neither tdes-oracle nor openssl is there"
    fi
}

# --- A software token in a temporary store -----------------------------------

store=$(mktemp -d "${TMPDIR:-/tmp}/ordelin-demo.XXXXXX")
trap 'rm -rf "$store"' EXIT
export VZ_STORE="$store"
unset VZ_FAULTS VZ_TRACE
[ "${ORDELIN_DEMO_INSTALLED:-0}" = 1 ] || export PATH="$bin:$PATH"

# A command line as a user would type it: words that the shell would split or
# expand are quoted.
show() {
    local line="" a
    for a in "$@"; do
        case "$a" in
            "" | *[[:space:]\"\'{}\$\`\\\|\&\;\(\)\<\>\*\?\[\]\#\~\!]*) a="'$a'" ;;
        esac
        line+="${line:+ }$a"
    done
    printf '%s$ %s%s\n' "$dim" "$line" "$off"
}

# Shows a command, then runs it with its output indented.
run() {
    show "$@"
    "$@" 2>&1 | sed 's/^/    /'
    return "${PIPESTATUS[0]}"
}

pin=1234
newpin=8642
user="王小明"

title "A software token (store $store, removed at the end)"
run vzkey init 0 --serial ORD-2024-0001 --pin "$pin"
run ordelin WebKeyExist
run ordelin WebGetKeySn

title "1. Enrolment: the page enrols the token for $user"
show ordelin WebRegisterKey "$user" "$pin" false ""
key=$(ordelin WebRegisterKey "$user" "$pin" false "")
[ ${#key} -eq 48 ] || fail "enrolment gave no key"
note "    $key"
note "The page's server keeps this key. On the token it is file 21:"
run vzkey read 0 21

title "2. Login: the server sends a random challenge, the control answers it"
challenge=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
note "challenge from the server: $challenge"
show ordelin Web3DesCrypt "$challenge" "$pin"
answer=$(ordelin Web3DesCrypt "$challenge" "$pin")
note "    $answer"
expected=$(server_tdes "$key" "$challenge")
note "the server's own triple DES (OpenSSL, ECB, PKCS #7) under the kept key:"
note "    $expected"
if [ "$answer" = "$expected" ]; then
    note "${green}answer accepted: the user holds the enrolled token and knows its PIN${off}"
else
    fail "the answer does not match"
fi

# The same login against the project's login service, when it is there.
if [ -x "$bin/ordelin-server" ] && command -v curl >/dev/null; then
    title "2b. The same token against the login service ordelin-server"
    export ORDELIN_MASTER_KEY="$store/server/master.key" ORDELIN_DB="sqlite:$store/server/login.db"
    mkdir -p "$store/server"
    ordelin-server new-master-key "$ORDELIN_MASTER_KEY"
    run ordelin-server init
    ordelin-server serve --port 0 > "$store/server/serve.log" 2>&1 &
    server_pid=$!
    trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null; rm -rf "$store"' EXIT
    for _ in $(seq 100); do grep -q 'listening on' "$store/server/serve.log" && break; sleep 0.1; done
    url=$(grep -o 'http://[^ ]*' "$store/server/serve.log" | head -1)
    [ -n "$url" ] || fail "ordelin-server did not start"
    note "$(head -1 "$store/server/serve.log")"
    api() {  # path json: shows the request and the server's answer
        show curl -H 'Content-Type: application/json' -d "$2" "$url$1"
        curl -s -w ' (HTTP %{http_code})\n' -H 'Content-Type: application/json' -d "$2" "$url$1" |
            sed 's/^/    /'
    }
    show ordelin-server create-code "$user"
    code=$(ordelin-server create-code "$user" 2> /dev/null)
    note "    $code   (the administrator hands this one-time code to the user)"
    serial=$(ordelin WebGetKeySn)
    api api/enrol "{\"user\":\"$user\",\"code\":\"$code\",\"serial\":\"$serial\",\"key\":\"$key\"}"
    challenge=$(curl -s -H 'Content-Type: application/json' -d "{\"user\":\"$user\"}" "${url}api/challenge" |
        sed 's/.*"challenge":"\([0-9A-F]*\)".*/\1/')
    note "challenge from the service: $challenge"
    answer=$(ordelin Web3DesCrypt "$challenge" "$pin")
    api api/login "{\"user\":\"$user\",\"challenge\":\"$challenge\",\"answer\":\"$answer\"}"
    note "the same answer again is a replay, refused:"
    api api/login "{\"user\":\"$user\",\"challenge\":\"$challenge\",\"answer\":\"$answer\"}"
    run ordelin-server list
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
    trap 'rm -rf "$store"' EXIT
    unset ORDELIN_MASTER_KEY ORDELIN_DB
fi

title "3. The user changes the PIN"
run ordelin WebChangeUserPin "$pin" "$newpin"
run ordelin WebVerifyPin "$newpin"
note "the old PIN is refused now (message mode: the box goes to standard error):"
run ordelin WebVerifyPin "$pin"

title "4. The page reads the enrolled user name"
run ordelin WebGetUserName "$newpin"

title "5. The page keeps a block of its own data on the token (no PIN)"
run ordelin WebSaveUserData '{"theme":"dark","lang":"zh-CN","last":"2024-05-01"}'
run ordelin WebGetUserData

title "6. The page reads the machine's identifiers (no token needed)"
note "the first processor's id, and the first disk's serial number (else its signature):"
run ordelin WebGet_CPUID
run ordelin WebGet_IDEID

# A page in silent mode: no boxes, the code from WebGetErrorCode. One control,
# many calls, through the host's JSON script mode.
silent_page() {
    printf '%s$ ordelin --script <<EOF   (one JSON array a line in, one JSON object a line out)%s\n' "$dim" "$off"
    ordelin --script <<EOF | sed 's/^/    /'
["WebShowInternalMsg", false]
["WebKeyExist"]
["WebVerifyPin", "$newpin"]
["WebGetErrorCode"]
["WebGetKeySn"]
["WebGetErrorCode"]
["WebSaveUserData", "x"]
EOF
}

title "7. Silent mode with no token"
run vzkey remove 0
silent_page
note "WebKeyExist 0; WebVerifyPin fails with code 1 (no key disk); WebSaveUserData returns 1."

title "8. Silent mode with two tokens"
run vzkey init 0 --serial ORD-2024-0001 --pin "$newpin"
run vzkey init 1 --serial ORD-2024-0002 --pin "$newpin"
silent_page
note "WebKeyExist 2; the token methods refuse with code 4 (too many key disks); WebSaveUserData returns 2."

title "Done"
note "The store $store is removed now. Try it yourself:"
note "    export VZ_STORE=\$(mktemp -d); PATH=\"$bin:\$PATH\""
note "    vzkey init 0 --serial MY-TOKEN --pin 1234; ordelin --help"

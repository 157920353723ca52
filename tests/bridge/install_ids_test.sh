#!/usr/bin/env bash
# install_ids_test.sh BRIDGE
# ordelin-bridge install and status for another copy of the extension
# (--extension-id, --firefox-id), the IDs it refuses, and status looking at
# both places of each browser by default, in a throwaway home.
set -u
bridge=$1
. "$(dirname "$0")/../support/checks.sh"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
run() { env -i PATH=/usr/bin:/bin HOME="$home" "$bridge" "$@"; }
theirs=aaaabbbbccccddddeeeeffffgggghhhh
chromium=$home/.config/chromium/NativeMessagingHosts/org.ordelin.bridge.json
firefox=$home/.mozilla/native-messaging-hosts/org.ordelin.bridge.json

run install --browser chromium --browser firefox --extension-id "$theirs" --firefox-id login@bank.example > "$home/out" 2>&1
check "install for another copy of the extension" test $? -eq 0
check "the Chromium manifest names that copy" grep -qF "\"chrome-extension://$theirs/\"" "$chromium"
check "the Firefox manifest names that copy" grep -qF '"login@bank.example"' "$firefox"

run status --browser chromium --browser firefox --extension-id "$theirs" --firefox-id login@bank.example > "$home/out" 2>&1
check "status for that copy exits 0" test $? -eq 0
check "status names both places and what each browser uses" bash -c '
    grep -q "^chromium (user): installed: " "$1" && grep -q "^chromium (system): " "$1" &&
    grep -q "^chromium: finds this program through $2" "$1" && grep -q "^firefox: finds this program" "$1"' \
    _ "$home/out" "$chromium"
run status --browser chromium --user > "$home/out" 2>&1
check "status for the build's own extension calls that manifest wrong" bash -c '
    test "$2" -ne 0 && grep -q "does not name the extension chrome-extension://" "$1"' _ "$home/out" $?

while IFS='|' read -r args says; do
    # shellcheck disable=SC2086  # the case's words
    run $args > "$home/out" 2>&1
    rc=$?
    check "refused ($says): $args" bash -c 'test "$2" -eq 2 && grep -qF -- "$3" "$1"' _ "$home/out" "$rc" "$says"
done <<'CASES'
install --extension-id aaaabbbbccccddddeeeeffffgggghhh|is not a Chromium extension ID
install --extension-id aaaabbbbccccddddeeeeffffgggghhhq|is not a Chromium extension ID
install --extension-id AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHH|is not a Chromium extension ID
install --firefox-id a"b@example|is not a Firefox extension ID
install --firefox-id|unexpected '--firefox-id'
uninstall --extension-id aaaabbbbccccddddeeeeffffgggghhhh|unexpected '--extension-id'
CASES
finish

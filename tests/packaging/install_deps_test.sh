#!/usr/bin/env bash
# scripts/install-deps.sh with apt, dpkg and sudo replaced by stand-ins: one
# line a step on the terminal, apt's output only in the log, and a failure that
# names the log.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/fake"
cp "$root/scripts/install-deps.sh" "$work/repo/scripts/"
cat > "$work/fake/dpkg-query" <<'FAKE'
#!/bin/sh
# Every package is missing, unless FAKE_ALL_INSTALLED is set.
[ -n "${FAKE_ALL_INSTALLED:-}" ] && { echo "install ok installed"; exit 0; }
exit 1
FAKE
cat > "$work/fake/apt-get" <<'FAKE'
#!/bin/sh
echo "Reading package lists..."; echo "Reading database ... 40%"; echo "Setting up $*"
[ "$1" = install ] && [ -n "${FAKE_APT_FAIL:-}" ] && { echo "E: Unable to locate package" >&2; exit 100; }
exit 0
FAKE
printf '#!/bin/sh\necho "dpkg $*"\n' > "$work/fake/dpkg"
printf '#!/bin/sh\nexec "$@"\n' > "$work/fake/sudo"
chmod +x "$work/fake/"*
run() {  # environment words...; output in $work/out, $work/err, status in $rc
    # The cases expect the full package list, whatever the caller skips.
    env -u ORDELIN_SKIP_WINDOWS PATH="$work/fake:/usr/bin:/bin" "$@" bash "$work/repo/scripts/install-deps.sh" \
        > "$work/out" 2> "$work/err" < /dev/null
    rc=$?
}
failed=0
expect() {  # name, command...
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failed=1; fi
}
log=$work/repo/build/logs/install-deps.log

name="nothing missing: silent, exit 0"
run FAKE_ALL_INSTALLED=1
expect test "$rc" -eq 0 -a ! -s "$work/out" -a ! -s "$work/err"

name="one line a step, apt's output only in the log"
run
expect test "$rc" -eq 0
lines=$(wc -l < "$work/out")
# With the Windows packages: the i386 architecture, the lists, the install.
expect test "$lines" -eq 3
expect grep -qE '^installing [0-9]+ packages \.\.\. done in [0-9]+ s$' "$work/out"
expect grep -qE '^updating the package lists \.\.\. done in [0-9]+ s$' "$work/out"
expect bash -c '! grep -q "Reading" "$1"' _ "$work/out"
expect grep -q 'Reading database' "$log"
expect grep -q 'Setting up install -y -q build-essential' "$log"

name="a short list is named on its line"
printf '#!/bin/sh\ncase "$*" in *cmake*|*gcab*) exit 1;; esac\necho "install ok installed"\n' \
    > "$work/fake/dpkg-query"
run
expect grep -qx 'installing 2 packages (cmake gcab) \.\.\. done in [0-9]* s' "$work/out"

name="a failed install names the whole log"
run FAKE_APT_FAIL=1
expect test "$rc" -ne 0
expect grep -qE '^installing 2 packages \(cmake gcab\) \.\.\. failed after [0-9]+ s$' "$work/out"
expect grep -qF "the whole log is $log" "$work/err"
expect grep -q 'Unable to locate package' "$log"
[ "$failed" -eq 0 ] || { echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; }
exit $failed

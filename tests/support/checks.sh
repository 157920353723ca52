# Counting helpers for the shell test scripts. Source it, then record cases
# with ok / fail / check and end with finish, which prints "N passed, M failed"
# (the line the test command and the Wine summary read) and exits nonzero on
# any failure.
#
# The case lines are "ok   NAME" and "FAIL NAME: REASON" unless the script
# sets CHECKS_OK_MARK / CHECKS_FAIL_MARK before it records a case; an empty
# CHECKS_OK_MARK prints nothing for a passing case.
passed=0
failed=0
CHECKS_OK_MARK=${CHECKS_OK_MARK-ok   }
CHECKS_FAIL_MARK=${CHECKS_FAIL_MARK-FAIL }

ok() {  # name
    passed=$((passed + 1))
    [ -z "$CHECKS_OK_MARK" ] || echo "$CHECKS_OK_MARK$1"
}
fail() {  # name [reason]
    failed=$((failed + 1))
    echo "$CHECKS_FAIL_MARK$1${2:+: $2}"
}
check() {  # name, command...: the command's exit status decides
    local name=$1
    shift
    if "$@"; then ok "$name"; else fail "$name"; fi
}
check_that() {  # name, condition as shell text
    if eval "$2"; then ok "$1"; else fail "$1"; fi
}
# Adds a program's own "N passed, M failed" to the totals; a run without that
# line, or a nonzero exit without failures counted, is one more failure.
count_suite() {  # name, output file, exit status
    cat "$2"
    local line
    line=$(tr -d '\r' < "$2" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1)
    if [[ $line =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
        passed=$((passed + BASH_REMATCH[1]))
        failed=$((failed + BASH_REMATCH[2]))
        [ "$3" -eq 0 ] || [ "${BASH_REMATCH[2]}" -gt 0 ] || fail "$1" "exit status $3"
    else
        fail "$1" "no summary line (exit status $3)"
    fi
}
# Prints the totals (after "LABEL: N passed, M failed" when a label is given)
# and exits: 0 when nothing failed.
finish() {  # [label]
    [ -z "${1-}" ] || echo "$1: $passed passed, $failed failed"
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

#!/usr/bin/env bash
# check_versions.sh VERSION NAME=PROGRAM...
# Each program's --version must print "NAME VERSION" and exit 0.
set -u
version=$1
shift
failed=0
for pair in "$@"; do
    name=${pair%%=*}
    program=${pair#*=}
    out=$("$program" --version 2>&1)
    rc=$?
    if [ "$rc" -ne 0 ] || [ "$out" != "$name $version" ]; then
        echo "FAIL $name --version: exit $rc, printed '$out', expected '$name $version'"
        failed=1
    else
        echo "ok   $name --version: $out"
    fi
done
exit $failed

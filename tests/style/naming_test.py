#!/usr/bin/env python3
"""The naming rules of .clang-tidy reach headers, and allow only what they mean to.

    naming_test.py CLANG_TIDY ROOT misnamed|contract|coverage

misnamed: every drifted name in fixture/misnamed.h is reported, at its line.
contract: the names the control's contract fixes (fixture/contract_names.h) pass.
coverage: every tracked header matches HeaderFilterRegex, so none is skipped.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixture")

# (line, kind, name) of each finding misnamed.h must give, and nothing else.
MISNAMED = {
    (6, "constexpr variable", "kLibId"),
    (8, "enum constant", "CONSENT_ENROL"),
    (12, "method", "open"),
    (13, "public member", "ERR_handle"),
}
FINDING = re.compile(r"^(.*?):(\d+):\d+: (?:warning|error): invalid case style for (.+) '(\w+)'")


def tidy(clang_tidy, source):
    # The fixture's own folder has no .clang-tidy, so the tree's is the one read.
    run = subprocess.run([clang_tidy, "--quiet", source, "--", "-std=c++17"],
                         capture_output=True, text=True)
    findings = set()
    for line in run.stdout.splitlines():
        m = FINDING.match(line)
        if m:
            findings.add((os.path.basename(m.group(1)), int(m.group(2)), m.group(3), m.group(4)))
    return run.returncode, findings, run.stdout + run.stderr


def misnamed(clang_tidy, _root):
    rc, findings, out = tidy(clang_tidy, os.path.join(FIXTURE, "uses_misnamed.cpp"))
    want = {("misnamed.h",) + f for f in MISNAMED}
    ok = rc != 0 and findings == want
    if not ok:
        print(out)
        for f in sorted(want - findings):
            print("not reported: misnamed.h:%d: %s '%s'" % f[1:])
        for f in sorted(findings - want):
            print("reported but not expected: %s:%d: %s '%s'" % f)
    return ok


def contract(clang_tidy, _root):
    rc, findings, out = tidy(clang_tidy, os.path.join(FIXTURE, "uses_contract_names.cpp"))
    if rc != 0 or findings:
        print(out)
        return False
    return True


def coverage(_clang_tidy, root):
    with open(os.path.join(root, ".clang-tidy"), encoding="utf-8") as f:
        m = re.search(r"^HeaderFilterRegex:\s*'(.*)'\s*$", f.read(), re.M)
    if not m:
        print(".clang-tidy: no HeaderFilterRegex")
        return False
    pattern = re.compile(m.group(1))
    headers = subprocess.run(["git", "-C", root, "ls-files", "*.h"], capture_output=True,
                             text=True, check=True).stdout.split()
    missed = [h for h in headers if not pattern.search(os.path.join(root, h))]
    for h in missed:
        print("header outside HeaderFilterRegex: " + h)
    if not headers:
        print("no tracked headers found under " + root)
    return bool(headers) and not missed


if __name__ == "__main__":
    cases = {"misnamed": misnamed, "contract": contract, "coverage": coverage}
    if len(sys.argv) != 4 or sys.argv[3] not in cases:
        sys.exit(__doc__)
    sys.exit(0 if cases[sys.argv[3]](sys.argv[1], sys.argv[2]) else 1)

#!/usr/bin/env python3
"""The naming rules of .clang-tidy reach headers, and allow only what they mean to.

    naming_test.py CLANG_TIDY ROOT misnamed|through_root|contract|coverage [BUILD_DIR]

misnamed: every drifted name in fixture/misnamed.h is reported, at its line.
through_root: the same when the header is reached as the build reaches a
  folder's headers, through an include root whose FOLDER entry is a link to it.
contract: the names the control's contract fixes (fixture/contract_names.h) pass.
coverage: every tracked header matches HeaderFilterRegex, so none is skipped,
  and so does every header under the build's include roots (BUILD_DIR/folder_headers),
  the paths the compiler reports.
"""
import os
import re
import subprocess
import sys
import tempfile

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


def tidy(clang_tidy, source, options=(), compiler_options=()):
    # The fixture's own folder has no .clang-tidy, so the tree's is the one read.
    run = subprocess.run([clang_tidy, "--quiet", *options, source, "--", "-std=c++17",
                          *compiler_options], capture_output=True, text=True)
    findings = set()
    paths = set()
    for line in run.stdout.splitlines():
        m = FINDING.match(line)
        if m:
            findings.add((os.path.basename(m.group(1)), int(m.group(2)), m.group(3), m.group(4)))
            paths.add(m.group(1))
    return run.returncode, findings, run.stdout + run.stderr, paths


def reports_misnamed(rc, findings, out):
    want = {("misnamed.h",) + f for f in MISNAMED}
    ok = rc != 0 and findings == want
    if not ok:
        print(out)
        for f in sorted(want - findings):
            print("not reported: misnamed.h:%d: %s '%s'" % f[1:])
        for f in sorted(findings - want):
            print("reported but not expected: %s:%d: %s '%s'" % f)
    return ok


def misnamed(clang_tidy, _root, _build):
    rc, findings, out, _ = tidy(clang_tidy, os.path.join(FIXTURE, "uses_misnamed.cpp"))
    return reports_misnamed(rc, findings, out)


def through_root(clang_tidy, root, _build):
    with tempfile.TemporaryDirectory() as tmp:
        include_root = os.path.join(tmp, "folder_headers", "keydev")
        os.makedirs(include_root)
        os.symlink(FIXTURE, os.path.join(include_root, "keydev"))
        source = os.path.join(tmp, "uses_misnamed.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write('#include "keydev/misnamed.h"\n\n'
                    "int UseMisnamed() { return kLibId + CONSENT_ENROL; }\n")
        rc, findings, out, paths = tidy(clang_tidy, source,
                                        ["--config-file=" + os.path.join(root, ".clang-tidy")],
                                        ["-I", include_root])
        ok = reports_misnamed(rc, findings, out)
        through = os.path.join(include_root, "keydev", "misnamed.h")
        if ok and paths != {through}:
            print("reported at %s, not through the include root %s" % (sorted(paths), through))
            ok = False
        return ok


def contract(clang_tidy, _root, _build):
    rc, findings, out, _ = tidy(clang_tidy, os.path.join(FIXTURE, "uses_contract_names.cpp"))
    if rc != 0 or findings:
        print(out)
        return False
    return True


def coverage(_clang_tidy, root, build):
    with open(os.path.join(root, ".clang-tidy"), encoding="utf-8") as f:
        m = re.search(r"^HeaderFilterRegex:\s*'(.*)'\s*$", f.read(), re.M)
    if not m:
        print(".clang-tidy: no HeaderFilterRegex")
        return False
    pattern = re.compile(m.group(1))
    headers = subprocess.run(["git", "-C", root, "ls-files", "*.h"], capture_output=True,
                             text=True, check=True).stdout.split()
    missed = [h for h in headers if not pattern.search(os.path.join(root, h))]
    # The same headers as the build's include roots show them to the compiler.
    roots = os.path.join(build, "folder_headers") if build else ""
    reached = []
    for dirpath, _dirs, files in os.walk(roots, followlinks=True):
        reached += [os.path.join(dirpath, name) for name in files if name.endswith(".h")]
    missed += [h for h in reached if not pattern.search(h)]
    for h in missed:
        print("header outside HeaderFilterRegex: " + h)
    if not headers:
        print("no tracked headers found under " + root)
    if build and not reached:
        print("no headers under the include roots " + roots)
    return bool(headers) and (not build or bool(reached)) and not missed


if __name__ == "__main__":
    cases = {"misnamed": misnamed, "through_root": through_root, "contract": contract,
             "coverage": coverage}
    if len(sys.argv) not in (4, 5) or sys.argv[3] not in cases:
        sys.exit(__doc__)
    build_dir = sys.argv[4] if len(sys.argv) == 5 else ""
    sys.exit(0 if cases[sys.argv[3]](sys.argv[1], sys.argv[2], build_dir) else 1)

#!/usr/bin/env python3
"""Checks every source file's #include "..." lines against scripts/layers.txt.

    check-layers.py [ROOT [TABLE]]

Prints one line per include that the table does not allow (file:line: the
include, and which folder may not use which), and fails then; also fails for a
folder with sources that has no row.
"""
import os
import re
import sys

SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp|rc|idl)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIP = {"build", ".git"}


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            folder, sep, uses = line.partition(":")
            if not sep or not folder.strip():
                sys.exit(f"{path}:{number}: expected 'FOLDER: FOLDER...'")
            table[folder.strip()] = set(uses.split())
    return table


def folder_of(path, table):
    """The longest table row that is a prefix of path's folder, else its top folder."""
    parts = path.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in table:
            return candidate
    return parts[0] if parts else ""


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    table_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "scripts", "layers.txt")
    table = read_table(table_path)
    problems = []
    files = includes = 0
    unlisted = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP and not d.startswith(".") and
                             not (rel_dir == "." and d.startswith("build")))
        for name in sorted(filenames):
            if not SOURCE.search(name):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
            if "/" not in rel:
                continue  # files at the root belong to no layer
            user = folder_of(rel, table)
            if user not in table:
                unlisted.add(user)
                continue
            files += 1
            allowed = table[user]
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue  # a header beside the file, or a generated one
                    target = m.group(1)
                    used = folder_of(target, table)
                    if used not in table and not os.path.exists(os.path.join(root, target)):
                        continue  # not one of ours (a system or generated path)
                    includes += 1
                    if used == user or "*" in allowed or used in allowed:
                        continue
                    problems.append(f"{rel}:{number}: #include \"{target}\": "
                                    f"{user}/ may not use {used}/")
    for folder in sorted(unlisted):
        problems.append(f"{folder}/: has sources but no row in {os.path.relpath(table_path, root)}")
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} problem(s)")
        return 1
    print(f"layering: {files} files, {includes} includes, all allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

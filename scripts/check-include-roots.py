#!/usr/bin/env python3
"""Checks that each compile of a build sees only the folders its row in
scripts/layers.txt allows, through the include roots of cmake/FolderHeaders.cmake.

    check-include-roots.py BUILD_DIR|COMPILE_DATABASE.json [ROOT [TABLE]]

The compile's folder is the folder of the target it belongs to (its object's
path: a fuzz harness's copy of softtoken/image.cpp is fuzz's), a root's folder
the one its .folder file names. Prints one line per folder a compile sees
beyond its row, or per compile that sees the whole source tree, and fails then.
"""
import importlib
import json
import os
import re
import shlex
import sys

# The table's reader and folder rule are check-layers.py's.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
layers = importlib.import_module("check-layers")

OBJECT_DIR = re.compile(r"^(.*?)/?CMakeFiles/[^/]+\.dir/")


def include_dirs(arguments):
    dirs = []
    for i, arg in enumerate(arguments):
        if arg in ("-I", "-isystem", "-iquote") and i + 1 < len(arguments):
            dirs.append(arguments[i + 1])
        elif arg.startswith("-I") and len(arg) > 2:
            dirs.append(arg[2:])
    return dirs


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    database = os.path.abspath(sys.argv[1])
    if not database.endswith(".json"):
        database = os.path.join(database, "compile_commands.json")
    build = os.path.dirname(database)
    root = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                           os.path.join(os.path.dirname(__file__), ".."))
    table_path = sys.argv[3] if len(sys.argv) > 3 else os.path.join(root, "scripts", "layers.txt")
    table = layers.read_table(table_path)
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)

    problems = []
    checked = 0
    for e in entries:
        directory = os.path.join(build, e["directory"])
        arguments = e.get("arguments") or shlex.split(e["command"])
        output = arguments[arguments.index("-o") + 1] if "-o" in arguments else ""
        m = OBJECT_DIR.match(os.path.relpath(os.path.join(directory, output), build))
        if not m or m.group(1).startswith(".."):
            continue  # not an object of this build's targets
        user = layers.folder_of(m.group(1).replace(os.sep, "/") + "/x", table)
        if user not in table or "*" in table[user]:
            continue
        checked += 1
        source = os.path.relpath(os.path.join(directory, e["file"]), root)
        seen = set()
        for d in include_dirs(arguments):
            d = os.path.normpath(os.path.join(directory, d))
            if d == root:
                problems.append(f"{source} ({user}/): sees the whole source tree")
            if os.path.dirname(d) != os.path.join(build, "folder_headers"):
                continue
            marker = os.path.join(d, ".folder")
            if not os.path.isfile(marker):
                problems.append(f"{source} ({user}/): include root {d} has no .folder")
                continue
            with open(marker, encoding="utf-8") as f:
                seen.add(f.read().strip())
        for folder in sorted(seen - table[user] - {user}):
            problems.append(f"{source} ({user}/): sees {folder}/, not on its row")
    for p in problems:
        print(p)
    if problems:
        print(f"include roots: {len(problems)} problem(s)")
        return 1
    if not checked:
        print(f"include roots: no compile of a folder with a row in {build}")
        return 1
    print(f"include roots: {checked} compiles, each sees only its row's folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())

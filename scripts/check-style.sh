#!/usr/bin/env bash
# The project's style, checked: every C++ file as .clang-format writes it, and
# the naming rules of .clang-tidy on every file of a native build's compile
# database (Windows-only files are formatted but not parsed here). Its last
# line counts the two checks: "style: N passed, M failed".
#   scripts/check-style.sh [BUILD_DIR]      (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/release}
failed=0

mkdir -p build
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
if ! clang-format --dry-run -Werror "${sources[@]}" 2> build/format.log; then
    grep -E '^[^ ].*(warning|error):' build/format.log | cut -d: -f1 | sort -u | sed 's/^/format: /'
    echo "style: files differ from .clang-format (clang-format -i FILE; details in build/format.log)"
    failed=$((failed + 1))
fi

[ -f "$build/compile_commands.json" ] || {
    echo "style: no $build/compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)"
    echo "style: $((1 - failed)) passed, $((failed + 1)) failed"
    exit 1
}
mapfile -t parsed < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, sys, os
root = sys.argv[2]
for e in json.load(open(sys.argv[1])):
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if f.startswith(root + "/") and "/build/" not in f[len(root):]:
        print(f)
PY
)
if ! printf '%s\n' "${parsed[@]}" | sort -u |
        xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet > build/tidy.log 2>/dev/null; then
    grep -E 'warning:|error:' build/tidy.log | sort -u | sed "s|$root/||" | head -50
    echo "style: naming rules of .clang-tidy broken (details in build/tidy.log)"
    failed=$((failed + 1))
fi
[ $failed -eq 0 ] && echo "style: format and naming clean"
echo "style: $((2 - failed)) passed, $failed failed"
[ $failed -eq 0 ]

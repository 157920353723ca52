#!/usr/bin/env bash
# check_version_texts.sh VERSION SOURCE_DIR
# Files that carry the version as text must carry the project's: the browser
# extension's manifest, the page library's npm package, and the example page's
# download package reference.
set -u
version=$1 src=$2
failed=0
got=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' \
      "$src/browser/extension/manifest.json")
if [ "$got" = "$version" ]; then echo "ok   extension manifest version $got"
else echo "FAIL extension manifest version $got, project $version"; failed=1; fi
got=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' \
      "$src/browser/package.json")
if [ "$got" = "$version" ]; then echo "ok   page library package version $got"
else echo "FAIL page library package version $got, project $version"; failed=1; fi
want="codebase=\"Ordelin.cab#Version=${version//./,},0\""
if grep -qF "$want" "$src/examples/login.html"; then echo "ok   examples/login.html: $want"
else echo "FAIL examples/login.html lacks $want"; failed=1; fi
exit $failed

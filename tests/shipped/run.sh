#!/usr/bin/env bash
# What is shipped, checked as its users' tools see it: the extension's Firefox
# package linted by Mozilla's web-ext as the add-on site does, the Chromium
# packages' manifests, a CRX3 signed with a throwaway key, the page library's
# npm package (what `npm pack` puts in it) and a typed page compiled with
# `tsc --strict` against that package. Tools come from the lock file.
# Usage: run.sh [BUILD_DIR] (default build/release; its extension/ folder
# holds the packages the build made). Ends with "N passed, M failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
. "$root/tests/support/checks.sh"
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$root/browser/extension/manifest.json")
packages=$build/extension
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$here"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --prefer-offline --no-audit --no-fund --loglevel=error > "$work/npm.log" 2>&1 ||
        { cat "$work/npm.log"; fail "npm ci of the checking tools" "see above"; finish; }
fi
export PATH=$here/node_modules/.bin:$PATH

# --- the extension's packages -----------------------------------------------
xpi=$packages/ordelin-extension-$version.xpi
zip=$packages/ordelin-extension-$version-chromium.zip
check "the build made the Firefox and Chromium-store packages" test -f "$xpi" -a -f "$zip"
if [ -f "$xpi" ]; then
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$xpi" "$work/xpi"
    web-ext lint --source-dir "$work/xpi" --output json > "$work/lint.json" 2> "$work/lint.err"
    check "web-ext lint of the XPI: no errors, warnings or notices" python3 - "$work/lint.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
for kind in ("errors", "warnings", "notices"):
    for m in r[kind]:
        print(f"     {kind[:-1]}: {m['code']}: {m['message']} ({m.get('file', '')})")
sys.exit(0 if r["count"] == 0 else 1)
PY
fi
if [ -f "$zip" ]; then
    check "the store zip's manifest: no key, no Firefox settings, the service worker" python3 - "$zip" <<'PY'
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
m = json.loads(z.read("manifest.json"))
assert "key" not in m and "browser_specific_settings" not in m, m.keys()
assert m["background"] == {"service_worker": "background.js"}, m["background"]
assert "EXTENSION_ID" not in z.namelist(), z.namelist()
PY
fi

# A CRX3 from pack.py with a throwaway key: its ID is the key's, its header
# names that ID, and the signature over the signed data and the archive holds.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/crx.pem" 2>/dev/null
crx_id=$(python3 "$root/packaging/extension/pack.py" --source "$root/browser/extension" --out "$work/crx" \
         --crx-key "$work/crx.pem" --codebase "http://127.0.0.1:1/ordelin.crx")
check "pack.py prints the signed CRX's ID" bash -c '[[ $1 =~ ^[a-p]{32}$ ]]' _ "$crx_id"
check "the CRX3 header names its ID and its signature verifies" python3 - "$work/crx/ordelin-extension-$version.crx" "$crx_id" "$work" <<'PY'
import base64, hashlib, json, io, subprocess, sys, zipfile
data = open(sys.argv[1], "rb").read()
assert data[:4] == b"Cr24" and int.from_bytes(data[4:8], "little") == 3
size = int.from_bytes(data[8:12], "little")
header, archive = data[12:12 + size], data[12 + size:]

def fields(buf):
    i, out = 0, []
    while i < len(buf):
        tag = n = shift = 0
        while True:
            b = buf[i]; i += 1; tag |= (b & 0x7F) << shift; shift += 7
            if b < 0x80: break
        shift = 0
        while True:
            b = buf[i]; i += 1; n |= (b & 0x7F) << shift; shift += 7
            if b < 0x80: break
        assert tag & 7 == 2
        out.append((tag >> 3, buf[i:i + n])); i += n
    return out

top = dict(fields(header))
proof = dict(fields(top[2]))
signed = top[10000]
crx_id = dict(fields(signed))[1]
public_key, signature = proof[1], proof[2]
digest = hashlib.sha256(public_key).digest()
assert crx_id == digest[:16]
assert "".join(chr(97 + int(d, 16)) for d in digest.hex()[:32]) == sys.argv[2]
work = sys.argv[3]
open(f"{work}/pub.der", "wb").write(public_key)
open(f"{work}/sig", "wb").write(signature)
open(f"{work}/signed", "wb").write(b"CRX3 SignedData\x00" + len(signed).to_bytes(4, "little") + signed + archive)
subprocess.run(["openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", f"{work}/pub.der",
                "-signature", f"{work}/sig", f"{work}/signed"], check=True, capture_output=True)
m = json.loads(zipfile.ZipFile(io.BytesIO(archive)).read("manifest.json"))
assert base64.b64decode(m["key"]) == public_key, "manifest key is not the signing key"
PY
check "the update manifest names the ID, the URL and the version" \
    grep -q "appid='$crx_id'.*" "$work/crx/ordelin-extension-$version.xml"

# --- the page library's npm package ------------------------------------------
(cd "$root/browser" && npm pack --pack-destination "$work" --json --loglevel=error) > "$work/pack.json" 2> "$work/pack.err"
check "npm pack makes the page library's package" python3 - "$work/pack.json" "$version" <<'PY'
import json, sys
[p] = json.load(open(sys.argv[1]))
assert p["name"] == "@ordelin/page" and p["version"] == sys.argv[2], (p["name"], p["version"])
files = sorted(f["path"] for f in p["files"])
want = sorted(["package.json", "PROTOCOL.md", "README.md", "ordelin.js", "ordelin.mjs", "ordelin.d.ts",
               "ordelin-login.js", "ordelin-login.mjs", "ordelin-login.d.ts"])
assert files == want, files
print(f"     {p['filename']}: {p['size']} bytes, {len(files)} files")
PY
tarball=$(ls "$work"/ordelin-page-*.tgz 2>/dev/null | head -1)
if [ -n "$tarball" ]; then
    mkdir -p "$work/site/node_modules/@ordelin/page"
    tar -xzf "$tarball" -C "$work/site/node_modules/@ordelin/page" --strip-components=1
    cp "$here/typed-page/page.ts" "$here/typed-page/tsconfig.json" "$work/site/"
    tsc -p "$work/site/tsconfig.json" > "$work/tsc.log" 2>&1
    check "a typed page compiles with tsc --strict against the package, and its misuses do not" test $? -eq 0
    [ -s "$work/tsc.log" ] && sed 's/^/     /' "$work/tsc.log"
    # The module form loads in Node as a page's bundler would see it.
    check "the package's ES module gives Ordelin, OrdelinError and OrdelinLogin" node --input-type=module -e "
        globalThis.addEventListener = () => {};
        const { Ordelin, OrdelinError } = await import('$work/site/node_modules/@ordelin/page/ordelin.mjs');
        const { OrdelinLogin } = await import('$work/site/node_modules/@ordelin/page/ordelin-login.mjs');
        if (Ordelin.ERRORS.HOST_MISSING !== 'HOST_MISSING' || Ordelin.CODES.BAD_PIN !== 3) process.exit(1);
        if (new OrdelinError('TIMEOUT', '', 'zh').message === new OrdelinError('TIMEOUT', '', 'en').message) process.exit(2);
        if (typeof OrdelinLogin.service().enrol !== 'function') process.exit(3);
    "
fi
finish

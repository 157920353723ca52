#!/usr/bin/env python3
"""Makes the extension's release forms from its source folder:

  ordelin-extension-VERSION-chromium.zip  upload form for the Chromium-family stores
                                          (Chrome Web Store, Edge Add-ons)
  ordelin-extension-VERSION.xpi           upload form for Firefox's add-on site
  ordelin-extension-VERSION.crx           a CRX3 signed with --crx-key, for an
                                          organisation that hosts the extension itself
  ordelin-extension-VERSION.xml           with --codebase: the update manifest that
                                          names that CRX at its URL

Each form carries the manifest as that browser wants it: the stores assign their
own ID and refuse a `key`, Firefox runs `background.scripts` and Chromium the
service worker, and a self-hosted CRX's ID is its signing key's, written into
its manifest as `key`. The archives are reproducible (sorted names, fixed
times and modes). The CRX's extension ID is printed on standard output.

Usage: pack.py --source DIR --out DIR [--crx-key KEY.pem] [--codebase URL]
       pack.py --id-of KEY.pem      (the ID a CRX signed with that key gets)
"""
import argparse
import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import zipfile

# The source folder's files that are not part of the extension.
NOT_SHIPPED = {"EXTENSION_ID"}
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def source_files(source):
    files = []
    for folder, dirs, names in os.walk(source):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, source).replace(os.sep, "/")
            if rel not in NOT_SHIPPED and rel != "manifest.json":
                files.append(rel)
    return files


def archive(source, manifest):
    """The extension as zip bytes with the given manifest."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        entries = [("manifest.json", (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode())]
        for rel in source_files(source):
            with open(os.path.join(source, rel), "rb") as f:
                entries.append((rel, f.read()))
        for rel, data in sorted(entries):
            info = zipfile.ZipInfo(rel, ZIP_TIME)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return out.getvalue()


def store_manifest(m):
    m = json.loads(json.dumps(m))
    m.pop("key", None)
    m.pop("browser_specific_settings", None)
    m.get("background", {}).pop("scripts", None)
    return m


def firefox_manifest(m):
    m = json.loads(json.dumps(m))
    m.pop("key", None)
    m.get("background", {}).pop("service_worker", None)
    return m


def crx_manifest(m, public_key_der):
    m = store_manifest(m)
    m["key"] = base64.b64encode(public_key_der).decode()
    return m


def extension_id(public_key_der):
    digest = hashlib.sha256(public_key_der).hexdigest()[:32]
    return "".join(chr(ord("a") + int(d, 16)) for d in digest)


# --- CRX3: "Cr24", version 3, the header's length, the header (protocol buffer
# CrxFileHeader), then the zip. The signature covers a fixed prefix, the signed
# header data (which names the CRX ID) and the zip.
def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def crx3(zip_bytes, key_file, public_key):
    crx_id = hashlib.sha256(public_key).digest()[:16]
    signed_data = field(1, crx_id)
    to_sign = b"CRX3 SignedData\x00" + len(signed_data).to_bytes(4, "little") + signed_data + zip_bytes
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file],
                               input=to_sign, check=True, capture_output=True).stdout
    proof = field(1, public_key) + field(2, signature)
    header = field(2, proof) + field(10000, signed_data)
    return b"Cr24" + (3).to_bytes(4, "little") + len(header).to_bytes(4, "little") + header + zip_bytes


def public_key_of(key_file):
    return subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"],
                          check=True, capture_output=True).stdout


def update_manifest(app_id, codebase, version):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n"
            "<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>\n"
            f"  <app appid='{app_id}'>\n"
            f"    <updatecheck codebase='{codebase}' version='{version}' />\n"
            "  </app>\n"
            "</gupdate>\n")


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--id-of", metavar="KEY.pem")
    p.add_argument("--source")
    p.add_argument("--out")
    p.add_argument("--crx-key", help="PEM private key (RSA) that signs the CRX and decides its ID")
    p.add_argument("--codebase", help="URL the CRX will be served from (writes the update manifest)")
    a = p.parse_args()
    if a.id_of:
        print(extension_id(public_key_of(a.id_of)))
        return
    if not a.source or not a.out:
        p.error("--source and --out are needed")
    with open(os.path.join(a.source, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    version = manifest["version"]
    os.makedirs(a.out, exist_ok=True)
    base = os.path.join(a.out, f"ordelin-extension-{version}")
    write(base + "-chromium.zip", archive(a.source, store_manifest(manifest)))
    write(base + ".xpi", archive(a.source, firefox_manifest(manifest)))
    if a.crx_key:
        public_key = public_key_of(a.crx_key)
        app_id = extension_id(public_key)
        write(base + ".crx", crx3(archive(a.source, crx_manifest(manifest, public_key)), a.crx_key, public_key))
        if a.codebase:
            write(base + ".xml", update_manifest(app_id, a.codebase, version).encode())
        print(app_id)
    elif a.codebase:
        sys.exit("pack.py: --codebase needs --crx-key")


if __name__ == "__main__":
    main()

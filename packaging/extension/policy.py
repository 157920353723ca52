#!/usr/bin/env python3
"""Writes the browser policies that force-install the extension for every user
of a machine:

  chromium.json   for Chromium, Google Chrome and Microsoft Edge, in their
                  policies/managed folders (ExtensionInstallForcelist: the
                  extension's ID and the update manifest's URL)
  policies.json   for Firefox, in /etc/firefox/policies (ExtensionSettings:
                  force_installed from the XPI's URL)

Usage: policy.py --out DIR [--extension-id ID --update-url URL]
                           [--firefox-id ID --xpi-url URL]
                           [--firefox-unsigned]   (tests only: accept an unsigned XPI)
"""
import argparse
import json
import os


def chromium_policy(extension_id, update_url):
    return {"ExtensionInstallForcelist": [f"{extension_id};{update_url}"]}


def firefox_policy(firefox_id, xpi_url, unsigned=False):
    policies = {"ExtensionSettings": {firefox_id: {"installation_mode": "force_installed",
                                                   "install_url": xpi_url}}}
    if unsigned:
        # Firefox installs only add-ons signed by Mozilla unless this is off; a
        # release XPI is signed, a test's is not.
        policies["Preferences"] = {"xpinstall.signatures.required": {"Value": False, "Status": "locked"}}
    return {"policies": policies}


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--out", required=True)
    p.add_argument("--extension-id")
    p.add_argument("--update-url")
    p.add_argument("--firefox-id")
    p.add_argument("--xpi-url")
    p.add_argument("--firefox-unsigned", action="store_true")
    a = p.parse_args()
    if bool(a.extension_id) != bool(a.update_url) or bool(a.firefox_id) != bool(a.xpi_url):
        p.error("--extension-id goes with --update-url, --firefox-id with --xpi-url")
    os.makedirs(a.out, exist_ok=True)
    if a.update_url:
        write_json(os.path.join(a.out, "chromium.json"), chromium_policy(a.extension_id, a.update_url))
    if a.xpi_url:
        write_json(os.path.join(a.out, "policies.json"),
                   firefox_policy(a.firefox_id, a.xpi_url, a.firefox_unsigned))


if __name__ == "__main__":
    main()

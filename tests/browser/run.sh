#!/usr/bin/env bash
# The browser suite: installs puppeteer-core from the lock file (never a browser of its
# own), then runs the end-to-end cases in the system's Chromium and Firefox against the
# build in ORDELIN_BUILD_DIR (default build/release). Extra arguments pick cases.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
export PUPPETEER_SKIP_DOWNLOAD=1
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --prefer-offline --no-audit --no-fund --loglevel=error
fi
exec node run.mjs "$@"

#!/usr/bin/env bash
# The browser suite: installs puppeteer-core from the lock file (never a browser of its
# own), then runs the end-to-end cases in the system's Chromium and Firefox against the
# build in ORDELIN_BUILD_DIR (default build/release). Extra arguments pick cases;
# `run.sh --run COMMAND...` runs another browser-driven program (the deployment test's
# cases) in the same private namespace instead.
#
# It runs in a private mount namespace where the system-wide host manifests, browser
# policies and the bridge's machine policy are empty folders of its own: what is
# installed on the machine cannot change a case, and the cases write the machine
# policy at its real path without touching the machine's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
export PUPPETEER_SKIP_DOWNLOAD=1
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --prefer-offline --no-audit --no-fund --loglevel=error
fi

this_ns=$(readlink /proc/self/ns/mnt)
if [ "${ORDELIN_BROWSER_OUTER_NS:-$this_ns}" = "$this_ns" ]; then
    ns=(unshare --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
    if ! "${ns[@]}" true 2>/dev/null; then
        echo "not ok - a private mount namespace (${ns[*]}) is not available here"
        echo "browser: 0 passed, 1 failed"
        exit 1
    fi
    ORDELIN_BROWSER_OUTER_NS=$this_ns exec "${ns[@]}" bash "$here/run.sh" "$@"
fi

# Folders whose content the browsers or the bridge read from the system. Each becomes
# an empty tmpfs; one that does not exist is made inside an overlay of its nearest
# existing parent, so nothing is created on the machine.
hidden=(/etc/chromium /etc/opt/chrome/native-messaging-hosts /etc/opt/chrome/policies
        /usr/lib/mozilla/native-messaging-hosts /usr/lib64/mozilla/native-messaging-hosts
        /etc/firefox /etc/ordelin)
scratch=$(mktemp -d /tmp/ordelin-browser-ns.XXXXXX)
mount -t tmpfs ordelin-test "$scratch"
overlays=()
under_overlay() {  # path
    local o
    for o in "${overlays[@]}"; do
        case $1/ in "$o"/*) return 0 ;; esac
    done
    return 1
}
overlay() {  # dir: the same content, writable in this namespace only
    local dir=$1 n=${#overlays[@]} sub keep=()
    mkdir -p "$scratch/o$n/up" "$scratch/o$n/work" "$scratch/o$n/keep"
    # Mounts below dir (a container's /etc/hosts, say) would be hidden by the overlay.
    while read -r sub; do
        [ "$sub" != "$dir" ] || continue
        keep+=("$sub")
        mkdir -p "$scratch/o$n/keep/${#keep[@]}"
        mount --bind "$sub" "$scratch/o$n/keep/${#keep[@]}" 2>/dev/null ||
            { touch "$scratch/o$n/keep/f${#keep[@]}" && mount --bind "$sub" "$scratch/o$n/keep/f${#keep[@]}"; }
    done < <(findmnt -rn -o TARGET | grep -E "^$dir/" || true)
    mount -t overlay ordelin-test -o "lowerdir=$dir,upperdir=$scratch/o$n/up,workdir=$scratch/o$n/work" "$dir"
    local i=0
    for sub in "${keep[@]}"; do
        i=$((i + 1))
        if [ -d "$scratch/o$n/keep/$i" ] && mountpoint -q "$scratch/o$n/keep/$i"; then
            mount --bind "$scratch/o$n/keep/$i" "$sub"
        else
            mount --bind "$scratch/o$n/keep/f$i" "$sub"
        fi
    done
    overlays+=("$dir")
}
for d in "${hidden[@]}"; do
    if [ ! -e "$d" ] && ! under_overlay "$d"; then
        parent=$(dirname "$d")
        while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
        overlay "$parent"
    fi
    mkdir -p "$d"
    mount -t tmpfs -o mode=755 ordelin-test "$d"
done
# Debian's Firefox also reads a policy file beside the program.
for f in /usr/lib/firefox-esr/distribution/policies.json; do
    [ -e "$f" ] || continue
    echo '{"policies": {}}' > "$scratch/empty-policies.json"
    mount --bind "$scratch/empty-policies.json" "$f"
done
export ORDELIN_BROWSER_PRIVATE=1
rc=0
if [ "${1:-}" = --run ]; then
    shift
    "$@" || rc=$?
else
    node run.mjs "$@" || rc=$?
fi
umount -l "$scratch" || true
rmdir "$scratch" || true
exit "$rc"

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# Runs as root, or through sudo.
set -euo pipefail

native=(build-essential cmake ninja-build pkg-config clang clang-format clang-tidy libclang-rt-14-dev
        libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
        nlohmann-json3-dev libcli11-dev python3 openssl libbotan-2-dev
        libboost-dev libutf8proc-dev libsqlite3-dev sqlite3 libpq-dev postgresql curl
        libpsl-dev publicsuffix pinentry-gtk2 imagemagick xvfb xdotool
        chromium firefox-esr lintian fakeroot nginx systemd adduser procps)
windows=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev
         wine wine64 wine32:i386 xvfb xdotool nsis gcab osslsigncode)

want=("${native[@]}")
[ "${ORDELIN_SKIP_WINDOWS:-0}" = 1 ] || want+=("${windows[@]}")

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt's own output goes to a log file; the terminal gets one line per step and,
# on failure, the end of the log and its name.
root=$(cd "$(dirname "$0")/.." && pwd)
log_dir="$root/build/logs"
mkdir -p "$log_dir" 2>/dev/null && [ -w "$log_dir" ] || log_dir=$(mktemp -d)
log="$log_dir/install-deps.log"
: > "$log"
step() {  # text, command...
    local text=$1 start=$SECONDS
    shift
    printf '%s ... ' "$text"
    echo "== $text: $*" >> "$log"
    if "$@" >> "$log" 2>&1 < /dev/null; then
        echo "done in $((SECONDS - start)) s"
    else
        echo "failed after $((SECONDS - start)) s"
        tail -n 20 "$log" >&2
        echo "install-deps: the whole log is $log" >&2
        exit 1
    fi
}

count=${#missing[@]}
what="$count packages"
[ "$count" -eq 1 ] && what="1 package"
[ "$count" -le 6 ] && what+=" (${missing[*]})"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
    step "adding the i386 architecture" $sudo dpkg --add-architecture i386
fi
step "updating the package lists" $sudo apt-get update -q
step "installing $what" \
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"

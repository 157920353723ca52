# A fresh Wine prefix in $work/prefix with an X display of its own, for the
# scripts here. Set work (a scratch folder, removed at exit) and winearch, then
# source this file and `trap prefix_cleanup EXIT`.
xvfb_pid=

# The prefix's environment: no Mono/Gecko installer prompts, no display yet.
prefix_env() {
    export WINEPREFIX=$work/prefix WINEARCH=$winearch WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree=;mshtml="
    unset DISPLAY
}

# Starts Xvfb on a free display and exports DISPLAY; fails (its log in
# $work/xvfb.log) when no display came up within 5 s. Start it before wineboot:
# the prefix's desktop process keeps the display it was started with.
start_display() {
    exec 3> "$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || return 1
    export DISPLAY=:$(head -1 "$work/display")
}

prefix_cleanup() {
    [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}

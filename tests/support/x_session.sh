# Shared by the scripts that drive a program on an X server (sourced): the tools they need, a
# private folder, waiting for a condition, and an X server of their own.

# Ends the check as skipped (77) when one of the named tools is not installed.
require_tools() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIPPED: $tool is not installed"
            exit 77
        fi
    done
}

# A private folder in $work; the program's capture journal goes there, not to the home's.
make_work() {
    work=$(mktemp -d)
    export XDG_STATE_HOME="$work/state"
}

# Waits up to N tenths of a second (default 600) for a condition (a shell expression). The limits
# are far above the usual seconds: on a loaded CI host a process may wait long for a processor.
wait_for() {
    local tenths=${2:-600}
    # By the clock, not by turns: a condition that starts a program may take a second a look.
    local now=${EPOCHREALTIME//[!0-9]/}
    local end=$((now + tenths * 100000))
    while :; do
        if eval "$1"; then return 0; fi
        now=${EPOCHREALTIME//[!0-9]/}
        [ "$now" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# An X server on a display nobody uses; it names the display when it is ready. Sets DISPLAY and
# xvfb_pid.
start_xvfb() {
    Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    wait_for '[ -s "$work/display" ]' || { echo "FAILED: Xvfb did not start"; exit 1; }
    export DISPLAY=":$(head -n 1 "$work/display")"
}

# A window manager (openbox) on that display, ready when it announces itself on the root window;
# sets wm_pid. Its own words go to $work/wm.log, for the failure's report.
start_wm() {
    HOME="$work" openbox --sm-disable >"$work/wm.log" 2>&1 &
    wm_pid=$!
    wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" ||
        ! kill -0 "$wm_pid" 2>/dev/null' 1200
    if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        echo "FAILED: the window manager did not start"
        cat "$work/wm.log"
        exit 1
    fi
}

# Waits for a mapped window whose name matches $1 and gives it the keyboard; sets window. A window
# found before it is mapped cannot take the focus, and keys sent then are lost.
focus_window() {
    local name=$1
    window=
    wait_for 'window=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1); [ -n "$window" ]' ||
        return 1
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    wait_for '[ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ]'
}

# What is on the screen: each visible window's name, for a failure's report.
visible_windows() {
    local id
    for id in $(xdotool search --onlyvisible --name "" 2>/dev/null); do
        echo "window: $(xdotool getwindowname "$id" 2>/dev/null)"
    done
}

# Bytes process $1 has read so far, files and sockets alike.
bytes_read() {
    awk '/^rchar:/ { print $2 }' "/proc/$1/io"
}

# Waits until the window's work in the background (opening or saving a file) is over: at most $2
# windows visible (the file dialog and the progress gone), process $1 has read $4 bytes more than
# the $3 it had read before, and no thread of its work is left.
wait_work_over() {
    local pid=$1 visible=$2 before=$3 size=$4
    wait_for '[ "$(xdotool search --onlyvisible --name "" 2>/dev/null | wc -l)" -le "$visible" ] &&
        [ $(($(bytes_read "$pid") - before)) -ge "$size" ] &&
        ! grep -qx nira-work /proc/"$pid"/task/*/comm 2>/dev/null' 600
}

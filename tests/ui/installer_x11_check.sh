#!/usr/bin/env bash
# An installer's session through real input on an X server with a window manager, without a site
# list, the file dialogs answered as they come:
# - Start clicked with the mouse: the window stays on its buttons, so Stop, clicked where it
#   stands, stops; Ctrl+1 listens again.
# - Four transmitters heard; one named in the table (F2); F5 starts and stops a walk test: all
#   four are expected, named or not.
# - Ctrl+F, a filter typed, Ctrl+E from the filter box exports the report as Handover.csv where
#   the installer's own Handover.txt stands: asked, both kept. Esc empties the filter first.
# - A new walk test running, Alt+F4 on the main window: asked; Esc stays; Alt+F4 and Enter save
#   the names into a list (all four transmitters, as all were expected) and export the report,
#   then the program ends.
# - Started again: the list, the name and the counts are there.
# Usage: installer_x11_check.sh <nira7-analyser> <nira7-receiver-sim>. Exits 77 (skipped) without
# Xvfb, xdotool or openbox.
set -euo pipefail

analyser=$1
sim=$2
# shellcheck source=../support/x_session.sh
. "$(dirname "$0")/../support/x_session.sh"
require_tools Xvfb xdotool openbox xprop

make_work
xvfb_pid=
app_pid=
sim_pid=
wm_pid=
cleanup() {
    for pid in "$app_pid" "$sim_pid" "$wm_pid" "$xvfb_pid"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    visible_windows
    cat "$work/app.log" 2>/dev/null || true
    exit 1
}

start_xvfb
start_wm
export NIRA7_REGISTRY="$work/registry.reg"

{
    echo "wait-open 60000"
    for id in "11 11 11" "22 22 22" "33 33 33" "44 44 44"; do
        echo "event 01 $id 20 00 12 34 56"
        echo "expect-ack"
    done
    echo "wait 600000"
} >"$work/receiver.txt"
"$sim" --stats-every 100 --script "$work/receiver.txt" >"$work/sim.out" 2>&1 &
sim_pid=$!
wait_for '[ -s "$work/sim.out" ]' || fail "the simulator did not start"
port=$(head -n 1 "$work/sim.out")
listening() { ls -l "/proc/$app_pid/fd" 2>/dev/null | grep -q " -> $port\$"; }

# A file dialog named $1 comes up with the keyboard; the path $2 is typed into it.
answer_dialog() {
    focus_window "^$1" || fail "no dialog \"$1\""
    xdotool type --delay 10 "$2"
    xdotool key Return
}
# A question box named $1 comes up with the keyboard; it gets the key $2.
answer_box() {
    focus_window "^$1" || fail "no question \"$1\""
    xdotool key "$2"
}

cd "$work"
start_analyser() {
    QT_QPA_PLATFORM=xcb "$analyser" --port "$port" >>"$work/app.log" 2>&1 &
    app_pid=$!
    focus_window "^NIRA-7: " || fail "no window"
    main=$window
}
start_analyser

# Start and Stop where they stand on the screen (the window's own coordinates).
xdotool mousemove --window "$main" 316 28 click 1
wait_for listening || fail "a click on Start did not open the port"
wait_for "grep -qx 'acks: 4' '$work/sim.out'" || fail "the four transmitters were not answered"
xdotool mousemove --window "$main" 316 60 click 1
wait_for '! listening' || fail "Stop, clicked where it stood after Start, did not stop: the window moved"
xdotool key ctrl+1
wait_for listening || fail "Ctrl+1 did not listen again"

xdotool key ctrl+t
focus_window "^Transmitters" || fail "Ctrl+T showed no transmitters window"
transmitters=$window
xdotool key Down F2
xdotool type --delay 10 "Hall"
xdotool key Return F5 F5
xdotool key ctrl+f
xdotool type --delay 10 "hall"
printf 'my own note\n' >"$work/Handover.txt"
xdotool key ctrl+e
answer_dialog "Export the walk test" "$work/Handover.csv"
answer_box "Export report" Return
wait_for '[ -s "$work/Handover.csv" ] && [ -s "$work/Handover-summary.txt" ]' || fail "no report was exported"
[ "$(cat "$work/Handover.txt")" = "my own note" ] || fail "the installer's own Handover.txt was replaced"
grep -q "^0 of 4 expected transmitters heard.$" "$work/Handover-summary.txt" ||
    { cat "$work/Handover-summary.txt"; fail "without a list, naming one made the others not expected"; }
[ "$(grep -c ',Hall,' "$work/Handover.csv")" = 1 ] && [ "$(grep -cE '^[0-9]{6},' "$work/Handover.csv")" = 4 ] ||
    { cat "$work/Handover.csv"; fail "the report does not hold the four transmitters, one named Hall"; }

focus_window "^Transmitters" || fail "the transmitters window did not get the keyboard back"
xdotool key Escape
sleep 0.5
xdotool search --onlyvisible --name "^Transmitters" >/dev/null ||
    fail "Esc in the filter box closed the window instead of emptying the filter"
xdotool key F5

# Closed with a name typed and a walk test running: asked first.
focus_window "^NIRA-7: " || fail "the main window did not get the keyboard"
xdotool key alt+F4
answer_box "Close" Escape
sleep 0.5
kill -0 "$app_pid" 2>/dev/null && xdotool search --onlyvisible --name "^NIRA-7: " >/dev/null ||
    fail "Esc at the close question ended the program"
focus_window "^NIRA-7: " || fail "the main window did not get the keyboard back"
xdotool key alt+F4
answer_box "Close" Return
answer_dialog "Save the transmitter list" "$work/site.csv"
answer_dialog "Export the walk test" "$work/walk.csv"
wait_for '! kill -0 "$app_pid" 2>/dev/null' || fail "the program did not end after Save"
# Its status is not looked at: a sanitized build's leak report at the end (the system libraries'
# own) ends it with a failure too. What it saved is.
wait "$app_pid" || true
# The first list saved holds what the table expected: all four, one named.
[ "$(grep -cE '^[0-9]{6},' "$work/site.csv")" = 4 ] && grep -qE '^[0-9]{6},Hall' "$work/site.csv" ||
    { cat "$work/site.csv"; fail "the list saved is not the four transmitters, one named Hall"; }
[ -s "$work/walk.csv" ] || fail "the running walk test was not exported"

# Started again: the list last used and what was heard.
start_analyser
xdotool key ctrl+t
focus_window "^Transmitters" || fail "Ctrl+T showed no transmitters window after the restart"
xdotool key F5 ctrl+e
answer_dialog "Export the walk test" "$work/again.csv"
wait_for '[ -s "$work/again.csv" ]' || fail "no report after the restart"
grep -q "^List,.*site.csv" "$work/again.csv" || { cat "$work/again.csv"; fail "the list was not there after the restart"; }
[ "$(grep -cE '^[0-9]{6},[A-Z]{12},[^,]*,not heard,,0,1,' "$work/again.csv")" = 4 ] &&
    grep -qE '^[0-9]{6},[A-Z]{12},Hall,' "$work/again.csv" ||
    { cat "$work/again.csv"; fail "the four, the name and the counts were not there after the restart"; }
echo "installer's session: Start clicked and the window on its buttons, all four expected without a list, the own note kept, the close asked and saved, all there again after a restart"

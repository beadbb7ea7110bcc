#!/usr/bin/env bash
# A receiver pulled for three seconds in the middle of a walk test, by keyboard alone on an X
# server with a window manager: Ctrl+1 listens, Ctrl+T and F5 start the walk test, one
# transmitter is heard, the receiver is pulled and plugged back in. The keyboard must stay in the
# transmitters window, F5 then stops the test and Ctrl+E exports the report; the summary and the
# report must say when the receiver link was down and for how long, and that a transmitter not
# heard may have sent meanwhile.
# Usage: link_x11_check.sh <nira7-analyser> <nira7-receiver-sim>. Exits 77 (skipped) without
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
wm_pid=
sim_pids=()
cleanup() {
    for pid in "${sim_pids[@]}" "$app_pid" "$wm_pid" "$xvfb_pid"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

start_xvfb
start_wm

export NIRA7_REGISTRY="$work/registry.reg" NIRA7_SERIAL_BY_ID="$work/by-id"
mkdir "$work/by-id"
name="$work/ttyUSB0"
identity="$work/by-id/usb-Maker_Receiver_0042-if00-port0"
start_receiver() {
    "$sim" --no-register --expect-acks --stats-every 100 --script "$work/$1.txt" \
        >"$work/$1.out" 2>&1 &
    sim_pid=$!
    sim_pids+=("$sim_pid")
    wait_for "[ -s '$work/$1.out' ]" || { echo "FAILED: receiver $1 did not start"; exit 1; }
    ln -sfn "$(head -n 1 "$work/$1.out")" "$name"
    ln -sfn "$(head -n 1 "$work/$1.out")" "$identity"
}
told() { grep -c "$1" "$work/app.log" || true; }

printf 'id,name\r\n111111,Hall\r\n222222,Porch\r\n' >"$work/site.csv"
# Time to start the walk test, then one transmitter heard.
printf 'wait-open\nwait 3000\nevent 01 11 11 11 20 00 12 34 56\nexpect-ack\nwait 100000\n' \
    >"$work/first.txt"
printf 'wait-open\nwait 100000\n' >"$work/second.txt"
start_receiver first
first_pid=$sim_pid
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"adapter"="%s"\r\n' \
    "$name" >"$NIRA7_REGISTRY"

cd "$work"
NIRA7_FILE_ANSWER="$work/report.csv" QT_QPA_PLATFORM=xcb "$analyser" --port "$name" \
    --transmitters "$work/site.csv" >"$work/app.log" 2>&1 &
app_pid=$!
focus_window "^NIRA-7: " || { echo "FAILED: no window"; cat "$work/app.log"; exit 1; }
xdotool key ctrl+1
xdotool key ctrl+t
focus_window "^Transmitters" || { echo "FAILED: Ctrl+T showed no transmitters window"; visible_windows; exit 1; }
transmitters=$window
xdotool key F5
wait_for "grep -qx 'acks: 1' '$work/first.out'" ||
    { echo "FAILED: the transmitter was not answered"; tail -n 3 "$work/first.out"; exit 1; }

# Pulled for three seconds, then back under its name.
kill -TERM "$first_pid"
wait "$first_pid" || true
# Gone with the device, as the system removes an unplugged adapter's names: left pointing at
# its terminal's number, they would lead to whatever terminal gets that number next (another
# test's receiver, when tests run side by side).
rm -f "$name" "$identity"
wait_for '[ "$(told "The device of port")" -ge 1 ]' || { echo "FAILED: the loss was not told"; exit 1; }
sleep 3
start_receiver second
wait_for '[ "$(told "Back at")" -ge 1 ]' || { echo "FAILED: the return was not told"; cat "$work/app.log"; exit 1; }
[ "$(xdotool getwindowfocus)" = "$transmitters" ] || {
    echo "FAILED: the loss took the keyboard from the transmitters window"
    visible_windows
    exit 1
}
xdotool key F5
xdotool key ctrl+e
wait_for '[ -s "$work/report.csv" ] && [ -s "$work/report.txt" ]' ||
    { echo "FAILED: no report was exported"; cat "$work/app.log"; visible_windows; exit 1; }

down=$(grep -E '^Receiver link down from [0-9:]{8} to [0-9:]{8} \(([0-9]+ min )?[0-9]+ s\)\.$' "$work/report.txt" || true)
seconds=$(sed -E 's/.*\(([0-9]+) s\)\.$/\1/' <<<"$down")
[ -n "$down" ] && [ "${seconds:-0}" -ge 3 ] && grep -q "^1 of 2 expected transmitters heard.$" "$work/report.txt" &&
    grep -q "^Transmitters not heard may have sent while the receiver could not be heard.$" "$work/report.txt" || {
    echo "FAILED: the summary does not say the receiver link was down for 3 s or more:"
    cat "$work/report.txt"
    exit 1
}
grep -qE "^Receiver link down,[^,]+,[^,]+,[0-9]+ s"$'\r'"$" "$work/report.csv" ||
    { echo "FAILED: the report does not say the receiver link was down:"; cat "$work/report.csv"; exit 1; }
echo "link in a walk test: $down"

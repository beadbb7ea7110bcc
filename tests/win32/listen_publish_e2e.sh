#!/usr/bin/env bash
# The Windows listener publishes, under Wine, to Debian's mosquitto on the loopback, with the
# simulator on COM5:
#   1. from a console: the broker stops while the receiver sends (the messages wait in the spool,
#      the receiver is answered), and all reach the broker once it is back, in order;
#   2. as a service, over TLS with a CA and client certificate made here: installed, started with
#      "net start", answering the receiver and publishing (with the site's list: the listed
#      transmitter's state and its Home Assistant config), stopped with "net stop" (its status
#      "offline", its log closed), removed.
# Usage: listen_publish_e2e.sh <build dir> <host simulator> <shim source>; exit 77 means skipped.
set -euo pipefail
build=$(cd "$1" && pwd)
sim=$(realpath "$2")
shim_source=$(realpath "$3")
listen_exe="$build/nira7-listen.exe"

skip() {
    echo "skipped: $*"
    exit 77
}
[ -x "$sim" ] || skip "no simulator built for this machine at $sim (build the native tree first)"
for tool in mosquitto mosquitto_sub openssl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/bootstrap.sh)"
done
compiler=$(command -v cc || command -v gcc || true)
[ -n "$compiler" ] || skip "no C compiler for the modem-line shim"

export WINEPREFIX="$build/wineprefix"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
"$build/wine-run.sh" "$listen_exe" --help | grep -q -- "--mqtt URL" ||
    skip "this nira7-listen.exe has no publishing (scripts/mosquitto-mingw.sh unpacks libmosquitto)"

work=$(mktemp -d)
sim_pid=
broker_pid=
listen_pid=
sub_pid=
service=
cleanup() {
    if [ -n "$service" ]; then
        "$build/wine-run.sh" "$listen_exe" --remove-service "$service" >/dev/null 2>&1 || true
    fi
    for pid in "$listen_pid" "$sim_pid" "$broker_pid" "$sub_pid"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    for f in sim.out listen.err broker.log; do
        [ -s "$work/$f" ] && { echo "--- $f"; tail -n 20 "$work/$f"; }
    done
    if [ -n "$service" ]; then
        echo "--- the service"
        "$build/wine-run.sh" sc query "$service" 2>&1 | tr -d '\r' || true
    fi
    exit 1
}

"$compiler" -shared -fPIC -O2 -o "$work/tiocm-shim.so" "$shim_source" -ldl
# Every Wine process from here on, the service manager's among them, gets the modem-line shim.
export LD_PRELOAD="$work/tiocm-shim.so"

# shellcheck source=wine_session.sh
. "$(dirname "$0")/wine_session.sh"

windows_path() {
    printf 'Z:%s' "${1//\//\\}"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The broker on $port with the lines of its configuration on stdin; it keeps its sessions on the
# disk, so a subscriber's queue outlives a restart.
broker_conf() {
    {
        echo "user $(id -un)"
        echo "listener $port 127.0.0.1"
        echo "allow_anonymous true"
        echo "persistence true"
        echo "persistence_location $work/"
        cat
    } >"$work/broker.conf"
}
start_broker() {
    mosquitto -c "$work/broker.conf" >>"$work/broker.log" 2>&1 &
    broker_pid=$!
    wait_for "grep -q 'running' '$work/broker.log' && [ \$(grep -c 'Opening ipv4 listen socket' '$work/broker.log') -ge $1 ]" ||
        fail "the broker did not start"
}
stop_broker() {
    kill "$broker_pid"
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=
}
acks() {
    grep -x "acks: $1" "$work/sim.out" >/dev/null 2>&1
}
retained() {
    timeout 10 mosquitto_sub -h 127.0.0.1 -p "$port" "${tls[@]}" -t "$1" -C 1 -W 5 2>/dev/null || true
}

# --- 1. From a console, across a broker restart.
port=$(free_port)
tls=()
broker_conf </dev/null
start_broker 1
mosquitto_sub -h 127.0.0.1 -p "$port" -c -i nira7-check -q 1 -t 'site/COM5/test' -t 'site/COM5/event' \
    -v >"$work/first.sub" 2>/dev/null &
sub_pid=$!
start_receiver 1000 --stats-every 200 <<SCRIPT
wait-open 120000
test 01 FE
expect-ack 30000
wait-file $work/broker-down 600000
test 02 FD
expect-ack 30000
event 10 1B 05 FF 5C 00 12 34 AB
expect-ack 30000
wait-file $work/broker-back 600000
test 03 FC
expect-ack 30000
wait 600000
SCRIPT
"$build/wine-run.sh" "$listen_exe" --port COM5 --mqtt "mqtt://127.0.0.1:$port" \
    --mqtt-topic site/%p --mqtt-spool "$(windows_path "$work/spool")" >/dev/null 2>"$work/listen.err" &
listen_pid=$!
wait_for "grep -q 'listening on COM5' '$work/listen.err'" 1200 || fail "nira7-listen.exe did not listen"
printf 'x' >"$pty"  # Wine holds no exclusive mark the simulator could see
wait_for "acks 1 && grep -q 'site/COM5/test' '$work/first.sub'" 1200 ||
    fail "the first message did not reach the broker"
kill "$sub_pid"
wait "$sub_pid" 2>/dev/null || true
sub_pid=
stop_broker
touch "$work/broker-down"
wait_for "acks 3" 1200 || fail "the receiver was not answered while the broker was away"
# Windows tells a refused connection only through the socket's own error, not through a read.
wait_for "grep -q 'the broker is unreachable: connection refused; ' '$work/listen.err'" 1200 ||
    { cat "$work/listen.err"; fail "a broker that refuses the connection was not told as refusing"; }
start_broker 2
touch "$work/broker-back"
wait_for "acks 4" 1200 || fail "the last message was not answered"
timeout 120 mosquitto_sub -h 127.0.0.1 -p "$port" -c -i nira7-check -q 1 -t 'site/COM5/test' \
    -t 'site/COM5/event' -v -C 3 >"$work/second.sub" 2>/dev/null || true
got=$(cat "$work/first.sub" "$work/second.sub" | sed -E 's/^(site\/COM5\/[a-z]+) .*"raw":"([^"]*)".*/\1 \2/')
expected=$(printf 'site/COM5/test 3E01FE\nsite/COM5/test 3E02FD\nsite/COM5/event 3E101B05FF5C001234AB\nsite/COM5/test 3E03FC')
if [ "$got" != "$expected" ]; then
    echo "--- what the broker passed on:"
    cat "$work/first.sub" "$work/second.sub"
    fail "the four messages did not all reach the broker in order"
fi
kill "$listen_pid" 2>/dev/null || true
wait "$listen_pid" 2>/dev/null || true
listen_pid=
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=
stop_broker
echo "console: 4 messages answered, 2 of them while the broker was away, all 4 at the broker in order"

# --- 2. As a service, over TLS.
(
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=nira7-test-ca -keyout ca.key -out ca.crt
    openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile san.ext -out server.crt
    openssl req -newkey rsa:2048 -nodes -subj /CN=site-7 -keyout client.key -out client.csr
    openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "the test certificates could not be made"; }
port=$(free_port)
tls=(--cafile "$work/ca.crt" --cert "$work/client.crt" --key "$work/client.key")
rm -f "$work/mosquitto.db"
broker_conf <<CONF
cafile $work/ca.crt
certfile $work/server.crt
keyfile $work/server.key
require_certificate true
CONF
: >"$work/broker.log"
start_broker 1
start_receiver 1000 --stats-every 200 <<SCRIPT
wait-open 120000
test 01 FE
expect-ack 30000
event 10 1B 05 FF 5C 00 12 34 AB
expect-ack 30000
wait 600000
SCRIPT
printf 'id,name\r\n1B05FF,Hall PIR\r\n' >"$work/site.csv"
service=nira7test
(cd "$work" && "$build/wine-run.sh" "$listen_exe" --install-service "$service" -- --port COM5 \
    --log service-log.txt --mqtt "mqtts://127.0.0.1:$port" --mqtt-topic site/%p \
    --transmitters site.csv --mqtt-discovery \
    --mqtt-ca "$(windows_path "$work/ca.crt")" --mqtt-cert "$(windows_path "$work/client.crt")" \
    --mqtt-key "$(windows_path "$work/client.key")") >"$work/install.out" 2>&1 ||
    { cat "$work/install.out"; fail "the service was not installed"; }
"$build/wine-run.sh" net start "$service" >"$work/net.out" 2>&1 ||
    { cat "$work/net.out"; fail "net start did not start the service"; }
wait_for '[ "$(retained site/COM5/device)" = listening ]' 1200 ||
    fail "the service did not say it listens: $(retained site/COM5/device)"
printf 'x' >"$pty"
wait_for "acks 2" 1200 || fail "the service did not answer the receiver"
wait_for 'retained site/COM5/stats | grep -q "\"published\":2"' 1200 ||
    fail "the service did not publish both messages over TLS: $(retained site/COM5/stats)"
[ "$(retained site/COM5/status)" = online ] || fail "the service's status is not online"
wait_for 'retained site/COM5/transmitter/1B05FF | grep -q "\"name\":\"Hall PIR\""' 1200 ||
    fail "the listed transmitter's state is not at the broker: $(retained site/COM5/transmitter/1B05FF)"
# The configs go out in turns after the connection: looked for until they are there.
discovered() {
    timeout 10 mosquitto_sub -h 127.0.0.1 -p "$port" "${tls[@]}" -t 'homeassistant/#' \
        --retained-only -W 3 -v >"$work/discovery.sub" 2>&1 || true
    grep -q '"state_topic":"site/COM5/transmitter/1B05FF"' "$work/discovery.sub"
}
wait_for discovered 1200 || {
    head -c 3000 "$work/discovery.sub"
    fail "Home Assistant's config for the listed transmitter is not at the broker"
}
"$build/wine-run.sh" net stop "$service" >"$work/net.out" 2>&1 ||
    { cat "$work/net.out"; fail "net stop did not stop the service"; }
wait_for '[ "$(retained site/COM5/status)" = offline ]' 1200 ||
    fail "the stopped service did not say offline: $(retained site/COM5/status)"
[ "$(grep -c -- '-->' "$work/service-log.txt")" = 2 ] ||
    { cat "$work/service-log.txt"; fail "the service's log does not hold the two messages"; }
"$build/wine-run.sh" "$listen_exe" --remove-service "$service" >"$work/remove.out" 2>&1 ||
    { cat "$work/remove.out"; fail "the service was not removed"; }
service=
if "$build/wine-run.sh" "$listen_exe" --remove-service nira7test >"$work/remove.out" 2>&1 ||
    ! grep -q 'there is no service named "nira7test"' "$work/remove.out"; then
    cat "$work/remove.out"
    fail "the service is still there after its removal"
fi
echo "service: installed, started with net start, 2 messages answered and published over TLS with the transmitter's state and its Home Assistant config, stopped with net stop (offline, the log whole), removed"

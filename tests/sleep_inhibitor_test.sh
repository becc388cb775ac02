#!/usr/bin/env bash
# The console program holds logind's sleep inhibitor while it works on the
# device and lets it go however the run ends: against python3-dbusmock's
# logind on a private bus, with the fake esptool holding a write.
# Usage: sleep_inhibitor_test.sh CONSOLE_WITH_FAKE_PORTS FAKE_ESPTOOL_DIR WORK_DIR
set -euo pipefail
console=$1 fake_dir=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
bus="unix:path=$work/bus"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

dbus-daemon --session --nofork --nopidfile --address="$bus" & pids+=($!)
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=$bus
/usr/bin/python3 -m dbusmock --system --template logind > "$work/dbusmock.log" 2>&1 & pids+=($!)
inhibitors() {
  dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.login1.Manager.ListInhibitors 2>&1
}
for _ in $(seq 200); do inhibitors | grep -q '^method return' && break; sleep 0.05; done
inhibitors | grep -q '^method return' || fail "logind mock did not come up: $(cat "$work/dbusmock.log")"

# The smallest well-formed ESP32 application: one flash-mapped segment.
printf '\xe9\x01\x02\x20\x34\x12\x0d\x40\xee\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00\x20\x00\x0d\x40\x04\x00\x00\x00\x11\x11\x11\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xef' > "$work/fw.bin"
export PATH="$fake_dir:$PATH" DORVANE_TEST_PORTS='/dev/ttyUSB7|CP2102'
export FAKE_ESPTOOL_RULES="$work/rules" FAKE_ESPTOOL_EVENTS="$work/events" FAKE_ESPTOOL_LOG="$work/calls"

held() { inhibitors | tr -d '\n' | grep -q 'string "sleep:idle".*string "Dorvane X Flash Tool".*string "Writing firmware to a controller".*string "block"'; }
gone() {
  for _ in $(seq 100); do inhibitors | grep -q 'Dorvane X Flash Tool' || return 0; sleep 0.05; done
  return 1
}
# case: rules, what ends the held write ("go" or a signal), expected status
run_case() {
  local name=$1 rules=$2 ending=$3 expected=$4 status=0
  printf '%s\n' "$rules" > "$work/rules"
  rm -f "$work/events" "$work/events.go"
  (cd "$work" && exec "$console" fw.bin > "$work/out" 2> "$work/err") & local program=$!
  for _ in $(seq 400); do [ -s "$work/events" ] && break; sleep 0.05; done
  [ -s "$work/events" ] || fail "$name: esptool never held the write: $(cat "$work/out" "$work/err")"
  held || fail "$name: no inhibitor during the write: $(inhibitors)"
  if [ "$ending" = go ]; then touch "$work/events.go"; else kill -TERM "$program"; touch "$work/events.go"; fi
  wait "$program" || status=$?
  [ "$status" = "$expected" ] || fail "$name: status $status, expected $expected: $(cat "$work/err")"
  gone || fail "$name: the inhibitor outlived the run: $(inhibitors)"
}
run_case success "write_flash * * 0x10000 hold" go 0
run_case "fatal stop" $'write_flash * * 0x10000 hold\nverify_flash * * * 2' go 1
run_case interruption "write_flash * * 0x10000 sleep" signal 143
grep -q "Interrupted: the device may be partly written" "$work/err" || fail "interruption: $(cat "$work/err")"

# A system bus that accepts the connection and never answers: the run waits
# for it 2 s at most, and a signal during that wait ends the run at once.
silent="$work/silent-bus"
/usr/bin/python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(16)
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    with open(sys.argv[2], "a") as log:
        log.write("accepted\n")
' "$silent" "$work/accepted" & pids+=($!)
for _ in $(seq 100); do [ -S "$silent" ] && break; sleep 0.05; done
printf '\n' > "$work/rules"
status=0
(cd "$work" && DBUS_SYSTEM_BUS_ADDRESS="unix:path=$silent" timeout 15 "$console" fw.bin > "$work/out" 2> "$work/err") || status=$?
[ "$status" = 0 ] || fail "silent bus: status $status (124: still waiting after 15 s): $(cat "$work/err")"
[ -s "$work/accepted" ] || fail "silent bus: the program never connected to it"
rm -f "$work/accepted" "$work/calls"
(cd "$work" && DBUS_SYSTEM_BUS_ADDRESS="unix:path=$silent" exec "$console" fw.bin > "$work/out" 2> "$work/err") & program=$!
for _ in $(seq 200); do [ -s "$work/accepted" ] && break; sleep 0.05; done
[ -s "$work/accepted" ] || fail "silent bus, signal: the program never connected to it"
kill -TERM "$program"
for _ in $(seq 60); do kill -0 "$program" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$program" 2>/dev/null; then kill -KILL "$program"; fail "silent bus: SIGTERM did not end the run within 3 s"; fi
status=0; wait "$program" || status=$?
[ "$status" = 143 ] || fail "silent bus, signal: status $status: $(cat "$work/err")"
[ "$(cat "$work/err")" = $'\n❌ Interrupted before anything was written to the device.' ] ||
  fail "silent bus, signal: $(cat "$work/err")"
! grep -q erase_region "$work/calls" || fail "silent bus, signal: a device command started: $(cat "$work/calls")"

# No logind at all: the run goes on as before, without a word about it.
kill "${pids[1]}" "${pids[2]}"; wait "${pids[1]}" "${pids[2]}" 2>/dev/null || true
printf '\n' > "$work/rules"
status=0
(cd "$work" && "$console" fw.bin > "$work/out" 2> "$work/err") || status=$?
[ "$status" = 0 ] || fail "without logind: status $status: $(cat "$work/err")"
[ "$(grep -c '✅ Flash successful' "$work/out")" = 1 ] || fail "without logind: $(cat "$work/out")"
echo "sleep inhibitor held during every write and released after success, fatal stop and interruption; a silent bus holds no run"

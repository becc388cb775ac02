#!/usr/bin/env bash
# The windowed program sends itself SIGTERM while a write is running: the
# sleeping esptool must get the signal, and the program must say the device
# may be partly written and end by SIGTERM.
set -euo pipefail
program=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
status=0
"$program" "$work" signal 2> "$work/stderr" || status=$?
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$status" = 143 ] || fail "status $status, expected 143 (SIGTERM); stderr: $(cat "$work/stderr")"
expected=$'\n❌ Interrupted: the device may be partly written. Flash it again before use.'
[ "$(tail -n 3 "$work/stderr")" = "$expected" ] || fail "stderr: $(cat "$work/stderr")"
pid=$(sed -n 's/^started //p' "$work/esptool-events.txt")
[ -n "$pid" ] || fail "esptool never started"
grep -qx "signal $pid 15" "$work/esptool-events.txt" || fail "esptool was not signalled: $(cat "$work/esptool-events.txt")"
! kill -0 "$pid" 2>/dev/null || fail "esptool $pid left running"
[ "$(grep -c write_flash "$work/esptool-calls.log")" = 1 ] || fail "a command followed the interrupted write"
echo "window ended by SIGTERM, esptool $pid signalled and waited for"

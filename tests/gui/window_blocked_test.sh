#!/usr/bin/env bash
# The windowed program's standard output is a pipe that nobody reads while
# esptool floods it, then SIGTERM arrives: the program must still end by the
# signal within a second, with esptool signalled and waited for.
set -euo pipefail
program=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
mkfifo "$work/stdout"
exec 3<> "$work/stdout"  # a reader that never reads: writes block once it is full
status=0
"$program" "$work" blocked > "$work/stdout" 2> "$work/stderr" || status=$?
ended=$(date +%s%3N)
exec 3>&-
[ "$status" = 143 ] || fail "status $status, expected 143 (SIGTERM); stderr: $(tail -c 2000 "$work/stderr")"
[ -s "$work/signalled-at" ] || fail "the program never signalled itself"
took=$((ended - $(cat "$work/signalled-at")))
[ "$took" -lt 1000 ] || fail "ended $took ms after the signal"
expected=$'\n❌ Interrupted: the device may be partly written. Flash it again before use.'
[ "$(tail -n 3 "$work/stderr")" = "$expected" ] || fail "stderr ends: $(tail -c 300 "$work/stderr")"
[ "$(grep -c write_flash "$work/esptool-calls.log")" = 1 ] || fail "a command followed the interrupted write"
echo "window ended by SIGTERM $took ms after it, its output blocked"

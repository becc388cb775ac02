#!/usr/bin/env bash
# Without a display to open, the windowed program says so in one line,
# naming the console program, and exits 1: with no display variable, with a
# display that is not there, and with a platform Qt does not know.
set -uo pipefail
program=$1
want="No display to open the window on; use the console program instead: $(dirname "$program")/dorvane-flash firmware.bin"
fail() { echo "FAIL: $*" >&2; exit 1; }
check() {
  local err status
  err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$program" 2>&1 >/dev/null)
  status=$?
  [ "$status" = 1 ] || fail "$*: status $status"
  [ "$err" = "$want" ] || fail "$*: standard error: $err"
}
check
check DISPLAY=:7919
check QT_QPA_PLATFORM=no-such-platform
echo "one line and status 1 in each case"

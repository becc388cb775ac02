#!/usr/bin/env bash
# esptool floods both its streams during a write in the window: every line
# must reach the program's own standard output and error, in order within
# each stream, and the run must go on to its end.
set -euo pipefail
program=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
status=0
"$program" "$work" burst > "$work/stdout" 2> "$work/stderr" || status=$?
[ "$status" = 0 ] || fail "status $status; stderr: $(tail -n 5 "$work/stderr")"
seq 0 19999 | sed 's/^/out /' > "$work/want-out"
seq 0 19999 | sed 's/^/err /' > "$work/want-err"
grep '^out ' "$work/stdout" | cmp - "$work/want-out" || fail "standard output lost or reordered lines"
grep '^err ' "$work/stderr" | cmp - "$work/want-err" || fail "standard error lost or reordered lines"
# The run went on past the flooded write: both slots and both verifies.
[ "$(grep -c '^fake-esptool verify_flash stdout$' "$work/stdout")" = 2 ] || fail "the run did not reach its end"
echo "window passed on 20000 lines of each stream in order"

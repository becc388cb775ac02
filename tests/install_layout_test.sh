#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed console
# program there: it must run packaged, with the resource folder under the prefix.
set -euo pipefail
cmake_bin=$1 build_dir=$2 fake_esptool=$3 with_window=${4:-OFF}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake_bin" --install "$build_dir" --prefix "$prefix" > /dev/null
bin=$prefix/bin
res=$prefix/share/dorvane-flash
work=$prefix/work
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$bin/dorvane-flash" ] || fail "console program not installed"
[ -d "$res" ] || fail "resource folder not installed"
[ ! -e "$res/README.md" ] || fail "the resource folder's README was installed"
if [ "$with_window" = ON ]; then
  [ -x "$bin/dorvane-flash-gui" ] || fail "windowed program not installed beside the console program"
  grep -qx 'Exec=dorvane-flash-gui' "$prefix/share/applications/dorvane-flash.desktop" || fail "no .desktop file"
fi

banner=$'======================================\n   Dorvane X USB Flash Tool\n======================================\n\n'

# Runs the installed program with the fake esptool on the search path (which
# a packaged run must ignore) and compares status and both streams whole.
expect() {
  local want_status=$1 want_err=$2 status=0
  (cd "$work" && PATH="$(dirname "$fake_esptool"):$PATH" "$bin/dorvane-flash" > "$work/out" 2> "$work/err") || status=$?
  [ "$status" = "$want_status" ] || fail "status $status, expected $want_status"
  [ "$(cat "$work/out"; echo .)" = "$banner." ] || fail "standard output: $(cat "$work/out")"
  [ "$(cat "$work/err"; echo .)" = "$want_err." ] || fail "standard error: $(cat "$work/err")"
}

# A malformed configuration beside the tool gives way to the resource folder's.
printf '{ broken' > "$bin/version.json"
printf '{"firmware": "custom.bin"}' > "$res/version.json"
expect 1 $'\n❌ Firmware not found.\nExpected either:\n- '"$bin"$'/custom.bin\n- or bundled custom.bin\n\n\n'

# The bundled image serves; the bundled utility is required, not one on PATH.
printf '\xe9\x01\x02\x03' > "$res/custom.bin"
expect 1 $'\n❌ Flashing utility not found: '"$res"$'/esptool\n\n'

echo "install layout: packaged mode detected under $prefix"

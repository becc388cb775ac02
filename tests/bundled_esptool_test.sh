#!/usr/bin/env bash
# Configures a console-only build that bundles an esptool, installs it into a
# temporary prefix, and checks that the installed program runs the bundled
# file: the run gets past the utility check to the port search.
set -euo pipefail
cmake_bin=$1 source_dir=$2 work_dir=$3 fake_esptool=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake_bin" -S "$source_dir" -B "$work_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVANE_BUILD_GUI=OFF \
  -DDORVANE_BUILD_TESTS=OFF -DDORVANE_BUILD_BENCH=OFF -DDORVANE_BUNDLED_ESPTOOL="$fake_esptool" > /dev/null
"$cmake_bin" --build "$work_dir" > /dev/null
"$cmake_bin" --install "$work_dir" --prefix "$prefix" > /dev/null

res=$prefix/share/dorvane-flash
[ -x "$res/esptool" ] || fail "esptool not bundled into $res"
printf '\xe9\x01\x02\x03' > "$res/firmware.bin"
printf 'flash-id * * * 1\n' > "$prefix/rules"

status=0
(cd "$prefix" && env PATH=/usr/bin:/bin FAKE_ESPTOOL_RULES="$prefix/rules" "$prefix/bin/dorvane-flash" \
   > "$prefix/out" 2> "$prefix/err") || status=$?
[ "$status" = 1 ] || fail "status $status"
# Which of the two depends on the machine's ports; either way the bundled
# utility was found and the search ran.
case "$(cat "$prefix/err")" in
  $'\n❌ No ESP device found on detected ports.' | $'\n❌ No serial ports detected. Plug Dorvane X via USB data cable.') ;;
  *) fail "standard error: $(cat "$prefix/err")" ;;
esac
echo "bundled esptool: $res/esptool"

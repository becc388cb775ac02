#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed programs
# there: they must run packaged, with the resource folder under the prefix.
# Whatever esptool the build was configured with, the runs use the fake
# esptool and the fake port list (a copy of the console program with the
# port seam, placed beside the installed one), never the machine's ports.
set -euo pipefail
cmake_bin=$1 build_dir=$2 fake_esptool=$3 with_window=$4 fake_ports_console=$5

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake_bin" --install "$build_dir" --prefix "$prefix" > /dev/null
if [ "$(uname)" = Darwin ] && [ "$with_window" = ON ]; then
  bin="$prefix/Dorvane X Flash Tool.app/Contents/MacOS"
  res="$prefix/Dorvane X Flash Tool.app/Contents/Resources"
  docs=$res/licenses
else
  bin=$prefix/bin
  res=$prefix/lib/dorvane-flash
  docs=$prefix/share/doc/dorvane-flash
fi
marker=$res/use-esptool-from-search-path
work=$prefix/work
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$bin/dorvane-flash" ] || fail "console program not installed"
[ -d "$res" ] || fail "resource folder not installed"
[ ! -e "$res/README.md" ] || fail "the resource folder's README was installed"
[ -f "$res/version.json" ] || fail "no version.json in the resource folder"
cp "$res/version.json" "$prefix/shipped-version.json"
if [ -e "$marker" ]; then
  [ ! -e "$res/esptool" ] || fail "both an esptool and the search-path marker were installed"
  form="esptool from the search path"
elif [ -L "$res/esptool" ]; then
  form="link to $(readlink "$res/esptool")"
else
  if [ ! -f "$res/esptool" ] || [ ! -x "$res/esptool" ]; then fail "no executable esptool in $res"; fi
  form="bundled esptool"
fi
for doc in LICENSE THIRD-PARTY-NOTICES.md LGPL-3.0.txt GPL-3.0.txt nlohmann-json-MIT.txt; do
  [ -s "$docs/$doc" ] || fail "$doc not installed"
done
# The desktop integration exists on Linux only; the macOS bundle has its own.
if [ "$(uname)" = Linux ]; then
  grep -q 'TAG+="uaccess"' "$prefix/lib/udev/rules.d/60-dorvane-flash.rules" || fail "no udev rule"
  if [ "$with_window" = ON ]; then
    [ -x "$bin/dorvane-flash-gui" ] || fail "windowed program not installed beside the console program"
    desktop=$prefix/share/applications/com.dorvane.flashtool.desktop
    grep -qx 'Exec=dorvane-flash-gui' "$desktop" || fail "no .desktop file"
    desktop-file-validate "$desktop" || fail "the .desktop file does not validate"
    line_desktop=$prefix/share/applications/com.dorvane.flashtool.line.desktop
    grep -qx 'Exec=dorvane-flash-gui --line' "$line_desktop" || fail "no .desktop file for the production line"
    desktop-file-validate "$line_desktop" || fail "the production line's .desktop file does not validate"
    appstreamcli validate --no-net "$prefix/share/metainfo/com.dorvane.flashtool.metainfo.xml" > /dev/null ||
      fail "the AppStream metadata does not validate"
    for size in 16 24 32 48 64 128 256 512; do
      [ -s "$prefix/share/icons/hicolor/${size}x$size/apps/dorvane-flash.png" ] || fail "no ${size}px icon"
    done
    [ -s "$prefix/share/icons/hicolor/scalable/apps/dorvane-flash.svg" ] || fail "no scalable icon"
  fi
fi

banner=$'======================================\n   Dorvane X USB Flash Tool\n======================================\n\n'
fake_dir=$(dirname "$fake_esptool")
cp "$fake_ports_console" "$bin/dorvane-flash-fake-ports"

# Runs an installed program in $work, standard output and error to files.
run() {
  local status=0
  (cd "$work" && env FAKE_ESPTOOL_LOG="$work/calls" DORVANE_TEST_PORTS='/dev/ttyUSB7|CP2102' "$@" \
     > "$work/out" 2> "$work/err") || status=$?
  echo "$status"
}
expect_stop() {  # status, standard error; standard output holds the banner only
  local want_status=$1 want_err=$2; shift 2
  local status; status=$(run "$@")
  [ "$status" = "$want_status" ] || fail "$*: status $status, expected $want_status; $(cat "$work/err")"
  [ "$(cat "$work/out"; echo .)" = "$banner." ] || fail "$*: standard output: $(cat "$work/out")"
  [ "$(cat "$work/err"; echo .)" = "$want_err." ] || fail "$*: standard error: $(cat "$work/err")"
}
expect_flashed() {
  : > "$work/calls"
  local status; status=$(run "$@")
  [ "$status" = 0 ] || fail "$*: status $status; $(cat "$work/err")"
  grep -qxF "📄 Firmware: $res/custom.bin" "$work/out" || fail "$*: not the bundled image: $(cat "$work/out")"
  [ "$(wc -l < "$work/calls")" = 6 ] || fail "$*: esptool calls: $(cat "$work/calls")"
}

# A malformed configuration beside the tool gives way to the resource
# folder's; the installed program itself stops here, before any port.
printf '{ broken' > "$bin/version.json"
printf '{"firmware": "custom.bin"}' > "$res/version.json"
expect_stop 1 $'\n❌ Firmware not found.\nExpected either:\n- '"$bin"$'/custom.bin\n- or bundled custom.bin\n\n\n' \
  PATH="$fake_dir:$PATH" "$bin/dorvane-flash"
# The smallest well-formed ESP32 application: one flash-mapped segment.
printf '\xe9\x01\x02\x20\x34\x12\x0d\x40\xee\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00\x20\x00\x0d\x40\x04\x00\x00\x00\x11\x11\x11\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xef' > "$res/custom.bin"

# A package that bundles esptool runs its own, never one on the search path.
rm -rf "$marker" "$res/esptool"
expect_stop 1 $'\n❌ Flashing utility not found: '"$res"$'/esptool\n\n' PATH="$fake_dir:$PATH" "$bin/dorvane-flash"
cp "$fake_esptool" "$res/esptool"
expect_flashed PATH=/usr/bin:/bin "$bin/dorvane-flash-fake-ports"

# A package marked as bundling none runs the search path's.
rm -f "$res/esptool"
: > "$marker"
expect_stop 1 $'\n❌ Flashing utility not found: esptool (on the search path)\n\n' PATH=/usr/bin:/bin "$bin/dorvane-flash"
expect_flashed PATH="$fake_dir:/usr/bin:/bin" "$bin/dorvane-flash-fake-ports"

# The shipped version.json is the configuration: "Dorvane X", and the layout,
# security and start checks (here the layout read finds the fake's blank flash
# and refuses before any erase, so no port is ever opened for the start).
cp "$fake_esptool" "$res/esptool"
rm -f "$marker" "$bin/version.json"
cp "$prefix/shipped-version.json" "$res/version.json"
cp "$res/custom.bin" "$res/firmware.bin"
: > "$work/calls"
status=$(run PATH=/usr/bin:/bin "$bin/dorvane-flash-fake-ports")
[ "$status" = 1 ] || fail "shipped configuration: status $status; $(cat "$work/err")"
grep -qxF "📦 Target: Dorvane X  Version: " "$work/out" || fail "shipped configuration: $(cat "$work/out")"
grep -qF "This controller has no bootloader." "$work/err" || fail "shipped configuration: $(cat "$work/err")"
for step in "dump-mem 0x3FF5A000" "read_flash 0x1000 0x7C00"; do
  grep -qF -- "$step" "$work/calls" || fail "shipped configuration: no $step: $(cat "$work/calls")"
done
! grep -qE "erase_region|write_flash" "$work/calls" || fail "shipped configuration: written: $(cat "$work/calls")"
# A version.json beside the tool wins, whole: the plain plan.
printf '{"name": "Mine", "firmware": "custom.bin"}' > "$bin/version.json"
expect_flashed PATH=/usr/bin:/bin "$bin/dorvane-flash-fake-ports"
grep -qxF "📦 Target: Mine  Version: " "$work/out" || fail "beside the tool: $(cat "$work/out")"

echo "install layout: packaged mode under $prefix ($form as configured)"

#!/usr/bin/env bash
# Configures a console-only build with each way of giving esptool, installs
# it into a temporary prefix, and runs the installed tree packaged (a copy
# of the console program with the fake port list beside the installed one)
# against the fake esptool. The one-file form is given as a link, packed,
# and unpacked elsewhere first: the package must hold the file, not a link.
set -euo pipefail
cmake_bin=$1 source_dir=$2 build=$3 fake_esptool=$4 fake_ports_console=$5

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

configure() {  # bundled, system
  "$cmake_bin" -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVANE_BUILD_GUI=OFF \
    -DDORVANE_BUILD_TESTS=OFF -DDORVANE_BUILD_BENCH=OFF \
    -DDORVANE_BUNDLED_ESPTOOL="$1" -DDORVANE_SYSTEM_ESPTOOL="$2" > "$scratch/configure.log" 2>&1
}
refused() {  # bundled, system, words the refusal must hold
  ! configure "$1" "$2" || fail "configure accepted '$1' '$2'"
  # CMake folds long messages over several lines.
  grep -qF "$3" <<< "$(tr -s ' \n' '  ' < "$scratch/configure.log")" || fail "configure said: $(cat "$scratch/configure.log")"
}
install_over() {  # into a prefix that may hold an earlier install
  "$cmake_bin" --build "$build" > /dev/null
  "$cmake_bin" --install "$build" --prefix "$1" > /dev/null
}
install_into() {
  rm -rf "$1"
  install_over "$1"
}
flashes() {  # tree: a packaged run through its resource folder's esptool succeeds
  local tree=$1 status=0
  cp "$fake_ports_console" "$tree/bin/"
  # The plain plan, beside the tool: the package's own version.json would add
  # the start check, which opens the port.
  printf '{"name": "Dorvane X"}' > "$tree/bin/version.json"
  # The smallest well-formed ESP32 application: one flash-mapped segment.
  printf '\xe9\x01\x02\x20\x34\x12\x0d\x40\xee\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00\x20\x00\x0d\x40\x04\x00\x00\x00\x11\x11\x11\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xef' > "$tree/lib/dorvane-flash/firmware.bin"
  : > "$scratch/calls"
  (cd "$scratch" && env PATH=/usr/bin:/bin FAKE_ESPTOOL_LOG="$scratch/calls" DORVANE_TEST_PORTS='/dev/ttyUSB7|CP2102' \
     "$tree/bin/$(basename "$fake_ports_console")" > "$scratch/out" 2>&1) || status=$?
  [ "$status" = 0 ] || fail "$tree: status $status: $(tail -n 5 "$scratch/out")"
  [ "$(wc -l < "$scratch/calls")" = 6 ] || fail "$tree: esptool calls: $(cat "$scratch/calls")"
}
lintian_clean() {  # the .deb of the configured form: no lintian error
  (cd "$build" && cpack -G DEB -B "$scratch/deb" > /dev/null)
  lintian --fail-on error "$scratch"/deb/dorvane-flash_*.deb > "$scratch/lintian.log" 2>&1 ||
    fail "lintian, $1: $(cat "$scratch/lintian.log")"
  rm -rf "$scratch/deb"
}
regular_executable() {
  if [ ! -f "$1" ] || [ -L "$1" ] || [ ! -x "$1" ]; then fail "$1 is no regular executable file"; fi
}

# A one-file build, named through a link.
ln -s "$fake_esptool" "$scratch/esptool-link"
configure "$scratch/esptool-link" ""
install_into "$scratch/one-file"
regular_executable "$scratch/one-file/lib/dorvane-flash/esptool"
cmp -s "$fake_esptool" "$scratch/one-file/lib/dorvane-flash/esptool" || fail "another file was bundled"
[ -s "$scratch/one-file/share/doc/dorvane-flash/GPL-2.0.txt" ] || fail "esptool's licence does not travel with it"
flashes "$scratch/one-file"
(cd "$build" && cpack -G TGZ -B "$scratch/pack" > /dev/null)
mkdir "$scratch/unpacked"
tar -xzf "$scratch"/pack/dorvane-flash-*.tar.gz -C "$scratch/unpacked"
unpacked=$(echo "$scratch"/unpacked/dorvane-flash-*)
regular_executable "$unpacked/lib/dorvane-flash/esptool"
flashes "$unpacked"
lintian_clean "one file"

# A one-folder build: its content goes beside, its inner links stay links.
# Built under a strict umask: the package's permissions must not follow it.
(
  umask 077
  mkdir -p "$scratch/onedir/_internal"
  cp "$fake_esptool" "$scratch/onedir/_internal/real-esptool"
  ln -s real-esptool "$scratch/onedir/_internal/current"
  echo data > "$scratch/onedir/_internal/base_library.zip"
  # shellcheck disable=SC2016 # expanded by the wrapper, not here
  printf '#!/bin/sh\nexec "$(dirname "$0")/_internal/current" "$@"\n' > "$scratch/onedir/esptool"
  chmod 700 "$scratch/onedir/esptool" "$scratch/onedir/_internal/real-esptool"
)
configure "$scratch/onedir" ""
install_into "$scratch/one-folder"
res=$scratch/one-folder/lib/dorvane-flash
regular_executable "$res/esptool"
[ "$(readlink "$res/_internal/current")" = real-esptool ] || fail "the folder's inner link was not kept"
for entry in esptool:755 _internal:755 _internal/real-esptool:755 _internal/base_library.zip:644; do
  [ "$(stat -c %a "$res/${entry%%:*}")" = "${entry##*:}" ] || fail "$entry: mode $(stat -c %a "$res/${entry%%:*}")"
done
flashes "$scratch/one-folder"
lintian_clean "one folder"

# The system's esptool, by a link.
configure "" "$fake_esptool"
install_into "$scratch/system"
[ "$(readlink "$scratch/system/lib/dorvane-flash/esptool")" = "$fake_esptool" ] || fail "no link to the system's"
[ ! -e "$scratch/system/share/doc/dorvane-flash/GPL-2.0.txt" ] || fail "esptool's licence without esptool"
flashes "$scratch/system"
# Packed as a distribution would: the link names the system's esptool (the
# fake above may lie under /tmp, which lintian rightly refuses as a target).
configure "" /usr/bin/esptool
lintian_clean "the system's"

# What configure refuses, in words that say what was expected.
mkdir -p "$scratch/leaky"
cp "$fake_esptool" "$scratch/leaky/esptool"
ln -s /etc/hostname "$scratch/leaky/hostname"
refused "$scratch/leaky" "" "outside the folder"
mkdir -p "$scratch/empty-folder"
refused "$scratch/empty-folder" "" "must hold an executable 'esptool'"
refused "$scratch/nothing-here" "" "does not exist; expected an executable file or a folder"
refused "$fake_esptool" "$fake_esptool" "exclude each other"
refused "" "relative/esptool" "must be an absolute path"

# Neither: the installed tree runs the search path's, and says so.
configure "" ""
grep -q "runs the esptool on the search path" "$scratch/configure.log" || fail "configure did not say so"
install_into "$scratch/plain"
[ -e "$scratch/plain/lib/dorvane-flash/use-esptool-from-search-path" ] || fail "no search-path marker"
[ ! -e "$scratch/plain/lib/dorvane-flash/esptool" ] || fail "an esptool was installed"
# Another form installed over that one: the marker goes, and the bundled
# esptool is the one that runs.
configure "$scratch/esptool-link" ""
install_over "$scratch/plain"
[ ! -e "$scratch/plain/lib/dorvane-flash/use-esptool-from-search-path" ] || fail "the marker outlived a bundled install"
flashes "$scratch/plain"
echo "bundled esptool: one file through a link (installed, packed, unpacked), one folder, the system's, none, one over another"

#!/usr/bin/env bash
# What the macOS release script decides from the tools' answers, fed with
# recorded ones (notarytool's JSON, otool's listings): the script itself can
# only run on a Mac.
# The stand-ins for xcrun and otool are called by the sourced functions.
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck disable=SC1091 # the script under test, from the source folder given
source "$1/scripts/macos-release.sh"
fail_test() { echo "FAIL: $*" >&2; exit 1; }
export profile=test-profile

# notarytool: an Accepted answer passes; an Invalid one fails and asks for the log.
calls=$(mktemp)
trap 'rm -f "$calls"' EXIT
recorded=''
xcrun() {
  echo "$*" >> "$calls"
  if [ "$2" = submit ]; then printf '%s\n' "$recorded"; else echo "log of $3"; fi
}
recorded='{"id":"2efe2717-52ef-43a5-96dc-0797e4ca1041","message":"Processing complete","status":"Accepted"}'
notarize app.zip > /dev/null || fail_test "an Accepted submission failed"
grep -q -- "notarytool submit app.zip --keychain-profile test-profile --wait --output-format json" "$calls" ||
  fail_test "submitted as: $(cat "$calls")"
: > "$calls"
recorded='{"id":"8d1f3a4c-0000-4e6f-9a37-5c1f2b7c9d10","message":"Processing complete","status":"Invalid"}'
if notarize app.dmg > /dev/null 2>&1; then fail_test "an Invalid submission passed"; fi
grep -q -- "notarytool log 8d1f3a4c-0000-4e6f-9a37-5c1f2b7c9d10 --keychain-profile test-profile" "$calls" ||
  fail_test "the log was not asked for: $(cat "$calls")"
: > "$calls"
recorded='not json at all'
if notarize app.dmg > /dev/null 2>&1; then fail_test "an unreadable answer passed"; fi

# otool -L: libraries outside the bundle and the system are named.
otool() {
  printf '%s\n' "$2:" \
    "	@rpath/QtWidgets.framework/Versions/A/QtWidgets (compatibility version 6.0.0, current version 6.8.0)" \
    "	/opt/homebrew/opt/libserialport/lib/libserialport.0.dylib (compatibility version 2.0.0, current version 2.0.0)" \
    "	/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1700.255.0)" \
    "	/System/Library/Frameworks/IOKit.framework/Versions/A/IOKit (compatibility version 1.0.0, current version 275.0.0)"
}
[ "$(foreign_libraries dorvane-flash)" = /opt/homebrew/opt/libserialport/lib/libserialport.0.dylib ] ||
  fail_test "foreign: $(foreign_libraries dorvane-flash)"

# otool -l: the minimum macOS, from a build version or an older load command.
otool() {
  printf '%s\n' "Load command 9" "      cmd LC_BUILD_VERSION" "  cmdsize 32" " platform 1" "    minos 14.0" "      sdk 15.2"
}
[ "$(minimum_os x)" = 14.0 ] || fail_test "minos: $(minimum_os x)"
otool() { printf '%s\n' "      cmd LC_VERSION_MIN_MACOSX" "  cmdsize 16" "  version 10.15" "      sdk 11.0"; }
[ "$(minimum_os x)" = 10.15 ] || fail_test "old minos: $(minimum_os x)"
later_than 14.0 11.0 || fail_test "14.0 is later than 11.0"
! later_than 11.0 11.0 || fail_test "11.0 is not later than 11.0"
! later_than 10.15 11.0 || fail_test "10.15 is not later than 11.0"
later_than 11.10 11.9 || fail_test "11.10 is later than 11.9"
# The shipped configuration: the repository's own passes; none, or one
# without the checks, does not.
ships_checked_configuration "$1/resources" || fail_test "resources/version.json was refused"
folder=$(mktemp -d)
trap 'rm -f "$calls"; rm -rf "$folder"' EXIT
! ships_checked_configuration "$folder" || fail_test "a resource folder without version.json passed"
printf '{"name": "Dorvane X"}' > "$folder/version.json"
! ships_checked_configuration "$folder" || fail_test "a version.json without boot_check passed"
printf '{"boot_check": true}' > "$folder/version.json"
! ships_checked_configuration "$folder" || fail_test "a version.json without the name passed"
echo "release script: notarization answers and bundle checks decided as they should be"

#!/usr/bin/env bash
# Checks, signs, notarizes and staples the macOS application, then builds,
# signs, notarizes and staples its disk image. Runs on a Mac, on an installed
# bundle that holds esptool:
#   cmake -S . -B build-mac -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVANE_BUNDLED_ESPTOOL=/path/to/esptool-onedir
#   cmake --build build-mac && cmake --install build-mac --prefix dist
#   scripts/macos-release.sh "dist/Dorvane X Flash Tool.app"
# Identity and credentials come from the environment only:
#   DORVANE_SIGN_IDENTITY    the "Developer ID Application: Name (TEAMID)" certificate in the keychain
#   DORVANE_NOTARY_PROFILE   a notarytool keychain profile (xcrun notarytool store-credentials)
# The disk image is written beside the application.
set -euo pipefail

fail() { echo "refusing: $*" >&2; exit 1; }

# Every Mach-O file of the bundle, one path a line.
mach_o_files() {
  find "$1" -type f -print0 | while IFS= read -r -d '' file; do
    if file -b "$file" | grep -q 'Mach-O'; then printf '%s\n' "$file"; fi
  done
}

# The libraries a Mach-O file names that lie neither inside the bundle nor
# in the system: a Mac without Homebrew has none of them.
foreign_libraries() {
  otool -L "$1" | tail -n +2 | awk '{print $1}' | while IFS= read -r library; do
    case $library in
      @rpath/* | @executable_path/* | @loader_path/* | /usr/lib/* | /System/*) ;;
      *) printf '%s\n' "$library" ;;
    esac
  done
}

# The oldest macOS a Mach-O file says it runs on ("minos"), empty when it
# says nothing.
minimum_os() {
  otool -l "$1" | awk '/LC_BUILD_VERSION/ {build = 1} build && $1 == "minos" {print $2; exit}
                       /LC_VERSION_MIN_MACOSX/ {old = 1} old && $1 == "version" {print $2; exit}'
}

# Whether version $1 is later than version $2.
later_than() {
  [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]
}

# The value of a string field of notarytool's JSON answer.
json_field() {
  sed -n "s/.*\"$2\" *: *\"\\([^\"]*\\)\".*/\\1/p" <<< "$1" | head -n 1
}

# Submits a file and waits; notarytool exits 0 even for an Invalid result,
# so the status decides, and Apple's log says why it was refused.
notarize() {
  local answer id status
  answer=$(xcrun notarytool submit "$1" --keychain-profile "$profile" --wait --output-format json) || {
    echo "notarytool submit failed for $1: $answer" >&2
    return 1
  }
  id=$(json_field "$answer" id)
  status=$(json_field "$answer" status)
  if [ "$status" != Accepted ]; then
    echo "notarization of $1: ${status:-no status} (submission ${id:-unknown})" >&2
    if [ -n "$id" ]; then xcrun notarytool log "$id" --keychain-profile "$profile" >&2 || true; fi
    return 1
  fi
  echo "notarized: $1 ($id)"
}

# Whether a resource folder holds the configuration every package ships
# (resources/version.json): the product's name and the layout, security and
# start checks. Without it the tool would write a blank controller and call
# it a success.
ships_checked_configuration() {
  local file=$1/version.json
  [ -f "$file" ] && grep -qE '"boot_check" *: *true' "$file" && grep -qE '"name" *: *"Dorvane X"' "$file"
}

check_bundle() {
  local app=$1 target=$2 file library minos problems=0
  local resources=$app/Contents/Resources
  if [ ! -f "$resources/esptool" ] || [ ! -x "$resources/esptool" ] || [ -L "$resources/esptool" ] ||
     [ -e "$resources/use-esptool-from-search-path" ]; then
    fail "$app holds no bundled esptool (configure with DORVANE_BUNDLED_ESPTOOL)"
  fi
  ships_checked_configuration "$resources" ||
    fail "$app holds no version.json with \"boot_check\": true in Contents/Resources (it comes from resources/)"
  while IFS= read -r file; do
    while IFS= read -r library; do
      echo "$file needs $library, which is outside the bundle and the system" >&2
      problems=1
    done < <(foreign_libraries "$file")
    minos=$(minimum_os "$file")
    if [ -n "$minos" ] && later_than "$minos" "$target"; then
      echo "$file needs macOS $minos, later than the deployment target $target" >&2
      problems=1
    fi
  done < <(mach_o_files "$app")
  [ "$problems" = 0 ] || fail "$app would not run on every Mac it claims (see above): build against Qt's own binaries and a libserialport built with -mmacosx-version-min=$target"
}

sign() {
  codesign --force --timestamp --options runtime --sign "$identity" "$@"
}

# Inside out: the deepest code first, each bundle after what it holds, the
# application last. Only esptool's own code gets its runtime exceptions.
sign_bundle() {
  local app=$1 file framework
  local resources=$app/Contents/Resources
  while IFS= read -r file; do
    sign --entitlements "$esptool_entitlements" "$file"
  done < <(mach_o_files "$resources")
  while IFS= read -r -d '' framework; do
    sign --entitlements "$esptool_entitlements" "$framework"
  done < <(find "$resources" -depth -name '*.framework' -print0)
  while IFS= read -r file; do
    sign "$file"
  done < <(mach_o_files "$app/Contents/Frameworks" 2>/dev/null; mach_o_files "$app/Contents/PlugIns" 2>/dev/null)
  while IFS= read -r -d '' framework; do
    sign "$framework"
  done < <(find "$app/Contents/Frameworks" -depth -name '*.framework' -print0 2>/dev/null)
  sign "$app/Contents/MacOS/dorvane-flash"
  sign "$app"
  codesign --verify --deep --strict --verbose=2 "$app"
}

main() {
  app=${1:?usage: macos-release.sh "path/to/Dorvane X Flash Tool.app"}
  identity=${DORVANE_SIGN_IDENTITY:?set DORVANE_SIGN_IDENTITY to the Developer ID Application identity}
  profile=${DORVANE_NOTARY_PROFILE:?set DORVANE_NOTARY_PROFILE to a notarytool keychain profile}
  esptool_entitlements=$(cd "$(dirname "$0")/.." && pwd)/gui/macos/esptool-entitlements.plist
  local target dmg zip stage
  target=$(/usr/libexec/PlistBuddy -c 'Print :LSMinimumSystemVersion' "$app/Contents/Info.plist")
  dmg=${app%.app}.dmg
  zip=${app%.app}.zip

  check_bundle "$app" "$target"
  sign_bundle "$app"

  # The application carries its own ticket, so a copy dragged out of the
  # disk image is known to Gatekeeper offline too.
  rm -f "$zip"
  ditto -c -k --keepParent "$app" "$zip"
  notarize "$zip"
  rm -f "$zip"
  xcrun stapler staple "$app"

  stage=$(mktemp -d)
  cp -R "$app" "$stage/"
  ln -s /Applications "$stage/Applications"
  rm -f "$dmg"
  hdiutil create -volname "Dorvane X Flash Tool" -srcfolder "$stage" -ov -format UDZO "$dmg"
  rm -rf "$stage"
  codesign --force --timestamp --sign "$identity" "$dmg"
  notarize "$dmg"
  xcrun stapler staple "$dmg"
  xcrun stapler validate "$dmg"
  echo "released: $dmg"
}

# Sourced by the tests for its functions alone.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi

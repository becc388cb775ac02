#!/usr/bin/env bash
# Signs, packs into a disk image, notarizes and staples the macOS application.
# Runs on a Mac, on an installed bundle that holds esptool:
#   cmake -S . -B build-mac -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVANE_BUNDLED_ESPTOOL=/path/to/esptool-onedir
#   cmake --build build-mac && cmake --install build-mac --prefix dist
#   scripts/macos-release.sh "dist/Dorvane X Flash Tool.app"
# Identity and credentials come from the environment only:
#   DORVANE_SIGN_IDENTITY    the "Developer ID Application: Name (TEAMID)" certificate in the keychain
#   DORVANE_NOTARY_PROFILE   a notarytool keychain profile (xcrun notarytool store-credentials)
# The disk image is written beside the application.
set -euo pipefail

app=${1:?usage: macos-release.sh "path/to/Dorvane X Flash Tool.app"}
identity=${DORVANE_SIGN_IDENTITY:?set DORVANE_SIGN_IDENTITY to the Developer ID Application identity}
profile=${DORVANE_NOTARY_PROFILE:?set DORVANE_NOTARY_PROFILE to a notarytool keychain profile}
resources=$app/Contents/Resources
entitlements=$(cd "$(dirname "$0")/.." && pwd)/gui/macos/entitlements.plist
dmg=${app%.app}.dmg

if [ ! -f "$resources/esptool" ] || [ ! -x "$resources/esptool" ] || [ -L "$resources/esptool" ] ||
   [ -e "$resources/use-esptool-from-search-path" ]; then
  echo "refusing: $app holds no bundled esptool (configure with DORVANE_BUNDLED_ESPTOOL)" >&2
  exit 1
fi

sign() {
  codesign --force --timestamp --options runtime --entitlements "$entitlements" --sign "$identity" "$@"
}

# Inside out: the deepest code first, the application last.
while IFS= read -r -d '' file; do
  if file -b "$file" | grep -q 'Mach-O'; then sign "$file"; fi
done < <(find "$resources" "$app/Contents/PlugIns" "$app/Contents/Frameworks" -depth -type f -print0 2>/dev/null)
while IFS= read -r -d '' framework; do
  sign "$framework"
done < <(find "$app/Contents/Frameworks" -depth -name '*.framework' -print0 2>/dev/null)
sign "$app/Contents/MacOS/dorvane-flash"
sign "$app"
codesign --verify --deep --strict --verbose=2 "$app"

rm -f "$dmg"
hdiutil create -volname "Dorvane X Flash Tool" -srcfolder "$app" -ov -format UDZO "$dmg"
codesign --force --timestamp --sign "$identity" "$dmg"
xcrun notarytool submit "$dmg" --keychain-profile "$profile" --wait
xcrun stapler staple "$dmg"
xcrun stapler validate "$dmg"
echo "released: $dmg"

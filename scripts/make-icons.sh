#!/usr/bin/env bash
# Renders the application icon from gui/icons/dorvane-flash.svg into the
# committed PNGs (16 to 512 px, for share/icons/hicolor) and the macOS .icns.
# Run after changing the SVG; the build uses the committed files.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-missing.sh librsvg2-bin

icons=gui/icons
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$icons/dorvane-flash.svg" -o "$icons/dorvane-flash-$size.png"
done
# The .icns: PNG entries, each a 4-byte type and a big-endian length that
# counts its own 8 bytes, after the "icns" header with the whole length. The
# ic11 to ic14 entries are the @2x forms (16@2x is 32 px, and so on).
be32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)); }
entries=(icp4:16 icp5:32 icp6:64 ic07:128 ic08:256 ic09:512 ic11:32 ic12:64 ic13:256 ic14:512)
body=$(mktemp)
trap 'rm -f "$body"' EXIT
for entry in "${entries[@]}"; do
  png=$icons/dorvane-flash-${entry##*:}.png
  {
    printf '%s' "${entry%%:*}"
    # shellcheck disable=SC2059 # the format is the escaped bytes themselves
    printf "$(be32 $(($(stat -c %s "$png") + 8)))"
    cat "$png"
  } >> "$body"
done
{
  printf 'icns'
  # shellcheck disable=SC2059
  printf "$(be32 $(($(stat -c %s "$body") + 8)))"
  cat "$body"
} > "$icons/dorvane-flash.icns"
echo "icons written to $icons"

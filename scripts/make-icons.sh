#!/usr/bin/env bash
# Renders the application icon from gui/icons/dorvane-flash.svg into the
# committed PNGs (16 to 512 px, for share/icons/hicolor) and the macOS .icns.
# Run after changing the SVG; the build uses the committed files.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-missing.sh librsvg2-bin icnsutils

icons=gui/icons
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$icons/dorvane-flash.svg" -o "$icons/dorvane-flash-$size.png"
done
# The .icns sizes png2icns knows.
png2icns "$icons/dorvane-flash.icns" "$icons"/dorvane-flash-{16,32,48,128,256,512}.png > /dev/null
echo "icons written to $icons"

#!/usr/bin/env bash
# Takes docs/window.png (the window after a successful run against the fake
# esptool), docs/failure.png (app1 does not verify) and
# docs/failure-permission.png (the port may not be opened), each failure with
# its error box open on the details, and docs/line-window.png (the production
# line with four controllers mid-write and one refused), in real X windows
# under Xvfb with an emoji font installed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-missing.sh xvfb xauth fonts-noto-color-emoji fonts-dejavu-core

[ -x build/test-bin/window_screenshot ] || bash scripts/setup.sh
cmake --build build --target window_screenshot line_window_screenshot dorvane-flash-line-fake-ports
mkdir -p docs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x800x24" \
  build/test-bin/window_screenshot docs/window.png "$work/ok" > /dev/null 2>&1
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x800x24" \
  build/test-bin/window_screenshot docs/failure.png "$work/verify" verify > /dev/null 2>&1
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x800x24" \
  build/test-bin/window_screenshot docs/failure-permission.png "$work/permission" permission > /dev/null 2>&1
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x800x24" \
  build/test-bin/line_window_screenshot docs/line-window.png "$work/line" build/test-bin/dorvane-flash-line-fake-ports \
  > /dev/null 2>&1
echo "saved docs/window.png, docs/failure.png, docs/failure-permission.png and docs/line-window.png"

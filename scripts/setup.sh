#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

# Beside the build: dpkg-dev makes the .deb, and the tests validate it
# (lintian), the desktop entry, the AppStream metadata and the release script;
# dbus-daemon and python3-dbusmock stand in for logind's sleep inhibitor; a
# fixed-pitch font for the error box's details; tmux shows what a terminal's
# history keeps of the live display; zlib gives the fake esptool
# esptool's compressed sizes; libpq-dev for the central record, and
# postgresql for the server its tests start and stop.
bash scripts/install-missing.sh cmake ninja-build g++ pkg-config qt6-base-dev libserialport-dev \
  nlohmann-json3-dev libssl-dev libsqlite3-dev libsystemd-dev zlib1g-dev libgtest-dev libgmock-dev dpkg-dev lintian desktop-file-utils appstream shellcheck \
  dbus-daemon dbus-bin python3-dbusmock fonts-dejavu-core tmux libpq-dev postgresql

bash scripts/install-locale.sh
bash scripts/install-zig.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

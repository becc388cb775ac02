#!/usr/bin/env bash
# Builds the Windows programs and their tests (scripts/build-windows.sh) and
# runs the tests under wine, through CMake's cross-compiling emulator
# (scripts/wine-run.sh, in build-windows/wine).
# Usage: test-windows.sh [CTEST_ARGUMENT...]   (e.g. -R WindowsProcess)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
ctest --test-dir build-windows -j "${DORVANE_JOBS:-4}" --output-on-failure "$@"

#!/usr/bin/env bash
# Builds the Windows programs and their tests (scripts/build-windows.sh) and
# runs the tests under wine, through CMake's cross-compiling emulator
# (scripts/wine-run.sh, in build-windows/wine).
# Usage: test-windows.sh [CTEST_ARGUMENT...]   (e.g. -R WindowsProcess)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
# wine itself now and then fails to start a program under load (its
# client loses the server: no output, status 1 at once); such an entry runs
# once more, and ctest's output still shows the first failure.
ctest --test-dir build-windows -j "${DORVANE_JOBS:-4}" --output-on-failure --repeat until-pass:2 "$@"

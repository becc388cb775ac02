#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 into build-windows/ (the
# programs in build-windows/bin/): first what is missing of the cross tools
# and libraries (scripts/build-windows-deps.sh, as root on Debian 12), then
# CMake with cmake/mingw-w64-x86_64.cmake.
# Usage: build-windows.sh [CMAKE_BUILD_ARGUMENT...]   (e.g. --target NAME)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows-deps.sh
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER"}
cmake --build build-windows -j "${DORVANE_JOBS:-4}" "$@"

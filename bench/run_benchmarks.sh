#!/usr/bin/env bash
# Builds (if needed) and runs the benchmarks on the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build
./build/bench/flash_run_bench ./build/test-bin/dorvane-flash-fake-ports ./build/fake-esptool "${1:-200}"

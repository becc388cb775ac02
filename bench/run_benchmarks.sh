#!/usr/bin/env bash
# Builds (if needed) and runs the benchmarks on the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build
./build/bench/flash_run_bench ./build/test-bin/dorvane-flash-fake-ports ./build/fake-esptool "${1:-200}"
./build/bench/image_check_bench 100
./build/bench/record_bench "$PWD/build"
./build/bench/central_bench
./build/bench/start_check_bench ./build/test-bin/dorvane-flash-fake-ports ./build/fake-esptool
./build/bench/line_bench ./build/test-bin/dorvane-flash-line-fake-ports ./build/fake-esptool
./build/bench/security_bench ./build/test-bin/dorvane-flash-line-fake-ports ./build/fake-esptool
./build/bench/device_data_bench ./build/test-bin/dorvane-flash-line-fake-ports ./build/fake-esptool
./build/bench/session_bench ./build/test-bin/dorvane-flash-line-fake-ports ./build/test-bin/dorvane-flash-fake-ports \
  ./build/fake-esptool
./build/bench/provision_bench ./build/test-bin/dorvane-flash-line-fake-ports ./build/fake-esptool \
  tests/fixtures/flash-sets/esp32
./build/bench/chain_bench ./build/test-bin/dorvane-flash-line-fake-ports ./build/fake-esptool
if [ -x ./build/bench/line_window_bench ]; then
  QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" ./build/bench/line_window_bench ./build/test-bin/dorvane-flash-line-fake-ports \
    ./build/fake-esptool 2>/dev/null
fi
if [ -x ./build/bench/gui_bench ]; then
  QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" ./build/bench/gui_bench 20 60 2>/dev/null
fi

#!/usr/bin/env bash
# The console program's own cost per run on Windows (under wine) against
# Linux: a whole successful run against the fake esptool, beside the same six
# esptool command lines run back to back by the platform's own shell (sh on
# Linux, cmd.exe under wine, so that each side starts its shell or program
# once and esptool six times). The difference of the medians is the tool's
# own cost. Usage:
#   windows_console_cost.sh [RUNS] [LINUX_BUILD] [WINDOWS_BUILD]
# (defaults: 20, build, build-windows; both built with their tests).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20} linux_build=${2:-build} windows_build=${3:-build-windows}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

now() { date +%s%N; }
median_ms() { sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m / 1e6 }'; }
# Runs "$@" once, its output thrown away, and prints how long it took in ns;
# a failed run ends the benchmark.
timed() {
  local start status
  start=$(now)
  "$@" > /dev/null 2>&1 && status=0 || status=$?
  [ "$status" = 0 ] || { echo "failed ($status): $*" >&2; exit 1; }
  echo $(($(now) - start))
}

# The smallest well-formed ESP32 application, padded to 1 KiB.
fw=$scratch/fw.bin
{
  printf '\xE9\x01\x02\x20\x34\x12\x0D\x40\xEE\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\x00\x00\x00\x00\x00\x20\x00\x0D\x40\x04\x00\x00\x00\x11\x11\x11\x11'
  head -c 11 /dev/zero
  printf '\xEF'
  head -c $((1024 - 48)) /dev/zero | tr '\0' '\377'
} > "$fw"

# The six sessions of a healthy run, as the console program starts them.
sessions() {
  local port=$1 image=$2
  printf '%s\n' "--chip auto --port $port --baud 115200 flash-id" \
    "--port $port --baud 921600 erase_region 0xE000 0x2000" \
    "--port $port --baud 921600 write_flash -z 0x10000 $image" \
    "--port $port --baud 921600 write_flash -z 0x150000 $image" \
    "--port $port --baud 115200 verify_flash 0x10000 $image" \
    "--port $port --baud 115200 verify_flash 0x150000 $image"
}

# Linux: the console program with its port list from the environment.
linux_console=$linux_build/test-bin/dorvane-flash-fake-ports
linux_fake=$PWD/$linux_build/fake-esptool
linux_loop="while read -r c; do esptool \$c || exit 1; done <<'END'
$(sessions /dev/ttyUSB0 "$fw")
END"
# Windows, under wine: the same, the fake esptool.exe found on PATH
# (WINEPATH puts its folder there) and the image by its Windows name.
wine_run=scripts/wine-run.sh
windows_console=$windows_build/test-bin/dorvane-flash-fake-ports.exe
windows_fake=$PWD/$windows_build/fake-esptool
for needed in "$linux_console" "$linux_fake/esptool" "$windows_console" "$windows_fake/esptool.exe"; do
  [ -e "$needed" ] || { echo "missing $needed: build both builds with their tests first" >&2; exit 2; }
done
windows_fw="Z:${fw//\//\\}"
windows_loop=$(sessions COM5 "$windows_fw" | sed 's/^/esptool.exe /' | paste -sd'&' | sed 's/&/ \&\& /g')

linux_runs() {
  PATH="$linux_fake:$PATH" DORVANE_TEST_PORTS="/dev/ttyUSB0|CP2102 USB to UART" "$@"
}
windows_runs() {
  WINEPREFIX="$PWD/$windows_build/wine" \
  WINEPATH="Z:${windows_fake//\//\\}" DORVANE_TEST_PORTS="COM5|CP2102 USB to UART" "$@"
}
# wineserver ends a few seconds after its last program, and starting it
# again costs seconds: a program that waits keeps it up for the benchmark's
# length, so that every timed run finds it running.
# (By its file, which wine starts itself rather than through start.exe, so
# that ending this one process ends it.)
windows_runs "$wine_run" "$windows_console" "$windows_fw" > /dev/null 2>&1 || true
# Started here rather than through windows_runs, so that $! is wine itself.
WINEPREFIX="$PWD/$windows_build/wine" "$wine_run" "$windows_build/wine/drive_c/windows/system32/ping.exe" -n 100000 127.0.0.1 \
  > /dev/null 2>&1 &
keep_alive=$!
trap 'kill "$keep_alive" 2> /dev/null; rm -rf "$scratch"' EXIT

for ((i = 0; i < runs; ++i)); do
  # Alternated, so that drift on the machine falls on every side alike.
  linux_runs timed "$linux_console" "$fw" >> "$scratch/linux-console"
  linux_runs timed /bin/sh -c "$linux_loop" >> "$scratch/linux-loop"
  windows_runs timed "$wine_run" "$windows_console" "$windows_fw" >> "$scratch/windows-console"
  windows_runs timed "$wine_run" cmd.exe /c "$windows_loop" >> "$scratch/windows-loop"
done

lc=$(median_ms < "$scratch/linux-console") ll=$(median_ms < "$scratch/linux-loop")
wc=$(median_ms < "$scratch/windows-console") wl=$(median_ms < "$scratch/windows-loop")
echo "runs: $runs each, medians"
echo "Linux:          console run $lc ms, sh loop of the six sessions $ll ms, own cost $(awk "BEGIN { printf \"%.1f\", $lc - $ll }") ms"
echo "Windows (wine): console run $wc ms, cmd loop of the six sessions $wl ms, own cost $(awk "BEGIN { printf \"%.1f\", $wc - $wl }") ms"

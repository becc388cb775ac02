#!/usr/bin/env bash
# Runs a Windows program under wine, in the wine prefix of the build it
# belongs to (BUILD/wine, BUILD being the first folder above the program
# that holds a CMakeCache.txt), or in WINEPREFIX when that is set. The
# prefix is made on first use, without Mono or Gecko: nothing here needs
# them. The toolchain file names this script as CMake's emulator.
# Usage: wine-run.sh PROGRAM [ARGUMENT...]
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  build=$(cd "$(dirname "$1")" && pwd)
  while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
  [ -f "$build/CMakeCache.txt" ] || { echo "wine-run.sh: $1 is in no CMake build folder; set WINEPREFIX" >&2; exit 2; }
  WINEPREFIX="$build/wine"
fi
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Tests start in parallel: one of them makes the prefix, the others wait.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot -i >/dev/null 2>&1
      # Until the prefix is written out.
      server=$(dirname "$wine")/wineserver
      [ -x "$server" ] || server=$(command -v wineserver || true)
      [ -z "$server" ] || "$server" -w
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"

#!/usr/bin/env bash
# The core's folders are layers: each includes only its own layer and those
# below it, by folder ("esptool/runner.hpp"), and nothing of a front end.
# Usage: layering_test.sh SOURCE_DIR
set -euo pipefail
cd "$1/core"
layers=(platform report device esptool explain plan record central)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
status=0 checked=0
for dir in "${layers[@]}"; do
  own=$(rank "$dir")
  while IFS= read -r file; do
    checked=$((checked + 1))
    while IFS= read -r included; do
      folder=${included%%/*}
      if [ "$folder" = "$included" ]; then
        echo "FAIL: $file includes \"$included\", which names no layer"; status=1; continue
      fi
      theirs=$(rank "$folder")
      if [ "$theirs" -lt 0 ]; then
        echo "FAIL: $file includes \"$included\", outside the core's layers"; status=1
      elif [ "$theirs" -gt "$own" ]; then
        echo "FAIL: $file ($dir) includes \"$included\" from the layer above it ($folder)"; status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  done < <(find "$dir" -name '*.[ch]pp' | sort)
done
stray=$(find . -maxdepth 1 -name '*.[ch]pp')
[ -z "$stray" ] || { echo "FAIL: sources outside a layer: $stray"; status=1; }
[ "$checked" -gt 0 ] || { echo "FAIL: no sources found"; exit 1; }
[ "$status" = 0 ] && echo "$checked core sources include only their own layer and those below it"
exit "$status"

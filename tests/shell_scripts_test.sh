#!/usr/bin/env bash
# Every shell script of the project parses and passes shellcheck, the macOS
# release script among them (it cannot run here).
set -euo pipefail
cd "$1"
status=0
while IFS= read -r -d '' script; do
  bash -n "$script" || status=1
  shellcheck "$script" || status=1
done < <(find scripts tests bench .ci -type f \( -name '*.sh' -o -name run \) -print0)
exit "$status"

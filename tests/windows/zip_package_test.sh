#!/usr/bin/env bash
# Packs the Windows build as its ZIP (cpack -G ZIP) and checks what it holds:
# the programs, stripped, in bin/; the resource folder; README.txt and the
# manual pages as text with Windows line ends; the licences; and nothing of
# the build or the tests. Runs on the build machine, not under wine.
# Usage: zip_package_test.sh CPACK BUILD_DIR OBJDUMP VERSION WAITING [PROGRAM...]
# (WAITING: the programs not built yet, separated by ";"; then it skips.)
set -euo pipefail
cpack=$1 build_dir=$2 objdump=$3 version=$4 waiting=$5
shift 5
programs=("$@")
if [ -n "$waiting" ]; then
  echo "skipped: ${waiting//;/ and } not built yet"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build_dir" && "$cpack" -G ZIP -B "$scratch" > "$scratch/cpack.log" 2>&1) ||
  fail "cpack: $(tail -n 20 "$scratch/cpack.log")"
top=dorvane-flash-$version-Windows-x86_64
zip=$scratch/$top.zip
[ -f "$zip" ] || fail "no $top.zip: $(ls "$scratch")"
# CMake reads ZIP archives as it reads tar files.
(cd "$scratch" && cmake -E tar tf "$zip") | sed 's|/$||' | sort > "$scratch/entries"
echo "The ZIP holds:"
sed 's/^/  /' "$scratch/entries"

doc=$top/share/doc/dorvane-flash
wanted=("$top/README.txt" "$top/lib/dorvane-flash/version.json"
        "$top/lib/dorvane-flash/use-esptool-from-search-path"
        "$doc/dorvane-flash.txt" "$doc/dorvane-flash-line.txt"
        "$doc/LICENSE" "$doc/THIRD-PARTY-NOTICES.md" "$doc/nlohmann-json-MIT.txt" "$doc/PostgreSQL.txt"
        "$doc/mingw-w64/mingw-w64-common.txt" "$doc/mingw-w64/mingw-w64-x86-64-dev.txt"
        "$doc/mingw-w64/gcc-mingw-w64-base.txt")
for program in "${programs[@]}"; do wanted+=("$top/bin/$program"); done
for entry in "${wanted[@]}"; do
  grep -qxF "$entry" "$scratch/entries" || fail "the ZIP lacks $entry"
done
# Only the named programs, and nothing a build or the tests leave.
while read -r entry; do
  case $entry in
    "$top/bin/"*) printf '%s\n' "${programs[@]}" | grep -qxF "${entry#"$top/bin/"}" || fail "unexpected program $entry" ;;
    *.a | *.dll | *.lib | *.1 | *.gz | *.cmake | */include | */include/* | */wine | */wine/*)
      fail "the ZIP holds $entry" ;;
  esac
done < "$scratch/entries"

(cd "$scratch" && cmake -E tar xf "$zip")
for program in "${programs[@]}"; do
  ! "$objdump" -h "$scratch/$top/bin/$program" | grep -q '\.debug_' || fail "$program is not stripped"
done
for text in README.txt share/doc/dorvane-flash/dorvane-flash.txt share/doc/dorvane-flash/dorvane-flash-line.txt; do
  file=$scratch/$top/$text
  [ "$(grep -c $'\r$' "$file")" = "$(wc -l < "$file")" ] || fail "$text has lines without CR LF"
  ! grep -q $'[\b\e]' "$file" || fail "$text holds terminal codes"
done
grep -q "^Version $version\. " "$scratch/$top/README.txt" || fail "README.txt names no version $version"
head -n 1 "$scratch/$top/share/doc/dorvane-flash/dorvane-flash.txt" | grep -q '^DORVANE-FLASH(1) ' ||
  fail "dorvane-flash.txt: $(head -n 3 "$scratch/$top/share/doc/dorvane-flash/dorvane-flash.txt")"
grep -q 'dorvane-flash-line - flash many Dorvane X controllers at once' \
  "$scratch/$top/share/doc/dorvane-flash/dorvane-flash-line.txt" || fail "dorvane-flash-line.txt lacks its name line"
echo "ok: $top.zip"

#!/usr/bin/env bash
# Every source of core/, console/, line/ and gui/ compiles for the shipped
# platform, 64-bit Arm macOS, against macOS's own C library headers (zig's copy of
# them), with warnings as errors: what only a Mac builds cannot break
# unseen. Object files only; libserialport's, nlohmann's, SQLite's and Qt's headers
# come from include folders of their own, never from /usr/include.
# Sources that need an Apple framework are left to a Mac and named.
# Usage: macos_compile_test.sh ZIG SOURCE_DIR WORK_DIR
# Exit 77 (skipped) when zig is not there.
set -euo pipefail
zig=$1 source=$2 work=$3
if [ -z "$zig" ] || [ ! -x "$zig" ]; then
  echo "SKIPPED: zig is not installed (scripts/setup.sh installs it with npm; npm could not fetch it here)"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work/serialport" "$work/json" "$work/sqlite" "$work/pq" "$work/objects"
cp /usr/include/sqlite3.h "$work/sqlite/"
pq_include=$(pkg-config --variable=includedir libpq)
cp "$pq_include/libpq-fe.h" "$pq_include/postgres_ext.h" "$pq_include/pg_config_ext.h" "$work/pq/"
serialport_include=$(pkg-config --variable=includedir libserialport)
cp "$serialport_include/libserialport.h" "$work/serialport/"
cp -r "$(dirname "$(find /usr/include -maxdepth 2 -name json.hpp -path '*nlohmann*' | head -n 1)")" "$work/json/"
qt=$(find /usr/include -maxdepth 2 -type d -name qt6 | head -n 1)
[ -d "$qt/QtWidgets" ] || { echo "FAIL: Qt 6's headers not found under /usr/include"; exit 1; }
ln -s "$qt" "$work/qt6"

# Left to a Mac: they need an Apple framework zig does not carry.
needs_framework=(core/platform/sleep_inhibitor_macos.cpp core/platform/rsa_pss_macos.cpp)
# Not built for macOS at all (nor *_windows.cpp).
linux_only=(core/platform/sleep_inhibitor_logind.cpp core/platform/running_executable_linux.cpp
  core/platform/rsa_pss_openssl.cpp core/platform/digest_openssl.cpp)

cd "$source"
compile() {
  local file=$1 name
  name=$(echo "$file" | tr / _)
  if ! "$zig" c++ -target aarch64-macos -std=c++20 -Wall -Wextra -Wpedantic -Werror \
      -Icore -Iconsole -Iline -Igui -I"$work/serialport" -I"$work/json" -I"$work/sqlite" -I"$work/pq" \
      -I"$work/qt6" -I"$work/qt6/QtCore" -I"$work/qt6/QtGui" -I"$work/qt6/QtWidgets" \
      -DDORVANE_RESOURCE_SUBDIR='"lib/dorvane-flash"' -DDORVANE_ESPTOOL_MARKER='"use-esptool-from-search-path"' -DDORVANE_VERSION='"1.0.0"' \
      -c -o "$work/objects/$name.o" "$file" 2> "$work/objects/$name.errors"; then
    { echo "FAIL: $file does not compile for aarch64-macos:"; head -n 20 "$work/objects/$name.errors"; } > "$work/objects/$name.failed"
  fi
}
sources=()
while IFS= read -r file; do
  skip=0
  for left in "${needs_framework[@]}" "${linux_only[@]}"; do [ "$file" = "$left" ] && skip=1; done
  case "$file" in *_windows.cpp) skip=1 ;; esac
  [ "$skip" = 1 ] || sources+=("$file")
done < <(find core console line gui -name '*.cpp' | sort)
[ ${#sources[@]} -gt 0 ] || { echo "FAIL: no sources found under $source"; exit 1; }
jobs=$(nproc)
for file in "${sources[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  compile "$file" &
done
wait
if compgen -G "$work/objects/*.failed" > /dev/null; then
  cat "$work"/objects/*.failed
  exit 1
fi
echo "${#sources[@]} sources compile for aarch64-macos; left to a Mac (Apple frameworks): ${needs_framework[*]}"

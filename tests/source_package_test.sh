#!/usr/bin/env bash
# The source package holds exactly the files git tracks, from a clone whose
# path holds "/builds/" (as GitLab CI checks out) and whose tree holds what a
# build, the macOS recipe and editors leave behind.
# Usage: source_package_test.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake_bin=$1 source_dir=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! git -C "$source_dir" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  echo "not a git checkout: skipped"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clone=$scratch/builds/group/dorvane-flash
git clone -q --no-hardlinks "$source_dir" "$clone"
mkdir -p "$clone/dist/Dorvane X Flash Tool.app" "$clone/.vscode" "$clone/Testing" "$clone/.idea"
touch "$clone/dist/Dorvane X Flash Tool.app/x" "$clone/.vscode/settings.json" "$clone/.DS_Store" \
      "$clone/CMakeUserPresets.json" "$clone/Testing/log" "$clone/.idea/misc.xml" "$clone/core/stray.orig"
"$cmake_bin" -S "$clone" -B "$clone/build-source" -G Ninja -DDORVANE_BUILD_GUI=OFF -DDORVANE_BUILD_TESTS=OFF \
  -DDORVANE_BUILD_BENCH=OFF > "$scratch/configure.log" 2>&1 || fail "configure: $(tail -n 20 "$scratch/configure.log")"
(cd "$clone/build-source" && cpack --config CPackSourceConfig.cmake -B "$scratch/out" > "$scratch/cpack.log" 2>&1) ||
  fail "cpack: $(tail -n 20 "$scratch/cpack.log")"
package=$(echo "$scratch"/out/dorvane-flash-*-Source.tar.gz)
[ -f "$package" ] || fail "no source package: $(ls "$scratch/out")"
tar -tzf "$package" | grep -v '/$' | sed 's|^[^/]*/||' | sort > "$scratch/packed"
git -C "$clone" ls-files | sort > "$scratch/tracked"
diff -u "$scratch/tracked" "$scratch/packed" > "$scratch/diff" || fail "the source package differs from git ls-files: $(cat "$scratch/diff")"
echo "source package: $(wc -l < "$scratch/packed") files, exactly the tracked ones, from a /builds/ path"

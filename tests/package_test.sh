#!/usr/bin/env bash
# Packs the build with CPack (Linux: tgz and .deb) and checks both: names
# with the architecture, the .deb's control fields and file list, stripped
# programs, and the tgz holding the same tree.
set -euo pipefail
build_dir=$1 with_window=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build_dir" && cpack -B "$scratch" > "$scratch/cpack.log" 2>&1) || fail "cpack: $(tail -n 20 "$scratch/cpack.log")"
arch=$(dpkg --print-architecture)
deb=$scratch/dorvane-flash_1.0.0_${arch}.deb
tgz=$scratch/dorvane-flash-1.0.0-Linux-$(uname -m).tar.gz
[ -f "$deb" ] || fail "no $deb: $(ls "$scratch")"
[ -f "$tgz" ] || fail "no $tgz: $(ls "$scratch")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = dorvane-flash ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[[ "$(field Description)" == *"Dorvane X controller"* ]] || fail "Description: $(field Description)"
[[ "$(field Depends)" == *"libserialport0"* ]] || fail "Depends lacks libserialport0: $(field Depends)"
[ "$(field Suggests)" = pipx ] || fail "Suggests: $(field Suggests)"
# Debian's own checks: no error, no warning that an override does not
# explain, and none of the hardening tags (which lintian only reports).
lintian -I --tag-display-limit 0 "$deb" > "$scratch/lintian.log" 2>&1 || fail "lintian: $(cat "$scratch/lintian.log")"
! grep -E '^(E|W): |hardening-' "$scratch/lintian.log" || fail "lintian: $(cat "$scratch/lintian.log")"

wanted=(./usr/bin/dorvane-flash ./usr/lib/dorvane-flash/ ./usr/lib/dorvane-flash/version.json
        ./usr/lib/udev/rules.d/60-dorvane-flash.rules
        ./usr/share/doc/dorvane-flash/LICENSE ./usr/share/doc/dorvane-flash/THIRD-PARTY-NOTICES.md
        ./usr/share/doc/dorvane-flash/copyright ./usr/share/doc/dorvane-flash/changelog.gz
        ./usr/share/man/man1/dorvane-flash.1.gz ./usr/bin/dorvane-flash-line ./usr/share/man/man1/dorvane-flash-line.1.gz)
if [ "$with_window" = ON ]; then
  [[ "$(field Depends)" == *"libqt6widgets6"* ]] || fail "Depends lacks libqt6widgets6: $(field Depends)"
  wanted+=(./usr/bin/dorvane-flash-gui ./usr/share/applications/com.dorvane.flashtool.desktop
           ./usr/share/applications/com.dorvane.flashtool.line.desktop
           ./usr/share/metainfo/com.dorvane.flashtool.metainfo.xml
           ./usr/share/icons/hicolor/scalable/apps/dorvane-flash.svg ./usr/share/man/man1/dorvane-flash-gui.1.gz)
  for size in 16 24 32 48 64 128 256 512; do wanted+=("./usr/share/icons/hicolor/${size}x$size/apps/dorvane-flash.png"); done
fi
dpkg-deb -c "$deb" | awk '{print $6}' > "$scratch/deb-files"
for path in "${wanted[@]}"; do
  grep -qxF "$path" "$scratch/deb-files" || fail "the .deb lacks $path"
done

mkdir "$scratch/deb" "$scratch/tgz"
dpkg-deb -x "$deb" "$scratch/deb"
for program in "$scratch"/deb/usr/bin/*; do
  ! grep -q '\.symtab' <<< "$(readelf -S "$program")" || fail "$(basename "$program") is not stripped"
done
# The shipped configuration: the layout, security and start checks, and the product's name.
shipped=$scratch/deb/usr/lib/dorvane-flash/version.json
for key in '"boot_check": *true' '"name": *"Dorvane X"'; do
  grep -qE "$key" "$shipped" || fail "the .deb's version.json lacks $key: $(cat "$shipped")"
done
tar -xzf "$tgz" -C "$scratch/tgz"
(cd "$scratch/deb/usr" && find . | sort) > "$scratch/deb-tree"
(cd "$scratch"/tgz/dorvane-flash-* && find . | sort) > "$scratch/tgz-tree"
diff "$scratch/deb-tree" "$scratch/tgz-tree" > /dev/null || fail "the tgz and the .deb differ: $(diff "$scratch/deb-tree" "$scratch/tgz-tree")"
cmp -s "$shipped" "$scratch"/tgz/dorvane-flash-*/lib/dorvane-flash/version.json || fail "the tgz's version.json differs"
echo "packages: $(basename "$deb") and $(basename "$tgz")"

#!/usr/bin/env bash
# Installs the cross tools that are missing (Debian 12, as root) and builds
# the libraries the Windows programs link statically -- SQLite, libpq and
# GoogleTest, and nlohmann/json's headers -- with the mingw-w64 compilers
# from Debian's own source packages, into a cache outside the clone:
#   ${DORVANE_TOOLS_DIR:-/opt/dorvane-flash-tools}/mingw-w64/<package>-<version>
# with a link <package> to the version in use. A package is built again only
# when its version or its recipe in this script changes (a stamp file in
# each folder holds both).
# The recipes below are called by name.
# shellcheck disable=SC2317
set -euo pipefail
cd "$(dirname "$0")/.."
tools=${DORVANE_TOOLS_DIR:-/opt/dorvane-flash-tools}
cache="$tools/mingw-w64"
jobs=${DORVANE_JOBS:-4}

host=x86_64-w64-mingw32
CC=$host-gcc-posix
CXX=$host-g++-posix
AR=$host-ar
RANLIB=$host-ranlib
cflags=(-O2 -g0)

# tcl makes SQLite's amalgamation; dpkg-dev unpacks the source packages;
# groff renders the manual pages as text for the ZIP; python3 runs the
# COM-port harness of the Windows tests.
bash scripts/install-missing.sh g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev tcl make perl groff-base \
  cmake ninja-build pkg-config xz-utils python3

# apt-get source needs deb-src lines: the same archives as the binary ones.
have_source_lines() {
  grep -qsE '^(Types:.*\bdeb-src\b|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
if ! have_source_lines; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/dorvane-deb-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/dorvane-deb-src.list
  fi
  have_source_lines || { echo "No apt sources to add deb-src lines to" >&2; exit 1; }
  apt-get update -qq
fi

# The versions of a source package that apt knows, newest first. A mirror
# may lack the newest (a security update), so each is tried in turn.
source_versions() {
  local versions
  versions=$(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' || true)
  if [ -z "$versions" ]; then
    apt-get update -qq
    versions=$(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p')
  fi
  sort -u -r -V <<<"$versions"
}

# Writes a pkg-config file for a static library: everything in Libs, since
# nothing here is ever linked dynamically.
write_pc() {
  local prefix=$1 name=$2 version=$3 libs=$4
  mkdir -p "$prefix/lib/pkgconfig"
  cat > "$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $name for $host, static
Version: $version
Libs: -L\${libdir} $libs
Cflags: -I\${includedir}
EOF
}

# Each recipe runs in the unpacked source folder and installs into $1.

# SQLite: the amalgamation, made by the build machine's tools, compiled for
# Windows with the options Debian's libsqlite3 has that change what SQL
# accepts.
recipe_sqlite3() {
  local prefix=$1
  mkdir -p bld-native
  (cd bld-native && ../configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  $CC "${cflags[@]}" -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_MAX_SCHEMA_RETRY=25 \
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c bld-native/sqlite3.c -o sqlite3.o
  mkdir -p "$prefix/include" "$prefix/lib"
  $AR rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  install -m 644 bld-native/sqlite3.h src/sqlite3ext.h "$prefix/include/"
  write_pc "$prefix" sqlite3 "$(cat VERSION)" "-lsqlite3"
}

# libpq without OpenSSL, GSSAPI, LDAP or zlib. The PostgreSQL build makes a
# DLL and an import library; a static link needs the objects themselves,
# with those of libpgcommon and libpgport that they use.
recipe_postgresql() {
  local prefix=$1
  # Its notes on Bison and Flex (not needed for a release's sources) are
  # shown only when it fails.
  ./configure --host="$host" --without-readline --without-zlib --without-icu \
    --without-openssl --without-gssapi --without-ldap --disable-nls \
    CC="$CC" CFLAGS="${cflags[*]}" AR="$AR" RANLIB="$RANLIB" >configure.log 2>&1 ||
    { tail -n 40 configure.log >&2; return 1; }
  # Only the variants of libpgcommon and libpgport that libpq takes.
  make -s -C src/backend generated-headers >/dev/null
  make -s -j"$jobs" -C src/common libpgcommon_shlib.a >/dev/null
  make -s -j"$jobs" -C src/port libpgport_shlib.a >/dev/null
  make -s -j"$jobs" -C src/interfaces/libpq >/dev/null
  local src=$PWD objects=$PWD/objects
  mkdir -p "$objects/common" "$objects/port"
  find src/interfaces/libpq -maxdepth 1 -name '*.o' ! -name 'libpqrc.o' -exec cp {} "$objects/" \;
  (cd "$objects/common" && $AR x "$src/src/common/libpgcommon_shlib.a")
  (cd "$objects/port" && $AR x "$src/src/port/libpgport_shlib.a")
  mkdir -p "$prefix/include" "$prefix/lib"
  (cd "$objects" && $AR rcs "$prefix/lib/libpq.a" ./*.o common/*.o port/*.o)
  install -m 644 src/interfaces/libpq/libpq-fe.h src/interfaces/libpq/libpq-events.h \
    src/include/postgres_ext.h src/include/pg_config_ext.h "$prefix/include/"
  write_pc "$prefix" libpq "$(sed -n 's/^#define PG_VERSION "\(.*\)"/\1/p' src/include/pg_config.h)" \
    "-lpq -lsecur32 -lws2_32 -lshell32"
}

# GoogleTest and GoogleMock, static.
recipe_googletest() {
  local prefix=$1
  cmake -S . -B bld -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="${cflags[*]}" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build bld -j "$jobs" >/dev/null
  cmake --install bld >/dev/null
}

# Builds into <package>-<version>.partial and renames it once complete, so
# that a stopped build leaves nothing that looks built.
# nlohmann/json: its headers and CMake package files, nothing to compile.
recipe_nlohmann_json3() {
  local prefix=$1
  cmake -S . -B bld -G Ninja -DJSON_BuildTests=OFF -DJSON_Install=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --install bld >/dev/null
}

build_package() {
  local package=$1 recipe=$2 recipe_hash version name prefix stamp work started
  recipe_hash=$( (declare -f "$recipe" write_pc; echo "$host $CC $CXX ${cflags[*]}") | sha256sum | cut -c1-16)
  for version in $(source_versions "$package"); do
    name="$package-${version#*:}"
    prefix="$cache/$name"
    stamp="version=$version recipe=$recipe_hash"
    if [ "$(cat "$prefix/.stamp" 2>/dev/null)" = "$stamp" ]; then
      ln -sfn "$name" "$cache/$package"
      return 0
    fi
    work=$(mktemp -d "$cache/.work-$package.XXXXXX")
    if ! (cd "$work" && apt-get source -qq "$package=$version" >/dev/null 2>&1); then
      echo "$package $version cannot be fetched; trying an older version"
      rm -rf "$work"
      continue
    fi
    started=$SECONDS
    echo "Building $package $version for $host"
    rm -rf "$prefix.partial"
    (
      cd "$work/$(cd "$work" && find . -mindepth 1 -maxdepth 1 -type d | head -n 1)"
      "$recipe" "$prefix.partial"
      echo "$stamp" > "$prefix.partial/.stamp"
    )
    rm -rf "$work" "$prefix"
    mv "$prefix.partial" "$prefix"
    ln -sfn "$name" "$cache/$package"
    echo "Built $package in $((SECONDS - started)) s"
    return 0
  done
  echo "No version of the source package $package could be fetched" >&2
  exit 1
}

mkdir -p "$cache"
# One build of the cache at a time; what a stopped one left goes.
exec 9>"$cache/.lock"
flock 9
rm -rf "$cache"/.work-* "$cache"/*.partial
# apt's lists once, before the builds run side by side (libpq's configure
# alone takes most of the time).
source_versions sqlite3 >/dev/null
status=0
pids=()
for package in sqlite3:recipe_sqlite3 postgresql-15:recipe_postgresql googletest:recipe_googletest \
  nlohmann-json3:recipe_nlohmann_json3; do
  build_package "${package%%:*}" "${package#*:}" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"

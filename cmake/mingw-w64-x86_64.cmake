# Cross-builds the console and line programs for 64-bit Windows with
# Debian's mingw-w64 compilers (the -posix flavour: std::thread), against the
# libraries scripts/build-windows-deps.sh builds into the tools folder. Test
# programs run under wine, in a wine prefix of the build's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DORVANE_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${DORVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DORVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${DORVANE_MINGW_HOST}-windres)

# try_compile reads this file again, without the cache.
if(NOT DEFINED DORVANE_TOOLS_DIR)
  if(DEFINED ENV{DORVANE_TOOLS_DIR})
    set(DORVANE_TOOLS_DIR "$ENV{DORVANE_TOOLS_DIR}")
  else()
    set(DORVANE_TOOLS_DIR "/opt/dorvane-flash-tools")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DORVANE_TOOLS_DIR)

set(dorvane_mingw_prefixes "")
foreach(package IN ITEMS sqlite3 postgresql-15 googletest nlohmann-json3)
  list(APPEND dorvane_mingw_prefixes "${DORVANE_TOOLS_DIR}/mingw-w64/${package}")
endforeach()
# The compiler's own files first, then the built libraries; programs come
# from the build machine, everything else only from these.
set(CMAKE_FIND_ROOT_PATH /usr/${DORVANE_MINGW_HOST} ${dorvane_mingw_prefixes})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the built libraries' files.
list(TRANSFORM dorvane_mingw_prefixes APPEND "/lib/pkgconfig" OUTPUT_VARIABLE dorvane_pkgconfig_dirs)
string(REPLACE ";" ":" dorvane_pkgconfig_dirs "${dorvane_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${dorvane_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Self-contained programs: no libstdc++, libgcc or winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs the tests (and gtest's discovery) in a wine prefix made on first
# use beside the build, never the user's own ~/.wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")

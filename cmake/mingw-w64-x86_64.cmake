# Cross-compiles yav.exe for 64-bit Windows with Debian's mingw-w64 (the -posix compilers,
# whose C++ library has std::thread) and runs what it builds under wine:
#
#   scripts/install-deps --windows
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_BUILD_TYPE=Release
#
# Libraries are found only in the mingw sysroot and in the folder that
# `scripts/install-deps --windows` builds, never among the Linux ones under /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(yav_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${yav_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${yav_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${yav_mingw}-windres)
set(CMAKE_AR ${yav_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${yav_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# Keep in step with scripts/install-deps (mingw_deps_dir).
if(DEFINED ENV{YAV_MINGW_DEPS} AND NOT "$ENV{YAV_MINGW_DEPS}" STREQUAL "")
  set(yav_mingw_deps "$ENV{YAV_MINGW_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(yav_mingw_deps "$ENV{XDG_CACHE_HOME}/yav/mingw-deps")
else()
  set(yav_mingw_deps "$ENV{HOME}/.cache/yav/mingw-deps")
endif()
set(YAV_MINGW_DEPS "${yav_mingw_deps}" CACHE PATH "Windows libraries built by scripts/install-deps --windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES YAV_MINGW_DEPS)
if(NOT EXISTS "${YAV_MINGW_DEPS}/include/sqlite3.h")
  message(FATAL_ERROR "No Windows libraries in ${YAV_MINGW_DEPS}: run scripts/install-deps --windows")
endif()

set(CMAKE_FIND_ROOT_PATH "${YAV_MINGW_DEPS}" /usr/${yav_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The package registry of this Linux user and of the system names Linux builds.
set(CMAKE_FIND_USE_PACKAGE_REGISTRY OFF)
set(CMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY OFF)

# Test programs (and GoogleTest's discovery) run under wine, through cmake/wine-run, which
# starts again a program that wine ended before any of its tests began.
find_program(YAV_WINE wine)
if(YAV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
endif()

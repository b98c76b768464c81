# Cross build for 32-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# wine, through a wrapper that runs a program once more when wine itself
# died of a crash signal (see the wrapper).
get_filename_component(ORV_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run
                       ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE_RUN})
# zstd and libsodium: static builds for this target made by
# scripts/win32-deps in build/win32-deps (the environment's ORV_WIN32_DEPS
# names another prefix). pkg-config looks there alone, under the same
# module names as natively.
if(DEFINED ENV{ORV_WIN32_DEPS})
  set(ORV_WIN32_DEPS $ENV{ORV_WIN32_DEPS})
else()
  get_filename_component(ORV_WIN32_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/win32-deps
                         ABSOLUTE)
endif()
# orvhost and the tests need them; the library alone (-DORV_HOST=OFF
# -DORV_TESTS=OFF) does not.
set(ORV_WIN32_DEPS_NEEDED ON)
get_property(ORV_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(ORV_IN_TRY_COMPILE OR
   (DEFINED ORV_HOST AND NOT ORV_HOST AND DEFINED ORV_TESTS AND NOT ORV_TESTS))
  set(ORV_WIN32_DEPS_NEEDED OFF)
endif()
if(ORV_WIN32_DEPS_NEEDED AND
   (NOT EXISTS ${ORV_WIN32_DEPS}/lib/pkgconfig/libzstd.pc OR
    NOT EXISTS ${ORV_WIN32_DEPS}/lib/pkgconfig/libsodium.pc))
  message(FATAL_ERROR "The Windows build needs libzstd and libsodium built "
    "for it in ${ORV_WIN32_DEPS}: run scripts/win32-deps")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${ORV_WIN32_DEPS})
set(ENV{PKG_CONFIG_LIBDIR} ${ORV_WIN32_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

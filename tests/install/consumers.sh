#!/bin/sh
# Installs the build to a temporary prefix, checks what landed there, and
# builds tiny hosts against it that back up and restore a few records:
# one through find_package(orvbr), one through pkg-config; for Windows also
# one linked by lld-link with orvbr.lib and no C runtime. The Windows
# programs run under the emulator. Every host must write the same volumes.
#
# Environment: ORV_BUILD, ORV_SOURCE (tests/install), ORV_VERSION, ORV_MODE
# (native or mingw), ORV_CC, ORV_CFLAGS (e.g. sanitizers), ORV_GENERATOR,
# ORV_TOOLCHAIN, ORV_EMULATOR, ORV_DLLTOOL, ORV_LLD_LINK, ORV_CLANG,
# ORV_HOST (ON when orvhost is built).
set -eu

fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$ORV_BUILD" --prefix "$prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; fail "cmake --install"; }

# What a host developer needs, where the package says it is.
for f in include/orvbr.h include/orvbr_messages.h lib/pkgconfig/orvbr.pc \
         lib/cmake/orvbr/orvbrConfig.cmake lib/cmake/orvbr/orvbrConfigVersion.cmake \
         share/doc/liborvbr/reference.md; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ ! -e "$prefix/include/api" ] || fail "private headers installed"

major=${ORV_VERSION%%.*}
if [ "$ORV_MODE" = native ]; then
  [ -f "$prefix/lib/liborvbr.so.$ORV_VERSION" ] || fail "no liborvbr.so.$ORV_VERSION"
  [ "$(readlink "$prefix/lib/liborvbr.so.$major")" = "liborvbr.so.$ORV_VERSION" ] ||
    fail "liborvbr.so.$major does not link to liborvbr.so.$ORV_VERSION"
  [ "$(readlink "$prefix/lib/liborvbr.so")" = "liborvbr.so.$major" ] ||
    fail "liborvbr.so does not link to liborvbr.so.$major"
  run() { "$@"; }
  exe=""
else
  for f in bin/liborvbr.dll lib/liborvbr.dll.a lib/orvbr.lib; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
  done
  run() { $ORV_EMULATOR "$@"; }
  exe=.exe
fi

# The installed orvhost finds the installed library by itself.
if [ "$ORV_HOST" = ON ]; then
  out=$(run "$prefix/bin/orvhost$exe" --version) || fail "orvhost --version"
  echo "$out" | grep -q "ORVANE BACKUP/RESTORE API" ||
    fail "installed orvhost did not load the library: $out"
fi

# Runs the program $2 in the fresh folder $1 on the volumes vol.N there.
roundtrip() {
  mkdir -p "$1"
  if [ "$ORV_MODE" = mingw ]; then cp "$prefix/bin/liborvbr.dll" "$(dirname "$2")/"; fi
  (cd "$1" && run "$2" ${3:-}) || fail "$2 failed in $1"
  [ -f "$1/vol.1" ] && [ -f "$1/vol.2" ] || fail "$2 wrote no two volumes"
}

# 1. find_package(orvbr)
cm_args=""
if [ "$ORV_MODE" = native ]; then
  cm_args="-DCMAKE_PREFIX_PATH=$prefix"
else
  cm_args="-DCMAKE_TOOLCHAIN_FILE=$ORV_TOOLCHAIN -Dorvbr_DIR=$prefix/lib/cmake/orvbr"
fi
cmake -S "$ORV_SOURCE/consumer" -B "$tmp/cmake" -G "$ORV_GENERATOR" $cm_args \
  -DCMAKE_C_COMPILER="$ORV_CC" -DCMAKE_C_FLAGS="$ORV_CFLAGS" \
  -DORV_EXPECTED_VERSION="$ORV_VERSION" >"$tmp/cmake.log" 2>&1 &&
  cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; fail "find_package consumer did not build"; }
roundtrip "$tmp/run-cmake" "$tmp/cmake/roundtrip$exe" vol

# 2. pkg-config --cflags --libs orvbr
pc_flags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags --libs orvbr) ||
  fail "pkg-config knows no orvbr"
[ "$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --modversion orvbr)" = "$ORV_VERSION" ] ||
  fail "orvbr.pc has the wrong version"
mkdir -p "$tmp/pc"
# shellcheck disable=SC2086
"$ORV_CC" -std=c99 -Wall -Wextra -Werror -pedantic $ORV_CFLAGS \
  "$ORV_SOURCE/consumer/main.c" "$ORV_SOURCE/consumer/roundtrip.c" \
  $pc_flags -o "$tmp/pc/roundtrip$exe" || fail "pkg-config consumer did not build"
if [ "$ORV_MODE" = native ]; then
  LD_LIBRARY_PATH="$prefix/lib" roundtrip "$tmp/run-pc" "$tmp/pc/roundtrip" vol
else
  roundtrip "$tmp/run-pc" "$tmp/pc/roundtrip.exe" vol
fi
cmp "$tmp/run-cmake/vol.1" "$tmp/run-pc/vol.1" && cmp "$tmp/run-cmake/vol.2" "$tmp/run-pc/vol.2" ||
  fail "the two hosts wrote different volumes"

# 3. MSVC-style: orvbr.lib and lld-link, no C runtime. KERNEL32's import
# library holds the one function the entry point needs.
if [ "$ORV_MODE" = mingw ]; then
  d=$tmp/msvc
  mkdir -p "$d"
  printf 'LIBRARY KERNEL32.dll\nEXPORTS\nExitProcess@4\n' >"$d/kernel32.def"
  "$ORV_DLLTOOL" -m i386 -k -d "$d/kernel32.def" -l "$d/kernel32.lib" || fail "kernel32.lib"
  for c in roundtrip entry; do
    "$ORV_CLANG" --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O0 \
      -Wall -Wextra -Werror -I"$prefix/include" -c "$ORV_SOURCE/consumer/$c.c" -o "$d/$c.obj" ||
      fail "clang $c.c"
  done
  "$ORV_LLD_LINK" /nologo /nodefaultlib /entry:orvc_start /subsystem:console \
    /out:"$d/roundtrip.exe" "$d/roundtrip.obj" "$d/entry.obj" \
    "$prefix/lib/orvbr.lib" "$d/kernel32.lib" || fail "lld-link with orvbr.lib"
  roundtrip "$tmp/run-msvc" "$d/roundtrip.exe"
  cmp "$tmp/run-cmake/vol.1" "$tmp/run-msvc/vol.1" && cmp "$tmp/run-cmake/vol.2" "$tmp/run-msvc/vol.2" ||
    fail "the lld-link host wrote different volumes"
fi
echo "install and consumers: ok"

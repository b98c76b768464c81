#!/bin/sh
# library_alone.sh SOURCE GENERATOR: the library builds by itself with
# -DORV_HOST=OFF -DORV_TESTS=OFF, without looking for CLI11, xxHash or
# GoogleTest.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -S "$1" -B "$tmp" -G "$2" -DCMAKE_BUILD_TYPE=Release \
  -DORV_HOST=OFF -DORV_TESTS=OFF >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; echo "FAIL: configure" >&2; exit 1; }
if grep -Eqi '^(ORVHOST_CLI11_DIR|ORVHOST_XXHASH_DIR|CLI11_DIR|gtest|gmock|BUILD_GMOCK|INSTALL_GTEST)' \
     "$tmp/CMakeCache.txt" || [ -d "$tmp/googletest" ]; then
  echo "FAIL: the library alone looked for CLI11, xxHash or GoogleTest" >&2
  exit 1
fi
cmake --build "$tmp" --target orvbr -j 4 >>"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; echo "FAIL: build" >&2; exit 1; }
[ -n "$(find "$tmp/lib" -name 'liborvbr.so*' -type f)" ] ||
  { echo "FAIL: no library built" >&2; exit 1; }

#!/bin/sh
# embedded.sh SOURCE GENERATOR: a project that takes liborvbr in with
# add_subdirectory (embed/) configures and builds, finds the library's
# outputs in the library's own build folder, and its host backs up and
# restores a few records there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$here/embed" -B "$tmp/build" -G "$2" -DCMAKE_BUILD_TYPE=Release \
  -DORV_EMBEDDED_SOURCE="$1" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "configure"; }
cmake --build "$tmp/build" -j 4 >>"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "build"; }
[ -n "$(find "$tmp/build/liborvbr/lib" -name 'liborvbr.so*' -type f)" ] ||
  fail "the library is not in its own build folder"
version=$(sed -n 's/^#define ORVBR_VERSION "\(.*\)"$/\1/p' \
  "$tmp/build/liborvbr/generated/orvbr_version.h")
[ "$version" = "$3" ] || fail "orvbr_version.h says '$version', not $3"
mkdir "$tmp/run"
(cd "$tmp/run" && "$tmp/build/roundtrip" vol) || fail "the embedding host failed"
[ -f "$tmp/run/vol.1" ] && [ -f "$tmp/run/vol.2" ] || fail "the host wrote no two volumes"

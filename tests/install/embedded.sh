#!/bin/sh
# embedded.sh SOURCE GENERATOR VERSION: a project that takes liborvbr in
# with add_subdirectory (embed/) configures and builds, finds the library's
# outputs in the library's own build folder, and its host backs up and
# restores a few records there; with the host on, orvhost is built beside
# the library and backs up and restores a file through it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for with_host in OFF ON; do
  build=$tmp/build-$with_host
  cmake -S "$here/embed" -B "$build" -G "$2" -DCMAKE_BUILD_TYPE=Release \
    -DORV_EMBEDDED_SOURCE="$1" -DORV_EMBED_HOST=$with_host >"$tmp/log" 2>&1 ||
    { cat "$tmp/log"; fail "configure (host $with_host)"; }
  cmake --build "$build" -j 4 >>"$tmp/log" 2>&1 ||
    { cat "$tmp/log"; fail "build (host $with_host)"; }
  [ -n "$(find "$build/liborvbr/lib" -name 'liborvbr.so*' -type f)" ] ||
    fail "the library is not in its own build folder (host $with_host)"
  version=$(sed -n 's/^#define ORVBR_VERSION "\(.*\)"$/\1/p' \
    "$build/liborvbr/generated/orvbr_version.h")
  [ "$version" = "$3" ] || fail "orvbr_version.h says '$version', not $3"
  run=$tmp/run-$with_host
  mkdir "$run"
  (cd "$run" && "$build/roundtrip" vol) || fail "the embedding host failed"
  [ -f "$run/vol.1" ] && [ -f "$run/vol.2" ] || fail "the host wrote no two volumes"

  orvhost=$build/liborvbr/lib/orvhost
  if [ $with_host = OFF ]; then
    [ ! -e "$orvhost" ] || fail "orvhost was built with the host off"
    continue
  fi
  [ -x "$orvhost" ] || fail "orvhost is not beside the library"
  "$orvhost" --version >"$tmp/version" 2>&1 || { cat "$tmp/version"; fail "orvhost --version"; }
  grep -qx "orvhost $3" "$tmp/version" || { cat "$tmp/version"; fail "orvhost is not version $3"; }
  head -c 300000 /dev/urandom >"$run/in.bin"
  (cd "$run" && "$orvhost" backup --stripes 2 --capacity 256 in.bin &&
   "$orvhost" restore -o out.bin) >"$tmp/host.log" 2>&1 ||
    { cat "$tmp/host.log"; fail "orvhost's backup and restore"; }
  cmp -s "$run/in.bin" "$run/out.bin" || fail "orvhost restored other bytes"
done

#!/bin/bash
# End-to-end tests of what a restore puts on the media and of I/O errors
# while a set is read: the output is synced before its rename and its
# folder after, a failed sync fails the restore, a partial output that a
# killed restore left is replaced only when it is ours, and a file system
# that fails (EIO, a stale handle, a lost connection, reads interrupted
# for ever, a failed close) ends verify and restore with 2 and the
# system's reason, never with "damaged" (1).
#
#   io_e2e.sh PREFIX ORVHOST GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# GROUP is output or readerrors. The system's failures are injected with
# strace into the calls on one file; cases that need strace, links, FIFOs
# or other users are posix-only and left out under the emulator; a group
# with nothing left to run exits with 77.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host group -- "$@"
native=1
[ -z "$prefix" ] || native=0
have_strace=0
[ $native -eq 1 ] && command -v strace >/dev/null && have_strace=1
under_strace="$strace_cmd -f -qq"

e2e_workdir
orv_input=/dev/null

# A 2-stripe set of 1,500,000 bytes over several volumes per stripe.
geometry=(--capacity 256 --record 16384)
make_data in.bin 1500000
orv backup --stripes 2 "${geometry[@]}" in.bin
[ "$rc" -eq 0 ] || { fail "backup for the cases"; exit 1; }

# A volume's file, wherever the set's layout keeps it.
volume() { find orv-backup -name "$1" -type f | head -1; }

# Runs orvhost under strace, failing the calls CALLS on PATH with ERRNO.
orv_failing() {  # PATH CALLS ERRNO ARGS...
  local path=$1 calls=$2 err=$3
  shift 3
  local saved=$prefix
  prefix="$under_strace -o /dev/null -P $path -e trace=$calls -e inject=$calls:error=$err"
  orv "$@"
  prefix=$saved
}

test_output() {
  # Nothing of ours in the way: a leftover of a killed restore is replaced
  # without --force, but an existing output still needs it.
  echo "left by a killed restore" >out.bin.partial
  echo "precious" >out.bin
  orv restore --unattended -o out.bin
  expect_rc 2 "an existing output beside a leftover"
  expect_err "out.bin exists; give --force" "an existing output beside a leftover"
  [ "$(cat out.bin.partial)" = "left by a killed restore" ] ||
    fail "a refused restore touched the leftover"
  rm -f out.bin
  orv restore --unattended -o out.bin
  expect_rc 0 "a leftover of a killed restore"
  expect_err "replaced out.bin.partial" "a leftover of a killed restore"
  cmp -s out.bin in.bin || fail "a leftover of a killed restore: data differs"
  [ ! -e out.bin.partial ] || fail "a leftover of a killed restore: it stayed"
  rm -f out.bin

  if [ $native -eq 0 ]; then
    echo "left out under the emulator: links, FIFOs, other users' files, flock and strace are posix's"
    return
  fi

  # What else may lie at OUT.partial is refused, and left as it is.
  echo "keep me" >precious
  local as_nobody=0
  [ "$(id -u)" -eq 0 ] && as_nobody=1
  # what | how it is made | what the refusal says
  local cases=(
    "a symbolic link|ln -s precious out.bin.partial|is a symbolic link"
    "a dangling link|ln -s nowhere out.bin.partial|is a symbolic link"
    "a FIFO|mkfifo out.bin.partial|is a FIFO"
    "a folder|mkdir out.bin.partial|is a directory"
  )
  [ $as_nobody -eq 1 ] &&
    cases+=("a file of another user|make_theirs|belongs to another user")
  make_theirs() { echo "theirs" >out.bin.partial && chown 65534:65534 out.bin.partial; }
  for c in "${cases[@]}"; do
    IFS='|' read -r what how text <<<"$c"
    rm -rf out.bin.partial
    $how
    orv restore --unattended -o out.bin
    expect_rc 2 "$what at out.bin.partial"
    expect_err "out.bin.partial $text" "$what at out.bin.partial"
    [ -e out.bin.partial ] || [ -L out.bin.partial ] || fail "$what at out.bin.partial: removed"
    [ ! -e out.bin ] || fail "$what at out.bin.partial: out.bin made"
  done
  [ "$(cat precious)" = "keep me" ] || fail "a link's target changed"
  rm -rf out.bin.partial

  # A partial output that a running restore holds is no leftover. (The
  # lock is this shell's, through descriptor 9; orvhost does not inherit it.)
  echo "being written" >out.bin.partial
  exec 9<out.bin.partial
  flock -x 9
  orv restore --unattended -o out.bin 9<&-
  expect_rc 2 "a partial output being written"
  expect_err "out.bin.partial is being written by another restore" "a partial output being written"
  [ "$(cat out.bin.partial)" = "being written" ] || fail "a held partial output changed"
  exec 9<&-
  rm -f out.bin.partial

  [ $have_strace -eq 1 ] || { echo "strace is missing: the sync cases are left out"; return; }

  # The data is synced before the rename, and the folder after it.
  mkdir -p sub
  $under_strace -y -o sync.txt -e trace=fsync,fdatasync,rename,renameat,renameat2 \
    "$host" restore --unattended -o sub/out.bin >out.txt 2>err.txt
  rc=$?
  expect_rc 0 "a restore under strace"
  cmp -s sub/out.bin in.bin || fail "a restore under strace: data differs"
  local file_sync rename folder_sync
  file_sync=$(grep -n 'sync([0-9]*<[^>]*/sub/out.bin.partial>' sync.txt | grep '= 0' | head -1 | cut -d: -f1)
  rename=$(grep -n 'rename.*"sub/out.bin.partial".*"sub/out.bin"' sync.txt | grep '= 0' | head -1 | cut -d: -f1)
  folder_sync=$(grep -n "fsync([0-9]*<$work/sub>" sync.txt | grep '= 0' | tail -1 | cut -d: -f1)
  if [ -z "$file_sync" ] || [ -z "$rename" ] || [ -z "$folder_sync" ] ||
     [ "$file_sync" -ge "$rename" ] || [ "$rename" -ge "$folder_sync" ]; then
    fail "sync order: file at ${file_sync:-never}, rename at ${rename:-never}, folder at ${folder_sync:-never}: $(grep -v '^[0-9]* *--- ' sync.txt | tail -4 | tr '\n' ' ')"
  fi
  rm -rf sub

  # A sync that fails fails the restore, with the system's reason, and
  # OUT is not put in place.
  echo "precious" >keep.bin
  cp keep.bin keep.orig
  orv_failing "$work/keep.bin.partial" fsync EIO restore --unattended --force -o keep.bin
  expect_rc 2 "the output's sync failing"
  expect_err "syncing keep.bin.partial failed: Input/output error" "the output's sync failing"
  cmp -s keep.bin keep.orig || fail "the output's sync failing: keep.bin changed"
  [ ! -e keep.bin.partial ] || fail "the output's sync failing: its partial file stayed"
  mkdir -p sub
  orv_failing sub fsync EIO restore --unattended -o sub/out.bin
  expect_rc 2 "the folder's sync failing"
  expect_err "syncing the folder of sub/out.bin failed: Input/output error" \
    "the folder's sync failing"
  expect_no_err "restore done" "the folder's sync failing"
}

test_readerrors() {
  echo "precious" >keep.bin
  cp keep.bin keep.orig
  # Damage is what was read and found wrong: verify says 1.
  cp -r orv-backup pristine
  flip_byte "$(volume backup1.2)" $((228 + 3 * 16384 + 1000))
  orv verify --unattended
  expect_rc 1 "a damaged record"
  expect_err "the backup is damaged or incomplete" "a damaged record"
  rm -rf orv-backup && mv pristine orv-backup

  if [ $native -eq 0 ]; then
    echo "left out under the emulator: link loops and strace's injected faults are posix's"
    return
  fi

  # A link at a volume's name, even one the system cannot resolve, is
  # refused by its name before anything is read: it is not missing.
  local vol
  vol=$(volume backup0.2)
  mv "$vol" "$vol.real"
  ln -s "$(basename "$vol")" "$vol"  # a link to itself
  local verb want=1  # damage: verify ends with 1, a restore with 2
  for verb in "verify" "restore --force -o keep.bin"; do
    orv $verb --unattended
    expect_rc $want "$verb, a link loop for a volume"
    want=2
    expect_err "backup0.2 is a symbolic link" "$verb, a link loop for a volume"
    expect_no_err "is missing" "$verb, a link loop for a volume"
  done
  rm "$vol" && mv "$vol.real" "$vol"
  cmp -s keep.bin keep.orig || fail "a link loop for a volume: keep.bin changed"

  [ $have_strace -eq 1 ] || { echo "strace is missing: the injected faults are left out"; return; }
  vol=$(volume backup1.2)
  # what | calls failed on the volume | errno | what the message says
  local cases=(
    "an I/O error on reads|read,pread64|EIO|Input/output error"
    "an I/O error only the library meets|read|EIO|stripe 1, volume 2"
    "a stale handle on reads|read,pread64|ESTALE|a stale file handle: the network file system lost the file"
    "a lost connection on stat|stat,newfstatat,statx|ENOTCONN|the file system is no longer connected"
    "a stale handle at the open|open,openat|ESTALE|a stale file handle"
    "reads interrupted for ever|read,pread64|EINTR|Interrupted system call"
    "a failed close|close|EIO|closing"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r what calls err text <<<"$c"
    orv_failing "$vol" "$calls" "$err" verify --unattended
    expect_rc 2 "verify, $what"
    expect_err "$text" "verify, $what"
    expect_no_err "damaged or incomplete" "verify, $what"
    expect_no_err "is missing" "verify, $what"
    orv_failing "$vol" "$calls" "$err" restore --unattended --force -o keep.bin
    expect_rc 2 "restore, $what"
    expect_err "$text" "restore, $what"
    expect_no_err "restore done" "restore, $what"
    cmp -s keep.bin keep.orig || fail "restore, $what: keep.bin changed"
    [ ! -e keep.bin.partial ] || fail "restore, $what: its partial file stayed"
  done
  # The set itself was never touched: it verifies.
  orv verify --unattended
  expect_rc 0 "verify after the faults"
}

run_group "$group" output readerrors

#!/bin/bash
# End-to-end tests of orvhost: runs the built program on real volume files.
#
#   e2e.sh PREFIX ORVHOST GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# GROUP is one of roundtrip, faults, inspect, cancel, interrupt, usage
# (interrupt with the test build orvhost_hooked as ORVHOST). All paths
# handed to orvhost are relative, so that they mean the same under wine.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host group -- "$@"
e2e_workdir

# The hash that a summary line on stderr reports.
summary_hash() { grep -oE '(xxh3-128|stream digest) [0-9a-f]{32}' err.txt | head -1; }


# A 4-stripe backup of 3,000,000 bytes with 256 KB volumes and 16 KiB
# records: 15 records on volume 1 (after the 512-byte stream header), 15
# on each later volume, 4 volumes per stripe.
# The set is backed up once and copied afresh for each case, so that its
# generation folder, $gen, keeps its name from case to case.
fresh_set() {
  rm -rf orv-backup out.bin
  [ -f in.bin ] || make_data in.bin 3000000
  if [ -d pristine ] && cmp -s in.bin pristine.in; then
    cp -a pristine orv-backup
  else
    rm -rf pristine
    orv backup --stripes 4 --capacity 256 --record 16384 in.bin
    [ "$rc" -eq 0 ] || { fail "backup for the fault cases"; exit 1; }
    cp -a orv-backup pristine && cp in.bin pristine.in
  fi
  gen=$(gen_of orv-backup)
  [ -n "$gen" ] || { fail "the backup for the fault cases made no generation"; exit 1; }
}
data_offset() {  # RECORD-ON-VOLUME (from 0) BYTE: offset in a later volume
  echo $((228 + $1 * 16384 + $2))
}

test_roundtrip() {
  # size, stripes, how the input is given
  local cases=(
    "1234567 1 file"
    "2000000 4 file"
    "1500000 4 stdin"
    "$((16352 * 20)) 4 file"
    "0 1 file"
    "900000 1 stdin"
  )
  for c in "${cases[@]}"; do
    set -- $c
    local size=$1 stripes=$2 how=$3 what="round trip of $1 bytes, $2 stripes, $3"
    rm -rf orv-backup in.bin out.bin
    make_data in.bin "$size"
    # An empty input is backed up only when asked for.
    local empty=
    [ "$size" -ne 0 ] || empty=--allow-empty
    if [ "$how" = stdin ]; then
      $prefix "$host" backup --stripes "$stripes" --capacity 256 --record 16384 $empty - \
        <in.bin >out.txt 2>err.txt
      rc=$?
    else
      orv backup --stripes "$stripes" --capacity 256 --record 16384 $empty in.bin
    fi
    expect_rc 0 "$what: backup"
    expect_err "backup done: $size bytes" "$what: backup summary"
    local hash files
    hash=$(summary_hash)
    [ -n "$hash" ] || fail "$what: the backup summary names no stream hash"
    # One generation, and the summary counts the volumes the library wrote
    # into it.
    gen=$(gen_of orv-backup)
    [ "$(ls -A orv-backup)" = "$(basename "$gen")" ] ||
      fail "$what: the set's folder holds $(ls -A orv-backup | tr '\n' ' ')"
    expect_err "generation $(basename "$gen")" "$what: the summary names the generation"
    files=$(ls "$gen" | grep -c '^backup')
    expect_err " $files volume" "$what: backup summary volume count"
    [ "$size" -lt 1000000 ] || [ -f $gen/backup0.2 ] ||
      fail "$what: expected several volumes per stripe"
    [ ! -f "$gen/backup$stripes.1" ] || fail "$what: one stripe too many"

    orv restore -o out.bin
    expect_rc 0 "$what: restore"
    cmp -s in.bin out.bin || fail "$what: restored file differs"
    [ "$(summary_hash)" = "$hash" ] || fail "$what: restore hash $(summary_hash), backup $hash"

    orv verify
    expect_rc 0 "$what: verify"
    expect_err "verify OK: $size bytes" "$what: verify summary"

    # Standard output carries the data alone; the trace goes elsewhere.
    orv restore -o -
    expect_rc 0 "$what: restore -o -"
    cmp -s in.bin out.txt || fail "$what: restore -o - is not byte-identical"
  done

  # A 4-stripe set of large records restored into a regular file (the
  # stripes write at the records' offsets) and into a pipe (in order,
  # through the reorder window): the same bytes, the same hash.
  for size in $((3 * 1048544 + 12345)) $((8 * 1048544)); do
    local what="4 stripes of 1 MiB records, $size bytes"
    rm -rf orv-backup in.bin out.bin piped.bin
    make_data in.bin "$size"
    orv backup --stripes 4 --record 1048576 in.bin
    expect_rc 0 "$what: backup"
    local hash
    hash=$(summary_hash)
    [ -n "$hash" ] || fail "$what: the backup summary names no stream hash"
    orv restore -o out.bin
    expect_rc 0 "$what: restore into a file"
    [ "$(summary_hash)" = "$hash" ] || fail "$what: file restore hash $(summary_hash), backup $hash"
    $prefix "$host" restore -o - 2>err.txt | cat >piped.bin
    rc=${PIPESTATUS[0]}
    expect_rc 0 "$what: restore into a pipe"
    [ "$(summary_hash)" = "$hash" ] || fail "$what: pipe restore hash $(summary_hash), backup $hash"
    cmp -s out.bin piped.bin || fail "$what: the file and the pipe differ"
    cmp -s in.bin out.bin || fail "$what: the restored file differs from the input"
  done

  # Device strings given whole, for backup and for restore.
  make_data in.bin 1000000
  rm -f dev*.[0-9]*
  local d0="devname=devA0;dbtype=KTXn;capacity=256;attended=0"
  local d1="devname=devA1;DBTYPE=ktxn;Capacity=300"
  orv backup --record 20000 --device "$d0" --device "$d1" in.bin
  expect_rc 0 "backup to --device strings"
  [ -f devA0.3 ] && [ -f devA1.2 ] && [ ! -f devA2.1 ] ||
    fail "backup to --device strings: volume files devA0.N and devA1.N"
  orv restore --device "$d0" --device "$d1" --force -o out.bin
  expect_rc 0 "restore from --device strings"
  cmp -s in.bin out.bin || fail "restore from --device strings: data differs"
  orv verify --device "$d0"
  # A --device string left out is a mistake of the command line.
  expect_rc 2 "verify with a stripe left out"
  expect_err "the backup has 2 stripes, but 1 --device string was given" "verify with a stripe left out"

  # A second, shorter backup into the same place is a generation of its
  # own, with no volume of the first; the newest is what a restore reads.
  make_data in.bin 2000000
  rm -rf orv-backup
  orv backup --stripes 4 --capacity 256 --record 16384 in.bin
  local first
  first=$(gen_of orv-backup)
  make_data small.bin 100000
  orv backup --stripes 2 --capacity 256 --record 16384 small.bin
  gen=$(ls -d orv-backup/2*Z-* | grep -vxF "$first")
  [ -n "$gen" ] && [ -z "$(ls "$gen" | grep '^backup' | grep -v '^backup[01]\.')" ] ||
    fail "a shorter backup after a longer one: its generation holds $(ls "$gen" | tr '\n' ' ')"
  orv restore --force -o out.bin
  expect_rc 0 "restore after a shorter backup over a longer one"
  cmp -s small.bin out.bin || fail "restore after a shorter backup: data differs"
}

test_faults() {
  fresh_set
  flip_byte $gen/backup1.2 "$(data_offset 3 1000)"
  orv verify
  expect_rc 1 "flipped payload byte"
  expect_err "stripe 1, volume 2, record 19: payload damaged" "flipped payload byte"

  fresh_set
  flip_byte $gen/backup2.3 "$(data_offset 2 9)"
  orv verify
  expect_rc 1 "flipped record header byte"
  expect_err "stripe 2, volume 3, record 33: record header damaged" "flipped record header byte"

  fresh_set
  flip_byte $gen/backup3.1 "$((228 + 20))"
  orv verify
  expect_rc 1 "flipped stream header byte"
  expect_err "stripe 3, volume 1: stream header damaged" "flipped stream header byte"

  fresh_set
  rm $gen/backup2.3
  orv restore --unattended -o out.bin
  expect_rc 2 "missing volume"
  expect_err "stripe 2, volume 3, record 31: cannot open" "missing volume"
  expect_err "backup2.3" "missing volume names the file"
  [ ! -e out.bin ] || fail "missing volume: the incomplete output was left behind"

  fresh_set
  swap $gen/backup0.2 $gen/backup0.3
  orv verify --unattended
  expect_rc 1 "swapped volumes"
  expect_err "stripe 0, volume 2, record 16:" "swapped volumes"
  expect_err "out of order" "swapped volumes"

  fresh_set
  truncate -s 100000 $gen/backup3.2
  orv verify
  expect_rc 1 "truncated volume"
  expect_err "stripe 3, volume 2, record 22:" "truncated volume"
  expect_err "backup3.2 is cut short: it holds 100000 bytes" "truncated volume"

  fresh_set
  rm $gen/backup3.*
  orv verify
  expect_rc 1 "missing stripe"
  expect_err "the backup has 4 stripes, but only 3 were found: the first volume of stripe 3 is missing" "missing stripe"

  # The end of a stripe's last volume, after its end record: verify fails
  # on it as inspect does; a restore warns, since every record checked.
  local how last
  for how in "trailer cut off" "trailer identifier flipped" "bytes added after the trailer"; do
    fresh_set
    last=$gen/$(cd "$gen" && ls backup2.* | sort -t. -k2 -n | tail -1)
    case $how in
      "trailer cut off") truncate -s -160 "$last" ;;
      "trailer identifier flipped") flip_byte "$last" $(( $(wc -c <"$last") - 159 )) ;;
      *) head -c 5000 /dev/urandom >>"$last" ;;
    esac
    orv verify --unattended
    expect_rc 1 "$how: verify"
    expect_err_re "stripe 2, volume [0-9]+: the stripe's last volume does not end as written" \
      "$how: verify"
    orv restore --unattended -o out.bin
    expect_rc 0 "$how: restore"
    expect_err "warning: stripe 2, volume" "$how: restore"
    cmp -s out.bin in.bin || fail "$how: restore: data differs"
  done

  fresh_set
  swap $gen/backup1.1 $gen/backup2.1
  orv verify --unattended
  expect_rc 1 "volumes of two stripes exchanged"
  # Both stripes find the other's volume; either may say so first.
  expect_err_re "stripe (1, volume 1: holds stripe 2|2, volume 1: holds stripe 1) of the backup" \
    "volumes of two stripes exchanged"
}

test_inspect() {
  fresh_set
  orv inspect --volumes orv-backup
  expect_rc 0 "inspect of a good set"
  expect_out "set backup: 4 stripes of 4, complete" "inspect of a good set"
  [ "$(grep -c 'complete and in order' out.txt)" -eq 4 ] ||
    fail "inspect of a good set: not every stripe complete and in order"
  expect_out "backup0.4: stripe 0 volume 4, labels ok" "inspect of a good set"
  # Data bytes are the file less its labels and trailer.
  local want=$(( $(stat -c %s $gen/backup2.2) - 228 - 160 ))
  expect_out "backup2.2: stripe 2 volume 2, labels ok, $want data bytes, trailer EOV" \
    "inspect data bytes"
  expect_out "backup1.4: stripe 1 volume 4, labels ok" "inspect of a good set"
  grep -q "backup1.4: .*trailer EOF" out.txt || fail "inspect: last volume ends with EOF"

  orv inspect --json orv-backup
  expect_rc 0 "inspect --json of a good set"
  expect_out '{"ok":true,' "inspect --json of a good set"
  expect_out '"expected_stripes":4,"complete":true' "inspect --json of a good set"

  # broken set: how to break it, the text inspect must print
  local cases=(
    "swap $gen/backup0.2 $gen/backup0.3|backup0.2 is volume 3 of the stripe: out of order"
    "rm $gen/backup1.3|backup1.3 is missing"
    "rm $gen/backup1.4|backup1.4 is missing (backup1.3 ends with EOV)"
    "truncate -s 100000 $gen/backup3.2|backup3.2 is cut short: it holds 100000 bytes and no trailer"
    "flip_byte $gen/backup2.1 4|backup2.1: VOL1 serial is not six digits"
    "flip_byte $gen/backup2.2 81|backup2.2: HDR1 label damaged"
    "rm $gen/backup3.1 $gen/backup3.2 $gen/backup3.3 $gen/backup3.4|stripe 3 is missing"
  )
  for c in "${cases[@]}"; do
    local how=${c%%|*} text=${c#*|}
    fresh_set
    $how
    orv inspect orv-backup
    expect_rc 1 "inspect after: $how"
    expect_out "$text" "inspect after: $how"
    orv inspect --json orv-backup
    expect_rc 1 "inspect --json after: $how"
    expect_out '{"ok":false,' "inspect --json after: $how"
  done

  fresh_set
  orv inspect $gen/backup0.1 $gen/backup0.2
  expect_rc 1 "inspect of two volumes of a stripe"
  expect_out "backup0.3 is missing (backup0.2 ends with EOV)" "inspect of single files"
}

test_interrupt() {
  # An attended restore keeps asking for the right volume; the operator's
  # Ctrl-C ends the wait with the library's message. Run by the test build
  # whose hook presses Ctrl-C at the third request.
  fresh_set
  swap $gen/backup0.2 $gen/backup0.3
  ORVHOST_INTERRUPT_AT_REQUEST=3 orv --wait-timeout 600 verify
  expect_rc 2 "cancel by the test hook"
  # The waiting stripe ends with the library's cancel message.
  expect_err "stripe 0, volume 2, record 16:" "cancel by the test hook"
  expect_err "backup0: cancelled by the operator" "cancel by the test hook"
  expect_err "verify interrupted by Ctrl-C" "cancel by the test hook"
  [ "$(grep -c 'volume 2 of .* is needed' err.txt)" -eq 1 ] ||
    fail "cancel by the test hook: the repeated request was not said once"
}

test_cancel() {
  # A real SIGINT, natively. Under wine its delivery to a console program
  # depends on timing and load, so there the interrupt group's hook stands
  # for it and this group is left out (77).
  if [ -n "$prefix" ]; then
    echo "cancel: a real SIGINT is not checked under the emulator"
    exit 77
  fi
  fresh_set
  swap $gen/backup0.2 $gen/backup0.3
  # An operator there: the wait lasts until the Ctrl-C.
  $prefix "$host" --wait-timeout 600 verify >out.txt 2>err.txt </dev/null &
  local pid=$! i
  for i in $(seq 300); do
    grep -q "is needed" err.txt && break
    sleep 0.1
  done
  grep -q "is needed" err.txt || fail "SIGINT: the restore never asked for a volume"
  # Ctrl-C again each second, as an operator would, until it ends: under
  # wine a signal that arrives too early can go unseen.
  for i in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    [ $((i % 10)) -eq 1 ] && kill -INT "$pid" 2>/dev/null
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "SIGINT: the restore did not end"
  fi
  wait "$pid"
  rc=$?
  expect_rc 2 "cancel by SIGINT"
  expect_err "backup0: cancelled by the operator" "cancel by SIGINT"
  expect_err "verify interrupted by Ctrl-C" "cancel by SIGINT"
}

test_usage() {
  make_data in.bin 1000
  local cases=(
    ""
    "backup"
    "restore"
    "backup --record 100 in.bin"
    "backup --capacity 256 --record 300000 in.bin"
    "backup --stripes 0 in.bin"
    "backup --stripes 65 in.bin"
    "restore --from x --device devname=y;dbtype=KTXn -o out.bin"
    "backup --to x --device devname=y;dbtype=KTXn in.bin"
    "backup --capacity 1024 --device devname=y;dbtype=KTXn in.bin"
    "frobnicate"
  )
  for c in "${cases[@]}"; do
    orv $c
    expect_rc 2 "usage error: orvhost $c"
  done
  for c in "" backup restore verify inspect; do
    orv $c --help
    expect_rc 0 "orvhost $c --help"
    expect_out "Usage:" "orvhost $c --help"
  done
  orv --lib no-such-library backup in.bin
  expect_rc 2 "a library that cannot be loaded"
  expect_err "cannot load no-such-library" "a library that cannot be loaded"
  orv restore --from no-such-dir -o out.bin
  expect_rc 2 "restore from a directory that does not exist"
  orv inspect no-such-file
  expect_rc 2 "inspect of a file that does not exist"
}

run_group "$group" roundtrip faults inspect cancel interrupt usage

#!/bin/bash
# End-to-end tests of orvhost run as cron runs it: no terminal, a dump
# piped in that may fail, a session that hangs up, a disk that may lack
# room. Each case checks the exit status, the message, and what is left.
#
#   cron_e2e.sh PREFIX ORVHOST GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# GROUP is one of empty, waits, nohup, devpath, preflight, exits. Groups
# that need what the platform lacks (signals, /dev, mounting a small disk)
# exit with 77 there.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host group -- "$@"
native=1
[ -z "$prefix" ] || native=0

unmount() { mountpoint -q "$work/small" 2>/dev/null && umount "$work/small"; }
e2e_workdir unmount

# Standard input is never a terminal here.
orv_input=/dev/null
geometry=(--capacity 256 --record 16384)
snap() { (cd "$1" && find . -type f | LC_ALL=C sort | xargs -r md5sum); }

# A set in gen/ of one generation of old.bin.
old_set() {
  rm -rf gen
  make_data old.bin 300000
  orv backup --to gen "${geometry[@]}" old.bin
  [ "$rc" -eq 0 ] || fail "the old set"
  snap gen >old.snap
}

test_empty() {
  # input | options | status | message
  local cases=(
    "empty file|||2|backup refused: empty.bin gave 0 bytes"
    "standard input|-||2|backup refused: standard input gave 0 bytes"
    "empty file, allowed||--allow-empty|0|backup done: 0 bytes"
  )
  : >empty.bin
  local c what input opts want text
  for c in "${cases[@]}"; do
    IFS='|' read -r what input opts want text <<<"$c"
    old_set
    orv backup --to gen "${geometry[@]}" $opts "${input:-empty.bin}"
    expect_rc "$want" "$what"
    expect_err "$text" "$what"
    if [ "$want" -eq 2 ]; then
      expect_err "no generation was added; the earlier generations of backup in gen are kept as they were" "$what"
      snap gen | cmp -s - old.snap || fail "$what: the set changed"
      orv restore --from gen --unattended -o new.bin --force
      cmp -s new.bin old.bin || fail "$what: the old generation no longer restores"
    else
      [ "$(ls gen | wc -l)" -eq 2 ] || fail "$what: no second generation"
    fi
  done
}

# Off a terminal without --wait-timeout: a missing volume ends the run at
# once, naming the volume; with --wait-timeout the run waits.
test_waits() {
  make_data in.bin 1500000
  orv backup --to set "${geometry[@]}" in.bin
  local g
  g=$(gen_of set)
  mv "$g/backup0.3" aside
  local cmd
  for cmd in restore verify; do
    local args=(--from set)
    [ $cmd = restore ] && args+=(-o new.bin --force)
    orv $cmd "${args[@]}"
    expect_rc 2 "$cmd with a missing volume off a terminal"
    expect_err_re "gave up waiting after 0 s \(standard input is not a terminal.*\): volume 3 of stripe 0 is missing" \
      "$cmd with a missing volume off a terminal"
    [ ! -e new.bin ] || fail "$cmd with a missing volume: new.bin appeared"
  done
  orv --wait-timeout 1 restore --from set -o new.bin
  expect_rc 2 "--wait-timeout 1 with a missing volume"
  expect_err "gave up waiting after 1 s (--wait-timeout 1): volume 3 of stripe 0 is missing" \
    "--wait-timeout 1 with a missing volume"
  mv aside "$g/backup0.3"
  orv restore --from set -o new.bin
  expect_rc 0 "restore of the whole set off a terminal"
  cmp -s new.bin in.bin || fail "restore of the whole set: data differs"
}

# A SIGHUP ignored at start (nohup) stays ignored: the backup completes.
test_nohup() {
  if [ $native -eq 0 ]; then echo "nohup: signals natively only; skipped"; exit 77; fi
  make_data in.bin 2000000
  mkfifo feed
  (trap '' HUP; exec "$host" backup --to set "${geometry[@]}" - <feed >bg.out 2>bg.err) &
  local pid=$!
  exec 3>feed
  head -c 500000 in.bin >&3
  local i
  for i in $(seq 300); do ls set/.*.partial/backup0.1 >/dev/null 2>&1 && break; sleep 0.1; done
  kill -HUP "$pid"
  tail -c +500001 in.bin >&3
  exec 3>&-
  wait "$pid"
  rc=$?
  rm -f feed
  cp bg.err err.txt
  expect_rc 0 "a backup under an ignored SIGHUP"
  expect_err "backup done: 2000000 bytes" "a backup under an ignored SIGHUP"
  orv restore --from set -o new.bin
  cmp -s new.bin in.bin || fail "a backup under an ignored SIGHUP: restored data differs"
}

# A disk volume whose folder resolves into /dev's own file system is
# refused before anything is written; a file system mounted below /dev
# (the tmpfs of /dev/shm) takes volumes as any other.
test_devpath() {
  if [ $native -eq 0 ]; then echo "devpath: /dev natively only; skipped"; exit 77; fi
  make_data in.bin 100000
  local dev
  for dev in /dev/nst7 "$work/../../dev/orv-cron-$$"; do
    orv backup --device "devname=$dev;dbtype=KTXn" in.bin
    expect_rc 2 "devname=$dev"
    expect_err "would put disk volume files in /dev" "devname=$dev"
    expect_err "//./TapeN" "devname=$dev"
    ! ls "$dev".* >/dev/null 2>&1 || { rm -f "$dev".*; fail "devname=$dev: a volume was written"; }
  done
  if [ "$(stat -c %d /dev/shm 2>/dev/null)" != "$(stat -c %d /dev)" ] && [ -w /dev/shm ]; then
    local shm
    shm=$(mktemp -d /dev/shm/orv-cron.XXXXXX)
    orv backup --to "$shm/set" in.bin
    expect_rc 0 "a backup to a folder of /dev/shm, a tmpfs of its own"
    rm -rf "$shm"
  fi
  orv --help
  expect_out "a name in /dev is never a disk volume" "--help"
}

# A backup of known size that does not fit beside the generations there
# is refused before writing, naming what they take.
test_preflight() {
  mkdir small
  if ! mount -t tmpfs -o size=2m tmpfs small 2>/dev/null; then
    echo "preflight: cannot mount a small disk here; skipped"
    exit 77
  fi
  make_data old.bin 700000
  make_data in.bin 1600000
  orv backup --to small/set "${geometry[@]}" old.bin
  expect_rc 0 "the first generation"
  snap small/set >old.snap
  orv backup --to small/set "${geometry[@]}" in.bin
  expect_rc 2 "a generation without room"
  expect_err_re "backup refused before writing: .*small.set has .* free, and the new generation needs about .* beside the 1 generation already there \([0-9.]+ KiB\)" \
    "a generation without room"
  expect_err "keep fewer generations (--keep N" "a generation without room"
  expect_no_err "waiting:" "a generation without room"
  snap small/set | cmp -s - old.snap || fail "a generation without room: the set changed"
  [ -z "$(ls -A small/set | grep partial)" ] || fail "a generation without room: a partial folder was left"
}

# 0 done, 1 damage found, 2 anything else, usage errors included.
test_exits() {
  make_data in.bin 600000
  orv backup --to set "${geometry[@]}" in.bin
  local g
  g=$(gen_of set)
  # what | arguments | status
  local cases=(
    "an unknown option|backup --no-such-option in.bin|2"
    "a missing argument|restore --from set|2"
    "an option's value out of range|backup --stripes 0 in.bin|2"
    "no subcommand||2"
    "verify of a whole set|verify --from set|0"
    "help|--help|0"
  )
  local c what args want
  for c in "${cases[@]}"; do
    IFS='|' read -r what args want <<<"$c"
    orv $args
    expect_rc "$want" "$what"
  done
  # --device strings too few or out of order are usage errors; a stripe
  # missing from a folder is damage.
  local a="devname=dv0;dbtype=KTXn;capacity=256" b="devname=dv1;dbtype=KTXn;capacity=256"
  orv backup --record 16384 --device "$a" --device "$b" in.bin
  expect_rc 0 "a backup to --device strings"
  local dcases=(
    "--device strings out of order|--device $b --device $a|2|the --device strings are not in stripe order: --device 1 (dv1.1) is stripe 1, --device 2 (dv0.1) is stripe 0"
    "a --device string left out|--device $a|2|the backup has 2 stripes, but 1 --device string was given"
    "--device strings in order|--device $a --device $b|0|verify OK"
  )
  local dargs text
  for c in "${dcases[@]}"; do
    IFS='|' read -r what dargs want text <<<"$c"
    read -ra dargs <<<"$dargs"
    orv verify --unattended "${dargs[@]}"
    expect_rc "$want" "$what"
    expect_err "$text" "$what"
  done
  flip_byte "$(ls "$g"/backup0.2)" 5000
  orv verify --from set
  expect_rc 1 "verify of a damaged set"
  orv --help
  expect_out "Exit status:" "--help"
  expect_out "  1  damage found" "--help"
  expect_out "  2  anything else" "--help"
}

run_group "$group" empty waits nohup devpath preflight exits

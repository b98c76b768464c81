#!/bin/bash
# Odd sets read one way: each case changes a small two-stripe set (three
# volumes a stripe) in one way, and inspect, verify and restore (attended
# with a bound on the wait, and unattended) give the same verdict with the
# right status, never waiting for a volume that cannot exist.
#
#   oddsets_e2e.sh PREFIX ORVHOST ORVHOST_FORGE GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build).
# GROUP is table, links, digits or folders.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host forge group -- "$@"
e2e_workdir
orv_input=/dev/null
native=1
[ -z "$prefix" ] || native=0

geometry=(--stripes 2 --capacity 256 --record 16384)

# A pristine set of in.bin in pristine-DIR, copied to DIR; its generation
# in $gen.
fresh_set() {  # DIR [BACKUP OPTION...]
  local dir=$1; shift
  if [ ! -d "pristine-$dir" ]; then
    orv backup --to "pristine-$dir" "${geometry[@]}" "$@" in.bin
    [ "$rc" -eq 0 ] || { fail "backup for the cases: $(cat err.txt)"; exit 1; }
  fi
  rm -rf "$dir" && cp -a "pristine-$dir" "$dir"
  gen=$(gen_of "$dir")
}

# Rewrites one field of FILE's stream header (orvhost_forge).
forge_header() {  # FILE FIELD VALUE
  $prefix "$forge" "$2" "$3" "$1" || fail "forging $*"
}

# Flips the byte COUNT bytes before the end of FILE.
flip_from_end() {  # FILE COUNT
  flip_byte "$1" $(( $(wc -c <"$1") - $2 ))
}

test_table() {
  make_data in.bin 1200000
  fresh_set set
  [ "$(ls "$gen"/backup1.* | wc -l)" -eq 3 ] || { fail "the fixture has not 3 volumes a stripe"; return; }
  # what | how | what inspect says | what verify and restore say |
  # status of inspect, verify, restore | whether an attended read may wait
  # (a volume that the set lacks, which an operator could put in place)
  local cases=(
    "a volume named with a leading zero|mv $gen/backup0.2 $gen/backup0.02|backup0.02 is numbered as no volume is|backup0.2 is missing|1 1 2|wait"
    "a first volume named with a leading zero|mv $gen/backup0.1 $gen/backup0.01|backup0.1 is missing|backup0.1 is missing|1 1 2|"
    "a stray copy past the EOF volume|cp $gen/backup1.3 $gen/backup1.4|backup1.4 lies past the stripe's end: backup1.3 ends the stripe with EOF|backup1.4 lies past the stripe's end|0 0 0|"
    "a stray copy past the EOF volume, after a gap|cp $gen/backup1.3 $gen/backup1.5|backup1.5 lies past the stripe's end: backup1.3 ends the stripe with EOF|verify OK|0 0 0|"
    "a dangling link at the first volume|link_first nowhere|backup0.1 is a symbolic link|backup0.1 is a symbolic link|1 1 2|"
    "a link at the first volume to itself|link_first backup0.1|backup0.1 is a symbolic link|backup0.1 is a symbolic link|1 1 2|"
    "a link at the first volume to a good copy|link_first ../../copy.1|backup0.1 is a symbolic link|backup0.1 is a symbolic link|1 1 2|"
    "a forged version in one stripe's header|forge_header $gen/backup1.1 version 1|stripe 1: its stream header disagrees with the other stripes'|stripe 1, volume 1: belongs to another backup than stripe 0|1 1 2|"
    "a forged capacity in one stripe's header|forge_header $gen/backup1.1 capacity 524288|which do not fill volumes of 524288 bytes|stripe 1, volume 1, record 16: the volume ends before this record|1 1 2|"
    "a changed fill byte of VOL1|flip_byte $gen/backup0.2 50|backup0.2: its labels' fill differs|verify OK|0 0 0|"
    "a changed fill byte of HDR2|flip_byte $gen/backup1.1 200|backup1.1: its labels' fill differs|verify OK|0 0 0|"
    "a changed fill byte of the EOF trailer|flip_from_end $gen/backup0.3 100|backup0.3: its trailer's fill differs|verify OK|0 0 0|"
    "a changed identifier of the EOF trailer|flip_from_end $gen/backup0.3 159|backup0.3 is cut short|backup0.3 is cut short|1 1 0|"
  )
  local c what how itext vtext statuses wait irc vrc rrc
  for c in "${cases[@]}"; do
    IFS='|' read -r what how itext vtext statuses wait <<<"$c"
    read -r irc vrc rrc <<<"$statuses"
    if [ $native -eq 0 ] && [[ $how == link_first* ]]; then
      echo "left out under the emulator: $what (links are posix's)"
      continue
    fi
    fresh_set set
    $how
    orv inspect set
    expect_rc "$irc" "inspect, $what"
    expect_out "$itext" "inspect, $what"
    local mode
    for mode in --unattended "--wait-timeout 1"; do
      orv verify $mode --from set
      if [ -n "$wait" ] && [ "$mode" != --unattended ]; then
        # Attended, a volume the set lacks is waited for, within the bound.
        expect_rc 2 "verify $mode, $what"
        expect_err "gave up waiting" "verify $mode, $what"
        continue
      fi
      expect_rc "$vrc" "verify $mode, $what"
      expect_err "$vtext" "verify $mode, $what"
      expect_no_err "waiting" "verify $mode, $what"
      rm -f out.bin
      orv restore $mode --from set -o out.bin
      expect_rc "$rrc" "restore $mode, $what"
      expect_no_err "waiting" "restore $mode, $what"
      if [ "$rrc" -eq 0 ]; then
        cmp -s in.bin out.bin || fail "restore $mode, $what: the output differs from the input"
      else
        [ ! -e out.bin ] || fail "restore $mode, $what: out.bin was left"
        [ "$vtext" = "verify OK" ] || expect_err "$vtext" "restore $mode, $what"
      fi
    done
  done
}

# A link to a good copy at a later volume is refused alike whether the
# set is found by its folder or given by its device strings.
test_links() {
  make_data in.bin 1200000
  if [ $native -eq 0 ]; then
    echo "left out under the emulator: links are posix's"
    return
  fi
  fresh_set set
  mv "$gen/backup0.2" copy.2
  ln -s ../../copy.2 "$gen/backup0.2"
  local devs=() s
  for s in 0 1; do
    devs+=(--device "devname=$gen/backup$s;dbtype=KTXn;capacity=256;attended=0")
  done
  local how
  for how in "verify --from set" "verify ${devs[*]}"; do
    # shellcheck disable=SC2086
    orv $how
    expect_rc 1 "$how, a link to a good copy at backup0.2"
    expect_err "backup0.2 is a symbolic link" "$how, a link to a good copy at backup0.2"
  done
  orv inspect set
  expect_rc 1 "inspect, a link to a good copy at backup0.2"
  expect_out "backup0.2 is a symbolic link" "inspect, a link to a good copy at backup0.2"
}

# The first volume replaced by a link to TARGET (relative to the volume's
# folder); copy.1 beside the set holds the volume.
link_first() {  # TARGET
  cp "$gen/backup0.1" copy.1
  rm "$gen/backup0.1"
  ln -s "$1" "$gen/backup0.1"
}

# A name ending in a digit: the stripe number follows a separator, and
# every reading finds the set by that name; a name that does not end in
# one keeps the plain volume names.
test_digits() {
  make_data in.bin 300000
  local name
  for name in db-2026-12-25 backup; do
    rm -rf "d-$name"
    orv backup --to "d-$name" --name "$name" --stripes 11 --capacity 256 --record 16384 in.bin
    expect_rc 0 "backup --name $name"
    gen=$(gen_of "d-$name")
    local stem=$name
    [[ $name == *[0-9] ]] && stem=${name}_
    local s
    for s in 0 1 10; do
      [ -f "$gen/$stem$s.1" ] || fail "--name $name: no $stem$s.1"
    done
    [ ! -e "$gen/${name}10.1" ] || [ "$stem" = "$name" ] ||
      fail "--name $name: ${name}10.1 written without the separator"
    orv inspect "d-$name"
    expect_rc 0 "inspect, --name $name"
    expect_out "set $name: 11 stripes of 11, complete" "inspect, --name $name"
    orv verify --unattended --from "d-$name"
    expect_rc 0 "verify, --name $name"
    rm -f out.bin
    orv restore --unattended --from "d-$name" --name "$name" -o out.bin
    expect_rc 0 "restore --name $name"
    cmp -s in.bin out.bin || fail "restore --name $name: the output differs"
    orv list "d-$name"
    expect_rc 0 "list, --name $name"
    expect_out "set $name," "list, --name $name"
  done
  # A name ending in a digit and the separator would read back without it.
  orv backup --to d-x --name db-7_ in.bin
  expect_rc 2 "backup --name db-7_"
  expect_err "give --name db-7" "backup --name db-7_"
  # A stray numbered with a leading zero beside the separated names.
  gen=$(gen_of d-db-2026-12-25)
  cp "$gen/db-2026-12-25_3.1" "$gen/db-2026-12-25_03.1"
  orv inspect d-db-2026-12-25
  expect_rc 0 "inspect, a stray beside separated names"
  expect_out "db-2026-12-25_03.1 is numbered as no volume is" "inspect, a stray beside separated names"
  orv verify --unattended --from d-db-2026-12-25
  expect_rc 0 "verify, a stray beside separated names"
  expect_err "db-2026-12-25_03.1 is numbered as no volume is" "verify, a stray beside separated names"
}

# A set spread over folders by backup --to DIR1,DIR2 is one set to
# inspect --from DIR1,DIR2 as it is to verify.
test_folders() {
  make_data in.bin 1200000
  orv backup --to f1,f2 --stripes 3 --capacity 256 --record 16384 in.bin
  expect_rc 0 "backup --to f1,f2"
  orv inspect --from f1,f2
  expect_rc 0 "inspect --from f1,f2"
  expect_out "set backup: 3 stripes of 3, complete" "inspect --from f1,f2"
  orv inspect --from f1
  expect_rc 1 "inspect --from f1 alone"
  expect_out "stripe 1 is missing" "inspect --from f1 alone"
  orv inspect --from f1,f1
  expect_rc 2 "inspect --from f1,f1"
  expect_err "the folder f1 is given twice" "inspect --from f1,f1"
  cp "$(gen_of f2)"/backup1.1 "$(gen_of f2)"/backup1.01
  orv verify --unattended --from f1,f2
  expect_rc 0 "verify --from f1,f2 beside a stray"
  expect_err "backup1.01 is numbered as no volume is" "verify --from f1,f2 beside a stray"
  orv inspect --from f1,f2
  expect_rc 0 "inspect --from f1,f2 beside a stray"
  expect_out "backup1.01 is numbered as no volume is" "inspect --from f1,f2 beside a stray"
  rm "$(gen_of f2)"/backup1.2
  orv inspect --from f1,f2
  expect_rc 1 "inspect --from f1,f2 without backup1.2"
  expect_out "backup1.2 is missing" "inspect --from f1,f2 without backup1.2"
  orv verify --unattended --from f1,f2
  expect_rc 1 "verify --from f1,f2 without backup1.2"
  expect_err "backup1.2 is missing" "verify --from f1,f2 without backup1.2"
}

run_group "$group" table links digits folders

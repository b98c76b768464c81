#!/bin/bash
# One diagnosis: a damaged set is described in the same words by inspect,
# verify and restore. Each case breaks a small two-stripe set (three
# volumes a stripe) in one way and checks that all three name the defect
# with the given words.
#
#   diagnosis_e2e.sh PREFIX ORVHOST
#
# PREFIX runs the program (empty natively, "wine" for the Windows build).
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host -- "$@"
e2e_workdir
orv_input=/dev/null

geometry=(--stripes 2 --capacity 256 --record 16384)

# A pristine set in pristine-DIR, copied to DIR; its generation in $gen.
fresh_set() {  # DIR INPUT
  if [ ! -d "pristine-$1" ]; then
    orv backup --to "pristine-$1" "${geometry[@]}" "$2"
    [ "$rc" -eq 0 ] || { fail "backup of $2 for the cases"; exit 1; }
  fi
  rm -rf "$1" && cp -a "pristine-$1" "$1"
  gen=$(gen_of "$1")
}

test_same_words() {
  make_data in.bin 1200000
  make_data other.bin 1200000
  fresh_set other other.bin
  local other_gen=$gen
  fresh_set orv-backup in.bin
  local n
  n=$(ls "$gen"/backup1.* | wc -l)
  [ "$n" -eq 3 ] || { fail "the fixture has $n volumes on stripe 1, not 3"; return; }
  # what | how to break the set | what inspect, verify and restore say |
  # the status of verify and inspect (a stray file past the end is no part
  # of the backup: all three warn of it, and restore reads the backup whole)
  local cases=(
    "missing first volume|rm $gen/backup1.1|backup1.1 is missing|1"
    "missing middle volume|rm $gen/backup1.2|backup1.2 is missing|1"
    "missing last volume|rm $gen/backup1.3|backup1.3 is missing|1"
    "a volume of another stripe|cp $gen/backup0.2 $gen/backup1.2|backup1.2 is volume 2 of stripe 0, not of stripe 1|1"
    "a volume of another set|cp $other_gen/backup1.2 $gen/backup1.2|backup1.2 is a volume of another backup|1"
    "a truncated volume|truncate -s 100000 $gen/backup1.2|backup1.2 is cut short: it holds 100000 bytes and no trailer|1"
    "a stray file past the EOF volume|cp $gen/backup1.3 $gen/backup1.4|backup1.4 lies past the stripe's end: backup1.3 ends the stripe with EOF|0"
  )
  local c what how text verify_rc s
  for c in "${cases[@]}"; do
    IFS='|' read -r what how text verify_rc <<<"$c"
    fresh_set orv-backup in.bin
    $how
    # inspect gives verify's verdict from the same findings.
    orv inspect orv-backup
    expect_rc "$verify_rc" "inspect, $what"
    expect_out "$text" "inspect, $what"
    # The stripes by their device strings: a set found by its folder is
    # counted by its stripes' first volumes, before any volume is read.
    local devs=()
    for s in 0 1; do
      devs+=(--device "devname=$gen/backup$s;dbtype=KTXn;capacity=256;attended=0")
    done
    orv verify "${devs[@]}"
    expect_rc "$verify_rc" "verify, $what"
    expect_err "$text" "verify, $what"
    rm -f out.bin
    orv restore "${devs[@]}" -o out.bin
    expect_err "$text" "restore, $what"
    if [ "$verify_rc" -eq 0 ]; then
      expect_rc 0 "restore, $what"
      cmp -s in.bin out.bin || fail "restore, $what: the output differs from the input"
    fi
  done
}

run_group same_words same_words

#!/bin/bash
# End-to-end tests of sizes, names and the list: --capacity and --record
# with suffixes, a capacity= with a unit in a device string, the default
# record filling small volumes, the default set name (and sets of the old
# one still read), list newest first with ages, and --keep-within.
#
#   names_e2e.sh PREFIX ORVHOST GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# GROUP is suffixes, name, list or keepwithin. Paths handed to orvhost are
# relative, so that they mean the same under wine.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host group -- "$@"
e2e_workdir
orv_input=/dev/null

summary_gen() { grep -oE 'generation [0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}' err.txt | head -1 | cut -d' ' -f2; }
# A manifest's value of KEY.
manifest_value() {  # GENERATION_FOLDER KEY
  sed -n "s/^$2 //p" "$1/orvhost.manifest"
}
# Backs FILE up into DIR with the options given; the generation in $id.
add() {  # DIR FILE OPTION...
  local dir=$1 file=$2; shift 2
  orv backup --to "$dir" "$@" "$file"
  [ "$rc" -eq 0 ] || fail "backup of $file into $dir"
  id=$(summary_gen)
  [ -n "$id" ] && [ -d "$dir/$id" ] || fail "backup of $file: no generation $dir/$id"
}
# Makes generation ID of DIR look AGO seconds old; prints the new id.
# Each case, what | arguments | message: a backup of in.bin with the
# arguments is refused (exit 2) with the message.
refused_backups() {  # CASE...
  local c what args text
  for c in "$@"; do
    IFS='|' read -r what args text <<<"$c"
    orv backup $args in.bin
    expect_rc 2 "$what"
    expect_err "$text" "$what"
  done
}
age_tool=$(dirname "$(realpath "$0")")/../support/age_generation.py
age_gen() {  # DIR ID AGO
  python3 "$age_tool" "$@"
}
# Makes generations of DIR aged DAYS... days (oldest first); their ids in
# $aged, in the same order.
aged_set() {  # DIR DAYS...
  local dir=$1 days; shift
  aged=()
  make_data in.bin 100000
  for days in "$@"; do
    add "$dir" in.bin --capacity 256
    aged+=("$(age_gen "$dir" "$id" $((days * 86400)))")
  done
}

test_suffixes() {
  make_data in.bin 3000000
  # Sizes with and without suffixes: what | options | record the manifest holds
  local cases=(
    "bare KB and bytes|--capacity 1024 --record 65536|65536"
    "suffixes|--capacity 1M --record 64K|65536"
    "lower case|--capacity 1m --record 64k|65536"
    "a gigabyte volume|--capacity 1G --record 1M|1048576"
  )
  local c what opts want dir n=0
  for c in "${cases[@]}"; do
    IFS='|' read -r what opts want <<<"$c"
    dir=s$((n++))
    add "$dir" in.bin --name v $opts
    [ "$(manifest_value "$dir/$id" record_size)" = "$want" ] ||
      fail "$what: record $(manifest_value "$dir/$id" record_size), want $want"
    orv verify --from "$dir"
    expect_rc 0 "$what: verify"
  done
  # 1024 and 1M make the same volumes.
  [ "$(cd s0/2*; ls v0.* | wc -l)" -eq "$(cd s1/2*; ls v0.* | wc -l)" ] ||
    fail "--capacity 1024 and 1M made different sets"

  # Refused: what | arguments | message
  local refused=(
    "a capacity below the smallest|--capacity 255K|--capacity: 255K is outside 256K to"
    "an unknown unit|--capacity 4X|unknown unit \"X\""
    "a fraction|--capacity 1.5G|unknown unit"
    "a record too large|--record 17M|--record: 17M is outside 512 to 16M"
    "a record too small|--record 256|outside 512 to 16M"
    "a capacity= with a unit|--device devname=cc;dbtype=KTXn;capacity=4G|write capacity=4194304"
    "a capacity= with a word|--device devname=cc;dbtype=KTXn;capacity=4GB|of which the library reads only the leading digits (4 KB here)"
  )
  refused_backups "${refused[@]}"
  [ ! -e cc.1 ] || fail "a refused capacity= wrote cc.1"
  # A plain capacity= still writes.
  orv backup --device "devname=cc;dbtype=KTXn;capacity=1024" in.bin
  expect_rc 0 "a plain capacity="
  [ -e cc.1 ] || fail "a plain capacity=: no cc.1"

  # Without --record, 1 MiB volumes take 128 KiB records, and every volume
  # but the last is filled to within an eighth.
  add fill in.bin --capacity 1M --name v
  local gen=fill/$id size last
  [ "$(manifest_value "$gen" record_size)" = 131072 ] ||
    fail "1M volumes: the default record is $(manifest_value "$gen" record_size)"
  last=$(cd "$gen" && ls v0.* | sort -t. -k2 -n | tail -1)
  for f in "$gen"/v0.*; do
    [ "$(basename "$f")" = "$last" ] && continue
    size=$(stat -c %s "$f")
    [ "$size" -ge $((1048576 * 7 / 8)) ] || fail "1M volumes: $f holds only $size bytes"
  done
  orv restore --from fill -o out.bin
  expect_rc 0 "1M volumes: restore"
  cmp -s in.bin out.bin || fail "1M volumes: the restored data differs"
}

test_name() {
  make_data in.bin 500000
  add new in.bin --capacity 256 --stripes 2
  [ -e "new/$id/backup0.1" ] && [ -e "new/$id/backup1.1" ] ||
    fail "the default name: new/$id holds $(ls new/$id | tr '\n' ' ')"
  orv list new
  expect_out "set backup, 2 stripes" "list of a set of the default name"
  # A set of the old default name still reads, found without --name.
  add old in.bin --capacity 256 --name stripe
  [ -e "old/$id/stripe0.1" ] || fail "--name stripe: old/$id holds $(ls old/$id | tr '\n' ' ')"
  orv verify --from old
  expect_rc 0 "verify of a set named stripe"
  rm -f out.bin
  orv restore --from old -o out.bin
  expect_rc 0 "restore of a set named stripe"
  cmp -s in.bin out.bin || fail "restore of a set named stripe: the data differs"
  orv backup --help
  expect_out "--name TEXT=backup" "the default name in --help"
}

test_list() {
  aged_set set 3 0
  local three=${aged[0]} now=${aged[1]}
  age_gen set "$now" 7200 >/dev/null
  local hours
  hours=$(ls set | grep -E "^[0-9]{8}T" | grep -v "$three")
  add set in.bin --capacity 256
  local newest=$id
  orv list set
  expect_rc 0 "list"
  expect_out "generations in set, newest first:" "list's heading"
  # each generation: id | its age
  local rows=("$newest|[0-9]+ seconds? ago" "$hours|2 hours ago" "$three|3 days ago")
  local r gid age prev=0 line
  for r in "${rows[@]}"; do
    IFS='|' read -r gid age <<<"$r"
    line=$(grep -nE "^$gid  complete  [0-9-]+T[0-9:]+Z \($age\)  set backup" out.txt | cut -d: -f1)
    [ -n "$line" ] || { fail "list: no line for $gid, $age"; continue; }
    [ "$line" -gt "$prev" ] || fail "list: $gid is not listed after the newer ones"
    prev=$line
  done
  orv list --json set
  expect_json "list --json" "len(d[\"generations\"]) == 3"
}

test_keepwithin() {
  # what | ages in days, oldest first | options | indexes of the aged that stay
  local cases=(
    "by age|40 35 10 1|--keep-within 30d|2 3"
    "by age in weeks|40 35 10 1|--keep-within 5w|2 3"
    "both, age the tighter|40 35 20 1|--keep 2 --keep-within 30d|2 3"
    "both, count the tighter|40 35 20 1|--keep 4 --keep-within 30d|1 2 3"
    "all older: the new one stays|40 35|--keep-within 1h|"
  )
  local c what days opts stays dir n=0 i
  for c in "${cases[@]}"; do
    IFS='|' read -r what days opts stays <<<"$c"
    dir=k$((n++))
    aged_set "$dir" $days
    add "$dir" in.bin --capacity 256 $opts
    [ -d "$dir/$id" ] || fail "$what: the new generation went"
    for i in "${!aged[@]}"; do
      if [[ " $stays " == *" $i "* ]]; then
        [ -d "$dir/${aged[$i]}" ] || fail "$what: ${aged[$i]} (aged $i) was removed"
      else
        [ ! -e "$dir/${aged[$i]}" ] || fail "$what: ${aged[$i]} (aged $i) was kept"
        expect_err "removed generation ${aged[$i]} (" "$what"
      fi
    done
  done
  expect_err "(older than 1 hour)" "the reason of a removal"
  rm -f out.bin
  orv restore --from "$dir" -o out.bin
  expect_rc 0 "restore after --keep-within"
  cmp -s in.bin out.bin || fail "restore after --keep-within: the data differs"

  local refused=(
    "an age without a unit|--keep-within 30|is not an age"
    "an age of 0|--keep-within 0d|is not an age"
    "minutes|--keep-within 90m|is not an age"
    "with --device|--device devname=cc;dbtype=KTXn --keep-within 1d|excludes"
  )
  refused_backups "${refused[@]}"
}

run_group "$group" suffixes name list keepwithin

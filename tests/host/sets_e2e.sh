#!/bin/bash
# End-to-end tests of orvhost inspect, and of verify and restore on folders
# that anyone may have written: the built program on real volume files.
#
#   sets_e2e.sh PREFIX ORVHOST FORGE GROUP
#
# PREFIX runs the programs (empty natively, "wine" for the Windows build);
# FORGE is the test tool that rewrites a stream header; GROUP is sets
# (what inspect says of complete, interrupted and broken sets) or hostile
# (missing folders, odd names, forged headers, FIFOs). Every --json output
# is parsed with a JSON parser (strict: UTF-8, one document, no duplicate
# keys). All paths handed to the programs are relative, so that they mean
# the same under wine.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host forge group -- "$@"
e2e_workdir

# A 2-stripe backup of 5,000,000 bytes with 256 KB volumes and 16 KiB
# records: 154 records per stripe (the end record included), 15 on each
# volume, so 11 volumes per stripe: backup0.10 and backup0.11 exist.
record=16384
make_set() {  # DIR
  [ -f in.bin ] || make_data in.bin 5000000
  orv backup --to "$1" --stripes 2 --capacity 256 --record $record in.bin
  [ "$rc" -eq 0 ] || { fail "backup into $1"; exit 1; }
}
# A fresh copy of the good set's generation in case/: a folder with the
# volumes directly in it.
fresh_case() {
  rm -rf case
  cp -r "$(gen_of good)" case
}


# What an interrupted backup leaves: the stripe closed, so its last volume
# ends in the EOF trailer, but without the end record that would come
# before it.
cut_end_record() {  # FILE
  local size
  size=$(stat -c %s "$1")
  tail -c 160 "$1" >trailer.tmp
  truncate -s $((size - 160 - record)) "$1"
  cat trailer.tmp >>"$1"
}

test_sets() {
  make_set good
  make_data other.bin 5000000
  mv in.bin first.bin && mv other.bin in.bin
  make_set foreign
  mv first.bin in.bin
  local foreign_gen
  foreign_gen=$(gen_of foreign)

  orv inspect --volumes good
  expect_rc 0 "complete set"
  expect_out "set backup: 2 stripes of 2, complete" "complete set"
  expect_out "5000000 bytes of input, records of $record bytes, 2 stripes" "complete set"
  # Volumes in numeric order: 2 before 10.
  grep -o '^backup0\.[0-9]*' out.txt | tr '\n' ' ' >order.txt
  [ "$(cat order.txt)" = "$(for i in $(seq 11); do printf 'backup0.%d ' "$i"; done)" ] ||
    fail "complete set: volumes listed as $(cat order.txt)"
  orv inspect --json good
  expect_rc 0 "complete set, --json"
  expect_json "complete set, --json" \
    'd["ok"] is True and d["status"] == "complete" and d["reason"] is None' \
    'len(d["sets"]) == 1 and d["sets"][0]["complete"] is True' \
    'd["sets"][0]["stream"]["input_size"] == 5000000' \
    'd["sets"][0]["stream"]["record_size"] == '$record \
    'd["sets"][0]["stream"]["stripes"] == 2 and d["sets"][0]["expected_stripes"] == 2' \
    'len(d["sets"][0]["stream"]["backup_id"]) == 16' \
    'd["sets"][0]["stream"]["created"].endswith("Z")' \
    'all(s["end_record"] for s in d["stripes"])' \
    'd["stripes"][0]["volumes"] == ["backup0.%d" % i for i in range(1, 12)]' \
    '[v["file"] for v in d["volumes"]][:11] == ["backup0.%d" % i for i in range(1, 12)]'
  local id
  id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sets"][0]["stream"]["backup_id"])' out.txt)
  grep -q "stream header: stripe 0 of 2, backup $id" <(orv inspect --volumes good; cat out.txt) ||
    fail "complete set: the text names another backup id than the JSON ($id)"

  # how to break the set | status | text inspect prints | what the JSON must say
  local cases=(
    "cut_end_record case/backup1.11|incomplete|the backup was interrupted: no end record on stripe 1|not d[\"stripes\"][1][\"end_record\"] and \"interrupted\" in d[\"sets\"][0][\"reason\"]"
    "swap case/backup0.2 case/backup0.3|damaged|backup0.2 is volume 3 of the stripe: out of order|d[\"stripes\"][0][\"status\"] == \"damaged\""
    "rm case/backup1.11|incomplete|backup1.11 is missing (backup1.10 ends with EOV)|not d[\"stripes\"][1][\"end_record\"]"
    "flip_byte case/backup1.2 4|damaged|backup1.2: VOL1 serial is not six digits|d[\"volumes\"][12][\"problem\"] == \"VOL1 serial is not six digits\""
    "rm case/backup1.1 case/backup1.2 case/backup1.3 case/backup1.4 case/backup1.5 case/backup1.6 case/backup1.7 case/backup1.8 case/backup1.9 case/backup1.10 case/backup1.11|incomplete|stripe 1 is missing|len(d[\"stripes\"]) == 1"
    "rm case/backup0.5|incomplete|backup0.5 is missing|d[\"stripes\"][0][\"status\"] == \"incomplete\""
    "rm case/backup0.5 case/backup0.6 case/backup0.7|incomplete|volumes 5 to 7 are missing|d[\"stripes\"][1][\"complete\"]"
    "cp $foreign_gen/backup0.4 case/backup0.4|damaged|backup0.4 is a volume of another backup|not d[\"stripes\"][0][\"complete\"] and d[\"stripes\"][1][\"complete\"]"
    "cp $foreign_gen/backup1.1 case/backup1.1|damaged|stripe 1 comes from another backup|d[\"sets\"][0][\"status\"] == \"damaged\""
    "truncate -s 100000 case/backup1.3|damaged|backup1.3 is cut short: it holds 100000 bytes and no trailer|not d[\"stripes\"][1][\"complete\"]"
    "cp in.bin case/backup0.7|damaged|backup0.7 is not a volume file|any(v[\"file\"] == \"backup0.7\" and not v[\"volume_file\"] for v in d[\"volumes\"])"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r how status text check <<<"$c"
    fresh_case
    $how
    orv inspect case
    expect_rc 1 "inspect after $how"
    grep -qE "^set backup: [12] stripes? of 2, $status" out.txt ||
      fail "inspect after $how: the set is not said to be $status"
    expect_out "$text" "inspect after $how"
    orv inspect --json case
    expect_rc 1 "inspect --json after $how"
    expect_json "inspect --json after $how" \
      'd["ok"] is False and d["status"] == "'"$status"'"' \
      'd["sets"][0]["status"] == "'"$status"'" and not d["sets"][0]["complete"]' \
      "$check"
  done

  test_story
  test_deep

  # A file that is no volume, named on its own: said so, in no stripe.
  orv inspect in.bin
  expect_rc 1 "a file that is no volume"
  expect_out "in.bin: not a volume file" "a file that is no volume"
  grep -q -- "-1" out.txt && fail "a file that is no volume: a stripe or volume -1 was invented"
  orv inspect --json in.bin
  expect_rc 1 "a file that is no volume, --json"
  expect_json "a file that is no volume, --json" \
    'd["other_files"] == ["in.bin"] and d["stripes"] == [] and d["sets"] == []' \
    'd["volumes"][0]["volume_file"] is False and d["volumes"][0]["stripe"] is None'
}

# Swaps records A and B (counted from the start of the volume's data) of
# FILE: each record stays whole, only its place changes.
swap_records() {  # FILE A B
  local a=$((228 + $2 * record)) b=$((228 + $3 * record))
  dd if="$1" of=rec_a.tmp bs=1 skip=$a count=$record 2>/dev/null
  dd if="$1" of=rec_b.tmp bs=1 skip=$b count=$record 2>/dev/null
  dd if=rec_b.tmp of="$1" bs=1 seek=$a conv=notrunc 2>/dev/null
  dd if=rec_a.tmp of="$1" bs=1 seek=$b conv=notrunc 2>/dev/null
}

# The whole story of a set: its stream's bytes, records and digest (from
# the end records, also when the header holds no input size), its volume
# files, one line per stripe, and warnings that do not make it incomplete.
test_story() {
  orv_input=in.bin orv backup --to piped --stripes 2 --capacity 256 --record $record -
  [ "$rc" -eq 0 ] || { fail "backup from standard input"; return; }
  orv verify --from piped --unattended
  local digest
  digest=$(grep -o 'stream digest [0-9a-f]*' err.txt | cut -d' ' -f3)
  [ -n "$digest" ] || fail "verify of the piped set names no digest"
  local room=$((record - 72))  # a record's header and storage trailer
  local records=$(( (5000000 + room - 1) / room ))
  local bytes
  bytes=$(cat "$(gen_of piped)"/backup* | wc -c)
  orv inspect piped
  expect_rc 0 "inspect of a set from standard input"
  expect_out "no input size (the input was no regular file)" "inspect of a piped set"
  expect_out "stream of 5000000 bytes in $records records, digest $digest" \
    "inspect of a piped set"
  expect_out "22 volume files, $bytes bytes" "inspect of a piped set"
  expect_out "the records were not read (--deep reads them)" "inspect of a piped set"
  [ "$(wc -l <out.txt)" -lt 20 ] || fail "inspect of 22 volumes: $(wc -l <out.txt) lines"
  orv inspect --json piped
  expect_json "inspect --json of a piped set" \
    'd["sets"][0]["stream"]["input_size"] is None' \
    'd["sets"][0]["input_bytes"] == 5000000 and d["sets"][0]["records"] == '$records \
    'd["sets"][0]["digest"] == "'"$digest"'" and not d["deep"]' \
    'd["sets"][0]["volume_files"] == 22 and d["sets"][0]["volume_bytes"] == '$bytes \
    'all(s["good_volumes"] == "1-11" for s in d["stripes"])'

  # how to change the set | its stripe line | status of inspect and verify |
  # what the JSON must say
  local cases=(
    "true|stripe 0: 11 volumes (good: 1-11), complete and in order|0|d[\"ok\"]"
    "rm case/backup0.5|stripe 0: 10 volumes (good: 1-4, 6-11), incomplete|1|d[\"stripes\"][0][\"good_volumes\"] == \"1-4, 6-11\""
    "cp case/backup1.3 case/backup1.2|stripe 1: 11 volumes (good: 1, 3-11), damaged|1|d[\"stripes\"][1][\"good_volumes\"] == \"1, 3-11\""
    "truncate -s 100000 case/backup1.3|stripe 1: 11 volumes (good: 1-2, 4-11), damaged|1|d[\"stripes\"][0][\"good_volumes\"] == \"1-11\""
    "cp case/backup0.11 case/backup0.12|warning: backup0.12 lies past the stripe's end: backup0.11 ends the stripe with EOF|0|d[\"ok\"] and d[\"stripes\"][0][\"stale_volumes\"] == [\"backup0.12\"] and len(d[\"sets\"][0][\"warnings\"]) == 1"
    "cp in.bin case/backup1.14|warning: backup1.14 lies past the stripe's end: backup1.11 ends the stripe with EOF|0|d[\"ok\"] and d[\"stripes\"][1][\"stale_volumes\"] == [\"backup1.14\"] and d[\"stripes\"][1][\"good_volumes\"] == \"1-11\""
  )
  local c how line status check
  for c in "${cases[@]}"; do
    IFS='|' read -r how line status check <<<"$c"
    fresh_case
    $how
    orv inspect case
    expect_rc "$status" "inspect after $how"
    expect_out "$line" "inspect after $how"
    orv inspect --json case
    expect_rc "$status" "inspect --json after $how"
    expect_json "inspect --json after $how" "$check"
    orv verify --from case --unattended
    expect_rc "$status" "verify after $how (inspect's verdict)"
  done

  # Leftovers of runs that did not finish: named with their size, a
  # warning beside a complete generation.
  local kind leaf
  for kind in "partial|a backup" "removing|a removal"; do
    rm -rf kept && cp -r good kept
    leaf=".$(basename "$(gen_of good)" | sed 's/Z-.*/Z-0000000000000001/').${kind%%|*}"
    mkdir "kept/$leaf" && head -c 12345 /dev/zero >"kept/$leaf/junk"
    orv inspect kept
    expect_rc 0 "inspect beside $leaf"
    expect_out "warning: $leaf holds 12345 bytes, left by ${kind#*|} that did not finish" \
      "inspect beside $leaf"
    orv inspect --json kept
    expect_json "inspect --json beside $leaf" 'd["ok"]' \
      'len(d["leftovers"]) == 1 and d["leftovers"][0]["path"].endswith("'"$leaf"'")' \
      '{k: v for k, v in d["leftovers"][0].items() if k != "path"} == {"name": "'"$leaf"'", "bytes": 12345, "left_by": "'"${kind#*|}"'"}'
  done
}

# --deep reads every record: changes inside records that the structural
# pass cannot see.
test_deep() {
  fresh_case
  orv inspect --deep case
  expect_rc 0 "inspect --deep of a good set"
  expect_out "every record read and checked" "inspect --deep of a good set"
  # how to change the set | what --deep finds
  local cases=(
    "flip_byte case/backup1.4 $((228 + 3 * record + 5000))|stripe 1, backup1.4, stream record $((2 * (3 * 15 + 3) + 1)): payload damaged"
    "swap_records case/backup0.5 2 6|stripe 0, backup0.5, stream record $((2 * (4 * 15 + 2))): the record there is stream record $((2 * (4 * 15 + 6)))"
  )
  local c how text
  for c in "${cases[@]}"; do
    IFS='|' read -r how text <<<"$c"
    fresh_case
    $how
    orv inspect case
    expect_rc 0 "inspect after $how (the structure is whole)"
    orv inspect --deep case
    expect_rc 1 "inspect --deep after $how"
    expect_out "$text" "inspect --deep after $how"
    orv inspect --deep --json case
    expect_json "inspect --deep --json after $how" 'd["deep"] and not d["ok"]' \
      'd["sets"][0]["status"] == "damaged" and d["sets"][0]["deep"]'
    orv verify --from case --unattended
    expect_rc 1 "verify after $how"
  done
}

test_hostile() {
  make_set good

  orv inspect no-such-folder
  expect_rc 2 "a missing folder"
  expect_err "no-such-folder" "a missing folder"
  orv inspect --json no-such-folder
  expect_rc 2 "a missing folder, --json"
  expect_json "a missing folder, --json" \
    'd["ok"] is False and d["status"] == "error"' \
    '"no-such-folder" in d["error"] and d["sets"] == []'
  # What could be looked at is still reported.
  orv inspect --json good no-such-folder
  expect_rc 2 "a missing folder beside a good one"
  expect_json "a missing folder beside a good one" \
    'd["status"] == "error" and d["sets"][0]["complete"] is True'

  mkdir empty
  orv inspect --json empty
  expect_rc 1 "an empty folder"
  expect_json "an empty folder" 'd["reason"] == "no volume files found" and d["ok"] is False'

  # A file name claiming volume 300000000 after a volume ending with EOV:
  # one line for the gap.
  fresh_case
  rm case/backup0.11
  cp case/backup0.2 case/backup0.300000000
  orv inspect case
  expect_rc 1 "volume 300000000"
  expect_out "volumes 11 to 299999999 are missing" "volume 300000000"
  [ "$(wc -l <out.txt)" -lt 100 ] || fail "volume 300000000: $(wc -l <out.txt) lines of report"
  orv inspect --json case
  expect_json "volume 300000000, --json" 'd["stripes"][0]["status"] == "damaged"' \
    'len(json.dumps(d)) < 100000'
  # A name too long for a number is no volume name at all.
  fresh_case
  cp case/backup0.2 case/backup0.30000000000
  orv inspect --json case
  expect_rc 0 "a volume number of eleven digits"
  expect_json "a volume number of eleven digits" 'd["ok"] is True'

  # Forged stream headers, sealed with a valid checksum: every value is
  # refused by name before it sizes or counts anything.
  local forged=(
    "stripes 4000000000|stripe count 4000000000"
    "stripes 65|stripe count 65"
    "record_size 4294967295|record size 4294967295"
    "capacity 18446744073709551615|volume capacity 18446744073709551615"
    "capacity 9223372036854775808|volume capacity 9223372036854775808"
    "blocksize 4294967295|tape block size 4294967295"
  )
  for c in "${forged[@]}"; do
    local how=${c%%|*} text=${c#*|}
    fresh_case
    $prefix "$forge" $how case/backup0.1 || { fail "forging $how"; continue; }
    orv inspect case
    expect_rc 1 "inspect of a header forged with $how"
    expect_out "stream header holds an impossible $text" "inspect of a header forged with $how"
    orv inspect --json case
    expect_json "inspect --json of a header forged with $how" \
      'd["sets"][0]["status"] == "damaged" and d["stripes"][0]["status"] == "damaged"'
    orv verify --from case
    [ "$rc" -ne 0 ] || fail "verify of a header forged with $how: exit status 0"
    expect_err "stripe 0, volume 1: stream header holds an impossible $text" \
      "verify of a header forged with $how"
  done
  # Values within bounds that the volumes cannot hold are refused before
  # a record of that size is read. Both stripes are forged alike, so that
  # their headers still agree and either may be the one to say so.
  fresh_case
  $prefix "$forge" record_size 16777216 case/backup0.1 case/backup1.1 ||
    fail "forging the record size"
  orv verify --from case
  [ "$rc" -ne 0 ] || fail "verify of a 16 MiB record size on 256 KB volumes: exit status 0"
  expect_err_re "stripe [01], volume 1: the stream header's record size 16777216 does not fit" \
    "verify of a 16 MiB record size on 256 KB volumes"
  fresh_case
  $prefix "$forge" capacity 2199023190016 case/backup0.1 case/backup1.1 &&
    $prefix "$forge" record_size 16777216 case/backup0.1 case/backup1.1 ||
    fail "forging the capacity"
  orv verify --from case
  [ "$rc" -ne 0 ] || fail "verify of a 16 MiB record on a small file: exit status 0"
  expect_err_re "stripe [01], volume 1, record 1: the volume ends before this record" \
    "verify of a 16 MiB record on a small file"

  # Native only: file names that are not UTF-8, and FIFOs.
  [ -z "$prefix" ] || return 0
  mkdir latin1
  for f in "$(gen_of good)"/backup*; do
    cp "$f" "latin1/$(printf 'caf\xe9')${f##*/backup}"
  done
  orv inspect --json latin1
  expect_rc 0 "names that are not UTF-8"
  expect_json "names that are not UTF-8" \
    'd["sets"][0]["name"] == "caf\\xe9" and d["sets"][0]["complete"]' \
    'd["volumes"][0]["file"] == "caf\\xe90.1"'

  fresh_case
  rm case/backup0.3
  mkfifo case/backup0.3
  orv inspect case
  expect_rc 1 "a FIFO as a volume"
  expect_out "backup0.3 is a FIFO, not a volume file" "a FIFO as a volume"
  orv inspect --json case
  expect_json "a FIFO as a volume, --json" \
    'd["volumes"][2]["file"] == "backup0.3" and not d["volumes"][2]["readable"]' \
    'd["sets"][0]["status"] == "damaged"'
  orv inspect case/backup0.3
  expect_rc 1 "a FIFO named on its own"
  expect_out "backup0.3: is a FIFO" "a FIFO named on its own"
  orv inspect --json case/backup0.3
  expect_rc 1 "a FIFO named on its own, --json"
  expect_json "a FIFO named on its own, --json" \
    'd["stripes"][0]["volumes"] == ["backup0.3"] and not d["volumes"][0]["readable"]'
  orv verify --from case
  [ "$rc" -ne 0 ] || fail "verify with a FIFO as a volume: exit status 0"
  expect_err_re "stripe 0, volume 3, record 31: .*case/backup0\.3 is a FIFO, not a volume file" \
    "verify with a FIFO as a volume"
  rm case/backup0.3
  cp "$(gen_of good)"/backup0.3 case/backup0.3
  rm case/backup1.1
  mkfifo case/backup1.1
  orv restore --from case -o out.bin
  [ "$rc" -ne 0 ] || fail "restore with a FIFO as a first volume: exit status 0"
  expect_err_re "stripe 1, volume 1: .*case/backup1\.1 is a FIFO, not a volume file" \
    "restore with a FIFO as a first volume"
}

run_group "$group" sets hostile

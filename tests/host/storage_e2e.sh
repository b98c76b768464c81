#!/bin/bash
# End-to-end tests of compressed and encrypted sets: round trips in every
# mode, each kind of damage and each key problem refused with its own
# message and status, and a set of the previous stream format still read.
#
#   storage_e2e.sh PREFIX ORVHOST FIXTURES GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# FIXTURES is the folder of stored sets; GROUP is roundtrip or refusals.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host fixtures group -- "$@"
e2e_workdir

record=16384
room=$((record - 72))   # a record's payload: less its header and trailer
first=$((228 + 512))    # volume 1's first data record: after labels and header

# Half a megabyte of rows that compress, then random bytes that do not:
# both ways of storing a record in one set.
make_input() {
  yes 'INSERT INTO t VALUES (4242, customer-0042, ACTIVE, 2026-01-01);' |
    head -c 400000 >in.bin
  head -c 150000 /dev/urandom >>in.bin
}

digest_of() { grep -o 'stream digest [0-9a-f]*' err.txt | cut -d' ' -f3; }

test_roundtrip() {
  make_input
  orv keygen k.key
  expect_rc 0 "keygen"
  orv backup --help
  expect_out "--compress[=LEVEL]" "backup --help"
  expect_out "default 3" "backup --help"
  printf 'correct horse battery staple\n' >pass.txt
  local stripes mode plain_digest plain_bytes
  for stripes in 1 3; do
    for mode in none compress encrypt both passphrase; do
      local args=() keys=() what="$mode, $stripes stripes" want
      case $mode in
        none) want="records stored as they are" ;;
        compress) args=(--compress); want="records zstd-compressed (level 3)" ;;
        encrypt) args=(--encrypt --key-file k.key); keys=(--key-file k.key)
                 want="records encrypted with a key file" ;;
        both) args=(--compress=9 --encrypt --key-file k.key); keys=(--key-file k.key)
              want="records zstd-compressed (level 9), encrypted with a key file" ;;
        passphrase) args=(--encrypt --key-file pass.txt); keys=(--key-file pass.txt)
                    want="records encrypted with a passphrase" ;;
      esac
      rm -rf set out.bin
      orv backup --to set --stripes $stripes --record $record "${args[@]}" in.bin
      expect_rc 0 "backup, $what"
      local digest bytes
      digest=$(digest_of)
      bytes=$(cat "$(gen_of set)"/backup* | wc -c)
      # Compressed records are written only as long as they need: the
      # rows shrink to almost nothing, the random part stays.
      case $mode in
        none) plain_digest=$digest plain_bytes=$bytes ;;
        compress) [ "$digest" = "$plain_digest" ] ||
                    fail "$what: digest $digest, uncompressed $plain_digest"
                  [ "$bytes" -lt $((plain_bytes / 2)) ] ||
                    fail "$what: $bytes bytes of volumes, uncompressed $plain_bytes" ;;
      esac
      orv verify --from set "${keys[@]}"
      expect_rc 0 "verify, $what"
      orv restore --from set "${keys[@]}" -o out.bin
      expect_rc 0 "restore, $what"
      cmp -s out.bin in.bin || fail "restore, $what: the output differs"
      # inspect needs no key: it tells how records are stored and checks
      # every one as stored.
      orv inspect --deep set
      expect_rc 0 "inspect --deep, $what"
      expect_out "$want" "inspect, $what"
      expect_out "every record read and checked" "inspect --deep, $what"
    done
  done
  # Without --record, a compressed set on disk takes smaller records than
  # a plain one: the record each backup chose.
  local args size
  for args in "--compress 262144" "--encrypt --key-file k.key 1048576"; do
    size=${args##* } args=${args% *}
    rm -rf set
    orv backup --to set $args in.bin
    expect_rc 0 "backup $args without --record"
    orv inspect set
    expect_out "records of $size bytes" "backup $args without --record"
  done
}

# Record N (from 0) of FILE's first volume.
rec_at() { echo $((first + $1 * record)); }

test_refusals() {
  make_input
  orv keygen k.key
  orv keygen other.key
  orv keygen k.key
  expect_rc 2 "keygen over an existing file"
  expect_err "keygen refused: k.key already exists" "keygen over an existing file"
  cmp -s k.key other.key && fail "two keygen runs wrote the same key"

  orv backup --to enc --stripes 2 --record $record --encrypt --key-file k.key in.bin
  expect_rc 0 "encrypted backup"
  orv backup --to enc2 --stripes 2 --record $record --encrypt --key-file k.key in.bin
  expect_rc 0 "second encrypted backup, same key"
  orv backup --to zst --stripes 2 --record $record --compress in.bin
  expect_rc 0 "compressed backup"
  local enc zst enc2
  enc=$(gen_of enc) zst=$(gen_of zst) enc2=$(gen_of enc2)

  # Key problems: status 2, nothing called damaged.
  head -c 40 k.key >short.key
  printf 'another passphrase\n' >pass.txt
  local c
  for c in "no key||the set is encrypted: give its --key-file" \
           "a wrong key|--key-file other.key|wrong key (the key does not match" \
           "a passphrase for a key file|--key-file pass.txt|wrong key (the set was encrypted with a key file" \
           "a truncated key file|--key-file short.key|key file short.key is a damaged key file (cut short or altered)" \
           "a missing key file|--key-file none.key|key file none.key"; do
    IFS='|' read -r what args text <<<"$c"
    orv verify --from "$enc" $args
    expect_rc 2 "verify with $what"
    expect_err "$text" "verify with $what"
    grep -q "damaged\b.*record\|record.*damaged" err.txt && fail "verify with $what: told as damage"
  done
  grep -q "$(cut -c15-30 k.key)" "$enc"/*.trace && fail "the key is in the backup's trace"
  # inspect --deep opens the records with the key; without one it checks
  # them as stored; a key that is not the set's is a key problem.
  local rc_want out_want
  for c in "no key||0|every record read and checked" \
           "the key|--key-file k.key|0|every record read and checked" \
           "a wrong key|--key-file other.key|2|wrong key (the key does not match" \
           "a truncated key file|--key-file short.key|2|key file short.key is a damaged key file"; do
    IFS='|' read -r what args rc_want text <<<"$c"
    orv inspect --deep "$enc" $args
    expect_rc "$rc_want" "inspect --deep with $what"
    if [ "$rc_want" -eq 0 ]; then expect_out "$text" "inspect --deep with $what"
    else expect_err "$text" "inspect --deep with $what"; fi
  done

  # Damage: status 1, each with its own message.
  rm -rf case && cp -r "$zst" case
  flip_byte case/backup0.1 $(( $(rec_at 0) + 40 ))
  orv verify --from case
  expect_rc 1 "a flipped byte in a compressed record"
  expect_err "stripe 0, volume 1, record 1: payload damaged (checksum mismatch)" \
    "a flipped byte in a compressed record"

  rm -rf case && cp -r "$enc" case
  flip_byte case/backup1.1 $(( $(rec_at 1) + 100 ))
  orv verify --from case --key-file k.key
  expect_rc 1 "a flipped byte in an encrypted record"
  expect_err "stripe 1, volume 1, record 2: payload damaged (checksum mismatch)" \
    "a flipped byte in an encrypted record"
  orv inspect --deep case --key-file k.key
  expect_rc 1 "inspect --deep of a flipped byte in an encrypted record"
  expect_out "payload damaged (checksum mismatch)" \
    "inspect --deep of a flipped byte in an encrypted record"

  rm -rf case && cp -r "$enc" case
  dd if="$enc/backup0.1" of=case/backup0.1 bs=1 skip=$(rec_at 1) seek=$(rec_at 0) \
    count=$record conv=notrunc 2>/dev/null
  dd if="$enc/backup0.1" of=case/backup0.1 bs=1 skip=$(rec_at 0) seek=$(rec_at 1) \
    count=$record conv=notrunc 2>/dev/null
  orv verify --from case --key-file k.key
  expect_rc 1 "two records swapped"
  expect_err "stripe 0, volume 1, record 1: out of sequence: stream record 2" "two records swapped"

  rm -rf case && cp -r "$enc" case
  dd if="$enc2/backup0.1" of=case/backup0.1 bs=1 skip=$(rec_at 2) seek=$(rec_at 2) \
    count=$record conv=notrunc 2>/dev/null
  orv verify --from case --key-file k.key
  expect_rc 1 "a record from another set with the same key"
  expect_err "stripe 0, volume 1, record 3: record header damaged (or from another backup)" \
    "a record from another set with the same key"
}

# A set of the previous stream format (two stripes, 512-byte records, the
# numbers 1 to 700) reads as it did.
test_previous() {
  cp -r "$fixtures/v2_set" old
  orv verify --from old
  expect_rc 0 "verify of a previous-format set"
  expect_err "stream digest f0bb0979fd82aafa512733949b9870b8" "verify of a previous-format set"
  orv restore --from old -o restored.txt
  expect_rc 0 "restore of a previous-format set"
  seq 1 700 | cmp -s - restored.txt || fail "restore of a previous-format set: the output differs"
  orv inspect --deep old
  expect_rc 0 "inspect --deep of a previous-format set"
  expect_out "records stored as they are" "inspect of a previous-format set"
}

run_group "$group" roundtrip refusals previous

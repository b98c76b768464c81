#!/bin/bash
# End-to-end tests of a set's generations: backups that add them, list
# (text and JSON), restore and verify of the newest and of one by id,
# --keep, what runs that did not finish leave, a set in the layout from
# before generations, and a close that reports a failure.
#
#   generations_e2e.sh PREFIX ORVHOST CLOSEFAULT GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# CLOSEFAULT is the stand-in library whose every close reports a trailer
# that could not be written; GROUP is add, keep, leftovers, legacy or
# closefault. All paths handed to orvhost are relative, so that they mean
# the same under wine.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host closefault group -- "$@"
e2e_workdir
orv_input=/dev/null

geometry=(--capacity 256 --record 16384)
# The generation id a backup's summary names.
summary_gen() { grep -oE 'generation [0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}' err.txt | head -1 | cut -d' ' -f2; }
summary_digest() { grep -oE 'stream digest [0-9a-f]{32}' err.txt | head -1 | cut -d' ' -f3; }
# Backs FILE up into orv-backup with the options given; the id in $id.
add() {  # FILE OPTION...
  local file=$1; shift
  orv backup --stripes 2 "${geometry[@]}" "$@" "$file"
  [ "$rc" -eq 0 ] || fail "backup of $file"
  id=$(summary_gen)
  [ -n "$id" ] && [ -d "orv-backup/$id" ] || fail "backup of $file: no generation orv-backup/$id"
}
# Restores into out.bin (with the options given) and compares with FILE.
restores_as() {  # FILE WHAT OPTION...
  local file=$1 what=$2; shift 2
  rm -f out.bin
  orv restore --unattended "$@" -o out.bin
  expect_rc 0 "$what: restore"
  cmp -s "$file" out.bin || fail "$what: the restored data is not $file"
}

test_add() {
  local ids=() digests=() f
  for f in a b c; do
    make_data "$f.bin" $((1000000 + RANDOM))
    add "$f.bin"
    ids+=("$id")
    digests+=("$(summary_digest)")
  done
  [ "$(ls -A orv-backup | grep -vc '^backup\.trace$')" -eq 3 ] ||
    fail "three backups: the set's folder holds $(ls -A orv-backup | tr '\n' ' ')"

  orv list orv-backup
  expect_rc 0 "list"
  local i
  for i in 0 1 2; do
    grep -qE "^${ids[$i]}  complete  [0-9-]+T[0-9:]+Z \([0-9]+ seconds? ago\)  set backup, 2 stripes, .*stream digest ${digests[$i]}" out.txt ||
      fail "list: no line for ${ids[$i]} with its digest"
  done
  [ "$(grep -n "${ids[2]}" out.txt | cut -d: -f1)" -lt "$(grep -n "${ids[0]}" out.txt | cut -d: -f1)" ] ||
    fail "list: not newest first"

  orv list --json orv-backup
  expect_rc 0 "list --json"
  expect_json "list --json" \
    'len(d["generations"]) == 3' \
    'all(g["complete"] and g["state"] == "complete" and not g["leftover"] for g in d["generations"])' \
    '[g["id"] for g in d["generations"]] == ["'"${ids[2]}"'", "'"${ids[1]}"'", "'"${ids[0]}"'"]' \
    '[g["digest"] for g in d["generations"]] == ["'"${digests[2]}"'", "'"${digests[1]}"'", "'"${digests[0]}"'"]' \
    'all(g["created"].endswith("Z") and g["created"][:4] == g["id"][:4] for g in d["generations"])' \
    'all(g["stripes"] == 2 and g["volumes"] >= 4 and g["name"] == "backup" for g in d["generations"])' \
    'all(g["backup_id"] == g["id"][-16:] for g in d["generations"])' \
    '[g["sequence"] for g in d["generations"]] == [3, 2, 1]'
  local sizes
  sizes=$(python3 -c 'import json; print(" ".join(str(g["bytes"]) for g in json.load(open("out.txt"))["generations"]))')
  [ "$sizes" = "$(stat -c %s c.bin) $(stat -c %s b.bin) $(stat -c %s a.bin)" ] ||
    fail "list --json: the generations hold $sizes bytes"

  restores_as c.bin "the newest"
  expect_err "reading generation ${ids[2]}" "the newest: the generation is named"
  restores_as a.bin "the oldest by id" --generation "${ids[0]}"
  orv verify --unattended --generation "${ids[1]}"
  expect_rc 0 "verify of the middle one by id"
  expect_err "verify OK: $(stat -c %s b.bin) bytes" "verify of the middle one by id"
  orv verify --generation 20000101T000000Z-0000000000000000
  expect_rc 2 "verify of a generation that is not there"
  expect_err "no generation 20000101T000000Z-0000000000000000 in orv-backup" \
    "verify of a generation that is not there"

  # The newest loses a volume: list says so, and a restore reads the one
  # before it, saying why.
  rm "orv-backup/${ids[2]}/backup1.2" || fail "the newest has no backup1.2"
  orv list --json orv-backup
  expect_json "list with a volume gone" \
    'd["generations"][0]["complete"] is False and "backup1.2 is missing" in d["generations"][0]["problem"]'
  restores_as b.bin "a newest generation that lost a volume"
  expect_err "warning: generation ${ids[2]}, newer than ${ids[1]}, is incomplete (backup1.2 is missing)" \
    "a newest generation that lost a volume"
  orv verify --unattended --generation "${ids[2]}"
  expect_rc 1 "verify of the generation that lost a volume"
  expect_err "warning: generation ${ids[2]} is incomplete" "verify of the generation that lost a volume"
}

test_keep() {
  local ids=() f
  for f in a b c; do
    make_data "$f.bin" 1500000
    add "$f.bin"
    ids+=("$id")
  done
  make_data d.bin 250000
  add d.bin --keep 2
  expect_err "removed generation ${ids[0]} (--keep 2)" "--keep 2"
  expect_err "removed generation ${ids[1]} (--keep 2)" "--keep 2"
  orv list --json orv-backup
  expect_json "list after --keep 2" \
    '[g["id"] for g in d["generations"]] == ["'"$id"'", "'"${ids[2]}"'"]' \
    'all(g["complete"] for g in d["generations"])'
  [ ! -e "orv-backup/${ids[0]}" ] && ! ls -d orv-backup/.*.removing >/dev/null 2>&1 ||
    fail "--keep 2: $(ls -A orv-backup | tr '\n' ' ')"
  restores_as c.bin "the older kept one" --generation "${ids[2]}"
  restores_as d.bin "the newest after --keep"
  orv restore --generation "${ids[0]}" -o out2.bin
  expect_rc 2 "restore of a removed generation"
  [ ! -e out2.bin ] || fail "restore of a removed generation: made its output"

  # A run killed while it emptied a generation leaves it under its
  # .removing name with part of its volumes: list calls it incomplete,
  # nothing reads it, and the next backup finishes removing it.
  local victim=${ids[2]}
  mv "orv-backup/$victim" "orv-backup/.$victim.removing"
  rm "orv-backup/.$victim.removing/backup0.1" "orv-backup/.$victim.removing/backup1.3" ||
    fail "the generation to half-remove has no backup1.3"
  orv list --json orv-backup
  expect_json "list of a half-removed generation" \
    'd["generations"][-1]["id"] == "'"$victim"'" and d["generations"][-1]["state"] == "removing"' \
    'd["generations"][-1]["complete"] is False and d["generations"][-1]["leftover"] is True'
  orv list orv-backup
  expect_out ".$victim.removing  removing" "list text of a half-removed generation"
  orv verify --unattended --generation "$victim"
  expect_rc 2 "verify of a half-removed generation"
  expect_err "is no generation to read" "verify of a half-removed generation"
  orv verify --unattended
  expect_rc 0 "verify beside a half-removed generation"
  expect_err "is left half-removed by a run that did not finish" "verify beside a half-removed generation"
  make_data e.bin 100000
  add e.bin
  expect_err "removed $(shown_path "$work/orv-backup/.$victim.removing"), left by a run that did not finish" \
    "the next backup after a half-removed generation"
  [ ! -e "orv-backup/.$victim.removing" ] || fail "the half-removed generation stayed"
  orv list --json orv-backup
  expect_json "list after the half-removed one went" 'len(d["generations"]) == 2' \
    'all(g["complete"] for g in d["generations"])'
}

test_leftovers() {
  make_data a.bin 400000
  add a.bin
  local first=$id
  # What a backup killed before its commit leaves: its folder under the
  # hidden .partial name (natively a real kill; under wine the same state
  # made by hand, since a kill there depends on the emulator's timing).
  if [ -z "$prefix" ]; then
    mkfifo feed
    "$host" backup --stripes 2 "${geometry[@]}" - <feed >bg.out 2>bg.err &
    local pid=$! i
    exec 3>feed
    head -c 300000 /dev/urandom >&3
    for i in $(seq 300); do ls orv-backup/.*.partial/backup1.1 >/dev/null 2>&1 && break; sleep 0.1; done
    kill -KILL "$pid"; wait "$pid" 2>/dev/null
    exec 3>&-
  else
    local killed=20000101T000000Z-00000000000000aa
    cp -r "orv-backup/$first" "orv-backup/.$killed.partial"
    rm "orv-backup/.$killed.partial/orvhost.manifest" "orv-backup/.$killed.partial/backup1.1"
  fi
  local partial
  partial=$(cd orv-backup && ls -d .*.partial 2>/dev/null)
  [ -n "$partial" ] || { fail "the killed backup left no .partial folder"; return; }
  orv list --json orv-backup
  expect_json "list of a leftover" \
    'len(d["generations"]) == 2 and d["generations"][0]["complete"]' \
    'd["generations"][1]["state"] == "partial" and d["generations"][1]["leftover"]' \
    'not d["generations"][1]["complete"] and "did not finish" in d["generations"][1]["problem"]'
  orv list orv-backup
  expect_out "$partial  partial" "list text of a leftover"
  for verb in verify restore; do
    rm -f out.bin
    if [ $verb = verify ]; then orv verify --unattended; else orv restore --unattended -o out.bin; fi
    expect_rc 0 "$verb beside a leftover"
    expect_err "$partial is left by a backup that did not finish" "$verb beside a leftover"
  done
  cmp -s a.bin out.bin || fail "restore beside a leftover: data differs"
  orv inspect orv-backup
  expect_out "in $partial, left by a run that did not finish" "inspect of a leftover"
  expect_rc 0 "inspect: a leftover does not make the folder's status"
  orv inspect --json orv-backup
  expect_json "inspect --json of a leftover" \
    'any(s["generation"] == "'"$partial"'" and s["leftover"] for s in d["sets"])' \
    'any(s["generation"] == "'"$first"'" and s["complete"] for s in d["sets"])'

  # Another set's backup leaves it; the next backup of this set removes it
  # and nothing of the complete generation.
  make_data o.bin 50000
  orv backup --name other "${geometry[@]}" o.bin
  expect_rc 0 "a backup of another set in the folder"
  [ -d "orv-backup/$partial" ] || fail "another set's backup removed this set's leftover"
  snap() { (cd "$1" && find . -type f | LC_ALL=C sort | xargs -r md5sum); }
  snap "orv-backup/$first" >first.snap
  add a.bin
  expect_err "removed $(shown_path "$work/orv-backup/$partial"), left by a run that did not finish" \
    "the next backup after a leftover"
  [ ! -e "orv-backup/$partial" ] || fail "the next backup left the leftover"
  snap "orv-backup/$first" | cmp -s - first.snap || fail "the next backup changed $first"
}

test_legacy() {
  # A set in the layout from before generations: its volumes directly in
  # the folder, as that orvhost wrote them (volume for volume what a
  # generation holds).
  make_data old.bin 500000
  add old.bin
  mv orv-backup/"$id"/backup* orv-backup/
  rm -r "orv-backup/$id"
  orv list --json orv-backup
  expect_json "list of a set of the earlier layout" \
    'len(d["generations"]) == 1 and d["generations"][0]["id"] == "legacy-backup"' \
    'd["generations"][0]["kind"] == "legacy" and d["generations"][0]["complete"]' \
    'd["generations"][0]["bytes"] == 500000 and d["generations"][0]["stripes"] == 2'
  restores_as old.bin "a set of the earlier layout"

  make_data new.bin 300000
  add new.bin
  local new=$id
  orv list --json orv-backup
  expect_json "list after a backup beside it" \
    '[g["id"] for g in d["generations"]] == ["'"$new"'", "legacy-backup"]' \
    'all(g["complete"] for g in d["generations"])'
  [ -f orv-backup/backup0.1 ] || fail "a backup beside the earlier layout moved its volumes"
  restores_as new.bin "the newest beside the earlier layout"
  restores_as old.bin "the earlier layout by id" --generation legacy-backup
  orv verify --unattended --generation legacy-backup
  expect_rc 0 "verify of the earlier layout by id"

  # --keep 1 removes it like any other generation, and only its volumes.
  echo "mine" >orv-backup/backup0.2024
  echo "mine too" >orv-backup/notes.txt
  make_data last.bin 100000
  add last.bin --keep 1
  expect_err "removed generation legacy-backup (--keep 1)" "--keep 1 over the earlier layout"
  expect_err "removed generation $new (--keep 1)" "--keep 1 over the earlier layout"
  [ "$(ls -A orv-backup | grep -v '^backup\.trace$' | LC_ALL=C sort | tr '\n' ' ')" = "$id backup0.2024 notes.txt " ] ||
    fail "--keep 1 over the earlier layout: left $(ls -A orv-backup | tr '\n' ' ')"
  restores_as last.bin "after --keep 1 over the earlier layout"
}

test_closefault() {
  make_data a.bin 300000
  add a.bin
  local first=$id
  make_data b.bin 300000
  local mode
  for mode in text result; do
    ORV_CLOSE_FAULT=$mode orv --lib "$closefault" backup --stripes 2 "${geometry[@]}" b.bin
    expect_rc 2 "a close that reports a failure ($mode)"
    expect_err "closing the stripe: writing the EOF trailer failed (injected)" \
      "a close that reports a failure ($mode)"
    expect_err "are kept as they were" "a close that reports a failure ($mode)"
    expect_no_err "backup done" "a close that reports a failure ($mode)"
    [ "$(ls -A orv-backup | grep -v '^backup\.trace$')" = "$first" ] ||
      fail "a close that reports a failure ($mode): the folder holds $(ls -A orv-backup | tr '\n' ' ')"
  done
  # The stand-in itself passes a good close on unchanged.
  orv --lib "$closefault" backup --stripes 2 "${geometry[@]}" b.bin
  expect_rc 0 "a backup through the stand-in without a fault"
  restores_as b.bin "a backup through the stand-in without a fault"
  restores_as a.bin "the generation from before the failed backups" --generation "$first"
}

run_group "$group" add keep leftovers legacy closefault

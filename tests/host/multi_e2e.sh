#!/bin/bash
# End-to-end tests of a set spread over several folders (--to A,B,...):
# four stripes over two and three folders backed up, listed, verified and
# restored; a folder that is missing or holds an older generation only;
# --keep across the folders.
#
#   multi_e2e.sh PREFIX ORVHOST GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# GROUP is spread, missing or keep. All paths handed to orvhost are
# relative, so that they mean the same under wine.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host group -- "$@"
e2e_workdir
orv_input=/dev/null

geometry=(--stripes 4 --capacity 256 --record 16384 --unattended)
summary_gen() { grep -oE 'generation [0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}' err.txt | head -1 | cut -d' ' -f2; }
# Backs FILE up into the folders FOLDERS (a comma-separated list); the
# generation's id in $id.
add() {  # FILE FOLDERS OPTION...
  local file=$1 folders=$2; shift 2
  orv backup --to "$folders" "${geometry[@]}" "$@" "$file"
  [ "$rc" -eq 0 ] || fail "backup of $file to $folders: $(tail -3 err.txt)"
  id=$(summary_gen)
}
# Restores from FOLDERS into out.bin and compares with FILE.
restores_as() {  # FILE FOLDERS WHAT OPTION...
  local file=$1 folders=$2 what=$3; shift 3
  rm -f out.bin
  orv restore --from "$folders" --unattended "$@" -o out.bin
  expect_rc 0 "$what: restore"
  cmp -s "$file" out.bin || fail "$what: the restored data is not $file"
}
# The stripes whose first volume folder DIR's generation ID holds.
stripes_in() {  # DIR ID
  local f s=
  for f in "$1/$2"/backup*.1; do [ -f "$f" ] && s+="${f##*/backup} "; done
  echo "${s//.1/}"
}

test_spread() {
  local n folders k
  make_data in.bin $((1500000 + RANDOM))
  for n in 2 3; do
    folders=
    for ((k = 0; k < n; k++)); do folders+="${folders:+,}d$n-$k"; done
    add in.bin "$folders"
    [ -n "$id" ] || { fail "$n folders: the backup names no generation"; continue; }
    # Stripe i in folder i mod n, each folder with its own manifest.
    local want
    for ((k = 0; k < n; k++)); do
      want=$(for ((s = k; s < 4; s += n)); do printf '%d ' "$s"; done)
      [ "$(stripes_in "d$n-$k" "$id")" = "$want" ] ||
        fail "$n folders: d$n-$k holds stripes $(stripes_in "d$n-$k" "$id"), not $want"
      grep -qx "folders $n" "d$n-$k/$id/orvhost.manifest" && grep -qx "folder $k" "d$n-$k/$id/orvhost.manifest" ||
        fail "$n folders: the manifest of d$n-$k does not name its folder"
    done
    orv verify --from "$folders" --unattended
    expect_rc 0 "$n folders: verify"
    restores_as in.bin "$folders" "$n folders"
    orv list --json "$folders"
    expect_rc 0 "$n folders: list --json"
    expect_json "$n folders: list --json" \
      'len(d["generations"]) == 1' \
      'd["generations"][0]["id"] == "'"$id"'" and d["generations"][0]["complete"]' \
      'd["generations"][0]["stripes"] == 4' \
      'd["generations"][0]["bytes"] == '"$(stat -c %s in.bin)"
  done
  # One folder alone is not the set.
  orv verify --from d2-0 --unattended
  [ "$rc" -ne 0 ] || fail "verify of one folder of two succeeded"
  expect_err "folder 0 of 2" "verify of one folder of two"
  orv list d2-1
  grep -A1 "  incomplete" out.txt | grep -q "folder 1 of 2" || fail "list of one folder of two: $(cat out.txt)"
  # A folder twice, or more folders than stripes, is refused up front.
  orv backup --to d4,d4 "${geometry[@]}" in.bin
  expect_rc 2 "a folder given twice"
  expect_err "given twice" "a folder given twice"
  orv backup --to e0,e1,e2 --stripes 2 --capacity 256 in.bin
  expect_rc 2 "three folders for two stripes"
  [ ! -e e0 ] || fail "three folders for two stripes: e0 was made"
}

test_missing() {
  make_data a.bin $((900000 + RANDOM))
  make_data b.bin $((900000 + RANDOM))
  add a.bin x,y
  local first=$id
  sleep 1
  add b.bin x,y
  local second=$id
  [ -n "$first" ] && [ "$first" != "$second" ] || fail "two backups, two generations"

  # y holds the older generation only: the newer is incomplete, never read.
  mv "y/$second" held
  orv list x,y
  expect_rc 0 "list, y without the newer"
  grep -A1 "^$second  incomplete" out.txt | grep -q "not committed in" ||
    fail "list: $second is not shown incomplete: $(cat out.txt)"
  grep -q "^$first  complete" out.txt || fail "list: $first is not complete"
  restores_as a.bin x,y "y holding the older generation only"
  expect_err "$second" "the newer generation passed over is named"
  orv restore --from x,y --unattended --generation "$second" -o out.bin
  expect_rc 2 "restore of the generation that y lacks"
  expect_err "incomplete" "restore of the generation that y lacks"
  # No trace of it in y: the next backup leaves it where it is.
  add b.bin x,y
  [ -d "x/$second" ] || fail "a generation of x that y has no trace of was removed"
  mv held "y/$second"

  # A folder that is gone.
  mv y gone
  rm -f out.bin
  orv restore --from x,y --unattended -o out.bin
  expect_rc 2 "restore with y missing"
  expect_err "does not exist" "restore with y missing"
  [ ! -e out.bin ] || fail "restore with y missing left out.bin"
  orv verify --from x,y --unattended
  expect_rc 2 "verify with y missing"
  mv gone y
  restores_as b.bin x,y "y back in place"
}

test_keep() {
  local ids=() f
  for f in a b c; do
    make_data "$f.bin" $((700000 + RANDOM))
    add "$f.bin" k0,k1,k2 --keep 2
    ids+=("$id")
    sleep 1
  done
  local k
  for k in 0 1 2; do
    [ "$(ls k$k | grep -cE '^2[0-9]{7}T')" -eq 2 ] && [ -d "k$k/${ids[1]}" ] && [ -d "k$k/${ids[2]}" ] ||
      fail "--keep 2: k$k holds $(ls -A k$k | tr '\n' ' ')"
  done
  expect_err "removed generation ${ids[0]}" "--keep 2 names what it removed"
  restores_as c.bin k0,k1,k2 "after --keep"
  restores_as b.bin k0,k1,k2 "the older kept" --generation "${ids[1]}"
}

run_group "$group" spread missing keep

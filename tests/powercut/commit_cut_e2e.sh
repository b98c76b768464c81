#!/bin/bash
# A power cut in the middle of a commit or a removal: the file system cuts
# the power just before a chosen rename, folder sync or unlink, and kills
# orvhost with it. Afterwards list and restore must see a set that is
# whole: every generation listed complete restores byte for byte, the
# generation made before the run is still there, and the new one is either
# complete or not there at all.
#
#   commit_cut_e2e.sh POWERCUTFS ORVHOST GROUP
#
# GROUP is folders (a backup --to A,B, both folders on the file system or
# the first on a local disk) or keepwithin (--keep-within removing two
# aged generations). Each case runs once for each kind of cut.
set -u
fs=$(realpath "$1")
host=$(realpath "$2")
group=$3
. "$(dirname "$(realpath "$0")")/powercut_lib.sh"
export ORVDBG=0

make_data in1.bin 700000
make_data in2.bin 900000

# Runs a backup that the cut of RULE kills: the fault must act, orvhost
# must die of it, and the power comes back afterwards.
cut_backup() {  # WHAT RULE BACKUP-ARGUMENT...
  local what=$1 rule=$2
  shift 2
  ctl fault "$rule" >/dev/null
  # In a subshell, so that the shell does not say "Killed".
  (timeout "$run_limit" "$host" backup --unattended "$@" >out.txt 2>err.txt </dev/null
   exit $?) 2>/dev/null
  rc=$?
  ctl fault clear >/dev/null
  local counts
  counts=$(ctl counts)
  ctl power on >/dev/null
  [ "$rc" -ne 124 ] || fail "$what: orvhost backup $* did not end within $run_limit s"
  case $counts in
    *" off=1") [ "$rc" -eq 137 ] || fail "$what: the cut left orvhost alive (exit status $rc)" ;;
    *) fail "$what: the cut $rule never came (exit status $rc; $counts)" ;;
  esac
}

# The set in DIRS after a cut: list and restore must work, OLD must still
# be complete and restore IN_OLD, and any other complete generation (one at
# most) must restore IN_NEW. Its id, if there is one, into $new_id.
expect_whole() {  # WHAT DIRS OLD IN_OLD IN_NEW
  local what=$1 dirs=$2 old=$3 id ids
  new_id=
  list_generations "$dirs" || return
  ids=$(complete_ids)
  grep -qxF -- "$old" <<<"$ids" || fail "$what: generation $old is no longer complete"
  for id in $ids; do
    [ "$id" = "$old" ] && continue
    [ -z "$new_id" ] || fail "$what: complete generations '$ids', want $old and at most one more"
    new_id=$id
    expect_restores "$dirs" "$5" "$what: new generation $id" "$id"
  done
  expect_restores "$dirs" "$4" "$what: generation $old" "$old"
  local newest=$4
  [ -z "$new_id" ] || newest=$5
  if [ -n "$new_id" ]; then
    echo "$what: the new generation is complete"
  else
    echo "$what: the new generation is not there"
  fi
  expect_restores "$dirs" "$newest" "$what: the newest"
}

# backup --to DIRS: a first generation of in1 made safe, then one of in2
# that the cut of RULE ends.
commit_case() {  # WHAT RULE DIRS
  local what=$1 rule=$2 dirs=$3 first
  mount_fs
  mkdir -p $(tr , ' ' <<<"$dirs")
  backup in1.bin "$dirs" 2
  expect_rc 0 "$what: the first backup"
  list_generations "$dirs" || return
  first=$(complete_ids)
  [ "$(wc -w <<<"$first")" -eq 1 ] || { fail "$what: complete generations '$first' after the first backup"; return; }
  ctl sync >/dev/null
  cut_backup "$what" "$rule" --to "$dirs" --stripes 2 --capacity 256 --record 16384 in2.bin
  expect_whole "$what" "$dirs" "$first" in1.bin in2.bin
  # The next backup makes its generation beside what the cut left.
  backup in2.bin "$dirs" 2
  expect_rc 0 "$what: a backup after the cut"
}

test_folders() {
  local cut both="$mnt/A,$mnt/B" split="$work/local,$mnt/A"
  rm -rf "$work/local"
  for cut in lose-all keep-names; do
    # The renames of the two folders, then the syncs of the two folders.
    commit_case "$cut before the first rename" "rename:cut-$cut@1:*.partial" "$both"
    commit_case "$cut between the renames" "rename:cut-$cut@2:*.partial" "$both"
    commit_case "$cut before the folders' syncs" "fsync:cut-$cut@1:/A" "$both"
    commit_case "$cut between the folders' syncs" "fsync:cut-$cut@1:/B" "$both"
    # The first folder is on a disk the cut does not reach: its rename
    # and its sync stay, the second folder's do not.
    rm -rf "$work/local"
    commit_case "$cut with one folder elsewhere, before its rename" \
      "rename:cut-$cut@1:*.partial" "$split"
    rm -rf "$work/local"
    commit_case "$cut with one folder elsewhere, before its sync" \
      "fsync:cut-$cut@1:/A" "$split"
    rm -rf "$work/local"
  done
}

# Makes generation ID of DIR look AGO seconds old; prints the new id.
age_tool=$(dirname "$(realpath "$0")")/../support/age_generation.py
age_gen() {  # DIR ID AGO
  python3 "$age_tool" "$@"
}

# Two generations of in1 aged 40 and 35 days, then a backup of in2 with
# --keep-within 30d that removes both and that the cut of RULE ends. The
# new generation was committed before any removal: it must be complete;
# an aged one may be gone, or still complete and whole.
keep_case() {  # WHAT RULE
  local what=$1 rule=$2 set=$mnt/set ids id aged=() days
  mount_fs
  for days in 40 35; do
    backup in1.bin "$set" 2
    expect_rc 0 "$what: a backup to age"
    list_generations "$set" || return
    id=$(comm -13 <(printf '%s\n' "${aged[@]}" | LC_ALL=C sort) <(complete_ids))
    aged+=("$(age_gen "$set" "$id" $((days * 86400)))")
  done
  ctl sync >/dev/null
  cut_backup "$what" "$rule" --to "$set" --stripes 2 --capacity 256 --record 16384 \
    --keep-within 30d in2.bin
  list_generations "$set" || return
  ids=$(complete_ids)
  local new=()
  for id in $ids; do
    if [[ " ${aged[*]} " == *" $id "* ]]; then
      expect_restores "$set" in1.bin "$what: aged generation $id" "$id"
    else
      new+=("$id")
    fi
  done
  if [ "${#new[@]}" -ne 1 ]; then
    fail "$what: complete generations '$ids', want the new one beside what is left of ${aged[*]}"
  else
    expect_restores "$set" in2.bin "$what: the new generation" "${new[0]}"
    expect_restores "$set" in2.bin "$what: the newest"
  fi
  # The next run finishes the removal.
  orv backup --to "$set" --stripes 2 --capacity 256 --record 16384 --keep-within 30d in1.bin
  expect_rc 0 "$what: a backup after the cut"
  list_generations "$set" || return
  for id in "${aged[@]}"; do
    grep -q "^$id " gens.txt && fail "$what: aged generation $id is still there after the next run"
  done
}

test_keepwithin() {
  local cut
  for cut in lose-all keep-names; do
    # Each aged generation: renamed out of the way, the folder synced,
    # emptied, the folder synced again.
    keep_case "$cut before the first removal's rename" "rename:cut-$cut@1:*.removing"
    keep_case "$cut before the sync after it" "fsync:cut-$cut@2:/set"
    keep_case "$cut midway through emptying it" "unlink:cut-$cut@3:/set/.*.removing/*"
    keep_case "$cut before the second removal's rename" "rename:cut-$cut@2:*.removing"
    keep_case "$cut before the last sync" "fsync:cut-$cut@5:/set"
  done
}

case $group in
  folders|keepwithin) "test_$group" ;;
  *) echo "unknown group $group"; exit 2 ;;
esac
finish "power cut in a commit ($group)"

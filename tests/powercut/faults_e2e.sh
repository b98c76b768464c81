#!/bin/bash
# orvhost on a file system that hides, shortens and fails calls. Every
# case ends with each generation that was complete before still restoring
# byte for byte, the new one complete or reported as failed, the exit
# status saying which (0 done, 1 damage found, 2 an I/O or other fatal
# error), and no run that hangs or spins (each is bounded).
#
#   faults_e2e.sh POWERCUTFS ORVHOST GROUP
#
# GROUP is one of listing, rename, shortread, eintr, readerror, syncerror.
set -u
fs=$(realpath "$1")
host=$(realpath "$2")
group=$3
. "$(dirname "$(realpath "$0")")/powercut_lib.sh"
export ORVDBG=0

set_dir=$mnt/set
make_data in1.bin 3000000
make_data in2.bin 2500000
make_data in3.bin 1000000

# The input each known complete generation holds.
declare -A input_of=()

# Takes the one generation that a backup of INPUT just completed.
take_new() {  # INPUT WHAT
  local ids id new=()
  list_generations "$set_dir" || return
  ids=$(complete_ids)
  for id in $ids; do [ -n "${input_of[$id]:-}" ] || new+=("$id"); done
  if [ "${#new[@]}" -ne 1 ]; then
    fail "$2: ${#new[@]} new complete generations ('${new[*]}'), want 1"
    return
  fi
  input_of[${new[0]}]=$1
}

# Every known generation is listed complete and restores as it was.
expect_generations() {  # WHAT
  local ids id
  list_generations "$set_dir" || return
  ids=$(complete_ids)
  for id in "${!input_of[@]}"; do
    if grep -qxF -- "$id" <<<"$ids"; then
      expect_restores "$set_dir" "${input_of[$id]}" "$1: generation $id" "$id"
    else
      fail "$1: generation $id is no longer listed complete"
    fi
  done
}

# A fresh mount with two generations, of in1 and in2.
two_generations() {
  mount_fs
  input_of=()
  backup in1.bin "$set_dir" 2
  expect_rc 0 "first backup"
  take_new in1.bin "first backup"
  backup in2.bin "$set_dir" 3
  expect_rc 0 "second backup"
  take_new in2.bin "second backup"
}

# A backup of in3 with FAULT set: its exit status must be one of ALLOWED
# (0 or 2); after it, the new generation is complete when it said 0 and
# absent or incomplete otherwise, and every earlier one restores. A
# failed backup is followed by one without the fault, which must complete
# and leave no leftover of the failed run.
backup_under_fault() {  # FAULT ALLOWED WHAT
  local what=$3 backup_rc
  two_generations
  ctl fault "$1" >/dev/null
  backup in3.bin "$set_dir" 2
  backup_rc=$rc
  ctl fault clear >/dev/null
  echo "$what: backup ended $rc"
  case " $2 " in *" $rc "*) ;; *) fail "$what: backup exit status $rc, want one of $2" ;; esac
  if [ "$backup_rc" -eq 0 ]; then
    take_new in3.bin "$what"
  else
    local ids id
    list_generations "$set_dir"
    ids=$(complete_ids)
    for id in $ids; do
      [ -n "${input_of[$id]:-}" ] || fail "$what: the failed backup left generation $id complete"
    done
  fi
  expect_generations "$what"
  if [ "$backup_rc" -ne 0 ]; then
    backup in3.bin "$set_dir" 2
    expect_rc 0 "$what: the next backup"
    take_new in3.bin "$what: the next backup"
    local left
    left=$(cd "$set_dir" && find . -mindepth 1 -maxdepth 1 -name '.*.partial')
    [ -z "$left" ] || fail "$what: the next backup left '$left'"
    expect_generations "$what: after the next backup"
  fi
}

# verify and restore of the newest generation with FAULT set. EXPECT is
# ok (both end 0 and the output is byte-exact), io (both end 2, saying
# REASON, and leave no output), or either (0 with the right bytes, or a
# failure reported with 1 or 2 and no output). Then, the fault gone,
# every generation restores.
read_under_fault() {  # FAULT EXPECT WHAT [REASON]
  local what=$3 out=$work/out.bin newest=in2.bin
  two_generations
  ctl fault "$1" >/dev/null
  orv verify --from "$set_dir"
  case $2 in
    ok) expect_rc 0 "$what: verify" ;;
    io) expect_rc 2 "$what: verify"
        grep -qiE -- "$4" err.txt || fail "$what: verify does not say '$4'" ;;
    either) echo "$what: verify ended $rc"
            [ "$rc" -le 2 ] || fail "$what: verify exit status $rc" ;;
  esac
  rm -f "$out"
  orv restore --from "$set_dir" -o "$out"
  case $2 in
    ok) expect_rc 0 "$what: restore" ;;
    io) expect_rc 2 "$what: restore"
        grep -qiE -- "$4" err.txt || fail "$what: restore does not say '$4'" ;;
    either) echo "$what: restore ended $rc"
            [ "$rc" -le 2 ] || fail "$what: restore exit status $rc" ;;
  esac
  if [ "$rc" -eq 0 ]; then
    cmp -s "$newest" "$out" || fail "$what: restore ended 0 with other bytes$(same_as "$out")"
  elif [ -e "$out" ]; then
    fail "$what: the failed restore left its output"
  fi
  ctl fault clear >/dev/null
  expect_generations "$what: the fault gone"
}

test_listing() {
  # A listing of the new generation's folder that misses a volume, as an
  # eventually consistent store can give.
  backup_under_fault 'list:hide:*/backup1.2' "0 2" "backup, a listing hiding a volume"
  read_under_fault 'list:hide:*/backup1.2' either "restore, a listing hiding a volume"
}

test_rename() {
  # The commit's rename of the finished generation fails.
  backup_under_fault 'rename:eio:*.partial*' "2" "backup, the commit's rename failing"
}

test_shortread() {
  # Short reads are legal: the set reads as it is.
  read_under_fault 'read:short-mid:*/backup*' ok "short reads in the middle of volumes"
  read_under_fault 'read:short-label:*/backup*' ok "short reads of the labels"
}

test_eintr() {
  read_under_fault 'read:eintr:*/backup1.2' io "reads interrupted for ever" \
    'interrupt|EINTR'
}

test_readerror() {
  local c
  for c in "eio|Input/output error|EIO" "estale|Stale file handle|ESTALE" \
           "enotconn|not connected|no longer connected|ENOTCONN"; do
    read_under_fault "read:${c%%|*}:*/backup1.2" io "reads failing with ${c%%|*}" "${c#*|}"
  done
}

test_syncerror() {
  # A write-back error of a network file system, at fsync or at close.
  # A volume's sync or close, and anything else of the new generation
  # (its manifest, its folder).
  backup_under_fault 'fsync:eio:*.partial*/backup1.2' "2" "backup, a volume's fsync failing"
  backup_under_fault 'close:eio:*.partial*/backup1.2' "2" "backup, a volume's close failing"
  backup_under_fault 'fsync:eio:*.partial*' "2" "backup, every fsync of the new generation failing"
}

case $group in
  listing|rename|shortread|eintr|readerror|syncerror) "test_$group" ;;
  *) echo "unknown group $group"; exit 2 ;;
esac
finish "$group"

#!/bin/bash
# orvhost on GlusterFS volumes of a glusterd of the test's own: a
# distributed volume (4 bricks) and a replicated one (replica 3), with
# bricks and the client killed in the middle of a run. Every case ends in
# a byte-for-byte restore, or in a failure that names the file and the
# reason with exit status 2 and keeps the generation made before it.
#
#   gluster_e2e.sh ORVHOST GROUP
#
# GROUP is one of roundtrip, brick_backup, brick_restore, unmount.
set -u
host=$(realpath "$1")
group=$2
. "$(dirname "$(realpath "$0")")/gluster_lib.sh"
export ORVDBG=0

# Cases orvhost is known to fail, each "CASE: what it does wrong". A case
# listed here is skipped, with that line printed, until orvhost is mended.
known_faults=(
)
known_fault() {  # CASE: 0 when CASE is listed
  local k
  for k in "${known_faults[@]}"; do [ "${k%%:*}" = "$1" ] && return 0; done
  return 1
}
for k in "${known_faults[@]}"; do echo "known fault: $k"; done

# Before a run that reads a set another run has just used: while
# verify_at_once is listed, the runs wait for the last one's locks to go.
settle() {  # SET
  known_fault verify_at_once && wait_unlocked "$1"
  return 0
}

stripes=8
orv_pid=
make_data in1.bin 5000000
make_data in2.bin 33554432
# The first part of in2 is written before the fault, the rest after it.
head_bytes=12582912

run_limit=60
backup() {  # INPUT DIR
  orv backup --to "$2" --stripes "$stripes" --capacity 1024 --record 65536 "$1"
}

# Backs up in2 to DIR through a pipe, in the background: the first
# head_bytes go in at once, and the call returns once the run has written
# at least one volume per stripe into its partial generation, with the
# rest held back (feed_rest). PID in orv_pid.
backup_in_background() {  # DIR
  local i
  rm -f feed
  mkfifo feed
  "$host" backup --unattended --to "$1" --stripes "$stripes" --capacity 1024 \
    --record 65536 - <feed >out.txt 2>err.txt &
  orv_pid=$!
  exec 7>feed
  dd if=in2.bin bs=65536 count=$((head_bytes / 65536)) status=none >&7
  for i in $(seq 600); do
    [ "$(volumes_in "$1"/.*.partial)" -ge "$stripes" ] && return 0
    [ -z "$(proc_state "$orv_pid")" ] || [ "$(proc_state "$orv_pid")" = Z ] && break
    sleep 0.05
  done
  exec 7>&-
  wait "$orv_pid"
  orv_pid=
  echo "FAIL: the backup wrote $(volumes_in "$1"/.*.partial) volumes of its first part, want $stripes"
  cat err.txt
  exit 1
}
volumes_in() {  # DIR...
  find "$@" -maxdepth 1 -name 'backup*.*' -type f 2>/dev/null | wc -l
}
# Writes the rest of in2 into the running backup (a run that has ended
# takes no more), then waits for it: status in $rc. A run that does not
# end within run_limit seconds fails the case, and so does one that spends
# more than half of its wait on the CPU.
feed_rest() {  # WHAT
  timeout -k 5 "$run_limit" dd if=in2.bin bs=65536 skip=$((head_bytes / 65536)) \
    status=none >&7 2>/dev/null
  exec 7>&-
  wait_orv "$1"
}
wait_orv() {  # WHAT
  local i t0 c0 ticks st elapsed
  t0=$(date +%s%N)
  c0=$(cpu_ticks "$orv_pid")
  for ((i = 0; i < run_limit * 20; i++)); do
    st=$(proc_state "$orv_pid")
    [ -z "$st" ] || [ "$st" = Z ] && break
    ticks=$(cpu_ticks "$orv_pid")
    sleep 0.05
  done
  elapsed=$(( ($(date +%s%N) - t0) / 10000000 ))  # hundredths of a second
  if [ -n "$st" ] && [ "$st" != Z ]; then
    kill -9 "$orv_pid"
    wait "$orv_pid"
    orv_pid=
    rc=124
    fail "$1: orvhost did not end within $run_limit s"
    return
  fi
  # CPU spent from the fault to its last sample, in the kernel's ticks
  # (100 a second), against the time waited.
  ticks=$(( ${ticks:-$c0} - c0 ))
  if [ "$elapsed" -ge 200 ] && [ $((ticks * 2)) -gt "$elapsed" ]; then
    fail "$1: orvhost spent $ticks ticks of CPU in $elapsed hundredths of a second after the fault"
  fi
  wait "$orv_pid"
  rc=$?
  orv_pid=
}

# A failure that names the file and the reason: the message carries a
# path under the set's folder and the text of an I/O or connection error
# (the library's texts are those of the Win32 codes), not the generic
# failure that stands for an error it does not know.
expect_named_failure() {  # SET WHAT
  expect_rc 2 "$2"
  grep -qF -- "$1/" err.txt ||
    fail "$2: the message names no file of the set $1"
  known_fault generic_reason && return
  grep -F -- "$1/" err.txt |
    grep -qE 'I/O device error|no longer available|connection was aborted' ||
    fail "$2: the message names no I/O or connection error"
}

# Only the generation ID is complete in SET.
expect_only_generation() {  # SET ID WHAT
  list_generations "$1" || return
  [ "$(complete_ids)" = "$2" ] ||
    fail "$3: complete generations '$(complete_ids | tr '\n' ' ')', want '$2'"
}
# Backs up in1 to SET, the generation that a failed run must keep: its
# id in $old.
first_generation() {  # SET WHAT
  old=
  backup in1.bin "$1"
  expect_rc 0 "$2: the first backup"
  list_generations "$1" || return
  old=$(complete_ids)
  settle "$1"
}

test_roundtrip() {
  gl_volume dist 4
  gl_volume repl 3 replica 3
  local vol set b n
  for vol in dist repl; do
    set=${gl_mounts[$vol]}/set
    backup in2.bin "$set"
    expect_rc 0 "$vol: backup"
    settle "$set"
    orv verify --from "$set"
    expect_rc 0 "$vol: verify"
    settle "$set"
    expect_restores "$set" in2.bin "$vol"
    # The volumes are where the volume type puts them: spread over the
    # distributed bricks, every one on each replica.
    for ((b = 1; b <= gl_bricks[$vol]; b++)); do
      n=$(find "$gl/bricks/$vol/$b/set" -name 'backup*.*' -type f 2>/dev/null | wc -l)
      if [ "$vol" = dist ]; then
        [ "$n" -gt 0 ] || fail "$vol: brick $b holds no volume of the set"
      else
        [ "$n" -eq "$(volumes_in "$set"/2*)" ] ||
          fail "$vol: brick $b holds $n volumes, the set $(volumes_in "$set"/2*)"
      fi
    done
  done
}

test_brick_backup() {
  gl_volume repl 3 replica 3
  gl_volume dist 4
  local set old
  if ! known_fault repl_brick_backup; then
    set=${gl_mounts[repl]}/set
    first_generation "$set" repl
    backup_in_background "$set"
    kill_brick repl 2
    feed_rest "repl, brick killed mid-backup"
    expect_rc 0 "repl, brick killed mid-backup: backup"
    settle "$set"
    orv verify --from "$set"
    expect_rc 0 "repl, brick killed mid-backup: verify"
    settle "$set"
    expect_restores "$set" in2.bin "repl, brick killed mid-backup"
    settle "$set"
    expect_restores "$set" in1.bin "repl, brick killed mid-backup: the first generation" "$old"
  fi
  if ! known_fault dist_brick_backup; then
    set=${gl_mounts[dist]}/set
    first_generation "$set" dist
    backup_in_background "$set"
    kill_brick dist 3
    feed_rest "dist, brick killed mid-backup"
    expect_named_failure "$set" "dist, brick killed mid-backup"
    restart_bricks dist
    expect_only_generation "$set" "$old" "dist, brick killed mid-backup"
    settle "$set"
    expect_restores "$set" in1.bin "dist, brick killed mid-backup: the first generation"
  fi
}

test_brick_restore() {
  known_fault repl_brick_restore && return
  gl_volume repl 3 replica 3
  local set=${gl_mounts[repl]}/set
  backup in2.bin "$set"
  expect_rc 0 "repl: backup"
  settle "$set"
  # The restore writes to a pipe read in two parts, with a brick killed
  # between them.
  rm -f drain restored.bin
  mkfifo drain
  "$host" restore --unattended --from "$set" -o - --trace "$work/restore.trace" \
    >drain 2>err.txt &
  orv_pid=$!
  exec 6<drain
  dd bs=65536 count=$((head_bytes / 65536)) iflag=fullblock status=none \
    of=restored.bin <&6
  kill_brick repl 1
  timeout -k 5 "$run_limit" dd bs=65536 status=none of=restored.bin \
    oflag=append conv=notrunc <&6
  exec 6<&-
  wait_orv "repl, brick killed mid-restore"
  expect_rc 0 "repl, brick killed mid-restore: restore"
  cmp -s in2.bin restored.bin ||
    fail "repl, brick killed mid-restore: the restored bytes differ"
}

test_unmount() {
  known_fault unmount && return
  gl_volume dist 4
  local set=${gl_mounts[dist]}/set old
  first_generation "$set" dist
  backup_in_background "$set"
  gl_unmount dist
  feed_rest "client killed mid-backup"
  expect_named_failure "$set" "client killed mid-backup"
  gl_mount dist
  expect_only_generation "$set" "$old" "client killed mid-backup"
  settle "$set"
  expect_restores "$set" in1.bin "client killed mid-backup: the first generation"
}

case $group in
  roundtrip|brick_backup|brick_restore|unmount) "test_$group" ;;
  *) echo "unknown group $group"; exit 2 ;;
esac
gl_finish "$group"

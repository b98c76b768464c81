#!/bin/bash
# orvhost on a file system that fails as a network one does: write-back
# errors that come only at close, interrupted closes, stale handles, and
# writes that are slow or held to a rate. Each fault is tried at four
# places of a backup of two stripes of three volumes each:
#   first    the first volume of stripe 0
#   middle   the middle volume of stripe 1
#   switch   where a stripe goes on to its next volume (for a close, every
#            close that ends a volume before the next; for a write, the
#            first write of the new volume)
#   last     the last volumes (for a close, the last volume to close)
# Every case asserts: a backup that ends 0 left a complete generation
# that restores byte for byte; one that fails ends 2 naming the file and
# the reason, and adds no complete generation; the generation made before
# it still restores; no descriptor is closed twice; and a run held up by
# a slow file system waits without spending CPU. A restore whose reads
# go stale ends 2 naming the file and leaves no output.
#
#   netfs_e2e.sh POWERCUTFS ORVHOST GROUP
#
# GROUP is one of closeerror, closeeintr, writestale, delay, throttle,
# readstale.
set -u
fs=$(realpath "$1")
host=$(realpath "$2")
group=$3
here=$(dirname "$(realpath "$0")")
. "$here/powercut_lib.sh"
command -v strace >/dev/null || skip "strace is missing"
export ORVDBG=0

# Cases where orvhost or the library is known to do the wrong thing: each
# is skipped with its line printed, until it is mended. CASE|what it does.
known_faults=(
)

set_dir=$mnt/set
make_data in1.bin 700000
make_data in2.bin 1200000

# Runs orvhost as orv does, under strace (which only stops at the calls
# that hand out or close descriptors), and times it: wall and CPU seconds
# (user and system, orvhost's and the tracer's) into $wall and $cpu.
traced() {
  local cmd=$1 t
  shift
  local calls
  calls=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import closes; print(",".join(closes.TRACED))' "$here")
  TIMEFORMAT='%R %U %S'
  # A leak check cannot run under a tracer; the runs that are not traced
  # keep it.
  { time ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" timeout -k 5 "$run_limit" strace -f -qq --seccomp-bpf -e signal=none \
      -e trace="$calls" -o strace.txt \
      "$host" "$cmd" --unattended "$@" >out.txt 2>err.txt </dev/null; } 2>time.txt
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "orvhost $cmd $* did not end within $run_limit s"
  fi
  read -r wall t cpu <time.txt
  cpu=$(python3 -c "print(round($t + $cpu, 3))")
}

# Fails the case when the last traced run closed a descriptor twice.
expect_single_closes() {  # WHAT
  local twice
  twice=$(python3 "$here/closes.py" strace.txt) ||
    fail "$1: $(head -3 <<<"$twice")"
}

acted() { ctl counts | sed -n 's/.* acted=\([0-9]*\).*/\1/p'; }

# Prints the known fault of CASE and returns 0 when it has one.
known() {  # CASE
  local k
  for k in "${known_faults[@]}"; do
    if [ "${k%%|*}" = "$1" ]; then
      echo "known fault: $1: ${k#*|}"
      return 0
    fi
  done
  return 1
}

# The one complete generation, into $gen_id.
only_generation() {  # WHAT
  list_generations "$set_dir" || return 1
  gen_id=$(complete_ids)
  [ "$(wc -w <<<"$gen_id")" -eq 1 ] || { fail "$1: complete generations '$gen_id', want one"; return 1; }
}

# What names volume V of stripe S ("backup0.2", or "stripe 0, volume
# 2"), as an extended regular expression; S and V may be bracket sets.
volume_re() {  # S V
  printf 'backup%s\\.%s|stripe %s, volume %s([^0-9]|$)' "$1" "$2" "$1" "$2"
}

# A backup of in2 with RULE set, beside a generation of in1 made first.
# ALLOWED: the exit statuses it may end with (0, 2). S and V: the volume
# a failure must name (see volume_re), REASON: what it must say (an
# extended regular expression). WAITS: yes when the fault makes the run
# wait, so that it must not spend CPU.
backup_case() {  # CASE RULE ALLOWED S V REASON WAITS
  local what=$1 rule=$2 allowed=$3 file reason=$6 waits=$7 before ids new id
  file=$(volume_re "$4" "$5")
  known "$what" && return
  mount_fs
  backup in1.bin "$set_dir" 2
  expect_rc 0 "$what: the first backup"
  only_generation "$what: the first backup" || return
  local first=$gen_id
  ctl fault "$rule" >/dev/null
  before=$(acted)
  traced backup --to "$set_dir" --stripes 2 --capacity 256 --record 16384 in2.bin
  ctl fault clear >/dev/null
  echo "$what: backup ended $rc in $wall s, $cpu s of CPU"
  [ "$(acted)" -gt "$before" ] || fail "$what: the fault $rule never acted"
  case " $allowed " in *" $rc "*) ;; *) fail "$what: backup exit status $rc, want one of $allowed" ;; esac
  if [ "$rc" -ne 0 ]; then
    grep -qE -- "$file" err.txt || fail "$what: the failure does not name the file ($file)"
    grep -qiE -- "$reason" err.txt || fail "$what: the failure does not say why ($reason)"
  fi
  list_generations "$set_dir" || return
  ids=$(complete_ids)
  new=()
  for id in $ids; do [ "$id" = "$first" ] || new+=("$id"); done
  if [ "$rc" -eq 0 ]; then
    if [ "${#new[@]}" -ne 1 ]; then
      fail "$what: the backup ended 0 with ${#new[@]} new complete generations"
    else
      expect_restores "$set_dir" in2.bin "$what: the new generation" "${new[0]}"
    fi
  else
    [ "${#new[@]}" -eq 0 ] || fail "$what: the failed backup left generation ${new[*]} complete"
  fi
  expect_single_closes "$what: backup"
  if [ "$waits" = yes ] &&
     ! python3 -c "import sys; sys.exit(not $cpu * 4 < $wall)"; then
    fail "$what: $cpu s of CPU in $wall s: the run spent its waits on the CPU"
  fi
  grep -qxF -- "$first" <<<"$ids" || fail "$what: the first generation is no longer complete"
  expect_restores "$set_dir" in1.bin "$what: the first generation" "$first"
}

# A restore of the newest generation (in2) with RULE set: it must end 2
# naming FILE and the stale handle, and leave no output. The fault gone,
# both generations restore.
restore_case() {  # CASE RULE S V
  local what=$1 rule=$2 file out=$work/restored-stale.bin before
  file=$(volume_re "$3" "$4")
  known "$what" && return
  mount_fs
  backup in1.bin "$set_dir" 2
  expect_rc 0 "$what: the first backup"
  only_generation "$what: the first backup" || return
  local first=$gen_id
  backup in2.bin "$set_dir" 2
  expect_rc 0 "$what: the second backup"
  ctl fault "$rule" >/dev/null
  before=$(acted)
  traced restore --from "$set_dir" -o "$out"
  ctl fault clear >/dev/null
  echo "$what: restore ended $rc"
  [ "$(acted)" -gt "$before" ] || fail "$what: the fault $rule never acted"
  expect_rc 2 "$what: restore"
  grep -qE -- "$file" err.txt || fail "$what: the failure does not name the file ($file)"
  grep -qiE -- "$stale" err.txt || fail "$what: the failure does not say why (stale)"
  [ ! -e "$out" ] || fail "$what: the failed restore left its output"
  expect_single_closes "$what: restore"
  expect_restores "$set_dir" in2.bin "$what: the newest generation, the fault gone"
  expect_restores "$set_dir" in1.bin "$what: the first generation" "$first"
}

# The volumes of the new generation, by where.
vol='*.partial/backup'

# What the reasons may read as: the system's words, or the library's.
stale='stale|network name is no longer available'

close_cases() {  # ERROR ALLOWED REASON
  local e=$1
  backup_case "close:$e at first" "close:$e@1:${vol}0.1" "$2" 0 1 "$3" no
  backup_case "close:$e at middle" "close:$e@1:${vol}1.2" "$2" 1 2 "$3" no
  # Every close that ends a volume fails: the first to fail ends one.
  backup_case "close:$e at switch" "close:$e:${vol}[01].[12]" "$2" '[01]' 1 "$3" no
  backup_case "close:$e at last" "close:$e@2:${vol}[01].3" "$2" '[01]' 3 "$3" no
}

test_closeerror() {
  # The server's write-back failed: the run cannot have what it wrote.
  close_cases eio 2 'Input/output error|I/O device error'
  close_cases edquot 2 'quota|not enough space|No space'
  close_cases enospc 2 'No space|not enough space'
}

test_closeeintr() {
  # The bytes are kept and the descriptor is gone: the run may go on (a
  # close is never repeated) or fail saying so.
  close_cases eintr "0 2" 'interrupt'
}

test_writestale() {
  backup_case "write:estale at first" "write:estale@6:${vol}0.1" "0 2" 0 1 "$stale" no
  backup_case "write:estale at middle" "write:estale@6:${vol}1.2" "0 2" 1 2 "$stale" no
  backup_case "write:estale at switch" "write:estale@1:${vol}0.2" "0 2" 0 2 "$stale" no
  backup_case "write:estale at last" "write:estale@2:${vol}[01].3" "0 2" '[01]' 3 "$stale" no
}

# A slow file system makes the run slow, never wrong: each ends 0. The
# amounts hold every case up for a second or more.
test_delay() {
  backup_case "write:delay at first" "write:delay=60:${vol}0.1" 0 - - - yes
  backup_case "write:delay at middle" "write:delay=60:${vol}1.2" 0 - - - yes
  backup_case "write:delay at switch" "write:delay=1500@1:${vol}0.2" 0 - - - yes
  backup_case "write:delay at last" "write:delay=60:${vol}[01].3" 0 - - - yes
}

test_throttle() {
  backup_case "write:throttle at first" "write:throttle=200000:${vol}0.1" 0 - - - yes
  backup_case "write:throttle at middle" "write:throttle=200000:${vol}1.2" 0 - - - yes
  backup_case "write:throttle at switch" "write:throttle=400000:${vol}[01].2" 0 - - - yes
  backup_case "write:throttle at last" "write:throttle=200000:${vol}[01].3" 0 - - - yes
}

test_readstale() {
  # A handle gone stale stays stale: every read from the Nth on fails.
  restore_case "read:estale at first" 'read:estale:*/backup0.1' 0 1
  restore_case "read:estale at middle" 'read:estale@3+:*/backup1.2' 1 2
  restore_case "read:estale at switch" 'read:estale@2+:*/backup0.2' 0 2
  restore_case "read:estale at last" 'read:estale@2+:*/backup1.3' 1 3
}

case $group in
  closeerror|closeeintr|writestale|delay|throttle|readstale) "test_$group" ;;
  *) echo "unknown group $group"; exit 2 ;;
esac
finish "network file system faults ($group)"

#!/bin/bash
# A kill at each file-system call of a backup, and of a retention run
# (--keep), by strace's fault injection. The run is first recorded with
# strace; then, from the same starting folder each time, it is killed at
# each recorded call in turn, and after the kill, after a next backup that
# fails and after one that completes, the folder is checked: what
# `list --json` says matches what is there, every generation complete
# before the run restores byte-exact (or, after a commit with --keep, was
# one of the oldest it was to remove), and the run's own generation is
# complete and restores byte-exact or is a leftover that list reports.
#
#   kill_sweep.sh ORVHOST GROUP
#
# GROUP is backup (a backup beside one generation) or keep (a backup with
# --keep 2 beside three, swept from its commit on). Linux only; exits 77
# when strace is missing or may not trace.
set -u
here=$(dirname "$(realpath "$0")")
. "$here/e2e_lib.sh"
e2e_args host group -- "$@"
tool=$here/kill_tool.py

command -v strace >/dev/null || { echo "strace is not installed; skipped"; exit 77; }
strace -o /dev/null true 2>/dev/null ||
  { echo "strace may not trace here (ptrace refused); skipped"; exit 77; }

e2e_workdir
prefix=""
orv_input=/dev/null

# The calls recorded, counted and injected into.
calls=open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2
calls+=,fsync,fdatasync,syncfs,sync_file_range,rename,renameat,renameat2
calls+=,unlink,unlinkat,mkdir,mkdirat,rmdir,close,getdents64,ftruncate
calls+=,truncate,fallocate,flock,fcntl,link,linkat

# strace with the program under it.
traced() { $strace_cmd "$@"; }

# 2 stripes of 256 KB volumes: a few volumes a stripe.
geometry=(--stripes 2 --capacity 256)
set_dir=$work/set
keep=0
case $group in
  backup) olds=1 ;;
  keep) olds=3; keep=2 ;;
  *) echo "unknown group $group"; exit 2 ;;
esac
# The run swept, into the set's folder of the moment.
set_run_args() {
  run_args=(backup --to "$set_dir" "${geometry[@]}")
  [ "$keep" -eq 0 ] || run_args+=(--keep "$keep")
}
set_run_args

# Checks the set's folder after a run of KIND (killed, failed, done) that
# backed up INPUT (with --keep KEEP, the swept run's by default); the
# generations known before are in state.json, and are there after it.
check() {  # KIND INPUT WHAT [KEEP]
  if ! python3 "$tool" check --host "$host" --dir "$set_dir" --keep "${4:-$keep}" \
         --state state.json --out state.new --run "$1" --run-input "$2" \
         --scratch "$PWD" --what "$3" >check.txt 2>&1; then
    cat check.txt
    failures=$((failures + 1))
    [ -s state.new ] || return 1
  fi
  mv state.new state.json
}

# The starting folder: generations made by complete backups of old1.bin...
make_data new.bin 1500000
make_data next.bin 1200000
make_data failing.bin 1100000
echo '{"complete": []}' >state.json
for i in $(seq "$olds"); do
  make_data "old$i.bin" $((1000000 + i * 100000))
  orv backup --to "$set_dir" "${geometry[@]}" "old$i.bin"
  [ "$rc" -eq 0 ] || { fail "the starting generation $i"; exit 1; }
  check done "$work/old$i.bin" "the starting generation $i" 0 || exit 1
done
[ "$failures" -eq 0 ] || exit 1
cp -a "$set_dir" start.set
cp state.json start.json

# The run, recorded.
traced -f -y -qq -o record.log -e trace="$calls" \
  "$host" "${run_args[@]}" new.bin </dev/null >out.txt 2>err.txt
rc=$?
expect_rc 0 "the recorded run"
[ "$rc" -eq 0 ] || exit 1
plan_args=()
[ "$keep" -eq 0 ] || plan_args+=(--after-commit)
if ! python3 "$tool" plan record.log "$set_dir" "${plan_args[@]}" >targets.txt 2>plan.txt; then
  echo "FAIL: no calls to sweep: $(cat plan.txt)"
  exit 1
fi
echo "$group: $(cat plan.txt)"

# One kill and the runs after it, in the worker's folder.
sweep_one() {  # MODE SYSCALL N LABEL
  local mode=$1 syscall=$2 n=$3 label=$4 what got follow=()
  what="kill at $label ($syscall #$n$([ "$mode" = any ] && echo ' of any thread'))"
  rm -rf "$set_dir"
  cp -a ../start.set "$set_dir"
  cp ../start.json state.json
  # Without -f strace traces the first thread alone, and counts its calls
  # only; with -f it counts each thread's calls on their own.
  [ "$mode" = main ] || follow=(-f)
  # The subshell, not the script, reports strace's death by SIGKILL.
  (traced "${follow[@]}" -y -qq -o kill.log -e trace="$calls" \
     -e inject="$syscall:signal=SIGKILL:when=$n" \
     "$host" "${run_args[@]}" ../new.bin </dev/null >out.txt 2>err.txt
   exit $?) 2>/dev/null
  rc=$?
  got=$(python3 "$tool" hit kill.log "$syscall" "$n" --dir "$set_dir")
  if [ "$rc" -ne 137 ] || [ -z "$got" ]; then
    fail "$what: the run was not killed there (exit status $rc)"
    return
  fi
  if [ "$mode" = main ] && [ "$got" != "main $label" ]; then
    fail "$what: the kill fell on $got"
    return
  fi
  [ "$mode" = main ] || echo "$got" >>../any-hits.txt
  check killed "$work/new.bin" "$what" || return

  # A next backup that fails midway (an I/O error as a stripe opens its
  # third volume: the library empties each volume file it opens), and one
  # that completes.
  traced -f -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:error=EIO:when=3 \
    "$host" "${run_args[@]}" ../failing.bin </dev/null >out.txt 2>err.txt
  rc=$?
  expect_rc 2 "$what, then a backup that fails"
  check failed "$work/failing.bin" "$what, then a backup that fails" || return
  orv "${run_args[@]}" ../next.bin
  expect_rc 0 "$what, then a backup that completes"
  check done "$work/next.bin" "$what, then a backup that completes"
}

# The kills share out among a few workers, each in a folder of its own;
# a worker counts its kills and its failures there when it ends.
jobs=${KILL_SWEEP_JOBS:-4}
for j in $(seq 0 $((jobs - 1))); do
  (
    mkdir "w$j" && cd "w$j" || exit 1
    set_dir=$work/w$j/set
    set_run_args
    failures=0 kills=0
    while IFS=$'\t' read -r mode syscall n label; do
      sweep_one "$mode" "$syscall" "$n" "$label" </dev/null
      kills=$((kills + 1))
    done < <(awk -v j="$j" -v jobs="$jobs" '(NR - 1) % jobs == j' ../targets.txt)
    echo "$kills $failures" >counts.txt
  ) >"worker$j.txt" 2>&1 &
done
wait
cat worker*.txt
kills=0
for j in $(seq 0 $((jobs - 1))); do
  if read -r k f <"w$j/counts.txt"; then
    kills=$((kills + k)) failures=$((failures + f))
  else
    fail "worker $j did not finish"
  fi
done
targets=$(wc -l <targets.txt)
[ "$kills" -eq "$targets" ] || fail "$kills kills made of $targets planned"
if [ -s any-hits.txt ]; then
  echo "$group: the kills counted in any thread fell on $(sort -u any-hits.txt | wc -l) distinct calls"
fi
if [ "$failures" -ne 0 ]; then
  echo "$group: $failures failure(s) in $targets kills"
  exit 1
fi
echo "$group: $targets kills, all passed"
exit 0

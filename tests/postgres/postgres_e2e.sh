#!/bin/bash
# A PostgreSQL cluster of the test's own, backed up through orvhost as a
# user would: pg_basebackup's tar stream piped into `orvhost backup -`
# over 4 stripes, restored with `orvhost restore -o -` into tar, and a
# second server started on the restored folder must answer the checksum
# query over pgbench_accounts as the first did; the restored stream is
# byte for byte the one backed up.
#
#   postgres_e2e.sh ORVHOST GROUP
#
# GROUP roundtrip: one backup, verify, restore, a server on the result;
# then a backup whose pg_basebackup fails, which must leave that
# generation the newest even with --keep 1.
# GROUP generations: a second backup of the running cluster after the data
# changed; while it is writing (its input held back at a gate), the first
# generation is restored by --generation; then the second completes and
# restores too, each to its own data.
#
# Without PostgreSQL's programs, or where a cluster cannot run, the test
# exits with 77 and says why.
set -u
host=$(realpath "$1")
group=$2
here=$(dirname "$(realpath "$0")")
. "$here/pg_lib.sh"
export ORVDBG=0

# Cases orvhost is known to get wrong, each "CASE: what it does". A case
# listed here is skipped with its line printed, until orvhost is mended.
known_faults=(
)
known_fault() {  # CASE: 0, with its line printed, when CASE is listed
  local k
  for k in "${known_faults[@]}"; do
    if [ "${k%%:*}" = "$1" ]; then echo "known fault: $k"; return 0; fi
  done
  return 1
}

skip() { echo "SKIP: $*"; exit 77; }
pg_find || skip "PostgreSQL's programs are missing (Debian's postgresql; scripts/install-deps postgres)"

work=$(mktemp -d) || exit 1
gate_open=1
finish() {
  local rc=$?
  [ "$gate_open" = 1 ] || open_gate
  [ -n "${bk2_pid:-}" ] && wait "$bk2_pid" 2>/dev/null
  pg_teardown || rc=1
  cd / && rm -rf "$work"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
cd "$work" || exit 1

pg_user_setup "$work" >why.txt || skip "$(cat why.txt)"
pg_init "$pg_home/a" || skip "initdb cannot run here: $(tail -n 3 "$pg_home/a.initdb.log")"
pg_start "$pg_home/a" "$pg_home/sa" || skip "the server cannot start here: $(tail -n 3 "$pg_home/a.log")"

failures=0
# A failure prints the logs of the last run, named in $logs.
logs=
fail() {
  echo "FAIL: $*"
  local f
  for f in $logs; do
    [ -s "$f" ] && { echo "--- $f:"; head -c 2000 "$f"; }
  done
  failures=$((failures + 1))
}

# pg_basebackup of the server on SOCKDIR, its tar stream kept in TAR and
# (through FILTER, a command that passes it on) backed up to the set SET.
# The exit statuses of the pipeline in $st, the logs in TAR.*.
backup_db() {  # SOCKDIR TAR SET [FILTER...]
  local sock=$1 tar=$2 set=$3
  shift 3
  logs="$tar.bb.err $tar.out $tar.err"
  pg_as "$pg_bin/pg_basebackup" -h "$sock" -U postgres -c fast -F t -X fetch -D - 2>"$tar.bb.err" |
    tee "$tar" | "${@:-cat}" |
    timeout -k 10 120 "$host" --trace "$tar.trace" backup --to "$set" --stripes 4 \
      --capacity 4096 --unattended - >"$tar.out" 2>"$tar.err"
  st="${PIPESTATUS[*]}"
}

# Restores the generation GEN of SET (empty: the newest) as a tar stream,
# kept in TAR, into the new data folder DATA. Statuses in $st, the logs
# in TAR.*.
restore_db() {  # SET GEN TAR DATA
  logs="$3.err $3.tar.err"
  pg_as mkdir -m 700 "$4" || return 1
  timeout -k 10 120 "$host" --trace "$3.trace" restore --from "$1" ${2:+--generation "$2"} \
    --unattended -o - 2>"$3.err" | tee "$3" | pg_as tar -x -C "$4" 2>"$3.tar.err"
  st="${PIPESTATUS[*]}"
}

# After restore_db: every part of the pipeline succeeded, the restored
# stream is the one backed up, and a server started on DATA (socket
# SOCKDIR) is out of recovery and answers WANT.
expect_restored() {  # WHAT BACKED RESTORED DATA SOCKDIR WANT
  local got
  [ "$st" = "0 0 0" ] || { fail "$1: restore | tee | tar statuses $st, want 0 0 0"; return; }
  cmp -s "$2" "$3" || { fail "$1: the restored stream differs from pg_basebackup's"; return; }
  if ! pg_start "$4" "$5"; then
    fail "$1: no server starts on the restored folder: $(tail -n 5 "$4.log")"
    return
  fi
  got=$(pg_sql "$5" "SELECT pg_is_in_recovery()")
  [ "$got" = f ] || fail "$1: the restored server is still in recovery ($got)"
  got=$(pg_checksum "$5")
  [ "$got" = "$6" ] || fail "$1: the restored database answers '$got', want '$6'"
  pg_stop "$4"
}

# The committed generations of SET. Their ids begin with the time to the
# second, so two made in one second need not sort in the order made.
generations() {  # SET
  local d
  for d in "$1"/2*Z-*; do [ -d "$d" ] && basename "$d"; done
}

pg_as "$pg_bin/pgbench" -i -s 2 -q -h "$pg_home/sa" -U postgres postgres >pgbench.log 2>&1 ||
  { cat pgbench.log; exit 1; }
sum1=$(pg_checksum "$pg_home/sa")
[ "${sum1%% *}" = 200000 ] || { echo "FAIL: pgbench_accounts: '$sum1', want 200000 rows"; exit 1; }

backup_db "$pg_home/sa" base1.tar set
[ "$st" = "0 0 0 0" ] || fail "backup of the cluster: pipeline statuses $st, want 0 0 0 0"
gen1=$(generations set)
[ "$(wc -w <<<"$gen1")" = 1 ] || fail "one backup made the generations '$gen1'"

case $group in
roundtrip)
  logs="verify.out verify.err"
  timeout -k 10 120 "$host" --trace verify.trace verify --from set --unattended >verify.out 2>verify.err
  rc=$?
  [ "$rc" = 0 ] || fail "verify of the database's set: exit status $rc, want 0"
  restore_db set "" r1.tar "$pg_home/b"
  expect_restored "round trip" base1.tar r1.tar "$pg_home/b" "$pg_home/sb" "$sum1"

  # A nightly run whose pg_basebackup fails before writing anything (no
  # server on its socket): the job fails, and with --keep 1 the one good
  # generation stays the set's newest.
  if ! known_fault empty_input; then
    logs="failed.bb.err failed.err"
    pg_as "$pg_bin/pg_basebackup" -h "$pg_home/nosocket" -U postgres -c fast -F t -X fetch -D - 2>failed.bb.err |
      timeout -k 10 120 "$host" --trace failed.trace backup --to set --stripes 4 --keep 1 \
        --unattended - >/dev/null 2>failed.err
    st="${PIPESTATUS[*]}"
    [ "${st% *}" != 0 ] && [ "${st#* }" = 2 ] ||
      fail "backup of a failed pg_basebackup: statuses $st, want pg_basebackup's failure, then 2"
    [ "$(generations set)" = "$gen1" ] ||
      fail "after a failed pg_basebackup the generations are '$(generations set)', want $gen1 alone"
    restore_db set "" r3.tar "$pg_home/c"
    [ "$st" = "0 0 0" ] && cmp -s base1.tar r3.tar ||
      fail "after a failed pg_basebackup the newest generation is not the database's backup"
  fi
  ;;
generations)
  pg_sql "$pg_home/sa" "UPDATE pgbench_accounts SET abalance = abalance + aid % 97 + 1 WHERE aid % 3 = 0" >/dev/null
  sum2=$(pg_checksum "$pg_home/sa")
  [ "$sum2" != "$sum1" ] || fail "the update left the checksum as it was"

  # The second backup gets its first 2 MiB, then waits at the gate.
  mkfifo gate.fifo
  gate() {
    dd bs=65536 count=32 iflag=fullblock status=none && read -r _ <gate.fifo && cat
  }
  open_gate() { timeout 10 sh -c 'echo go >gate.fifo'; gate_open=1; }
  gate_open=0
  ( backup_db "$pg_home/sa" base2.tar set gate; echo "$st" >bk2.status ) &
  bk2_pid=$!
  partial=
  for _ in $(seq 600); do
    partial=$(ls -d set/.2*Z-*.partial 2>/dev/null | head -n 1)
    [ -n "$partial" ] && ls "$partial"/backup3.1 >/dev/null 2>&1 && break
    sleep 0.1
  done
  [ -n "$partial" ] || fail "the second backup made no partial generation within 60 s"

  gen1_restored=0
  if ! known_fault restore_while_writing; then
    restore_db set "$gen1" r1.tar "$pg_home/b"
    [ -d "$partial" ] && [ ! -e bk2.status ] ||
      fail "the second backup was not being written throughout the restore"
    expect_restored "first generation ($gen1), restored during the second backup" \
      base1.tar r1.tar "$pg_home/b" "$pg_home/sb" "$sum1"
    gen1_restored=1
  fi

  open_gate
  wait "$bk2_pid"
  bk2_pid=
  [ "$(cat bk2.status 2>/dev/null)" = "0 0 0 0" ] ||
    { logs="base2.tar.bb.err base2.tar.out base2.tar.err"; fail "second backup: pipeline statuses $(cat bk2.status 2>/dev/null), want 0 0 0 0"; }
  gens=$(generations set)
  gen2=$(grep -vxF "$gen1" <<<"$gens")
  [ "$(wc -l <<<"$gens")" = 2 ] && [ "$(wc -w <<<"$gen2")" = 1 ] ||
    fail "after the second backup the generations are '$gens', want $gen1 and one more"
  cmp -s base1.tar base2.tar && fail "the two base backups are the same stream"

  if [ "$gen1_restored" = 0 ]; then
    restore_db set "$gen1" r1.tar "$pg_home/b"
    expect_restored "first generation ($gen1)" base1.tar r1.tar "$pg_home/b" "$pg_home/sb" "$sum1"
  fi
  restore_db set "" r2.tar "$pg_home/c"
  expect_restored "newest generation ($gen2)" base2.tar r2.tar "$pg_home/c" "$pg_home/sc" "$sum2"
  ;;
*)
  echo "unknown group $group (roundtrip, generations)"
  exit 2
  ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS: $group"

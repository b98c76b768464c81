#!/bin/bash
# End-to-end tests of orvhost against what it cannot have: record memory
# that options or a forged set ask for beyond the budget, and threads the
# system will not start. Each is refused with a message and exit status 2,
# and leaves nothing behind.
#
#   memory_e2e.sh PREFIX ORVHOST FORGE GROUP
#
# PREFIX runs the programs (empty natively, "wine" for the Windows build);
# FORGE is the test tool that rewrites a stream header; GROUP is memory
# (natively under an address space limit, as the 32-bit build is without
# one) or threads (natively, as root: a user of its own under a limit on
# its threads, through setpriv). A group the platform cannot run exits
# with 77.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host forge group -- "$@"
e2e_workdir

# Natively the budget of a 64-bit process covers every set; an address
# space of 3 GiB (with few malloc arenas, which would take it for
# themselves) brings it under the 2 GiB that 32 stripes of 16 MiB need. A
# build under a sanitizer cannot start in so little.
limit_memory() {
  [ -z "$prefix" ] || return 0
  printf '#!/bin/bash\nulimit -v 3000000\nexport MALLOC_ARENA_MAX=2\nexec "$@"\n' >limited
  chmod +x limited
  ./limited "$host" --version >/dev/null 2>&1 || { echo "orvhost cannot start under ulimit -v"; exit 77; }
  prefix=$work/limited
}

# The folder's entries, hidden ones included.
listing() { (cd "$1" && ls -A | sort); }

test_memory() {
  limit_memory
  make_data in.bin 100000
  local huge="--stripes 32 --record 16777216"
  local need="would need 2.0 GiB of record buffers (32 stripes x 4 records of 16.0 MiB), more than the"
  # A restore counts each stripe's expander whatever the headers say.
  local need_read="would need 2.5 GiB of record buffers (32 stripes x 4 records of 16.0 MiB, and 16.2 MiB a stripe to compress or expand them), more than the"

  # A new set and one with a generation already: the refusal comes before
  # any folder, lock or generation is made.
  orv backup --to fresh $huge in.bin
  expect_rc 2 "backup $huge into a new folder"
  expect_err "--stripes 32 with --record 16777216 $need" "backup $huge into a new folder"
  [ ! -e fresh ] || fail "backup $huge into a new folder: it made $(listing fresh)"
  orv backup --to old --stripes 2 --record 16384 in.bin
  expect_rc 0 "the earlier generation"
  local before
  before=$(listing old)
  orv backup --to old $huge in.bin
  expect_rc 2 "backup $huge beside a generation"
  expect_err "$need" "backup $huge beside a generation"
  [ "$(listing old)" = "$before" ] ||
    fail "backup $huge beside a generation: the folder went from $before to $(listing old)"

  # 32 tiny stripe files whose headers declare 16 MiB records.
  orv backup --to forged --stripes 32 --record 16384 in.bin
  expect_rc 0 "the set to forge"
  local gen
  gen=$(gen_of forged)
  $prefix "$forge" record_size 16777216 "$gen"/backup*.1 || fail "forging the 32 stripes"
  local what="the stream headers declare 32 stripes of records of 16777216 bytes; reading them $need_read"
  orv verify --from forged
  expect_rc 2 "verify of 32 forged stripes"
  expect_err "$what" "verify of 32 forged stripes"
  expect_err "verify failed" "verify of 32 forged stripes"
  orv restore --from forged -o out.bin
  expect_rc 2 "restore of 32 forged stripes"
  expect_err "$what" "restore of 32 forged stripes"
  [ ! -e out.bin ] && [ ! -e out.bin.partial ] ||
    fail "restore of 32 forged stripes left $(ls out.bin*)"
}

# orvhost as a user of its own, whose threads (processes, to the kernel)
# are limited to $1 in all: the program itself and $1 - 1 threads.
as_limited_user() {  # LIMIT
  printf '#!/bin/bash\nexec setpriv --reuid=%s --regid=%s --clear-groups bash -c '"'"'ulimit -u %s && exec "$@"'"'"' limited "$@"\n' \
    "$uid" "$uid" "$1" >limited
  chmod +x limited
  prefix=$work/limited
}

test_threads() {
  [ -z "$prefix" ] || { echo "natively only"; exit 77; }
  [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null || { echo "needs root and setpriv"; exit 77; }
  # A user no one else runs as, so that its count of threads is ours.
  uid=$((61000 + $$ % 4000))
  chmod 755 "$work" && chown "$uid:$uid" "$work"
  setpriv --reuid=$uid --regid=$uid --clear-groups "$host" --version >/dev/null 2>&1 ||
    { echo "the user $uid cannot run orvhost here"; exit 77; }
  make_data in.bin 2000000
  chown "$uid:$uid" in.bin
  # The regular file is read by a reader per stripe beside the stripe's
  # writer; standard input by this thread alone.
  local cases=(
    "4|backup --to set --stripes 8 --record 16384 in.bin|a stripe's thread"
    "11|backup --to set --stripes 8 --record 16384 in.bin|a reader's thread"
    "2|backup --to set --stripes 8 --record 16384 -|a stripe's thread, from standard input"
  )
  local c limit args what
  for c in "${cases[@]}"; do
    IFS='|' read -r limit args what <<<"$c"
    as_limited_user "$limit"
    if [ "${args: -1}" = - ]; then orv_input=in.bin; fi
    # shellcheck disable=SC2086
    orv $args
    unset orv_input
    expect_rc 2 "$what"
    expect_err "cannot start a thread for " "$what"
    expect_err "backup failed" "$what"
    [ -z "$(ls -A set 2>/dev/null | grep -v '\.lock$')" ] ||
      fail "$what: the set's folder holds $(ls -A set)"
  done

  prefix=
  orv backup --to good --stripes 8 --record 16384 in.bin
  expect_rc 0 "the set to read"
  chown -R "$uid:$uid" good
  # At least 2: a leak checker's exit, once the run's threads are joined,
  # starts a thread of its own.
  for limit in 2 3 5; do
    as_limited_user "$limit"
    orv verify --from good
    expect_rc 2 "verify with $limit threads"
    expect_err "cannot start a thread for " "verify with $limit threads"
    orv restore --from good -o out.bin
    expect_rc 2 "restore with $limit threads"
    expect_err "cannot start a thread for " "restore with $limit threads"
    [ ! -e out.bin ] && [ ! -e out.bin.partial ] ||
      fail "restore with $limit threads left $(ls out.bin*)"
  done
  # With the threads it needs, the same user reads the set.
  as_limited_user 64
  orv verify --from good
  expect_rc 0 "verify with 64 threads"
}

run_group "$group" memory threads

# The helpers of the tests on powercutfs. Sourced after the script has set
# `fs` (the file system's program) and, for the tests of orvhost, `host`.
# It makes a fresh working folder, moves into it, and removes it (and
# unmounts the file system, and stops its daemon) however the script ends.
#
# A machine without a usable /dev/fuse, or a user who is not root, cannot
# run these tests: the script exits with 77 and says why.

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting the test file system needs root"
[ -c /dev/fuse ] || skip "/dev/fuse is missing"
{ exec 9<>/dev/fuse; } 2>/dev/null || skip "/dev/fuse cannot be opened"
exec 9>&-
command -v fusermount3 >/dev/null || skip "fusermount3 is missing (Debian's fuse3)"

work=$(mktemp -d)
mnt=$work/mnt
ctl_socket=$work/ctl.sock
fs_pid=
# Whether PID is still a program this shell started with WORD among its
# arguments. Once the shell has reaped a child its PID is free, and on a
# busy machine PIDs come round again within seconds: a signal sent by a
# bare PID after that may stop some other test's program.
ours() {  # PID WORD
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }  # past the name, which may hold spaces and parentheses
  [ "$(cut -d' ' -f2 <<<"$stat")" = "$$" ] &&
    tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qxF -- "$2"
}
teardown() {
  if [ -n "$fs_pid" ]; then
    if mountpoint -q "$mnt"; then
      fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
    fi
    # Unmounted, the daemon ends by itself; it is stopped only while it
    # is still there.
    ours "$fs_pid" "$ctl_socket" && kill "$fs_pid" 2>/dev/null
    wait "$fs_pid" 2>/dev/null
    fs_pid=
  fi
}
trap 'teardown; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
cd "$work" || exit 1

failures=0
fail() {
  echo "FAIL: $*"
  if [ -f out.txt ]; then echo "--- stdout:"; head -c 2000 out.txt; fi
  if [ -f err.txt ]; then echo "--- stderr:"; head -c 3000 err.txt; echo "---"; fi
  failures=$((failures + 1))
}

# Mounts a fresh, empty file system on $mnt; any arguments (--fault
# FAULT...) go to the daemon. A mount that the kernel or fusermount3
# refuses (libfuse says why) skips the test; any other failure fails it.
mount_fs() {
  teardown
  mkdir -p "$mnt"
  "$fs" serve "$ctl_socket" "$mnt" "$@" >>fs.log 2>&1 &
  fs_pid=$!
  local i
  for i in $(seq 200); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$fs_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -qE '^(fuse: (mount failed|device not found|failed to)|fusermount3?:)' fs.log; then
    skip "/dev/fuse is not usable here: $(grep -E '^fuse|^fusermount' fs.log | tail -1)"
  fi
  echo "FAIL: the test file system did not mount"; cat fs.log
  exit 1
}

# One command to the mounted file system (cut lose-all, cut keep-names,
# sync, fault FAULT, fault clear, counts).
ctl() {
  # The verdict goes to standard error: callers send the answer elsewhere.
  "$fs" ctl "$ctl_socket" "$@" || { echo "FAIL: control command '$*' failed (status $?)" >&2; exit 1; }
}

# Runs orvhost once, bounded so that a hang or a spin is a failure:
# status in $rc, output in out.txt and err.txt. No operator is there: a
# run fails where it would ask one.
run_limit=30
orv() {
  local cmd=$1; shift
  timeout -k 5 "$run_limit" "$host" "$cmd" --unattended "$@" >out.txt 2>err.txt </dev/null
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "orvhost $cmd $* did not end within $run_limit s"
  fi
}
expect_rc() {  # WANT WHAT
  [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, want $1"
}

make_data() {  # FILE SIZE
  head -c "$2" /dev/urandom >"$1"
}

# A backup as every case makes it: a few volumes per stripe.
backup() {  # INPUT DIR STRIPES
  orv backup --to "$2" --stripes "$3" --capacity 256 --record 16384 "$1"
}

# The generations orvhost lists in DIR, into gens.txt, one
# "ID complete|incomplete" a line; fails the case when list fails.
list_generations() {  # DIR
  : >gens.txt
  timeout -k 5 "$run_limit" "$host" list "$1" --json >list.json 2>err.txt </dev/null
  local s=$?
  if [ "$s" -ne 0 ]; then
    cp list.json out.txt
    fail "orvhost list $1 --json: exit status $s"
    return 1
  fi
  python3 - list.json >gens.txt <<'EOF' || { fail "orvhost list $1 --json: not the expected document"; return 1; }
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["version"] == 1
for g in doc["generations"]:
    print(g["id"], "complete" if g["complete"] is True else "incomplete")
EOF
}
# The complete ids of the last list_generations, sorted.
complete_ids() { awk '$2 == "complete" {print $1}' gens.txt | LC_ALL=C sort; }

# Restores DIR (its newest complete generation, or ID) to a file outside
# the mount and compares it with WANT.
expect_restores() {  # DIR WANT WHAT [ID]
  local out=$work/restored.bin
  rm -f "$out"
  if [ -n "${4:-}" ]; then
    orv restore --from "$1" -o "$out" --generation "$4"
  else
    orv restore --from "$1" -o "$out"
  fi
  expect_rc 0 "$3: restore"
  [ "$rc" -ne 0 ] || cmp -s "$2" "$out" || fail "$3: the restored bytes differ$(same_as "$out")"
}
# Names the input files (in*.bin) that FILE is a copy of, if any.
same_as() {  # FILE
  local f
  for f in in*.bin; do
    cmp -s "$f" "$1" && printf ' (they are those of %s)' "$f"
  done
}

# Ends the script with the verdict of its cases.
finish() {  # WHAT
  if [ "$failures" -ne 0 ]; then
    echo "$1: $failures failure(s)"
    exit 1
  fi
  echo "$1: all passed"
  exit 0
}

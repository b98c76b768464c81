#!/bin/bash
# End-to-end tests of orvhost among hostile files: what another local user
# plants where orvhost creates or opens a file, names and headers of forged
# sets, and text from files that would drive the terminal.
#
#   hostile_e2e.sh PREFIX ORVHOST FORGE GROUP
#
# PREFIX runs the programs (empty natively, "wine" for the Windows build);
# FORGE is the test tool that rewrites a stream header. GROUP is
#   planted  for each name orvhost creates or opens in a folder that others
#            may write, a symlink or hard link to a victim, a FIFO, a file
#            of the other user and a folder planted there (native Linux, as
#            root: the other user is nobody, through setpriv);
#   race     a name swapped between a file and a link to a volume while
#            orvhost is run again and again with --trace at it (the same);
#   sets     folders whose file names would inject device keys, and forged
#            headers that declare huge records over many stripes;
#   escapes  terminal escapes in a lock holder's note and in volume names
#            never reach standard error raw (native).
# planted and race turn the kernel's own link and FIFO protections off for
# their run, so that what is tested is orvhost's rule and not the kernel's;
# the settings are restored whatever happens. A group that cannot run here
# exits 77 with the reason.
set -u
script=$(realpath "$0")
. "$(dirname "$script")/e2e_lib.sh"
e2e_args prefix host forge group -- "$@"
# Whether the swapper is still running: once it has ended, its PID may
# soon be another program's, which no signal may reach.
swapper_running() {
  [ -n "${swapper_pid:-}" ] && grep -qF -- "$work/S" "/proc/$swapper_pid/cmdline" 2>/dev/null
}
cleanup() {
  swapper_running && kill "$swapper_pid" 2>/dev/null
  wait 2>/dev/null
  restore_protections
}
e2e_workdir cleanup
trap 'exit 1' INT TERM HUP
# Where a private trace may go, away from the folders under test.
mkdir -m 700 private
export TMPDIR=$work/private XDG_STATE_HOME=$work/private/state

skip() { echo "skipped: $*"; exit 77; }

# Every run here: standard input closed off, and a run that does not end
# within 30 s is a failure (a FIFO that blocks an open, a hung thread).
hrun_once() {
  timeout -k 5 30 $prefix "$host" "$@" >out.txt 2>err.txt </dev/null 8>&- 9<&-
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "orvhost $* did not end within 30 s"
  fi
}
hrun() {
  hrun_once "$@"
  if emulator_lost; then
    note_emulator_rerun "$@"
    hrun_once "$@"
  fi
}
# The same with the data of standard output going to FILE.
hrun_to_once() {  # FILE ARGS...
  local to=$1; shift
  timeout -k 5 30 $prefix "$host" "$@" >"$to" 2>err.txt </dev/null 8>&- 9<&-
  rc=$?
  : >out.txt
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "orvhost $* did not end within 30 s"
  fi
}
hrun_to() {  # FILE ARGS...
  hrun_to_once "$@"
  if emulator_lost; then
    note_emulator_rerun "${@:2}"
    hrun_to_once "$@"
  fi
}
# No abort: an exit status orvhost gives itself, and no word of an
# exception that escaped.
expect_no_abort() {  # WHAT
  case $rc in 0|1|2) ;; *) fail "$1: exit status $rc, an abort" ;; esac
  ! grep -qE 'bad_alloc|terminate called|std::|Assertion|AddressSanitizer' err.txt ||
    fail "$1: stderr tells of an abort"
}

# --- The other user and the kernel's protections ----------------------------

other=nobody
other_group=nogroup
as_other() { setpriv --reuid=$other --regid=$other_group --clear-groups "$@"; }

protections="fs.protected_symlinks fs.protected_regular fs.protected_fifos fs.protected_hardlinks"
saved=()
restore_protections() {
  local s
  for s in "${saved[@]}"; do sysctl -q -w "$s" >/dev/null 2>&1 ||
    echo "WARNING: could not restore $s"; done
  saved=()
}
# Root, another user to plant files, and the kernel's protections off for
# the rest of the run. Runs of these groups take turns (a lock on this
# script), so that each restores the settings it found.
need_hostile_user() {
  [ -z "$prefix" ] || skip "planting another user's files needs the native build"
  [ "$(uname -s)" = Linux ] || skip "not Linux"
  [ "$(id -u)" -eq 0 ] || skip "needs root, to plant files as another user"
  command -v setpriv >/dev/null || skip "setpriv is missing"
  command -v script >/dev/null || skip "script is missing"
  id "$other" >/dev/null 2>&1 || skip "no user $other"
  as_other true 2>/dev/null || skip "setpriv cannot switch to $other"
  exec 9<"$script"
  flock 9 || skip "cannot take turns with another run of this script"
  local p v
  for p in $protections; do
    v=$(sysctl -n "$p" 2>/dev/null) || skip "cannot read $p"
    saved+=("$p=$v")
    sysctl -q -w "$p=0" >/dev/null 2>&1 || skip "cannot set $p=0 (sysctl refused)"
  done
  # The other user must reach the victims to link them, not read them.
  chmod 755 "$work"
  printf 'the victim: known content, root only\n' >victim
  chmod 600 victim
  cp -p victim victim.ref
  mkdir -m 700 victimdir
  printf 'kept\n' >victimdir/kept
}
victim_unchanged() {  # WHAT
  cmp -s victim victim.ref && [ "$(stat -c '%u %a' victim)" = "0 600" ] ||
    fail "$1: the victim was changed ($(stat -c '%s bytes, owner %u, mode %a' victim))"
  [ "$(cat victimdir/kept 2>/dev/null)" = kept ] ||
    fail "$1: the victim folder was changed"
}

# What another user plants at PATH, and a fingerprint of it to tell later
# that it was left alone.
plant() {  # KIND PATH
  case $1 in
    symlink) as_other ln -s "$work/victim" "$2" ;;
    hardlink) as_other ln "$work/victim" "$2" ;;
    fifo) as_other mkfifo -m 666 "$2" ;;
    file) as_other sh -c 'printf "planted by another user\n" >"$1" && chmod 666 "$1"' sh "$2" ;;
    folder) as_other sh -c 'mkdir -m 777 "$1" && printf "inside\n" >"$1/inside"' sh "$2" ;;
  esac
}
fingerprint() {  # PATH
  local p=$1
  stat -c '%F %u %a %i' "$p" 2>/dev/null || { echo missing; return; }
  if [ -L "$p" ]; then readlink "$p"
  elif [ -d "$p" ]; then
    find "$p" -mindepth 1 -printf '%P %y %u %m %s\n' | sort
    find "$p" -mindepth 1 -type f -exec cat {} +
  elif [ -f "$p" ]; then cat "$p"
  fi
}

# --- planted ------------------------------------------------------------------

# A set "db" in the shared folder S (mode 1777, as /tmp is), written by
# root before anything is planted.
shared_set() {
  rm -rf S T out.bin
  mkdir -m 1777 S T
  [ -f in.bin ] || make_data in.bin 100000
  hrun backup --to S --name db in.bin
  [ "$rc" -eq 0 ] || { fail "the backup that makes the shared set"; return 1; }
}

# Plants KIND where TARGET's run creates or opens a file. Sets `planted`
# (what was planted, to be left alone), `names` (the paths a refusal may
# name, one of which it must) and `output` (where a restore puts the data).
plant_for() {  # TARGET KIND
  local target=$1 kind=$2
  output=out.bin
  case $target in
    device)
      rm -rf S && mkdir -m 1777 S
      planted=S/db0.1 names=(S/db0.1) ;;
    lock-backup)
      shared_set || return 1
      planted=S/db.lock names=(S/db.lock) ;;
    lock-verify)
      shared_set || return 1
      planted=S/db.read.lock names=(S/db.read.lock) ;;
    trace|trace-tty)
      shared_set || return 1
      planted=S/db.trace names=(S/db.trace) ;;
    trace-fallback)
      # The set's folder has no room for the trace (a folder has its
      # name), so it would go to the temporary folder: a shared one here.
      shared_set || return 1
      plant folder S/db.trace || return 1
      planted=T/orvhost-db.trace names=(T/orvhost-db.trace S/db.trace) ;;
    partial)
      shared_set || return 1
      planted=S/out.bin.partial names=(S/out.bin.partial) output=S/out.bin ;;
  esac
  plant "$kind" "$planted"
}
# The run of TARGET that creates or opens the planted name.
run_for() {  # TARGET
  case $1 in
    device) hrun backup --device "devname=S/db0;dbtype=KTXn;capacity=256" in.bin ;;
    lock-backup) hrun backup --to S --name db in.bin ;;
    lock-verify) hrun verify --from S ;;
    # Standard output carries the data, so the trace goes to a file.
    trace|trace-fallback) TMPDIR=$work/T hrun_to out.bin restore --from S -o - ;;
    partial) hrun restore --from S -o S/out.bin ;;
    # A backup whose standard output is a terminal: the trace goes to a
    # file there too. Standard error goes to err.txt from inside.
    trace-tty)
      timeout -k 5 30 script -qec "$(printf '%q ' "$host" backup --to S --name db in.bin) 2>err.txt" \
        /dev/null >out.txt </dev/null 8>&- 9<&-
      rc=$?
      if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        fail "orvhost backup with a terminal for standard output did not end within 30 s"
      fi ;;
  esac
}

test_planted() {
  need_hostile_user
  make_data in.bin 100000
  # where | what is planted | what the run must do: refuse (exit 2, the
  # message naming the file) or either (that, or exit 0 with the data
  # right). Only
  # the default trace may pass a planted file by: it has no business in a
  # folder that others can write, so a run may just put it elsewhere.
  local cases=(
    "device|symlink|refuse" "device|hardlink|refuse" "device|fifo|refuse"
    "device|file|refuse" "device|folder|refuse"
    "lock-backup|symlink|refuse" "lock-backup|hardlink|refuse"
    "lock-backup|fifo|refuse" "lock-backup|file|refuse" "lock-backup|folder|refuse"
    "lock-verify|symlink|refuse" "lock-verify|hardlink|refuse"
    "lock-verify|fifo|refuse" "lock-verify|file|refuse" "lock-verify|folder|refuse"
    "trace|symlink|either" "trace|hardlink|either" "trace|fifo|either"
    "trace|file|either" "trace|folder|either"
    "trace-fallback|symlink|either" "trace-fallback|hardlink|either"
    "trace-fallback|fifo|either" "trace-fallback|file|either"
    "trace-fallback|folder|either"
    "trace-tty|symlink|either" "trace-tty|fifo|either" "trace-tty|file|either"
    "partial|symlink|refuse" "partial|hardlink|either" "partial|fifo|refuse"
    "partial|file|refuse" "partial|folder|refuse"
  )
  local c target kind want what before n named
  for c in "${cases[@]}"; do
    IFS='|' read -r target kind want <<<"$c"
    what="$target: $kind planted"
    names=() planted=
    cp victim.ref victim
    if ! plant_for "$target" "$kind" 2>plant.err; then
      if [ "$kind" = hardlink ]; then
        echo "note: $what: the kernel allows no hard link here ($(cat plant.err))"
        continue
      fi
      fail "$what: could not plant ($(cat plant.err))"
      continue
    fi
    before=$(fingerprint "$planted")
    rm -f out.bin
    run_for "$target"
    victim_unchanged "$what"
    # A hard link to the victim is the victim: only its content counts.
    if [ "$kind" != hardlink ] && [ "$(fingerprint "$planted")" != "$before" ]; then
      fail "$what: what was planted at $planted was changed or removed"
    fi
    named=0
    for n in "${names[@]}"; do grep -qF -- "$n" err.txt && named=1; done
    case $want in
      refuse)
        expect_rc 2 "$what"
        [ "$named" -eq 1 ] || fail "$what: the message names none of ${names[*]}" ;;
      either)
        if [ "$rc" -eq 0 ]; then
          [ "$target" = device ] || [ "$target" = lock-backup ] ||
            [ "$target" = trace-tty ] || cmp -s "$output" in.bin || fail "$what: the restored data differs"
        else
          expect_rc 2 "$what"
          [ "$named" -eq 1 ] || fail "$what: the message names none of ${names[*]}"
        fi ;;
    esac
    if [ "$target" = partial ] && [ "$rc" -ne 0 ] && [ -e "$output" ]; then
      fail "$what: a refused restore left $output"
    fi
  done

  # Generation folders of another user, named as orvhost names them, with
  # an owner file naming this set: the next backup of the set leaves them
  # alone and says so; one that is a link to a root folder leads nowhere.
  local id=20260101T000000Z-0123456789abcdef
  cp victim.ref victim
  shared_set || return
  as_other sh -c 'mkdir -m 777 "$1" && printf db >"$1/orvhost.owner" &&
                  printf "not a volume\n" >"$1/db0.1"' sh "S/.$id.partial"
  as_other ln -s "$work/victimdir" "S/.20260101T000001Z-0123456789abcdef.partial"
  as_other ln -s "$work/victimdir" "S/.20260101T000002Z-0123456789abcdef.removing"
  before=$(fingerprint "S/.$id.partial")
  hrun backup --to S --name db in.bin
  expect_rc 0 "another user's leftovers in the set's folder"
  victim_unchanged "another user's leftovers in the set's folder"
  [ "$(fingerprint "S/.$id.partial")" = "$before" ] ||
    fail "another user's .$id.partial was changed or removed"
  for n in ".$id.partial" .20260101T000001Z-0123456789abcdef.partial \
           .20260101T000002Z-0123456789abcdef.removing; do
    [ -e "S/$n" ] || [ -L "S/$n" ] || fail "another user's $n was removed"
    expect_err "$n" "another user's leftovers in the set's folder"
  done
}

# --- race ---------------------------------------------------------------------

test_race() {
  need_hostile_user
  make_data in.bin 100000
  hrun backup --to G --name db in.bin
  [ "$rc" -eq 0 ] || { fail "the backup that makes the set"; return; }
  # The victim is a volume, which --trace refuses to write over; a root
  # 0600 copy beside the set, with its reference.
  cp "$(gen_of G)/db0.1" vol && chmod 600 vol && cp -p vol vol.ref
  mkdir -m 1777 S
  # The other user flips S/t between a plain file and a link to the
  # volume, each by one rename, until killed (or after two minutes).
  # The system's python (one installed for root alone is no use to the
  # other user), started directly so that its pid is the one to end.
  setpriv --reuid=$other --regid=$other_group --clear-groups /usr/bin/python3 -c '
import os, sys, time
d, victim = sys.argv[1], sys.argv[2]
end = time.time() + 120
while time.time() < end and os.path.isdir(d):
    try:
        os.symlink(victim, d + "/l")
        os.rename(d + "/l", d + "/t")
        open(d + "/f", "w").close()
        os.rename(d + "/f", d + "/t")
    except FileExistsError:
        os.unlink(d + "/l")
' "$work/S" "$work/vol" &
  swapper_pid=$!
  local i refused=0 written=0
  for i in $(seq 50); do [ -e S/t ] && break; sleep 0.1; done
  [ -e S/t ] || { fail "the swapper did not start"; return; }
  for i in $(seq 200); do
    hrun verify --from G --trace S/t
    case $rc in
      0) written=$((written + 1)) ;;
      2) refused=$((refused + 1)) ;;
      *) fail "run $i of verify --trace S/t: exit status $rc" ;;
    esac
    [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && break
    if ! cmp -s vol vol.ref; then
      fail "run $i of verify --trace S/t wrote over the volume linked there ($(stat -c %s vol) bytes now)"
      break
    fi
  done
  if swapper_running; then
    kill "$swapper_pid" 2>/dev/null
  else
    fail "the swapper ended before the runs did"
  fi
  wait "$swapper_pid" 2>/dev/null
  swapper_pid=
  echo "race: $i runs, $written with the trace written, $refused refused"
}

# --- sets ---------------------------------------------------------------------

test_sets() {
  make_data in.bin 100000
  # A file name that carries a device key: the folder h holds only an
  # empty x;devname=db0.1, and the current folder holds a real set db.
  mkdir inj inj/h
  hrun backup --to src --name db in.bin
  [ "$rc" -eq 0 ] || { fail "the backup of the set db"; return; }
  cp "$(gen_of src)"/db0.* inj/
  : >'inj/h/x;devname=db0.1'
  cd inj || return
  hrun restore --from h -o out.bin
  expect_rc 2 "restore --from a folder holding x;devname=db0.1"
  expect_no_err "restore done" "restore --from a folder holding x;devname=db0.1"
  [ ! -e out.bin ] || fail "restore --from h restored another set into out.bin"
  hrun verify --from h
  expect_rc 2 "verify --from a folder holding x;devname=db0.1"
  expect_no_err "verify done" "verify --from a folder holding x;devname=db0.1"
  cd .. || return
  # A tape drive's name: natively it would be the drive /dev/nst0.
  if [ -z "$prefix" ]; then
    mkdir tape
    : >'tape/x;devname=\\.\Tape0.1'
    if strace -f -qq -e trace=open,openat -o tape.strace true 2>/dev/null; then
      timeout -k 5 30 $strace_cmd -f -qq -e trace=open,openat -o tape.strace \
        "$host" verify --unattended --from tape >out.txt 2>err.txt </dev/null
      rc=$?
      ! grep -qE '/dev/n?st[0-9]' tape.strace ||
        fail "verify --from a folder holding x;devname=\\\\.\\Tape0.1 opened $(grep -oE '/dev/n?st[0-9]+' tape.strace | head -1)"
    else
      hrun verify --unattended --from tape
      ! grep -qE '/dev/n?st[0-9]' err.txt ||
        fail "verify --from a folder holding x;devname=\\\\.\\Tape0.1 went to the tape drive"
    fi
    expect_rc 2 "verify --from a folder holding x;devname=\\\\.\\Tape0.1"
  fi

  # Forged headers: tiny stripes whose headers all declare 16 MiB records
  # (so they agree), over 32 and 64 stripes. The 32-bit build has no
  # address space for what such a header plans: it refuses the set with a
  # message and exit 2, and takes nothing first. A 64-bit one may hold the
  # plan and then find the volumes cut short (exit 1); neither aborts.
  local stripes k want=2
  [ -z "$prefix" ] && want=
  for stripes in 32 64; do
    rm -rf forged
    hrun backup --to forged --name f --stripes $stripes --record 16384 in.bin
    [ "$rc" -eq 0 ] || { fail "a $stripes-stripe backup"; continue; }
    # Every stripe's header in one run of the forger.
    local gen files=()
    gen=$(gen_of forged)
    for ((k = 0; k < stripes; k++)); do files+=("$gen/f$k.1"); done
    $prefix "$forge" record_size 16777216 "${files[@]}" >/dev/null ||
      { fail "forging the record size of the $stripes stripes"; continue; }
    for verb in verify restore; do
      what="$verb of $stripes stripes declaring 16 MiB records"
      rm -f out.bin out.bin.partial
      if [ $verb = verify ]; then hrun verify --from forged
      else hrun restore --from forged -o out.bin; fi
      local before_fail=$failures
      expect_no_abort "$what"
      [ "$failures" -eq "$before_fail" ] || continue
      if [ -n "$want" ]; then expect_rc "$want" "$what"
      elif [ "$rc" -eq 0 ]; then fail "$what: exit status 0"; fi
      grep -q 'orvhost: .*failed\|orvhost: .*refus\|orvhost: .*record' err.txt ||
        fail "$what: no message says why"
      [ ! -e out.bin ] && [ ! -e out.bin.partial ] ||
        fail "$what: the restore left its output"
    done
  done
}

# --- escapes ------------------------------------------------------------------

# ESC ] 0 ; TITLE BEL sets the window title, ESC [ 2 J clears the screen.
esc=$'\e]0;TITLE\a\e[2J'
expect_no_escape() {  # WHAT [shown]: with shown, the text must be there
  ! LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' err.txt ||
    fail "$1: stderr holds a raw control byte: $(LC_ALL=C grep -o $'[\x01-\x08\x0b-\x1f\x7f].\{0,12\}' err.txt | head -1 | od -An -c | head -2)"
  [ -z "${2:-}" ] || grep -q TITLE err.txt ||
    fail "$1: stderr does not show the name or note at all"
}

test_escapes() {
  [ -z "$prefix" ] || skip "a lock held from outside the emulator, and such names, need the native build"
  command -v flock >/dev/null || skip "flock is missing"
  make_data in.bin 100000
  hrun backup --to S --name db in.bin
  [ "$rc" -eq 0 ] || { fail "the backup of the set"; return; }
  # A lock held, whose note holds the escapes: the message that the set is
  # in use quotes the holder.
  # (Readers and backups each have their lock.)
  printf 'orvhost pid 1%s, verify' "$esc" >S/db.read.lock
  exec 8<S/db.read.lock
  flock -n 8 || { fail "cannot hold the readers' lock of the set"; return; }
  hrun verify --from S
  expect_rc 2 "verify while the lock's holder has a note with escapes"
  expect_no_escape "verify while the lock's holder has a note with escapes" shown
  exec 8<&-
  rm -f S/db.read.lock
  printf 'orvhost pid 1%s, backup' "$esc" >S/db.lock
  exec 8<S/db.lock
  flock -n 8 || { fail "cannot hold the lock of the set"; return; }
  hrun backup --to S --name db in.bin
  expect_rc 2 "backup while the lock's holder has a note with escapes"
  expect_no_escape "backup while the lock's holder has a note with escapes" shown
  exec 8<&-
  rm -f S/db.lock

  # Volumes whose base name holds the escapes, beside another set: the
  # message that asks which set names both.
  # (Without the ';' of a title escape: a name holding one is no set's and
  # is passed over.)
  local esc_name=$'\e[2J\e[1mTITLE\a'
  mkdir E
  for f in "$(gen_of S)"/db0.*; do cp "$f" "E/${esc_name}0.${f##*.}"; done
  cp "$(gen_of S)"/db0.* E/
  hrun verify --from E
  expect_rc 2 "verify of a folder with a set named with escapes"
  expect_no_escape "verify of a folder with a set named with escapes" shown
  # The same set alone: its name is found, not given.
  mkdir E2
  cp E/"${esc}"0.* E2/
  hrun verify --from E2
  expect_no_abort "verify of a folder whose one set is named with escapes"
  expect_no_escape "verify of a folder whose one set is named with escapes"
}

run_group "$group" planted race sets escapes

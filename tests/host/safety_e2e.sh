#!/bin/bash
# End-to-end tests of orvhost on an operator's bad day: each case makes a
# mistake or meets a fault, and checks the exit status, the message, and
# that the set already there and any file that existed are byte for byte
# as they were.
#
#   safety_e2e.sh PREFIX ORVHOST GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# GROUP is one of keepset, fulldisk, lock, output, stdio, waits, signals,
# diagnose, usage. Cases that need a feature the platform lacks (signals,
# a pseudo-terminal, mounting a small disk) are left out there; a group
# that is left out whole exits with 77.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host group -- "$@"
native=1
[ -z "$prefix" ] || native=0

unmount() {
  local m
  for m in small ro; do
    mountpoint -q "$work/$m" 2>/dev/null && umount "$work/$m"
  done
}
e2e_workdir unmount

# No case reads the terminal.
orv_input=/dev/null

# Every file under DIR (hidden ones too) with its checksum.
snap() { (cd "$1" && find . -type f | LC_ALL=C sort | xargs -r md5sum); }
expect_same() {  # DIR SNAPSHOT-FILE WHAT
  snap "$1" | cmp -s - "$2" || fail "$3: $1 changed: $(snap "$1" | diff "$2" - | head -5 | tr '\n' ' ')"
}
# Waits until FILE holds TEXT (at most 30 s).
wait_for() {  # TEXT FILE
  local i
  for i in $(seq 300); do
    grep -qF -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A 4-stripe set of 3,000,000 bytes, 4 volumes of 256 KB per stripe.
geometry=(--capacity 256 --record 16384)
# The set is backed up once per folder and copied afresh for each case, so
# that its generation folder, $gen, keeps its name from case to case.
fresh_set() {  # [DIR]
  local dir=${1:-orv-backup}
  rm -rf "$dir"
  [ -f in.bin ] || make_data in.bin 3000000
  if [ -d "pristine-$dir" ] && cmp -s in.bin "pristine-$dir.in"; then
    cp -a "pristine-$dir" "$dir"
  else
    rm -rf "pristine-$dir"
    orv backup --to "$dir" --stripes 4 "${geometry[@]}" in.bin
    [ "$rc" -eq 0 ] || { fail "backup for the cases"; exit 1; }
    cp -a "$dir" "pristine-$dir" && cp in.bin "pristine-$dir.in"
  fi
  gen=$(gen_of "$dir")
}
# Whether DIR holds a generation folder that a run left uncommitted.
has_partial() {  # DIR
  ls -d "$1"/.*.partial >/dev/null 2>&1
}
# An older, smaller set in orv-backup, and its snapshot in old.snap.
old_set() {
  rm -rf orv-backup
  [ -f old.bin ] || make_data old.bin 700000
  orv backup --stripes 2 "${geometry[@]}" old.bin
  [ "$rc" -eq 0 ] || { fail "backup of the old set"; exit 1; }
  snap orv-backup >old.snap
}
# The old set is whole, unchanged, and still restores.
expect_old_kept() {  # WHAT
  expect_same orv-backup old.snap "$1"
  ! has_partial orv-backup || fail "$1: the new generation's folder was left behind"
  orv verify --unattended
  expect_rc 0 "$1: verify of the old set"
}

test_keepset() {
  make_data in.bin 3000000
  # what | arguments of a backup over the old set | message
  local cases=(
    "a wrong library|--lib no-such-library backup --stripes 4 ${geometry[*]} in.bin|cannot load no-such-library"
    "a missing input|backup --stripes 4 ${geometry[*]} no-such-input|cannot open no-such-input for reading: "
    "a record too large|backup --stripes 4 --capacity 256 --record 300000 in.bin|does not fit on a volume"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r what args text <<<"$c"
    old_set
    orv $args
    expect_rc 2 "$what"
    expect_err "$text" "$what"
    expect_old_kept "$what"
  done

  # A backup killed outright leaves its .partial folder; the old set is
  # untouched, and the next backup clears the folder and adds its
  # generation beside the old one.
  if [ $native -eq 1 ]; then
    old_set
    mkfifo feed
    "$host" backup --stripes 4 "${geometry[@]}" - <feed >bg.out 2>bg.err &
    local pid=$!
    exec 3>feed
    head -c 400000 /dev/urandom >&3
    local i
    for i in $(seq 300); do ls orv-backup/.*.partial/backup3.1 >/dev/null 2>&1 && break; sleep 0.1; done
    kill -KILL "$pid"; wait "$pid" 2>/dev/null
    exec 3>&-
    rm -f feed
    has_partial orv-backup || fail "killed backup: it never began writing"
    snap orv-backup | grep -v '/\.[^/]*\.partial/\|backup\.lock' | cmp -s - old.snap ||
      fail "killed backup: the old set changed"
    orv verify --unattended
    expect_rc 0 "killed backup: verify of the old set"
    orv backup --stripes 4 "${geometry[@]}" in.bin
    expect_rc 0 "backup after a killed one"
    expect_err_re "removed .*/\.[0-9TZ]+-[0-9a-f]{16}\.partial, left by a run that did not finish" \
      "backup after a killed one"
    ! has_partial orv-backup || fail "backup after a killed one: the killed run's folder stayed"
    [ ! -e orv-backup/backup.lock ] || fail "backup after a killed one: the lock file stayed"
    snap orv-backup | grep -F -f <(sed 's/^[0-9a-f]*  //' old.snap) | cmp -s - old.snap ||
      fail "backup after a killed one: the old generation changed"
    orv restore --unattended -o new.bin
    expect_rc 0 "backup after a killed one: restore"
    cmp -s in.bin new.bin || fail "backup after a killed one: restored data differs"
  fi

  # A successful backup with --keep 1 replaces the old set whole: none of
  # its volumes (it had more stripes) remain, and the new set restores.
  old_set
  orv backup --keep 1 --stripes 1 "${geometry[@]}" in.bin
  expect_rc 0 "replacing the old set"
  gen=$(gen_of orv-backup)
  [ "$(ls -A orv-backup)" = "$(basename "$gen")" ] &&
    [ "$(ls -A "$gen" | grep -v '^orvhost-backup-.*\.trace$' | grep -vc '^backup0\.[0-9]*$')" -eq 2 ] ||
    fail "replacing the old set: left $(ls -AR orv-backup | tr '\n' ' ')"
  rm -f new.bin
  orv restore --unattended -o new.bin
  cmp -s in.bin new.bin || fail "replacing the old set: restored data differs"
}

test_fulldisk() {
  mkdir small
  if ! mount -t tmpfs -o size=1m tmpfs small 2>/dev/null; then
    echo "fulldisk: cannot mount a small disk here; skipped"
    exit 77
  fi
  make_data in.bin 3000000
  make_data old.bin 100000
  # options | what the run must say
  local cases=(
    "--unattended|gave up waiting after 1 s (--unattended): the disk holding"
    "--wait-timeout 2|gave up waiting after 2 s (--wait-timeout 2): the disk holding"
  )
  for c in "${cases[@]}"; do
    local opts=${c%%|*} text=${c#*|} what="full disk, $c"
    rm -rf small/set
    orv backup --to small/set "${geometry[@]}" old.bin
    [ "$rc" -eq 0 ] || fail "$what: the old set"
    snap small/set >old.snap
    # From standard input, of a size not known before: a file of known
    # size that does not fit is refused before writing.
    orv_input=in.bin orv backup $opts --to small/set "${geometry[@]}" -
    expect_rc 2 "$what"
    expect_err "waiting: the disk holding" "$what"
    expect_err "is full: free space there, or press Ctrl-C to give up" "$what"
    expect_err "$text" "$what"
    expect_err "the earlier generations of backup in small/set are kept as they were" "$what"
    expect_no_err "backup done" "$what"
    expect_same small/set old.snap "$what"
    ! has_partial small/set || fail "$what: the new generation's folder was left behind"
  done

  # Space freed during the wait lets the backup go on.
  rm -rf small/set
  make_data filler 500000
  cp filler small/filler
  make_data in.bin 700000
  $prefix "$host" backup --to small/set "${geometry[@]}" - \
    <in.bin >bg.out 2>bg.err &
  local pid=$!
  wait_for "waiting: the disk holding" bg.err || fail "freed disk: no wait was announced"
  rm -f small/filler
  wait "$pid"
  rc=$?
  cp bg.err err.txt
  expect_rc 0 "freed disk"
  expect_err "(for at most 10 min)" "freed disk: the bound of a wait off a terminal"
  expect_err "backup done: 700000 bytes" "freed disk"
  rm -f new.bin
  orv restore --from small/set --unattended -o new.bin
  cmp -s in.bin new.bin || fail "freed disk: restored data differs"
}

test_lock() {
  make_data in.bin 1000000
  old_set
  mkfifo feed
  $prefix "$host" backup --stripes 2 "${geometry[@]}" - <feed >bg.out 2>bg.err &
  local pid=$! i
  exec 3>feed
  head -c 300000 /dev/urandom >&3
  for i in $(seq 300); do ls orv-backup/.*.partial/backup1.1 >/dev/null 2>&1 && break; sleep 0.1; done
  ls orv-backup/.*.partial/backup1.1 >/dev/null 2>&1 || fail "first backup never began writing"

  # A second backup is refused, naming the first (natively by its process
  # id; the emulator numbers processes its own way).
  orv backup --stripes 2 "${geometry[@]}" in.bin
  expect_rc 2 "a second backup"
  expect_err "is in use by" "a second backup"
  if [ $native -eq 1 ]; then
    expect_err "orvhost pid $pid, backup" "a second backup"
  else
    expect_err_re "orvhost pid [0-9]+, backup" "a second backup"
  fi
  # A restore and a verify read the complete generation beside the one
  # being written.
  orv restore --unattended -o out.bin
  expect_rc 0 "a restore while a backup writes the set"
  cmp -s out.bin old.bin || fail "a restore while a backup writes the set: data differs"
  rm -f out.bin
  orv verify --unattended
  expect_rc 0 "a verify while a backup writes the set"

  # Another set in the same folder is not locked.
  orv backup --name other "${geometry[@]}" in.bin
  expect_rc 0 "a backup of another set in the folder"

  exec 3>&-
  wait "$pid"
  rc=$?
  cp bg.err err.txt
  expect_rc 0 "the first backup, after the others were refused"
  expect_err "backup done: 300000 bytes" "the first backup"
  orv verify --unattended --name backup
  expect_rc 0 "verify of the first backup's set"

  # Two readers of one set: the library opens a volume for one run at a
  # time, so the second is refused by the readers' lock, naming the first.
  mkfifo hold
  $prefix "$host" restore --name backup --unattended -o - 2>bg.err >hold &
  pid=$!
  exec 4<hold  # never read: the restore stalls once the pipe is full
  for i in $(seq 300); do [ -e orv-backup/backup.read.lock ] && break; sleep 0.1; done
  [ -e orv-backup/backup.read.lock ] || fail "the first restore never took the readers' lock"
  # A backup with --keep beside the reader adds its generation and
  # removes none while the reader reads.
  local before
  before=$(ls -d orv-backup/2* | wc -l)
  orv backup --stripes 2 --keep 1 "${geometry[@]}" in.bin
  expect_rc 0 "a backup with --keep while a restore reads the set"
  expect_err "are kept for now" "a backup with --keep while a restore reads the set"
  [ "$(ls -d orv-backup/2* | wc -l)" -eq $((before + 1)) ] ||
    fail "a backup with --keep while a restore reads the set removed a generation"

  orv verify --name backup --unattended
  expect_rc 2 "a verify while a restore reads the set"
  expect_err "is in use by orvhost pid" "a verify while a restore reads the set"
  expect_err "restore; wait for it to end" "a verify while a restore reads the set"
  exec 4<&-
  wait "$pid"
  orv verify --name backup --unattended
  expect_rc 0 "a verify once the other reader has ended"

  # Two device strings that name the same devname are refused before
  # anything is opened.
  orv backup --device "devname=same;dbtype=KTXn" --device "devname=./same;dbtype=KTXn" in.bin
  expect_rc 2 "two --device strings with one devname"
  expect_err "name the same devname" "two --device strings with one devname"
  [ ! -e same.1 ] || fail "two --device strings with one devname: a volume was created"
}

test_output() {
  fresh_set
  echo "precious data" >keep.bin
  cp keep.bin keep.orig
  snap orv-backup >set.snap
  # what | restore arguments | message
  local cases=(
    "an existing output|-o keep.bin|keep.bin exists; give --force to replace it"
    "a volume of the set as output|--force -o $gen/backup2.3|a volume file of the set being read"
    "a future volume of the set as output|-o $gen/backup1.7|a volume file of the set being read"
    "a folder as output|-o orv-backup|is a folder"
  )
  # A device or a named pipe, even forced, is never renamed over.
  if [ $native -eq 1 ]; then
    mkfifo fifo
    ln -s /dev/null null.link
    cases+=(
      "a named pipe as output|--force -o fifo|fifo is not a regular file"
      "a link to a device as output|--force -o null.link|null.link is not a regular file"
    )
  fi
  for c in "${cases[@]}"; do
    IFS='|' read -r what args text <<<"$c"
    orv restore --unattended $args
    expect_rc 2 "$what"
    expect_err "$text" "$what"
    cmp -s keep.bin keep.orig || fail "$what: keep.bin changed"
    expect_same orv-backup set.snap "$what"
    ls ./*.partial orv-backup/*.partial >/dev/null 2>&1 && fail "$what: a partial file was left"
  done
  if [ $native -eq 1 ]; then
    [ -p fifo ] && [ -L null.link ] && [ -c /dev/null ] ||
      fail "a device or a named pipe as output was replaced"
    rm -f fifo null.link
  fi

  # A partial file that a killed restore left is replaced by the next
  # restore of the same output (what else may lie there: io_e2e.sh).
  echo "earlier" >new.bin.partial
  orv restore --unattended -o new.bin
  expect_rc 0 "a partial file left by an earlier restore"
  expect_err "replaced new.bin.partial, left by an earlier restore" \
    "a partial file left by an earlier restore"
  cmp -s new.bin in.bin || fail "a partial file left by an earlier restore: data differs"
  [ ! -e new.bin.partial ] || fail "a partial file left by an earlier restore: it stayed"
  rm -f new.bin

  # A restore that fails, even when forced, leaves the existing file.
  cp -r orv-backup damaged
  flip_byte "$(gen_of damaged)/backup1.2" $((228 + 3 * 16384 + 1000))
  orv restore --from damaged --unattended --force -o keep.bin
  expect_rc 2 "a failed restore over an existing file"
  expect_err "payload damaged" "a failed restore over an existing file"
  expect_err "removed the incomplete keep.bin.partial; keep.bin is as it was" \
    "a failed restore over an existing file"
  cmp -s keep.bin keep.orig || fail "a failed restore over an existing file: keep.bin changed"
  [ ! -e keep.bin.partial ] || fail "a failed restore: its partial file stayed"

  # Forced, a good restore replaces it; new files are owner-only.
  orv restore --unattended --force -o keep.bin
  expect_rc 0 "a forced restore"
  cmp -s keep.bin in.bin || fail "a forced restore: data differs"
  orv restore --unattended -o new.bin
  expect_rc 0 "a restore into a new file"
  cmp -s new.bin in.bin || fail "a restore into a new file: data differs"
  if [ $native -eq 1 ]; then
    [ "$(stat -c %a new.bin)" = 600 ] || fail "restored file mode $(stat -c %a new.bin), want 600"
    [ "$(stat -c %a keep.bin)" = 600 ] || fail "replaced file mode $(stat -c %a keep.bin), want 600"
    # Binary data is never written to a terminal.
    script -qec "$host restore --unattended -o -" /dev/null >tty.txt 2>&1 </dev/null
    rc=$?
    cp tty.txt err.txt
    expect_rc 2 "restore -o - to a terminal"
    expect_err "refusing to write the restored data to a terminal" "restore -o - to a terminal"
  fi

  # A reader that goes away: the restore fails and says why.
  timeout -k 10 120 $prefix "$host" restore --unattended -o - 2>err.txt </dev/null | head -c 1000 >/dev/null
  rc=${PIPESTATUS[0]}
  expect_rc 2 "restore -o - into a closed pipe"
  expect_err "writing the restored data to standard output failed" "restore -o - into a closed pipe"
  [ $native -eq 0 ] || expect_err "Broken pipe" "restore -o - into a closed pipe"
}

test_stdio() {
  make_data in.bin 1000000
  # Standard descriptors closed: nothing the run opens takes their place.
  # (Under the emulator the closed descriptors are the emulator's own
  # business, which takes them for its files before the program starts.)
  local closed closures=('>&-' '<&-' '2>&-' '>&- 2>&-')
  [ $native -eq 1 ] || closures=()
  for closed in "${closures[@]}"; do
    rm -rf orv-backup
    eval "timeout -k 10 120 $prefix \"$host\" backup --stripes 2 ${geometry[*]} in.bin $closed" \
      >/dev/null 2>/dev/null
    rc=$?
    expect_rc 0 "backup with $closed"
    orv verify --unattended
    expect_rc 0 "verify after a backup with $closed"
    local extra
    gen=$(gen_of orv-backup)
    extra=$(ls -A orv-backup | grep -vxF "$(basename "$gen")"; ls -A "$gen" |
            grep -v '^backup[01]\.[0-9]*$\|^orvhost\.manifest$\|^orvhost\.owner$' |
            grep -v '^orvhost-backup-backup-[0-9TZ-]*\.trace$')
    [ -z "$extra" ] || fail "backup with $closed left $extra"
  done

  # A trace written into a pipe whose reader has gone never ends the run.
  rm -rf orv-backup
  { sleep 0.5; exec $prefix "$host" backup --stripes 2 "${geometry[@]}" in.bin \
      2>err.txt </dev/null; } | true
  rc=${PIPESTATUS[0]}
  expect_rc 0 "backup with its trace into a closed pipe"
  expect_err "backup done: 1000000 bytes" "backup with its trace into a closed pipe"
  orv verify --unattended
  expect_rc 0 "verify after a backup with its trace into a closed pipe"

  # --trace: a file, or standard output.
  rm -rf orv-backup
  orv --trace trace.txt backup --stripes 2 "${geometry[@]}" in.bin
  expect_rc 0 "--trace FILE"
  grep -q "Initializing new handle" trace.txt || fail "--trace FILE: no trace in the file"
  [ ! -s out.txt ] || fail "--trace FILE: standard output is not empty"
  expect_err "trace in trace.txt" "--trace FILE: the summary names the trace file"
  orv --trace - verify --unattended
  expect_rc 0 "--trace -"
  expect_out "Initializing new handle" "--trace -"
  expect_no_err "Initializing new handle" "--trace -"

  # --trace never empties a file the run needs, nor a volume of any set,
  # whatever it is called: the trace is refused before anything starts.
  rm -rf orv-backup
  orv backup --stripes 2 "${geometry[@]}" in.bin
  gen=$(gen_of orv-backup)
  snap orv-backup >set.snap
  cp in.bin keep.bin
  ln -sf in.bin in.link
  local c t
  local cases=(
    "in.bin~backup --to other --stripes 2 ${geometry[*]} in.bin~it is in.bin, which this run uses"
    "in.link~backup --to other --stripes 2 ${geometry[*]} in.bin~it is in.bin, which this run uses"
    "$gen/backup1.2~verify --unattended~it holds a volume"
    "$gen/backup0.1~restore --unattended -o r.bin~it holds a volume"
    "$gen/backup0.1~backup --stripes 2 ${geometry[*]} keep.bin~it holds a volume"
    "r.bin.partial~restore --unattended -o r.bin~it is r.bin.partial, which this run uses"
  )
  for c in "${cases[@]}"; do
    IFS='~' read -r t cmd want <<<"$c"
    rm -rf other r.bin r.bin.partial
    # shellcheck disable=SC2086
    orv --trace "$t" $cmd
    expect_rc 2 "--trace $t with $cmd"
    expect_err "refusing to write the trace over $t: $want" "--trace $t with $cmd"
    cmp -s in.bin keep.bin || fail "--trace $t with $cmd: the input changed"
    expect_same orv-backup set.snap "--trace $t with $cmd"
    [ ! -e other ] && [ ! -e r.bin ] && [ ! -e r.bin.partial ] ||
      fail "--trace $t with $cmd: left $(ls -d other r.bin r.bin.partial 2>/dev/null)"
  done
  rm -f in.link keep.bin set.snap

  if [ $native -eq 1 ]; then
    # A set on read-only media: the trace goes to the user's private
    # state folder, and no lock file can be made there.
    mkdir ro
    if mount -t tmpfs -o size=8m tmpfs ro 2>/dev/null; then
      orv backup --to ro/set --stripes 2 "${geometry[@]}" in.bin
      mount -o remount,ro ro
      mkdir -m 700 state
      XDG_STATE_HOME=$work/state orv restore --from ro/set --unattended -o -
      expect_rc 0 "restore from read-only media"
      cmp -s out.txt in.bin || fail "restore from read-only media: data differs"
      expect_err "trace in $work/state/orvhost/orvhost-restore-backup-" "restore from read-only media"
      grep -q "Initializing new handle" state/orvhost/orvhost-restore-backup-*.trace ||
        fail "restore from read-only media: no trace in the private folder"
      umount ro
    fi
  fi
}

test_waits() {
  fresh_set
  echo "precious data" >keep.bin
  cp keep.bin keep.orig
  # what | how to break the set | options | messages (;-separated)
  local cases=(
    "a missing middle volume|mv $gen/backup2.3 aside|--wait-timeout 1|waiting: volume 3 of stripe 2 is missing: ;put it in place, or press Ctrl-C to give up;gave up waiting after 1 s (--wait-timeout 1)"
    "a missing last volume|mv $gen/backup1.4 aside|--wait-timeout 0|waiting: volume 4 of stripe 1 is missing;gave up waiting after 0 s (--wait-timeout 0)"
    "an out-of-order volume|swap $gen/backup0.2 $gen/backup0.3|--wait-timeout 2|volume 2 of ;or press Ctrl-C to give up;gave up waiting after 2 s (--wait-timeout 2): "
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r what how opts texts <<<"$c"
    $how
    orv $opts restore --force -o keep.bin
    expect_rc 2 "$what"
    local t
    IFS=';' read -ra t <<<"$texts"
    for text in "${t[@]}"; do expect_err "$text" "$what"; done
    expect_no_err "nothing limits this wait" "$what"
    cmp -s keep.bin keep.orig || fail "$what: keep.bin changed"
    [ ! -e keep.bin.partial ] || fail "$what: its partial file stayed"
    case "$how" in
      mv*) set -- $how; mv "$3" "$2" ;;
      swap*) $how ;;
    esac
  done
  # Attended with a long limit, a restore waits for a missing volume
  # until it is put in place.
  mv $gen/backup2.3 aside
  rm -f new.bin
  $prefix "$host" --wait-timeout 600 restore -o new.bin </dev/null >bg.out 2>bg.err &
  local pid=$!
  wait_for "volume 3 of stripe 2 is missing" bg.err || fail "no request for the missing volume"
  mv aside $gen/backup2.3
  wait "$pid"
  rc=$?
  cp bg.err err.txt
  expect_rc 0 "a missing volume put in place"
  cmp -s new.bin in.bin || fail "a missing volume put in place: data differs"
}

test_signals() {
  if [ $native -eq 0 ]; then
    # Under wine the delivery of a signal to a console program depends on
    # timing; the cancel hook stands for it in the other tests.
    echo "signals: not under the emulator; skipped"
    exit 77
  fi
  make_data in.bin 3000000
  local sig name
  for sig in INT TERM HUP; do
    case $sig in INT) name=Ctrl-C ;; *) name=SIG$sig ;; esac
    # During a backup: the old set stays, the partial files go.
    old_set
    mkfifo feed
    "$host" backup --stripes 2 "${geometry[@]}" - <feed >bg.out 2>bg.err &
    local pid=$! i
    exec 3>feed
    head -c 300000 /dev/urandom >&3
    for i in $(seq 300); do ls orv-backup/.*.partial/backup1.1 >/dev/null 2>&1 && break; sleep 0.1; done
    kill -$sig "$pid"
    wait "$pid"
    rc=$?
    exec 3>&-
    rm -f feed
    cp bg.err err.txt
    expect_rc 2 "SIG$sig during a backup"
    expect_err "backup interrupted by $name" "SIG$sig during a backup"
    expect_err "are kept as they were" "SIG$sig during a backup"
    expect_old_kept "SIG$sig during a backup"

    # During a restore that waits for a volume: the output stays as it was.
    fresh_set
    swap $gen/backup0.2 $gen/backup0.3
    echo "precious data" >keep.bin
    cp keep.bin keep.orig
    "$host" --wait-timeout 600 restore --force -o keep.bin </dev/null >bg.out 2>bg.err &
    pid=$!
    wait_for "volume 2 of" bg.err || fail "SIG$sig during a restore: no request"
    kill -$sig "$pid"
    for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wait "$pid"
    rc=$?
    cp bg.err err.txt
    expect_rc 2 "SIG$sig during a restore"
    expect_err "restore interrupted by $name" "SIG$sig during a restore"
    expect_err "removed the incomplete keep.bin.partial; keep.bin is as it was" \
      "SIG$sig during a restore"
    cmp -s keep.bin keep.orig || fail "SIG$sig during a restore: keep.bin changed"

    # In the middle of the data: the library never stops a transfer, so
    # the stripes and the writer stop between records.
    swap $gen/backup0.2 $gen/backup0.3
    mkfifo data
    "$host" restore --unattended -o - >data 2>bg.err </dev/null &
    pid=$!
    exec 4<data
    head -c 100000 <&4 >/dev/null  # the restore is now held by the pipe
    kill -$sig "$pid"
    cat <&4 >/dev/null
    exec 4<&-
    wait "$pid"
    rc=$?
    rm -f data
    cp bg.err err.txt
    expect_rc 2 "SIG$sig while the data flows"
    expect_err "restore interrupted by $name" "SIG$sig while the data flows"
    expect_no_err "restore done" "SIG$sig while the data flows"
  done
}

test_diagnose() {
  fresh_set other
  local other_gen=$gen
  fresh_set
  echo "precious data" >keep.bin
  cp keep.bin keep.orig
  # what | how to break the set | what restore and verify must find
  local cases=(
    "a missing volume|rm $gen/backup2.3|backup2.3 is missing"
    "a volume of another backup|cp $other_gen/backup1.2 $gen/backup1.2|backup1.2 is a volume of another backup"
    "a volume of another stripe|cp $gen/backup1.2 $gen/backup0.2|backup0.2 is volume 2 of stripe 1, not of stripe 0"
    "a volume out of order|swap $gen/backup3.2 $gen/backup3.3|backup3.2 is volume 3 of the stripe: out of order"
    "a volume cut short|truncate -s 100000 $gen/backup3.2|backup3.2 is cut short"
    "an interrupted last volume|truncate -s -300 $gen/backup1.4|backup1.4 is cut short: it holds"
    "not a volume|make_data $gen/backup2.2 5000|backup2.2 is not a volume file"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r what how text <<<"$c"
    fresh_set
    $how
    snap orv-backup >set.snap
    orv verify --unattended
    expect_rc 1 "verify, $what"
    expect_err "$text" "verify, $what"
    expect_err "verify failed: the backup is damaged or incomplete" "verify, $what"
    orv restore --unattended --force -o keep.bin
    expect_rc 2 "restore, $what"
    expect_err "$text" "restore, $what"
    cmp -s keep.bin keep.orig || fail "restore, $what: keep.bin changed"
    [ ! -e keep.bin.partial ] || fail "restore, $what: its partial file stayed"
    expect_same orv-backup set.snap "$what"
  done

  # A volume this user may not read says nothing of the set: verify ends
  # with the status of an error, not of a damaged backup. (As root, the
  # reading user is nobody; the folders are opened up for it.)
  if [ $native -eq 1 ]; then
    local as=()
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
      as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    if [ "$(id -u)" -ne 0 ] || [ ${#as[@]} -gt 0 ]; then
      fresh_set
      chmod 755 "$work" orv-backup "$gen"
      chmod 644 "$gen"/backup* "$gen"/orvhost.*
      for v in 2.3 0.1; do
        chmod 000 $gen/backup$v
        timeout -k 10 120 "${as[@]}" "$host" verify --unattended --trace - >out.txt 2>err.txt
        rc=$?
        expect_rc 2 "verify, volume $v unreadable"
        expect_err "backup$v cannot be opened" "verify, volume $v unreadable"
        expect_no_err "damaged or incomplete" "verify, volume $v unreadable"
      done
      chmod 600 "$gen"/backup*
      chmod 700 "$work" "$gen"
    fi
  fi

  # Several sets in one folder: the names are listed.
  rm -rf two
  orv backup --to two --name alpha "${geometry[@]}" keep.bin
  orv backup --to two --name beta "${geometry[@]}" keep.bin
  orv verify --from two
  expect_rc 2 "several sets in a folder"
  expect_err "several volume sets in two (alpha, beta); choose one with --name" \
    "several sets in a folder"
}

test_usage() {
  make_data in.bin 1000
  # what | arguments | status | message
  local cases=(
    "a capacity below the minimum|backup --capacity 100 in.bin|2|--capacity: 100 is outside 256K to"
    "a name with a folder (backup)|backup --name sub/x in.bin|2|--name must be a plain base name"
    "a name with a folder (restore)|restore --name ../x -o out.bin|2|--name must be a plain base name"
    "a name with a folder (verify)|verify --name a\\b|2|--name must be a plain base name"
    "a capacity that is rounded|backup --capacity 300 in.bin|0|capacity 300 KB is used as 256 KB"
    "no subcommand||2|Usage:"
    "a missing set folder|verify --from no-such-dir|2|no-such-dir does not exist"
    "a file as the set folder|verify --from in.bin|2|in.bin is not a directory"
    "a name holding a ';'|backup --name x;dbtype=KTWQ in.bin|2|--name must not hold a ';'"
    "a folder holding a ';'|backup --to a;capacity=512 in.bin|2|holds a ';', which a device string cannot carry"
    "a capacity= the library cannot read|backup --device devname=cc;dbtype=KTXn;capacity=2147483648 in.bin|2|is above 2147483647 KB"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r what args want text <<<"$c"
    orv $args
    expect_rc "$want" "$what"
    grep -qF -- "$text" err.txt out.txt || fail "$what: no '$text'"
  done
  # A file that would take a stripe past its last volume number is refused
  # before anything is written (a sparse file: nothing is read).
  truncate -s 2100000000 big.sparse
  orv backup --to big --capacity 256 --record 65536 big.sparse
  expect_rc 2 "a stripe past its last volume"
  expect_err "stripe 0 would need 10694 volumes, and a stripe holds at most 9999" \
    "a stripe past its last volume"
  [ -z "$(ls -A big 2>/dev/null)" ] || fail "a stripe past its last volume: left $(ls -A big)"
  rm -rf big big.sparse

  # A folder too long for the volume names in it is refused up front.
  local long=$work/$(printf 'a%.0s' {1..60})/$(printf 'b%.0s' {1..60})/$(printf 'c%.0s' {1..60})/$(printf 'd%.0s' {1..60})
  mkdir -p "$long"
  orv backup --to "$long" in.bin
  expect_rc 2 "a folder too long for its volume names"
  expect_err "characters; the library takes 259: give a folder (or --name)" \
    "a folder too long for its volume names"
  [ -z "$(ls -A "$long")" ] || fail "a folder too long for its volume names: left $(ls -A "$long")"
  [ ! -e cc.1 ] && [ ! -e "a;capacity=512" ] || fail "a refused device string or folder left files"
  if [ $native -eq 1 ]; then
    orv backup in.bin-missing
    expect_err "cannot open in.bin-missing for reading: No such file or directory" "a missing input"
    # A device file named as a disk base name is refused, not written to.
    orv backup --device "devname=/dev/null;dbtype=KTXn" in.bin
    expect_rc 2 "a device file as devname"
    expect_err "devname /dev/null is a device file" "a device file as devname"
    [ ! -e /dev/null.1 ] || fail "a device file as devname: /dev/null.1 was created"
  fi

  orv --version
  expect_rc 0 "--version"
  grep -qE '^orvhost [0-9]+\.[0-9]+' out.txt || fail "--version: no orvhost version"
  grep -qE '^library .*liborvbr.* [0-9]+\.[0-9]+ ' out.txt || fail "--version: no library version"
  orv --lib no-such-library --version
  expect_rc 2 "--version with a library that cannot be loaded"
  expect_err "cannot load no-such-library" "--version with a library that cannot be loaded"

  orv --help
  expect_rc 0 "--help"
  local word
  for word in devname= dbtype= capacity= blocksize= stacker= attended= reqfreekb= \
              '\\.\TapeN' //./TapeN /dev/nstN ORVDBG ORVIOPROF ORV_DO_NOT_OFFL \
              "Exit status:" "  0  done" "  1  damage found" "  2  anything else"; do
    expect_out "$word" "--help"
  done
  ! grep -q ORVHOST_ out.txt || fail "--help advertises a test hook"
}

run_group "$group" keepset fulldisk lock output stdio waits signals diagnose usage

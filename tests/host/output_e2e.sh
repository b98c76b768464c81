#!/bin/bash
# End-to-end tests of what orvhost prints: the --json summary of backup,
# verify and restore (parsed, on success and on failure), --quiet, the
# time on lines off a terminal, the library's trace in a new file of each
# run or on standard output with --trace -, the progress line on a
# narrow terminal, and system errors in this system's words.
#
#   output_e2e.sh PREFIX ORVHOST GROUP
#
# PREFIX runs the program (empty natively, "wine" for the Windows build);
# GROUP is json, quiet, trace, terminal or messages. A group the platform
# cannot run exits with 77.
set -u
. "$(dirname "$(realpath "$0")")/e2e_lib.sh"
e2e_args prefix host group -- "$@"
e2e_workdir
orv_input=/dev/null
native=1
[ -n "$prefix" ] && native=0

geometry=(--capacity 256 --record 16384)
# The trace file a summary names, as a path of this system (the Windows
# build ends its lines with CR LF).
trace_of() {
  local t
  t=$(tr -d '\r' <err.txt | grep -o 'trace in .*' | head -1 | cut -c10-)
  if [ -n "$prefix" ] && [ -n "$t" ]; then winepath -u "$t" 2>/dev/null; else printf '%s' "$t"; fi
}

test_json() {
  make_data in.bin 700000
  orv backup --json --stripes 2 "${geometry[@]}" in.bin
  expect_rc 0 "backup --json"
  local gen
  gen=$(basename "$(gen_of orv-backup)")
  expect_json "backup --json" 'd["command"] == "backup"' 'd["status"] == "done"' \
    'd["exit_status"] == 0' 'd["bytes"] == 700000' 'd["stripes"] == 2' \
    'd["volumes"] >= 4' "d[\"generation\"] == \"$gen\"" 'len(d["digest"]) == 32' \
    'd["failure"] is None' 'd["failures"] == []' 'd["duration_seconds"] >= 0' \
    "d[\"trace\"].endswith(\".trace\") and \"$gen\" in d[\"trace\"]"
  local digest
  digest=$(python3 -c 'import json,sys; print(json.load(open("out.txt"))["digest"])')

  orv verify --json --unattended
  expect_rc 0 "verify --json"
  expect_json "verify --json" 'd["command"] == "verify"' 'd["status"] == "done"' \
    'd["bytes"] == 700000' "d[\"digest\"] == \"$digest\"" "d[\"generation\"] == \"$gen\""

  orv restore --json --unattended -o new.bin
  expect_rc 0 "restore --json"
  cmp -s in.bin new.bin || fail "restore --json: restored data differs"
  expect_json "restore --json" 'd["command"] == "restore"' 'd["output"] == "new.bin"' \
    'd["bytes"] == 700000' "d[\"digest\"] == \"$digest\""

  # Failures: a document all the same, with the reason and the status.
  local c cmd want status text
  local cases=(
    "backup --json no-such-file~2~failed~no-such-file"
    "backup --json --name a/b in.bin~2~failed~--name must be a plain base name"
    "verify --json --unattended --from no-such-set~2~failed~no-such-set"
  )
  for c in "${cases[@]}"; do
    IFS='~' read -r cmd want status text <<<"$c"
    # shellcheck disable=SC2086
    orv $cmd
    expect_rc "$want" "$cmd"
    expect_json "$cmd" "d[\"exit_status\"] == $want" "d[\"status\"] == \"$status\"" \
      "\"$text\" in d[\"failure\"]" 'd["bytes"] is None' 'd["digest"] is None'
  done
  # Damage found by verify: exit status 1.
  flip_byte "orv-backup/$gen/backup1.2" 40000
  orv verify --json --unattended
  expect_rc 1 "verify --json of a damaged set"
  expect_json "verify --json of a damaged set" 'd["exit_status"] == 1' \
    'd["status"] == "damaged"' 'd["failure"]'

  # Standard output that carries the data or the trace takes no document.
  for cmd in "restore --json --unattended -o -" "--trace - verify --json --unattended"; do
    # shellcheck disable=SC2086
    orv $cmd
    expect_rc 2 "$cmd"
    [ ! -s out.txt ] || fail "$cmd: standard output is not empty"
    expect_err "--json" "$cmd: the refusal names --json"
  done
}

test_quiet() {
  make_data in.bin 300000
  orv --quiet backup --stripes 2 "${geometry[@]}" in.bin
  expect_rc 0 "--quiet backup"
  [ ! -s err.txt ] || fail "--quiet backup: standard error is not empty"
  [ ! -s out.txt ] || fail "--quiet backup: standard output is not empty"
  orv verify -q --unattended
  expect_rc 0 "-q verify"
  [ ! -s err.txt ] || fail "-q verify: standard error is not empty"
  orv --quiet restore --unattended -o in.bin
  expect_rc 2 "--quiet restore over an existing file"
  expect_err "in.bin" "--quiet restore over an existing file: the failure is shown"
  # Without --quiet, the lines off a terminal carry their UTC time.
  orv backup --stripes 2 "${geometry[@]}" in.bin
  expect_rc 0 "backup without --quiet"
  grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z orvhost: backup done' err.txt ||
    fail "backup off a terminal: the summary line carries no time"
  [ "$(grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z orvhost: ' err.txt)" -eq 0 ] ||
    fail "backup off a terminal: a line without its time"
}

test_trace() {
  make_data in.bin 300000
  mkdir -m 700 state
  export XDG_STATE_HOME=$work/state ORVDBG=252
  # Two backups: a trace file each, in its own generation, and nothing
  # of it on standard output (a pipe here, as under cron).
  local first second
  orv backup --stripes 2 "${geometry[@]}" in.bin
  expect_rc 0 "first backup"
  first=$(trace_of)
  [ ! -s out.txt ] || fail "backup into a pipe: the trace is on standard output"
  orv backup --stripes 2 "${geometry[@]}" in.bin
  expect_rc 0 "second backup"
  second=$(trace_of)
  [ -n "$first" ] && [ -n "$second" ] && [ "$first" != "$second" ] ||
    fail "two backups: trace files '$first' and '$second'"
  local f
  for f in "$first" "$second"; do
    grep -q "Initializing new handle" "$f" 2>/dev/null || fail "trace $f: no trace in it"
    case $f in
      */orv-backup/2*Z-*/orvhost-backup-backup-*.trace) ;;
      *) fail "trace $f: not in its generation's folder" ;;
    esac
    grep -q '\.partial.* was renamed ' "$f" ||
      fail "trace $f: the rename of the folder its lines name is not told"
  done

  # Two verifies in the same second: two files in the private folder.
  orv verify --unattended
  first=$(trace_of)
  orv verify --unattended
  second=$(trace_of)
  [ "$first" != "$second" ] && [ -s "$first" ] && [ -s "$second" ] ||
    fail "two verifies: trace files '$first' and '$second'"
  if [ $native -eq 1 ]; then
    [ "$(dirname "$first")" = "$work/state/orvhost" ] ||
      fail "verify: trace $first is not in the private folder"
  fi

  # A failed backup leaves the set as it was; its trace is kept apart.
  snap() { (cd orv-backup && find . | LC_ALL=C sort); }
  snap >before.txt
  # (A sparse file that needs too many volumes fails once the trace is
  # routed, before anything is read.)
  truncate -s 2100000000 big.sparse
  orv backup --capacity 256 --record 65536 big.sparse
  expect_rc 2 "a backup that fails"
  snap | cmp -s - before.txt || fail "a backup that fails: the set's folder changed"
  f=$(tr -d '\r' <err.txt | grep -o "the library's trace of this run is in .*" | cut -c39-)
  [ -n "$prefix" ] && f=$(winepath -u "$f" 2>/dev/null)
  [ -f "$f" ] || fail "a backup that fails: its trace '$f' is not kept"

  # --trace -: on standard output; never into the restored data.
  orv --trace - verify --unattended
  expect_rc 0 "--trace -"
  expect_out "Initializing new handle" "--trace -"
  expect_no_err "Initializing new handle" "--trace -"
  orv --trace - restore --unattended -o -
  expect_rc 2 "--trace - with restore -o -"
  [ ! -s out.txt ] || fail "--trace - with restore -o -: standard output is not empty"
  orv restore --unattended -o -
  expect_rc 0 "restore -o -"
  cmp -s out.txt in.bin || fail "restore -o -: standard output is not the data alone"
  unset XDG_STATE_HOME ORVDBG
}

test_terminal() {
  [ $native -eq 1 ] && command -v script >/dev/null || exit 77
  # A backup that lasts a few progress ticks, on a 40-column terminal.
  local feed="{ head -c 400000 /dev/urandom; sleep 1.5; head -c 400000 /dev/urandom; }"
  script -qec "stty cols 40 rows 20; $feed | $host backup --stripes 16 ${geometry[*]} -" \
    /dev/null >tty.txt 2>&1 </dev/null
  rc=$?
  cp tty.txt err.txt
  expect_rc 0 "backup on a 40-column terminal"
  local long
  long=$(tr '\r' '\n' <tty.txt | grep '^backup ' | awk 'length($0) > 39' | head -3)
  [ -z "$long" ] || fail "a 40-column terminal: lines longer than 39 columns: $long"
  tr '\r' '\n' <tty.txt | grep -q '^backup [0-9.]* [KM]i\?B' ||
    fail "a 40-column terminal: no progress line"
  tr '\r' '\n' <tty.txt | grep -q '^orvhost: backup done' ||
    fail "a terminal: the summary line is not the short one"
}

# orvhost's messages about a system error in this system's words (the
# Windows build's are Windows texts).
test_messages() {
  [ $native -eq 1 ] || exit 77
  orv verify --unattended --device "devname=nope;dbtype=KTXn"
  expect_rc 1 "verify of a missing volume"
  expect_err "nope.1: No such file or directory" "verify of a missing volume"
  expect_no_err "The system cannot" "verify of a missing volume"
}

run_group "$group" json quiet trace terminal messages

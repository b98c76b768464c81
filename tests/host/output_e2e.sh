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
# GROUP is json, quiet, usage, list, trace, terminal or messages. A group the platform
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

# Backs up BYTES of data over STRIPES into a set to read; its generation's
# folder in $gen (the caller's local).
set_to_read() {  # BYTES STRIPES
  make_data in.bin "$1"
  orv backup --stripes "$2" "${geometry[@]}" in.bin
  expect_rc 0 "a set to read"
  gen=$(gen_of orv-backup)
}

# --quiet keeps failures, warnings and the closing result, and drops the
# notes (the trace file, the generation read, the library's notices).
# Each case: options | exit status | the lines stderr must have, in that
# order and nothing else, ';' between them.
test_quiet() {
  local gen volume
  set_to_read 700000 2
  volume=$gen/backup1.2
  local cases=(
    "backup --stripes 2 --capacity 300 --record 16384 in.bin|0|stripe 0: capacity 300 KB is used as 256 KB;stripe 1: capacity 300 KB is used as 256 KB;backup done: 700000 bytes"
    "verify --unattended|0|verify OK: 700000 bytes"
    "restore --unattended -o new.bin|0|restore done: 700000 bytes"
    "restore --unattended -o in.bin|2|in.bin"
    "list orv-backup|0|"
    "verify --wait-timeout 1 --generation GEN|2|warning: generation GEN is incomplete: backup1.2 is missing;waiting: volume 2 of stripe 1 is missing;gave up waiting after 1 s (--wait-timeout 1);verify failed: gave up waiting"
  )
  local c cmd want lines line n gen
  gen=$(basename "$(dirname "$volume")")
  for c in "${cases[@]}"; do
    IFS='|' read -r cmd want lines <<<"$c"
    cmd=${cmd//GEN/$gen}
    [[ $cmd == *"--wait-timeout"* ]] && mv "$volume" aside.vol
    # shellcheck disable=SC2086
    orv --quiet $cmd
    [[ $cmd == *"--wait-timeout"* ]] && mv aside.vol "$volume"
    expect_rc "$want" "--quiet $cmd"
    n=0
    IFS=';' read -ra want_lines <<<"${lines//GEN/$gen}"
    for line in "${want_lines[@]}"; do
      n=$((n + 1))
      tr -d '\r' <err.txt | sed -n "${n}p" | grep -qF -- "$line" ||
        fail "--quiet $cmd: line $n of stderr is not '$line'"
    done
    [ "$(wc -l <err.txt)" -eq "$n" ] || fail "--quiet $cmd: $(wc -l <err.txt) lines on stderr, want $n"
  done
  # The same warnings in the --json document, none of them a failure.
  orv backup --json --stripes 2 --capacity 300 --record 16384 in.bin
  expect_rc 0 "backup --json with a rounded capacity"
  expect_json "backup --json with a rounded capacity" \
    '[w[:43] for w in d["warnings"]] == ["stripe %d: capacity 300 KB is used as 256 KB" % i for i in (0, 1)]' \
    'd["failures"] == []'
  mv "$volume" aside.vol
  orv verify --json --wait-timeout 1 --generation "$gen"
  mv aside.vol "$volume"
  expect_rc 2 "verify --json that gives up a wait"
  expect_json "verify --json that gives up a wait" \
    'len(d["warnings"]) == 2 and d["warnings"][1].startswith("waiting: volume 2 of stripe 1 is missing")' \
    'd["failure"].startswith("gave up waiting after 1 s")'
  # Without --quiet, the lines off a terminal carry their UTC time.
  orv backup --stripes 2 "${geometry[@]}" in.bin
  expect_rc 0 "backup without --quiet"
  grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z orvhost: backup done' err.txt ||
    fail "backup off a terminal: the summary line carries no time"
  [ "$(grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z orvhost: ' err.txt)" -eq 0 ] ||
    fail "backup off a terminal: a line without its time"
}

# A usage error with --json: one document on standard output saying so;
# without --json, standard output stays empty. Each case: the command
# line | the subcommand named (- for none) | a part of the failure text.
test_usage() {
  local gen
  set_to_read 300000 2
  local d0="devname=$gen/backup0;dbtype=KTXn" d1="devname=$gen/backup1;dbtype=KTXn"
  local cases=(
    "backup --json --no-such-option in.bin|backup|--no-such-option"
    "backup --json --capacity 12Q in.bin|backup|--capacity"
    "restore --json --unattended|restore|--output"
    "verify --json --from|verify|--from"
    "list --json|list|DIR"
    "inspect --json|inspect|inspect needs PATH"
    "--json|-|--json"
    "verify --json --unattended --device $d1 --device $d0|verify|not in stripe order"
  )
  local c cmd command text plain
  for c in "${cases[@]}"; do
    IFS='|' read -r cmd command text <<<"$c"
    [ "$command" = - ] && command=
    # shellcheck disable=SC2086
    orv $cmd
    expect_rc 2 "$cmd"
    expect_json "$cmd" 'd["exit_status"] == 2' 'd["status"] == "failed"' \
      'd["usage_error"] is True' "d[\"command\"] == (\"$command\" or None)" \
      "\"$text\" in d[\"failure\"]" 'd["failures"][0] == d["failure"]' 'd["bytes"] is None'
    expect_err "$text" "$cmd: the failure on stderr"
    plain=${cmd//--json/}
    # shellcheck disable=SC2086
    orv $plain
    expect_rc 2 "$plain"
    [ ! -s out.txt ] || fail "$plain: standard output is not empty"
  done
  orv verify --json --unattended
  expect_json "verify --json" 'd["usage_error"] is False'
}

# list and list --json: one order, newest first and then what unfinished
# runs left, with the same ages.
test_list() {
  make_data in.bin 100000
  local ids=() ago
  for ago in $((3 * 86400 + 600)) 7300 0; do
    orv backup "${geometry[@]}" in.bin
    expect_rc 0 "backup"
    ids+=("$(aged "$(newest_gen)" "$ago")")
  done
  mkdir orv-backup/.20200101T000000Z-0000000000000000.partial
  orv list --json orv-backup
  expect_rc 0 "list --json"
  expect_json "list --json" \
    "[g[\"id\"] for g in d[\"generations\"]][:3] == [\"${ids[2]}\", \"${ids[1]}\", \"${ids[0]}\"]" \
    'len(d["generations"]) == 4 and d["generations"][3]["leftover"]' \
    '[g["age"] for g in d["generations"]][1:3] == ["2 hours ago", "3 days ago"]' \
    'd["generations"][0]["age"].endswith(" ago") and d["generations"][0]["age_seconds"] < 7300' \
    '3 * 86400 + 600 <= d["generations"][2]["age_seconds"] < 4 * 86400' \
    '7300 <= d["generations"][1]["age_seconds"] < 3 * 3600' \
    'len({g["created_unix"] + g["age_seconds"] for g in d["generations"][:3]}) == 1'
  local json_order text_order
  json_order=$(python3 -c 'import json; print(" ".join(g["id"] for g in json.load(open("out.txt"))["generations"]))')
  orv list orv-backup
  expect_rc 0 "list"
  text_order=$(tr -d '\r' <out.txt | grep -oE '^\.?[0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}' | tr -d . |
    tr '\n' ' ' | sed 's/ $//')
  [ "$text_order" = "$json_order" ] || fail "list: order '$text_order', list --json: '$json_order'"
  grep -qF -- "${ids[1]}  complete  " out.txt && grep -qF -- "(2 hours ago)" out.txt &&
    grep -qF -- "(3 days ago)" out.txt || fail "list: the ages are not those of list --json"
}
# The newest generation of orv-backup, by its manifest's sequence.
newest_gen() {
  python3 - orv-backup <<'PY'
import glob, os, re, sys
def seq(p):
    m = open(os.path.join(p, "orvhost.manifest")).read()
    return int(re.search(r"(?m)^sequence (\d+)$", m).group(1))
print(max(glob.glob(os.path.join(sys.argv[1], "2*Z-*")), key=seq))
PY
}
# Makes the generation folder DIR look AGO seconds old: renamed to the id
# of that time, its manifest saying so. Prints the new id.
aged() {  # DIR AGO
  python3 - "$@" <<'PY'
import os, re, sys, time
d, ago = sys.argv[1], int(sys.argv[2])
t = int(time.time()) - ago
new = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t)) + os.path.basename(d)[16:]
p = os.path.join(d, "orvhost.manifest")
s = open(p).read()
s = re.sub(r"(?m)^id .*$", "id " + new, s)
s = re.sub(r"(?m)^created .*$", "created %d" % t, s)
open(p, "w").write(s)
os.rename(d, os.path.join(os.path.dirname(d), new))
print(new)
PY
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
  # Its name taken in that folder (by another run of the same second): the
  # next free one, and the files there untouched. (Under wine the folder is
  # every test's: only the names made here are this test's.)
  local own s name taken=()
  own=$(dirname "$f")
  for s in 0 1 2 3 4 5 6 7 8 9; do
    name="$own/orvhost-backup-backup-$(date -u -d "@$(($(date +%s) + s))" +%Y%m%dT%H%M%SZ).trace"
    (set -o noclobber; : >"$name") 2>/dev/null && taken+=("$name")
  done
  orv backup --capacity 256 --record 65536 big.sparse
  f=$(tr -d '\r' <err.txt | grep -o "the library's trace of this run is in .*" | cut -c39-)
  [ -n "$prefix" ] && f=$(winepath -u "$f" 2>/dev/null)
  case $f in
    */orvhost-backup-backup-*Z*.trace) [ -f "$f" ] || fail "a failed backup beside a taken name: no trace $f" ;;
    *) fail "a failed backup beside a taken name: its trace is '$f'" ;;
  esac
  for s in "${taken[@]}"; do
    [ "$s" != "$f" ] && [ ! -s "$s" ] || fail "a failed backup wrote into $s"
  done
  rm -f "${taken[@]}" "$f"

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
  export XDG_STATE_HOME=$work/.state ORVDBG=0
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

# A set that lost the first volume of a stripe: the message names what is
# missing, never a count of strings nobody gave nor a NAME placeholder.
# Each case: the file removed | exit status | the text | a text it lacks.
# Then (natively) orvhost's messages about a system error in this
# system's words (the Windows build's are Windows texts).
test_messages() {
  local gen
  set_to_read 700000 4
  local cases=(
    "backup2.1|1|the backup has 4 stripes, but only 2 were found: the first volume of stripe 2 is missing|given"
    "backup0.1|1|is incomplete: backup0.1 is missing|NAME"
  )
  local c file want text lacks
  for c in "${cases[@]}"; do
    IFS='|' read -r file want text lacks <<<"$c"
    mv "$gen/$file" aside.vol
    orv verify --unattended
    mv aside.vol "$gen/$file"
    expect_rc "$want" "verify without $file"
    expect_err "$text" "verify without $file"
    expect_no_err "$lacks" "verify without $file"
  done
  [ $native -eq 1 ] || return 0
  orv verify --unattended --device "devname=nope;dbtype=KTXn"
  expect_rc 1 "verify of a missing volume"
  expect_err "nope.1: No such file or directory" "verify of a missing volume"
  expect_no_err "The system cannot" "verify of a missing volume"
}

run_group "$group" json quiet usage list trace terminal messages

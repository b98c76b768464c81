# The helpers every end-to-end script of orvhost shares. A script sources
# this first and starts with
#
#   e2e_args prefix host forge group -- "$@"
#   e2e_workdir [CLEANUP]
#
# `prefix` is what runs the program (empty natively, "wine" for the Windows
# build), `host` the program.

# Names the script's arguments in order, NAME... taking ARG... one each;
# every one but prefix and group names a program and is made absolute.
# The wrong number of arguments ends the script with its usage.
e2e_args() {  # NAME... -- ARG...
  local names=() n
  while [ $# -gt 0 ] && [ "$1" != -- ]; do names+=("$1"); shift; done
  shift
  if [ $# -ne ${#names[@]} ]; then
    echo "usage: $(basename "$0") ${names[*]^^}" >&2
    exit 2
  fi
  for n in "${names[@]}"; do
    case $n in
      prefix|group) printf -v "$n" '%s' "$1" ;;
      *) printf -v "$n" '%s' "$(realpath "$1")" ;;
    esac
    shift
  done
}

# Makes a fresh working folder, $work, and moves into it; at exit runs
# CLEANUP (when given), then removes the folder. Runs start without the
# library's trace and without the test build's hook from the caller's
# environment.
e2e_workdir() {  # [CLEANUP]
  work=$(mktemp -d) || exit 1
  e2e_cleanup=${1:-}
  trap '${e2e_cleanup:+$e2e_cleanup}; rm -rf "$work"' EXIT
  cd "$work" || exit 1
  # The traces of restores and verifies go to the user's private folder:
  # here, one of the test's own.
  export ORVDBG=0 XDG_STATE_HOME=$work/.state
  unset ORVHOST_INTERRUPT_AT_REQUEST
}

# strace, as a command that runs a program under it (also through timeout
# or as $prefix): LeakSanitizer cannot work under a tracer, so a sanitized
# build's leak check is off there.
strace_cmd="env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace"

failures=0
# Every case runs orvhost once: status in $rc, output in out.txt, err.txt.
# Standard input comes from $orv_input when it is set. A run that does not
# end within two minutes is stopped and reported.
orv_once() {
  if [ -n "${orv_input:-}" ]; then
    timeout -k 10 120 $prefix "$host" "$@" >out.txt 2>err.txt <"$orv_input"
  else
    timeout -k 10 120 $prefix "$host" "$@" >out.txt 2>err.txt
  fi
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "orvhost $* did not end within 120 s"
  fi
}
orv() {
  orv_once "$@"
  if emulator_lost; then
    note_emulator_rerun "$@"
    orv_once "$@"
  fi
}

# Under load, wine itself has been seen to lose its server in the middle
# of a run: the run ends with status 1 and wine's own "wine client
# error:... Connection reset by peer" on standard error, and the program
# had no say in it. Such a run, and nothing else, is run once more, as
# scripts/wine-run does for wine's crashes (it cannot tell this one: it
# never reads the streams). True when the last run (rc, err.txt) was one.
emulator_lost() {
  [ -n "${prefix:-}" ] && [ "$rc" -ne 0 ] && grep -q '^wine client error:' err.txt 2>/dev/null
}
note_emulator_rerun() {  # ARGS...
  if [ -n "${ORV_EMULATOR_LOG:-}" ]; then
    echo "wine lost its server running orvhost $*; run once more" >>"$ORV_EMULATOR_LOG"
  fi
}
# An absolute path as orvhost prints it: as it is natively, in the
# emulator's Windows spelling (Z:\tmp\...) under wine.
shown_path() {  # PATH
  if [ -n "$prefix" ]; then winepath -w "$1" 2>/dev/null; else printf '%s' "$1"; fi
}
fail() {
  echo "FAIL: $*"
  echo "--- stdout:"; head -c 2000 out.txt 2>/dev/null
  echo "--- stderr:"; head -c 3000 err.txt 2>/dev/null; echo "---"
  failures=$((failures + 1))
}
expect_rc() {  # WANT WHAT
  [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, want $1"
}
expect_err() {  # TEXT WHAT
  grep -qF -- "$1" err.txt || fail "$2: stderr lacks '$1'"
}
expect_no_err() {  # TEXT WHAT
  ! grep -qF -- "$1" err.txt || fail "$2: stderr has '$1'"
}
expect_err_re() {  # REGEX WHAT
  grep -qE -- "$1" err.txt || fail "$2: stderr does not match '$1'"
}
expect_out() {  # TEXT WHAT
  grep -qF -- "$1" out.txt || fail "$2: stdout lacks '$1'"
}

# The newest generation folder of the set's folder DIR (by name: the cases
# that use it hold one, or make them in order seconds apart).
gen_of() {  # DIR
  local d last=
  for d in "$1"/2*Z-*; do [ -d "$d" ] && last=$d; done
  echo "$last"
}

# Parses out.txt as one JSON document and checks each Python expression
# over it (the document is d). Every document must carry its version.
json_check='
import json, sys
what, path, checks = sys.argv[1], sys.argv[2], sys.argv[3:]
def refuse_constant(name):
    raise ValueError("not JSON: " + name)
def refuse_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)
try:
    text = open(path, "rb").read().decode("utf-8")
    d = json.loads(text, parse_constant=refuse_constant,
                   object_pairs_hook=refuse_duplicates)
except Exception as e:
    print("FAIL: %s: the output is no JSON document: %s" % (what, e))
    sys.exit(1)
bad = 0
for c in ["d[\"version\"] == 1"] + checks:
    try:
        ok = eval(c, {"d": d, "json": json})
    except Exception as e:
        ok = False
        c += " (%r)" % e
    if not ok:
        print("FAIL: %s: %s does not hold" % (what, c))
        bad += 1
sys.exit(1 if bad else 0)
'
expect_json() {  # WHAT EXPR...
  local what=$1 msg status
  shift
  msg=$(python3 -c "$json_check" "$what" out.txt "$@" 2>&1)
  status=$?
  [ "$status" -eq 0 ] && [ -z "$msg" ] && return 0
  echo "${msg:-FAIL: $what: the JSON check ended with status $status}"
  echo "--- stdout:"; head -c 2000 out.txt; echo "---"
  failures=$((failures + 1))
}

# Random data of SIZE bytes.
make_data() {  # FILE SIZE
  head -c "$2" /dev/urandom >"$1"
}
flip_byte() {  # FILE OFFSET
  local old
  old=$(dd if="$1" bs=1 skip="$2" count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "\\$(printf '%03o' $(( (old ^ 0x5a) & 255 )))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}
swap() { mv "$1" swap.tmp && mv "$2" "$1" && mv swap.tmp "$2"; }

# Runs test_GROUP when GROUP is one of the names given, and ends the
# script with its verdict.
run_group() {  # GROUP NAME...
  local g=$1; shift
  local n ok=0
  for n in "$@"; do [ "$n" = "$g" ] && ok=1; done
  [ "$ok" -eq 1 ] || { echo "unknown group $g"; exit 2; }
  "test_$g"
  if [ "$failures" -ne 0 ]; then
    echo "$g: $failures failure(s)"
    exit 1
  fi
  echo "$g: all passed"
  exit 0
}

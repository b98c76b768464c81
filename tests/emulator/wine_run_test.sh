#!/bin/sh
# wine_run_test.sh WRAPPER: the emulator wrapper over a stand-in for wine
# that ends each run as its plan says. A crash signal of wine is run once
# more, anything else is the result at once; the streams, the arguments
# and the final status pass through unchanged.
set -u
wrapper=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# This shell's own reports of the wrapper's deaths by a signal go nowhere.
exec 2>/dev/null
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The stand-in: notes its arguments, copies standard input to standard
# output, says "err" on standard error, then ends as the next word of
# $tmp/plan says: a number is its exit status, a signal's name its death.
cat >"$tmp/wine" <<'FAKE'
#!/bin/sh
dir=$(dirname "$0")
n=$(($(cat "$dir/runs") + 1))
echo $n >"$dir/runs"
printf '%s|' "$@" >>"$dir/args"; echo >>"$dir/args"
cat
echo err >&2
set -- $(cat "$dir/plan")
shift $((n - 1))
case $1 in
  [0-9]*) exit $1 ;;
  *) kill -$1 $$ ;;
esac
FAKE
chmod +x "$tmp/wine"

# plan, then the status the wrapper ends with (as the shell sees it) and
# the runs made.
while read -r plan want runs; do
  echo "$plan" | tr , ' ' >"$tmp/plan"
  echo 0 >"$tmp/runs"
  : >"$tmp/args" >"$tmp/log"
  echo in | ORV_WINE=$tmp/wine ORV_EMULATOR_LOG=$tmp/log \
    sh "$wrapper" prog.exe "an arg" "" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  what="plan $plan"
  [ $rc -eq "$want" ] || fail "$what: status $rc, want $want"
  [ "$(cat "$tmp/runs")" -eq "$runs" ] || fail "$what: $(cat "$tmp/runs") runs, want $runs"
  # Standard input reaches the first run; each run's streams pass as
  # they are, without a word of the shell's about a crash.
  [ "$(head -1 "$tmp/out")" = in ] || fail "$what: standard output $(cat "$tmp/out")"
  [ "$(grep -cvx err "$tmp/err")" -eq 0 ] && [ "$(grep -cx err "$tmp/err")" -eq "$runs" ] ||
    fail "$what: standard error: $(cat "$tmp/err")"
  [ "$(sort -u "$tmp/args")" = "prog.exe|an arg||" ] || fail "$what: arguments $(cat "$tmp/args")"
  if [ "$runs" -eq 2 ]; then
    grep -q "run once more" "$tmp/log" || fail "$what: the repeated run was not noted"
  else
    [ ! -s "$tmp/log" ] || fail "$what: noted $(cat "$tmp/log")"
  fi
done <<'CASES'
0 0 1
3 3 1
SEGV,0 0 2
SEGV,4 4 2
SEGV,SEGV 139 2
BUS,0 0 2
ABRT,0 0 2
ILL,0 0 2
FPE,0 0 2
TERM,0 143 1
INT,0 130 1
KILL,0 137 1
HUP,0 129 1
CASES

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all cases passed"

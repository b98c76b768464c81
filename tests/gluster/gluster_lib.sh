# The helpers of the tests on GlusterFS. Sourced after the script has set
# `host` (orvhost). On top of the FUSE tests' helpers (the skip code, the
# working folder, fail, orv, the generation checks), it runs a glusterd of
# its own under the working folder (glusterd_lib.sh) and tears all of it
# down however the script ends. The tests of the suite run one at a time
# (glusterd listens on its fixed port).

fs=
here_gl=$(dirname "${BASH_SOURCE[0]}")
. "$here_gl/../powercut/powercut_lib.sh"
gl=$work/gluster
. "$here_gl/glusterd_lib.sh"
gl_check

teardown() {
  [ -d "$gl" ] || return 0
  # A run of orvhost still going when the script is stopped.
  if [ -n "${orv_pid:-}" ]; then
    ours "$orv_pid" "$host" && kill -9 "$orv_pid" 2>/dev/null
    wait "$orv_pid" 2>/dev/null
    orv_pid=
  fi
  gl_teardown
}

# Tears everything down, checks that nothing is left, and ends the script
# with the verdict of its cases.
gl_finish() {  # WHAT
  teardown
  local left
  left=$(gl_pids)
  [ -z "$left" ] || fail "processes left behind: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
  left=$(awk -v w="$work/" 'index($2, w) == 1 {print $2}' /proc/mounts)
  [ -z "$left" ] || fail "mounts left behind: $left"
  finish "$@"
}

# Waits until no file under DIR is locked, at most 20 s. The
# GlusterFS client drops the locks of a process that has ended some time
# after it ended, so a run that reads a set right after another one has
# used it can find its volumes still locked by a process that is gone.
# The probe's own lock is dropped by an unlock, which the client carries
# out before it returns, not by the close.
wait_unlocked() {  # DIR
  python3 - "$1" <<'PY' || { echo "FAIL: files under $1 stayed locked for 20 s"; exit 1; }
import fcntl, os, sys, time
files = [os.path.join(d, f) for d, _, fs in os.walk(sys.argv[1])
         for f in fs]
deadline = time.monotonic() + 20
for path in files:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        continue  # what cannot be opened is for the run to report
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                sys.exit(1)
            time.sleep(0.05)
    os.close(fd)
PY
}

#!/bin/bash
# The test file system itself: what each kind of power cut keeps, and what
# each fault does to the calls a program makes.
#
#   fs_selftest.sh POWERCUTFS
set -u
fs=$(realpath "$1")
probe=$(dirname "$(realpath "$0")")/probe.py
. "$(dirname "$(realpath "$0")")/powercut_lib.sh"

# The steps of a case, run in the mount: w PATH TEXT writes without a
# sync, fsync PATH syncs a file or a folder (coreutils' sync opens it and
# calls fsync), and any other command runs as it is.
w() { printf '%s' "$2" >"$1"; }
fsync() { sync "$1"; }

# The tree under the mount: "dir/" for a folder, "file=bytes" for a file.
state() {
  (cd "$mnt" && find . -mindepth 1 | LC_ALL=C sort | while read -r p; do
     p=${p#./}
     if [ -d "$p" ]; then printf '%s/ ' "$p"; else printf '%s=%s ' "$p" "$(cat "$p")"; fi
   done) | sed 's/ $//'
}

# mode | steps | the tree after the cut
cuts=(
  "lose-all|w f one; fsync .|f="
  "lose-all|w f one; fsync f|"
  "lose-all|w f one; fsync f; fsync .|f=one"
  "lose-all|w f one; fsync f; fsync .; w f two|f=one"
  "lose-all|w f one; fsync f; fsync .; mv f g|f=one"
  "lose-all|w f one; fsync f; fsync .; mv f g; fsync .|g=one"
  "lose-all|w f one; fsync f; fsync .; rm f|f=one"
  "lose-all|mkdir d; w d/f one; fsync d/f; fsync d|"
  "lose-all|mkdir d; w d/f one; fsync d/f; fsync d; fsync .|d/ d/f=one"
  "lose-all|mkdir d; w d/f one; fsync d/f; fsync d; fsync .; mv d/f g; fsync .|d/ d/f=one g=one"
  "lose-all|w f one; ctl sync >/dev/null; w f two; w g three|f=one"
  "keep-names|w f one|f="
  "keep-names|w f one; fsync f; w f two|f=one"
  "keep-names|mkdir d; w d/f one; fsync d/f; mv d/f d/g|d/ d/g=one"
  "keep-names|w f one; fsync f; rm f|"
)
for c in "${cuts[@]}"; do
  IFS='|' read -r mode steps want <<<"$c"
  mount_fs
  (cd "$mnt" && eval "$steps") || fail "cut $mode after '$steps': a step failed"
  before=$(state)
  ctl cut "$mode" >/dev/null
  got=$(state)
  [ "$got" = "$want" ] ||
    fail "cut $mode after '$steps': '$got', want '$want' (before the cut: '$before')"
  # The file system goes on after the cut.
  (cd "$mnt" && w after x && [ "$(cat after)" = x ]) ||
    fail "cut $mode after '$steps': cannot write after the cut"
done

# Every fsync and folder fsync is counted.
mount_fs
(cd "$mnt" && w f one && fsync f && fsync . && fsync .)
got=$(ctl counts)
[ "$got" = "ok fsync=1 fsyncdir=2 acted=0 seen= off=0" ] || fail "counts: '$got'"

# A cut that a fault makes comes just before the call it takes: the
# program making the call is killed, the tree is what that cut keeps, and
# nothing changes until the power is back. Each case: f holds "one",
# synced, in a synced root, and d/ exists unsynced; then the steps, the
# last of which the cut takes.
# fault | steps | the tree after them
fault_cuts=(
  "rename:cut-lose-all@1:/g|mv f g|f=one"
  "rename:cut-keep-names@2:/g|mv f g; mv g h|d/ g=one"
  "fsync:cut-keep-names:/d|w d/x two; fsync d|d/ d/x= f=one"
  "fsync:cut-lose-all@2:/|fsync .; w g two; fsync g; fsync .|d/ f=one"
  "unlink:cut-keep-names:/f|w g two; fsync g; rm f|d/ f=one g=two"
  "unlink:cut-lose-all:/d|rmdir d|f=one"
)
for c in "${fault_cuts[@]}"; do
  IFS='|' read -r rule steps want <<<"$c"
  mount_fs
  (cd "$mnt" && w f one && fsync f && fsync . && mkdir d)
  ctl fault "$rule" >/dev/null
  (cd "$mnt" && eval "$steps") 2>/dev/null
  status=$?
  [ "$status" -eq 137 ] || fail "$rule: the last of '$steps' ended $status, not killed"
  got=$(ctl counts)
  case $got in *" off=1") ;; *) fail "$rule: no cut after '$steps' ($got)" ;; esac
  (cd "$mnt" && w after x) 2>/dev/null && fail "$rule: a write went through with the power off"
  ctl power on >/dev/null
  ctl fault clear >/dev/null
  [ "$(state)" = "$want" ] || fail "$rule after '$steps': '$(state)', want '$want'"
  (cd "$mnt" && w after x && [ "$(cat after)" = x ]) ||
    fail "$rule: cannot write once the power is back"
done

# The calls that faults acted on so far, from counts.
acted() { ctl counts | sed -n 's/.* acted=\([0-9]*\).*/\1/p'; }

# fault | a probe of the faulty file, what it answers | of a sound one
mount_fs
head -c 1000 /dev/zero >"$mnt/f"
head -c 1000 /dev/zero >"$mnt/g"
faults=(
  "read:short-mid:*/f|pread f 500 400|200|pread g 500 400|400"
  "read:short-mid:*/f|pread f 990 100|5|pread f 0 228|228"
  "read:short-mid:*/f|pread f 999 100|1|pread f 1000 100|0"
  "read:short-label:*/f|pread f 0 228|114|pread f 500 400|400"
  "read:short-label:*/f|pread f 200 100|50|pread g 0 228|228"
  "read:eintr:*/f|pread f 0 10|EINTR|pread g 0 10|10"
  "read:eio:*/f|pread f 300 10|EIO|pread g 300 10|10"
  "read:estale:*/f|pread f 0 10|ESTALE|pread g 0 10|10"
  "read:enotconn:*/f|pread f 0 10|ENOTCONN|pread g 0 10|10"
  "write:estale:*/f|pwrite f 0 10|ESTALE|pwrite g 0 10|10"
  "fsync:eio:*/f|fsync f|EIO|fsync g|ok"
  "close:eio:*/f|close f|EIO|close g|ok"
  "close:edquot:*/f|close f|EDQUOT|close g|ok"
  "close:enospc:*/f|close f|ENOSPC|close g|ok"
  "close:eintr:*/f|close f|EINTR|close g|ok"
)
for c in "${faults[@]}"; do
  IFS='|' read -r rule probe1 want1 probe2 want2 <<<"$c"
  ctl fault "$rule" >/dev/null
  got=$(cd "$mnt" && python3 "$probe" $probe1)
  [ "$got" = "$want1" ] || fail "fault $rule: $probe1 answers '$got', want '$want1'"
  got=$(cd "$mnt" && python3 "$probe" $probe2)
  [ "$got" = "$want2" ] || fail "fault $rule: $probe2 answers '$got', want '$want2'"
  ctl fault clear >/dev/null
  got=$(cd "$mnt" && python3 "$probe" $probe1)
  case $got in
    [0-9]*|ok) ;;
    *) fail "fault $rule cleared: $probe1 still answers '$got'" ;;
  esac
done

# @N takes only the Nth matching call of its fault, @N+ that one and
# every one after it; calls that do not match are not counted.
# fault | steps | what they print
occurrences=(
  "write:estale@2:/o|writes o 4|1 ESTALE 1 1"
  "write:estale@1:/o|writes o 3|ESTALE 1 1"
  "write:estale@2+:/o|writes o 4|1 ESTALE ESTALE ESTALE"
  "write:estale@2:/o|writes p 3; writes o 3|1 1 1 1 ESTALE 1"
  "close:eio@2:/o|close o; close o; close o|ok EIO ok"
  "read:estale@3+:/g|pread g 0 1; pread g 1 1; pread g 2 1; pread g 3 1|1 1 ESTALE ESTALE"
)
for c in "${occurrences[@]}"; do
  IFS='|' read -r rule steps want <<<"$c"
  mount_fs --fault "$rule"
  head -c 10 /dev/zero >"$mnt/g"
  got=$(cd "$mnt" && IFS=';' && for step in $steps; do IFS=' '; python3 "$probe" $step; done | tr '\n' ' ')
  [ "${got% }" = "$want" ] || fail "fault $rule: '$steps' answers '${got% }', want '$want'"
done

# A close that fails with a write-back error loses what was not synced;
# an interrupted one keeps it. The probe writes "x" over the first byte.
# fault | the file after the failed close
for c in "eio|one" "edquot|one" "enospc|one" "eintr|xne"; do
  mount_fs
  (cd "$mnt" && w f one && fsync f)
  ctl fault "close:${c%%|*}:/f" >/dev/null
  got=$(python3 "$probe" close "$mnt/f")
  ctl fault clear >/dev/null
  [ "$got" = "$(tr a-z A-Z <<<"${c%%|*}")" ] || fail "close:${c%%|*}: the close answered '$got'"
  [ "$(cat "$mnt/f")" = "${c#*|}" ] ||
    fail "close:${c%%|*}: the file holds '$(cat "$mnt/f")' after the failed close, want '${c#*|}'"
done

# A delay holds every matching write for its time, and no other; a
# throttle holds the matching writes to its rate. Only lower
# bounds are checked: a write may take longer, never less.
mount_fs --fault 'write:delay=200:/slow*' --fault 'write:throttle=262144:/rate*'
before=$(acted)
got=$(python3 "$probe" slow "$mnt/slow" 3 4096 0.6)
[ "$got" = ok ] || fail "write:delay=200: 3 writes took $got, want at least 0.6 s"
[ "$(acted)" -eq $((before + 3)) ] || fail "write:delay=200: $(($(acted) - before)) writes delayed, want 3"
before=$(acted)
got=$(python3 "$probe" slow "$mnt/fast" 3 4096 0)
[ "$(acted)" -eq "$before" ] || fail "write:delay: a write to another file was delayed"
got=$(python3 "$probe" slow "$mnt/rate1" 4 65536 1.0)
[ "$got" = ok ] || fail "write:throttle=262144: 256 KiB took $got, want at least 1 s"
[ "$(cat "$mnt/rate1" | wc -c)" -eq 262144 ] || fail "write:throttle: the bytes did not all arrive"

# A failed fsync syncs nothing, of a file or of a folder.
mount_fs --fault 'fsync:eio:/f' --fault 'fsync:eio:/d'
(cd "$mnt" && mkdir d && w d/g two && fsync d/g && w f one && fsync .)
[ "$(python3 "$probe" fsync "$mnt/f")" = EIO ] || fail "fsync:eio: the file's fsync did not fail"
[ "$(python3 "$probe" fsync "$mnt/d")" = EIO ] || fail "fsync:eio: the folder's fsync did not fail"
ctl cut lose-all >/dev/null
[ "$(state)" = "d/ f=" ] || fail "a failed fsync kept what it was to sync: '$(state)'"

# A hidden name is left out of the listing only.
mount_fs --fault 'list:hide:/d/b'
mkdir "$mnt/d" && w "$mnt/d/a" 1 && w "$mnt/d/b" 2
[ "$(ls "$mnt/d" | tr '\n' ' ')" = "a " ] || fail "list:hide: ls shows '$(ls "$mnt/d")'"
[ "$(cat "$mnt/d/b")" = 2 ] || fail "list:hide: the hidden file cannot be read"

# A rename to or from a matching name fails with EIO, others go on.
ctl fault 'rename:eio:*.partial' >/dev/null
mkdir "$mnt/d/x.partial"
err=$(mv "$mnt/d/x.partial" "$mnt/d/x" 2>&1) && fail "rename:eio: the rename from x.partial went through"
case $err in *"Input/output error"*) ;; *) fail "rename:eio: '$err'" ;; esac
mv "$mnt/d/a" "$mnt/d/c" || fail "rename:eio: a rename of other names failed"
err=$(mv "$mnt/d/c" "$mnt/d/y.partial" 2>&1) && fail "rename:eio: the rename to y.partial went through"

# A command that is not one is refused.
"$fs" ctl "$ctl_socket" fault read:bogus:x >/dev/null && fail "a bad fault was taken"
"$fs" ctl "$ctl_socket" cut halfway >/dev/null && fail "a bad cut was taken"
for bad in write:delay:x write:delay=0:x write:throttle=:x write:estale=5:x \
           close:eio@0:x close:eio@:x close:eio@2x:x close:eintr@+:x; do
  "$fs" ctl "$ctl_socket" fault "$bad" >/dev/null && fail "the bad fault $bad was taken"
done

finish "file system self-test"

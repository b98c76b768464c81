#!/bin/bash
# A power cut right after orvhost said it was done: what it reported must
# be there after the cut, byte for byte.
#
#   cut_e2e.sh POWERCUTFS ORVHOST MODE
#
# MODE is lose-all (everything not synced is gone) or keep-names (the
# names stay, unsynced bytes are gone). Each case runs on a fresh mount:
# a first backup, a backup beside an earlier set, and a restore into the
# mount.
set -u
fs=$(realpath "$1")
host=$(realpath "$2")
mode=$3
. "$(dirname "$(realpath "$0")")/powercut_lib.sh"
case $mode in lose-all|keep-names) ;; *) echo "unknown mode $mode"; exit 2 ;; esac
export ORVDBG=0

make_data in1.bin 3000000
make_data in2.bin 2500000

# A first backup into a folder that did not exist.
mount_fs
what="cut $mode after a first backup"
backup in1.bin "$mnt/set" 2
expect_rc 0 "$what: backup"
ctl cut "$mode" >/dev/null
expect_restores "$mnt/set" in1.bin "$what"

# A backup beside a set that was already safe on the disk: the new one is
# the newest complete generation after the cut, and the earlier ones all
# restore as they were.
mount_fs
what="cut $mode after a backup beside an earlier set"
backup in1.bin "$mnt/set" 3
expect_rc 0 "$what: first backup"
list_generations "$mnt/set"
earlier=$(complete_ids)
[ -n "$earlier" ] || fail "$what: no complete generation after the first backup"
ctl sync >/dev/null
backup in2.bin "$mnt/set" 2
expect_rc 0 "$what: second backup"
ctl cut "$mode" >/dev/null
expect_restores "$mnt/set" in2.bin "$what: newest"
list_generations "$mnt/set"
after=$(complete_ids)
for id in $earlier; do
  grep -qxF -- "$id" <<<"$after" || fail "$what: generation $id is gone"
  expect_restores "$mnt/set" in1.bin "$what: generation $id" "$id"
done
[ "$(wc -w <<<"$after")" -eq $(($(wc -w <<<"$earlier") + 1)) ] ||
  fail "$what: complete generations '$after', want those of before ('$earlier') and one more"

# A restore into the mount, from a set that was already safe.
mount_fs
what="cut $mode after a restore"
backup in1.bin "$mnt/set" 2
expect_rc 0 "$what: backup"
mkdir "$mnt/out"
ctl sync >/dev/null
orv restore --from "$mnt/set" -o "$mnt/out/data.bin"
expect_rc 0 "$what: restore"
ctl cut "$mode" >/dev/null
if [ ! -f "$mnt/out/data.bin" ]; then
  fail "$what: the output is gone"
else
  cmp -s in1.bin "$mnt/out/data.bin" ||
    fail "$what: the output has $(stat -c %s "$mnt/out/data.bin") bytes, not the backup's"
fi

finish "power cut ($mode)"

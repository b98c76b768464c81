# A glusterd of its own, for the tests on GlusterFS and the benchmark.
# Sourced after the script has set `gl`, a folder of its own (gl_start
# makes it), and `skip` (to report what the machine lacks). glusterd's
# working, run and log folders are under it; the volumes' bricks are local
# folders in it, mounted through FUSE under it. Bricks can be killed and
# restarted, and gl_teardown ends all of it: mounts unmounted, volumes
# stopped and deleted, glusterd and every brick, self-heal and client
# process ended by its PID.
#
# glusterd puts a few things in fixed places whatever its options say:
# the bricks' control sockets in /var/run/gluster and two empty folders
# under /var/lib/glusterd. What it adds there is removed at the end;
# nothing that was there before is touched.
#
# Every process started here has $gl in its command line, so that gl_pids
# finds any one left behind. One glusterd at a time: it listens on its
# fixed port.

# What a glusterd of its own needs of the machine: the programs, a host name on the
# loopback address and glusterd's port free. Fails (exit 1) or skips
# (skip, the caller's) saying why.
gl_check() {
  for tool in glusterd gluster glusterfs; do
    command -v "$tool" >/dev/null || {
      echo "FAIL: $tool is missing (Debian's glusterfs-server and glusterfs-client; scripts/install-deps test)"
      exit 1
    }
  done

  # Bricks are named by the host name: glusterd refuses localhost and
  # 127.0.0.1. It must be this machine's loopback address, so that all the
  # suite's traffic stays on it.
  gl_host=$(hostname)
  gl_addr=$(getent ahostsv4 "$gl_host" | awk 'NR == 1 {print $1}')
  case $gl_addr in
    127.*) ;;
    *) skip "the host name $gl_host resolves to '${gl_addr}', not a loopback address" ;;
  esac
  # SO_REUSEADDR, as glusterd binds: connections of an earlier test left in
  # TIME_WAIT do not hold the port, only a listener does.
  python3 -c 'import socket; s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("", 24007))' 2>/dev/null || {
    echo "FAIL: port 24007, glusterd's, is taken: is another glusterd running?"
    exit 1
  }
}

gl_run=$gl/run
gl_sock=$gl_run/glusterd.socket
gd_pid=
# Global even when sourced in a function, for a teardown after it.
gl_volumes=()
declare -gA gl_mounts=()      # volume -> mount folder
declare -gA gl_client_pid=()  # volume -> its client's PID
declare -gA gl_bricks=()      # volume -> its number of bricks

# What glusterd makes outside its folders, when it is not there yet.
gl_outside=(/var/lib/glusterd/geo-replication /var/lib/glusterd/ss_brick
            /var/run/gluster/snaps)
gl_made_outside=()
for p in "${gl_outside[@]}"; do [ -e "$p" ] || gl_made_outside+=("$p"); done
gl_sockets_before=$(ls /var/run/gluster 2>/dev/null | grep '\.socket$')

gcli() {  # ARGS...: the gluster command line, bounded
  timeout -k 5 60 gluster --mode=script --glusterd-sock="$gl_sock" \
    --log-file="$gl/log/cli.log" "$@"
}

# The PIDs of every live process whose command line names the suite's
# folder (glusterd, bricks, self-heal daemons, clients).
gl_pids() {
  local d pid
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [ "$pid" = "$$" ] && continue
    gl_ours "$pid" || continue
    [ "$(proc_state "$pid")" = Z ] && continue
    echo "$pid"
  done
}
# Whether PID is still one of the suite's processes. Every signal goes
# through it: a PID freed once its process ends can belong to another
# program within seconds on a busy machine.
gl_ours() {  # PID
  grep -qF -- "$gl/" "/proc/$1/cmdline" 2>/dev/null
}
gl_kill() {  # SIGNAL PID
  gl_ours "$2" && kill "-$1" "$2" 2>/dev/null
}
proc_state() {  # PID: its state letter, empty once it is gone
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  s=${s##*) }
  echo "${s%% *}"
}
# Used CPU of PID in clock ticks (user and system).
cpu_ticks() {  # PID
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  s=${s##*) }
  set -- $s
  echo $(( ${12} + ${13} ))
}
# Waits until PID is gone, a zombie or no longer the suite's, at most
# SECONDS; 1 when it is not.
wait_gone() {  # PID SECONDS
  local i st
  for ((i = 0; i < $2 * 20; i++)); do
    st=$(proc_state "$1")
    [ -z "$st" ] || [ "$st" = Z ] || ! gl_ours "$1" && return 0
    sleep 0.05
  done
  return 1
}

# Notes the control sockets that the suite's processes were given (-S
# PATH): glusterd leaves them behind, in a fixed folder.
gl_note_sockets() {
  local pid
  for pid in $(gl_pids); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -A1 -x -- -S | grep '^/'
  done >>"$gl/sockets.txt"
}

gl_start() {
  mkdir -p "$gl"/{wd,run,log}
  cat >"$gl/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $gl/wd
    option run-directory $gl_run
    option logging-directory $gl/log
    option glusterd-sockfile $gl_sock
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  glusterd -N -f "$gl/glusterd.vol" -p "$gl_run/glusterd.pid" \
    -l "$gl/log/glusterd.log" >"$gl/glusterd.out" 2>&1 &
  gd_pid=$!
  local i
  for i in $(seq 200); do
    gcli volume list >/dev/null 2>&1 && return 0
    kill -0 "$gd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: glusterd did not start"
  tail -20 "$gl/log/glusterd.log" "$gl/glusterd.out" 2>/dev/null
  exit 1
}

# Creates and starts VOLUME with COUNT bricks in folders of its own, and
# mounts it on $gl/mnt/VOLUME. Any further arguments (replica 3) go to
# volume create before the bricks.
gl_volume() {  # VOLUME COUNT [CREATE-ARG...]
  local vol=$1 count=$2 i bricks=()
  shift 2
  [ -n "$gd_pid" ] || gl_start
  for ((i = 1; i <= count; i++)); do
    mkdir -p "$gl/bricks/$vol/$i"
    bricks+=("$gl_host:$gl/bricks/$vol/$i")
  done
  gcli volume create "$vol" "$@" "${bricks[@]}" force >"$gl/cli.out" 2>&1 ||
    { echo "FAIL: volume create $vol"; cat "$gl/cli.out"; exit 1; }
  gl_volumes+=("$vol")
  gl_bricks[$vol]=$count
  gcli volume start "$vol" >"$gl/cli.out" 2>&1 ||
    { echo "FAIL: volume start $vol"; cat "$gl/cli.out"; exit 1; }
  for ((i = 1; i <= count; i++)); do
    [ -n "$(brick_pid "$vol" "$i")" ] || { echo "FAIL: brick $i of $vol is not running"; exit 1; }
  done
  gl_note_sockets
  gl_mount "$vol"
}

brick_pidfile() {  # VOLUME N
  local path=$gl/bricks/$1/$2
  echo "$gl_run/vols/$1/$gl_host${path//\//-}.pid"
}
# The PID of brick N of VOLUME, empty when it is not running.
brick_pid() {  # VOLUME N
  local path=$gl/bricks/$1/$2 pid
  pid=$(cat "$(brick_pidfile "$1" "$2")" 2>/dev/null) || return 0
  case $(proc_state "$pid") in ''|Z) return 0 ;; esac
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--brick-name $path " && echo "$pid"
}

# Whether the client of VOLUME is connected to brick N (0) or not (1).
client_connected() {  # VOLUME N
  grep -qx 'connected = 1' \
    "${gl_mounts[$1]}/.meta/graphs/active/$1-client-$(($2 - 1))/private" 2>/dev/null
}
wait_connected() {  # VOLUME N WANT(0|1) WHAT
  local i
  for i in $(seq 300); do
    if client_connected "$1" "$2"; then [ "$3" -eq 1 ] && return 0
    else [ "$3" -eq 0 ] && return 0
    fi
    sleep 0.1
  done
  echo "FAIL: $4: the client of $1 did not $([ "$3" -eq 1 ] && echo connect to || echo lose) brick $2"
  exit 1
}

# Kills brick N of VOLUME and waits until its client has seen it go.
kill_brick() {  # VOLUME N
  local pid
  pid=$(brick_pid "$1" "$2")
  [ -n "$pid" ] || { echo "FAIL: brick $2 of $1 is not running"; exit 1; }
  gl_kill KILL "$pid"
  wait_gone "$pid" 10 || { echo "FAIL: brick $2 of $1 (PID $pid) outlived kill -9"; exit 1; }
  # Where no one reaps the killed brick it stays a zombie, which glusterd
  # would take for the brick still running and never start again.
  rm -f "$(brick_pidfile "$1" "$2")"
  wait_connected "$1" "$2" 0 "kill brick"
}
# Starts the bricks of VOLUME that are down and waits for its client.
restart_bricks() {  # VOLUME
  local i
  gcli volume start "$1" force >"$gl/cli.out" 2>&1 ||
    { echo "FAIL: volume start $1 force"; cat "$gl/cli.out"; exit 1; }
  gl_note_sockets
  for ((i = 1; i <= gl_bricks[$1]; i++)); do wait_connected "$1" "$i" 1 "restart bricks"; done
}

# Mounts VOLUME through FUSE with a client of the suite's own.
gl_mount() {  # VOLUME
  local vol=$1 m=$gl/mnt/$1 i n
  mkdir -p "$m"
  glusterfs -N --volfile-server="$gl_host" --volfile-id="$vol" \
    -l "$gl/log/client-$vol.log" "$m" >"$gl/client-$vol.out" 2>&1 &
  gl_client_pid[$vol]=$!
  gl_mounts[$vol]=$m
  for i in $(seq 200); do
    if mountpoint -q "$m"; then
      for ((n = 1; n <= gl_bricks[$vol]; n++)); do wait_connected "$vol" "$n" 1 "mount"; done
      return 0
    fi
    kill -0 "${gl_client_pid[$vol]}" 2>/dev/null || break
    sleep 0.05
  done
  if grep -qE 'fuse: (failed to open /dev/fuse|mount failed)|Operation not permitted' \
       "$gl/log/client-$vol.log" 2>/dev/null; then
    skip "/dev/fuse is not usable for GlusterFS here: $(grep -E 'fuse' "$gl/log/client-$vol.log" | tail -1)"
  fi
  echo "FAIL: volume $vol did not mount"
  tail -20 "$gl/log/client-$vol.log"
  exit 1
}
# Ends the client of VOLUME (its mount then answers ENOTCONN) and takes
# the dead mount away.
gl_unmount() {  # VOLUME
  local vol=$1 pid=${gl_client_pid[$1]:-}
  if [ -n "$pid" ]; then
    gl_kill KILL "$pid"
    wait "$pid" 2>/dev/null
    gl_client_pid[$vol]=
  fi
  if grep -qF " ${gl_mounts[$vol]} " /proc/mounts; then
    umount -l "${gl_mounts[$vol]}" 2>/dev/null
  fi
}

# Unmounts every volume, stops and deletes the volumes, ends glusterd and
# every process left under $gl by its PID, and removes what glusterd
# made outside its folders.
gl_teardown() {
  [ -d "$gl" ] || return 0
  local vol pid p
  for vol in "${!gl_mounts[@]}"; do gl_unmount "$vol"; done
  gl_note_sockets
  if [ -n "$gd_pid" ]; then
    for vol in "${gl_volumes[@]}"; do
      gcli volume stop "$vol" force >/dev/null 2>&1
      gcli volume delete "$vol" >/dev/null 2>&1
    done
    gl_kill TERM "$gd_pid"
    wait_gone "$gd_pid" 10 || gl_kill KILL "$gd_pid"
    wait "$gd_pid" 2>/dev/null
    gd_pid=
  fi
  gl_volumes=()
  for pid in $(gl_pids); do gl_kill KILL "$pid"; done
  for pid in $(gl_pids); do wait_gone "$pid" 10; done
  for p in $(sort -u "$gl/sockets.txt" 2>/dev/null); do
    grep -qxF -- "${p##*/}" <<<"$gl_sockets_before" || rm -f -- "$p"
  done
  for p in "${gl_made_outside[@]}"; do rm -rf -- "$p"; done
  gl_made_outside=()
}


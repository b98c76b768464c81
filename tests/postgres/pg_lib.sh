# Throwaway PostgreSQL clusters for the database round trip of orvhost,
# shared by scripts/demo-postgres and the end-to-end test. Each cluster
# lives in a folder of the caller's and listens only on a Unix socket in
# its own folder (no TCP port). A cluster cannot run as root: as root the
# server and its tools run as the package's `postgres` user (runuser),
# otherwise as the caller.
#
#   pg_find                  the server's programs into $pg_bin, or fails
#   pg_user_setup WORK       whom the clusters run as; WORK gets a folder
#                            $pg_home that user owns
#   pg_init DATA             initdb, trust for local connections
#   pg_start DATA SOCKDIR    starts a server, waits until it answers
#                            (up to 2 minutes)
#   pg_stop DATA             stops it at once (immediate)
#   pg_teardown              stops every server started, checks by PID
#                            that none of their processes is left
#   pg_sql SOCKDIR SQL       runs SQL, prints the rows unaligned
#   pg_checksum SOCKDIR      "ROWS DIGEST" of pgbench_accounts, in aid order

pg_bin=
pg_run=()
pg_home=
pg_started=()   # data folders of the servers started
pg_pids=()      # the PIDs of their processes, postmaster first
pg_children=()  # this shell's children that run them

# The newest installed major version of Debian's layout, else the
# programs on PATH.
pg_find() {
  local d t
  pg_bin=
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V); do
    [ -x "$d/initdb" ] && pg_bin=$d
  done
  if [ -z "$pg_bin" ] && command -v initdb >/dev/null; then
    pg_bin=$(dirname "$(command -v initdb)")
  fi
  [ -n "$pg_bin" ] || return 1
  for t in initdb pg_ctl postgres pg_basebackup psql pgbench; do
    [ -x "$pg_bin/$t" ] || return 1
  done
}

# As root, the clusters run as `postgres`: WORK is opened for traversal
# only, and $pg_home (WORK/pg) is that user's. Fails with a reason when
# root has no such user or cannot switch to it.
pg_user_setup() {  # WORK
  pg_home=$1/pg
  mkdir -p "$pg_home" || return 1
  if [ "$(id -u)" -ne 0 ]; then
    pg_run=()
    return 0
  fi
  if ! id postgres >/dev/null 2>&1; then
    echo "no postgres user (Debian's postgresql package makes it)"
    return 1
  fi
  pg_run=(runuser -u postgres --)
  chmod 711 "$1" && chown postgres: "$pg_home" || return 1
  if ! "${pg_run[@]}" test -w "$pg_home"; then
    echo "the postgres user cannot write in $pg_home"
    return 1
  fi
}

# Runs a command as the clusters' user.
pg_as() { "${pg_run[@]}" "$@"; }

pg_init() {  # DATA
  pg_as "$pg_bin/initdb" -D "$1" -A trust -U postgres --no-sync \
    >"$1.initdb.log" 2>&1
}

# The server runs as this shell's child (through runuser as root), so its
# end is reaped here and no zombie is left to an init that does not reap.
pg_start() {  # DATA SOCKDIR
  local i pm child
  pg_as mkdir -p "$2" || return 1
  pg_as "$pg_bin/postgres" -D "$1" -c listen_addresses= -k "$2" >>"$1.log" 2>&1 &
  child=$!
  pg_children+=("$child")
  pg_started+=("$1")
  for i in $(seq 1200); do
    pg_as "$pg_bin/pg_isready" -q -h "$2" -U postgres && break
    pg_child_running "$child" || return 1
    sleep 0.1
  done
  pm=$(head -n 1 "$1/postmaster.pid" 2>/dev/null)
  [ -n "$pm" ] || return 1
  pg_pids+=("$pm")
  pg_as "$pg_bin/pg_isready" -q -h "$2" -U postgres
}

# Stops the server of DATA and notes the PIDs of its processes first, so
# that pg_teardown can check them.
pg_stop() {  # DATA
  local pm child
  [ -f "$1/postmaster.pid" ] || return 0
  pm=$(head -n 1 "$1/postmaster.pid")
  for child in $(pg_children_of "$pm"); do pg_pids+=("$child"); done
  pg_as "$pg_bin/pg_ctl" -D "$1" -m immediate -w -t 60 stop >/dev/null 2>&1
}

# Waits up to 30 s for PID to be gone by TEST (pg_alive or pg_child_running),
# then kills it; prints the PID when it had to be killed.
pg_reap() {  # TEST PID
  local i
  for i in $(seq 300); do
    "$1" "$2" || return 0
    sleep 0.1
  done
  "$1" "$2" || return 0
  kill -KILL "$2" 2>/dev/null
  echo "$2"
}

# Stops every server started and waits for each of their processes, and
# this shell's children that ran them, to be gone (up to 30 s each, then
# SIGKILL). Returns 1, naming them, when any was left.
pg_teardown() {
  local d pid left=()
  for d in "${pg_started[@]}"; do pg_stop "$d"; done
  pg_started=()
  for pid in "${pg_pids[@]}"; do left+=($(pg_reap pg_alive "$pid")); done
  pg_pids=()
  for pid in "${pg_children[@]}"; do
    left+=($(pg_reap pg_child_running "$pid"))
    wait "$pid" 2>/dev/null
  done
  pg_children=()
  if [ ${#left[@]} -gt 0 ]; then
    echo "postgres processes left running (killed): ${left[*]}"
    return 1
  fi
}

# The PIDs whose parent is PID.
pg_children_of() {  # PID
  local f rest
  for f in /proc/[0-9]*/stat; do
    # The command name in parentheses may hold spaces: the parent comes
    # second after its closing parenthesis.
    rest=$(cat "$f" 2>/dev/null) || continue
    rest=${rest##*) }
    rest=${rest#* }
    [ "${rest%% *}" = "$1" ] && { f=${f#/proc/}; echo "${f%/stat}"; }
  done
}

# Whether PID is a live process, not a zombie.
pg_running() {  # PID
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
# Whether PID is a live child of this shell: once the shell has reaped
# it, its PID may soon be another program's.
pg_child_running() {  # PID
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  set -- $s
  [ "$1" != Z ] && [ "$2" = "$$" ]
}
# Whether PID is a live process of the clusters' program.
pg_alive() {  # PID
  pg_running "$1" && grep -q postgres "/proc/$1/cmdline" 2>/dev/null
}

pg_sql() {  # SOCKDIR SQL
  pg_as "$pg_bin/psql" -h "$1" -U postgres -d postgres -X -q -A -t \
    -v ON_ERROR_STOP=1 -c "$2"
}

pg_checksum() {  # SOCKDIR
  pg_sql "$1" "SELECT count(*) || ' ' || md5(string_agg(aid || ':' || abalance, ',' ORDER BY aid)) FROM pgbench_accounts"
}

#!/usr/bin/env bash
# Private database servers for the tests.
#
#   servers.sh start <dir>            start PostgreSQL and MariaDB (idempotent)
#   servers.sh stop <dir>             stop both (also after a SIGKILL), and every
#                                     isolated set under <dir>/isolated/
#   servers.sh status <dir>           one line per server; exit 0 when both run
#   servers.sh env <dir>              print "export VAR=value" lines
#   servers.sh start-pg|stop-pg|kill-pg|restart-pg <dir>
#   servers.sh start-mariadb|stop-mariadb|kill-mariadb|restart-mariadb <dir>
#   faults (see "Faults" below):
#   servers.sh start-pg-durable|crash-pg|kill-pg-postmaster <dir>
#   servers.sh pg-sessions|kill-pg-sessions|terminate-pg-sessions <dir>
#   servers.sh crash-pg-other <dir>
#   servers.sh pg-sql <dir> <statement>
#   servers.sh mariadb-sessions|kill-mariadb-sessions <dir>
#   servers.sh sqlite-i386 <dir>      no servers: ini files for the 32-bit (i386)
#                                     SQLite3 driver, for 32-bit Windows test
#                                     programs under Wine, whose odbc32 passes
#                                     through to the i386 unixODBC; the values
#                                     go to <dir>/env as "export" lines
#
# Everything lives in <dir> (normally <build>/testdb):
#   pg/            PostgreSQL: data/ and the Unix socket .s.PGSQL.5432. The
#                  server listens on that socket only (no TCP), on the default
#                  port number, so connection texts carry no port and several
#                  build trees never collide.
#   mariadb/       MariaDB: data/, mysqld.sock, and a loopback TCP port chosen
#                  at the first start and kept in mariadb/port (reused by later
#                  starts, so a restarted server is found at the same address).
#   sqlite/        database files for the SQLite data sources. Those of
#                  octdb_sqlite_movable1, 2 and 3 live in folders of their
#                  own (movable1/ ...), which the test using one creates and
#                  may take away to make the database unreachable; one test
#                  program each (1: the driver probe, 2: the fault table,
#                  3: the kept store).
#   odbcinst.ini   the drivers; odbc.ini the data sources. Point the unixODBC
#                  driver manager at them with ODBCSYSINI and ODBCINI (see env).
#
# Accounts: PostgreSQL user octdb / password octdb (password authentication,
# scram-sha-256, even over the socket; the superuser "postgres" is trusted on
# the socket for administration), database octdb. MariaDB user octdb@127.0.0.1
# and octdb@localhost / password octdb, database octdb.
#
# Run as root (CI does), the servers run as the unprivileged system user
# octdbtest, created on first use; <dir> is handed to it. That user must be able
# to reach <dir>, so every folder above it that it cannot traverse gets o+x
# (search permission only; nothing becomes readable or writable). Run as a
# normal user, the servers run as that user.
#
# Commands that change anything are serialised with flock on <dir>/.lock, so
# parallel test processes may all call "start"; a "start" that finds both
# servers answering returns at once without the lock, and "env" and "status"
# only read. The servers never inherit the lock or the caller's output: they
# write to log files in their folders (pg/server.log, mariadb/server.log).
#
# The MariaDB driver is registered under a MySQL name ("MySQL ODBC MariaDB
# Unicode Driver"): the tests use MariaDB as the MySQL kind of connection.
#
# Faults, for the tests of lost links (each returns once the fault has
# happened; those that restart the server return once it answers again):
#   start-pg-durable   marks the set's PostgreSQL durable (fsync and
#                      synchronous_commit on, for this and every later start;
#                      the shared set runs without them for speed, and a crash
#                      test on such a server would measure the server's losses)
#                      and starts it, or makes the running server reload
#   crash-pg           pg_ctl stop -m immediate: no shutdown checkpoint, the
#                      sessions are told 57P01 if they are reached at all;
#                      the next start recovers from the log
#   kill-pg-postmaster SIGKILL to the postmaster alone; its backends notice and
#                      end themselves (they are waited for)
#   pg-sessions        the backend pids of the test account's sessions, one a
#                      line, leaving out sessions whose application_name
#                      starts with "octdb-admin" (a test's own checking
#                      connections) and this script's
#   kill-pg-sessions   SIGKILL to those backends: the postmaster takes that for
#                      a crash and restarts every session; returns once the
#                      server accepts logins again
#   terminate-pg-sessions  pg_terminate_backend of those backends (57P01)
#   crash-pg-other     a crash of an unrelated session: a separate psql session
#                      gets SIGSEGV in its backend, after which the server ends
#                      all other sessions with 57P02 and restarts; returns once
#                      it accepts logins again
#   pg-sql             runs one statement as the superuser in the test database
#                      (e.g. ALTER ROLE octdb SET idle_session_timeout = 2000)
#                      and prints its result rows
#   mariadb-sessions   the ids of the test account's MariaDB sessions but this
#                      script's, one a line
#   kill-mariadb-sessions  KILL CONNECTION of each of those
set -euo pipefail

PG_BIN=${OCTDB_PG_BIN:-/usr/lib/postgresql/15/bin}
PG_PORT=5432
DB_USER=octdb
DB_PASSWORD=octdb
DB_NAME=octdb
SERVER_USER_FOR_ROOT=octdbtest
SQLITE_DRIVER_NAME="SQLite3"
PG_DRIVER_NAME="PostgreSQL Unicode"
MARIADB_DRIVER_NAME="MySQL ODBC MariaDB Unicode Driver"
START_TIMEOUT=${OCTDB_SERVER_START_TIMEOUT:-60}

log() { echo "servers.sh: $*" >&2; }
die() { log "error: $*"; exit 1; }

usage() {
  sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$1" = pg-sql ]; } || usage
CMD=$1
DIR=$2
ARG=${3:-}

case "$DIR" in
  /*) ;;
  *) DIR="$(pwd)/$DIR" ;;
esac
DIR=${DIR%/}

PG_DIR=$DIR/pg
PG_DATA=$PG_DIR/data
PG_LOG=$PG_DIR/server.log
MDB_DIR=$DIR/mariadb
MDB_DATA=$MDB_DIR/data
MDB_SOCKET=$MDB_DIR/mysqld.sock
MDB_PID=$MDB_DIR/mysqld.pid
MDB_LOG=$MDB_DIR/server.log
MDB_PORT_FILE=$MDB_DIR/port
MDB_INIT=$MDB_DIR/init.sql
SQLITE_DIR=$DIR/sqlite

# --- who runs the servers ---------------------------------------------------

if [ "$(id -u)" -eq 0 ]; then
  SERVER_USER=$SERVER_USER_FOR_ROOT
else
  SERVER_USER=$(id -un)
fi

ensure_server_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  if ! id -u "$SERVER_USER" >/dev/null 2>&1; then
    log "creating system user $SERVER_USER"
    # Another build tree may create it at the same moment: only a user that
    # still does not exist afterwards is an error.
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$SERVER_USER" 2>/dev/null || true
    id -u "$SERVER_USER" >/dev/null 2>&1 || die "could not create user $SERVER_USER"
  fi
}

# Runs a command as the server user.
run_as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null 2>&1; then
      setpriv --reuid="$SERVER_USER" --regid="$SERVER_USER" --init-groups -- \
        env HOME="$DIR" USER="$SERVER_USER" LOGNAME="$SERVER_USER" "$@"
    else
      runuser -u "$SERVER_USER" -- env HOME="$DIR" USER="$SERVER_USER" LOGNAME="$SERVER_USER" "$@"
    fi
  else
    "$@"
  fi
}

# The same from <dir>: the caller's working folder may be closed to that user
# (and the PostgreSQL tools refuse to run as root at all).
as_server() {
  (cd "$DIR" && run_as_server_user "$@")
}

# As root: hand <dir> to the server user and make every folder above it
# traversable for that user.
prepare_dir_for_server_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  local p=$DIR
  while [ "$p" != "/" ] && [ -n "$p" ]; do
    p=$(dirname "$p")
    if ! run_as_server_user test -x "$p" 2>/dev/null; then
      log "granting search permission (o+x) on $p so that $SERVER_USER can reach $DIR"
      chmod o+x "$p"
    fi
  done
  chown "$SERVER_USER:" "$DIR"
  local d
  for d in "$PG_DIR" "$MDB_DIR"; do
    [ -d "$d" ] && [ "$(stat -c %U "$d")" != "$SERVER_USER" ] && chown -R "$SERVER_USER:" "$d"
  done
  return 0
}

make_dirs() {
  mkdir -p "$PG_DIR" "$MDB_DIR" "$SQLITE_DIR"
  chmod 0755 "$DIR"
  prepare_dir_for_server_user
}

# --- helpers ------------------------------------------------------------------

pid_alive() { # pid [expected command names...]
  local pid=$1; shift
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  [ $# -eq 0 ] && return 0
  local comm=""
  { read -r comm <"/proc/$pid/comm"; } 2>/dev/null || true
  local n
  for n in "$@"; do [ "$comm" = "$n" ] && return 0; done
  return 1
}

wait_pids_gone() { # timeout pids...
  local t=$1; shift
  local end=$((SECONDS + t)) p alive
  while :; do
    alive=0
    for p in "$@"; do [ -d "/proc/$p" ] && alive=1; done
    [ $alive -eq 0 ] && return 0
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

show_log() { # file
  log "---- last lines of $1 ----"
  tail -n 60 "$1" >&2 2>/dev/null || log "(no log)"
  log "---- end of $1 ----"
}

check_socket_path() { # path
  # sun_path holds 107 characters plus the terminating zero.
  if [ ${#1} -gt 107 ]; then
    die "socket path too long for a Unix socket (${#1} > 107 characters): $1; use a shorter build folder"
  fi
}

# True when 127.0.0.1:<port> can be bound (with SO_REUSEADDR, as the server
# binds it, so that connections of a killed server in TIME_WAIT do not count).
port_free() {
  local port=$1
  if command -v python3 >/dev/null 2>&1; then
    python3 - "$port" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
EOF
  else
    # No python: nobody answering a connect is the next best test.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 1; fi
    return 0
  fi
}

# A free port below the kernel's range for outgoing connections.
pick_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    if port_free "$port"; then echo "$port"; return 0; fi
  done
  die "no free loopback port found"
}

find_driver_lib() { # file name, debian package
  local name=$1 pkg=$2 c
  for c in "/usr/lib/$(uname -m)-linux-gnu/odbc/$name" /usr/lib/odbc/"$name" \
           /usr/lib64/"$name" /usr/lib/"$name" /usr/local/lib/"$name"; do
    [ -f "$c" ] && { echo "$c"; return 0; }
  done
  if command -v dpkg >/dev/null 2>&1; then
    c=$(dpkg -L "$pkg" 2>/dev/null | grep "/$name\$" | head -n 1 || true)
    [ -n "$c" ] && [ -f "$c" ] && { echo "$c"; return 0; }
  fi
  die "ODBC driver $name not found (package $pkg; scripts/setup installs it)"
}

find_prog() { # candidates...
  local c
  for c in "$@"; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return 0; fi
  done
  die "none of $* found (scripts/setup installs them)"
}

# Replaces a file only when its content changes, atomically: test processes
# read the ini files while other processes run this script.
write_file() { # path, content on stdin
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  chmod 0644 "$tmp"
  if [ -f "$1" ] && cmp -s "$tmp" "$1"; then rm -f "$tmp"; else mv -f "$tmp" "$1"; fi
}

mariadb_port() {
  [ -s "$MDB_PORT_FILE" ] && cat "$MDB_PORT_FILE"
}

# --- ini files ----------------------------------------------------------------

# The SQLite data sources of odbc.ini, the same in every set.
sqlite_data_sources() {
  cat <<EOF
[octdb_sqlite]
Driver=$SQLITE_DRIVER_NAME
Database=$SQLITE_DIR/octdb.db
Timeout=10000

[octdb_sqlite2]
Driver=$SQLITE_DRIVER_NAME
Database=$SQLITE_DIR/octdb2.db
Timeout=10000

[octdb_sqlite_movable1]
Driver=$SQLITE_DRIVER_NAME
Database=$SQLITE_DIR/movable1/octdb.db
Timeout=10000

[octdb_sqlite_movable2]
Driver=$SQLITE_DRIVER_NAME
Database=$SQLITE_DIR/movable2/octdb.db
Timeout=10000

[octdb_sqlite_movable3]
Driver=$SQLITE_DRIVER_NAME
Database=$SQLITE_DIR/movable3/octdb.db
Timeout=10000
EOF
}

write_ini_files() {
  local sqlite_lib pg_lib mdb_lib port
  sqlite_lib=$(find_driver_lib libsqlite3odbc.so libsqliteodbc)
  pg_lib=$(find_driver_lib psqlodbcw.so odbc-postgresql)
  mdb_lib=$(find_driver_lib libmaodbc.so odbc-mariadb)
  port=$(mariadb_port || true)
  # DontDLClose: the driver manager keeps a driver loaded once it has been
  # used, so that its code stays mapped (leak reports of the sanitizer builds
  # can name it, and reconnecting does not load it again).
  write_file "$DIR/odbcinst.ini" <<EOF
[ODBC]
Trace=No

[$SQLITE_DRIVER_NAME]
Description=SQLite3 ODBC Driver
Driver=$sqlite_lib
DontDLClose=1

[$PG_DRIVER_NAME]
Description=PostgreSQL ODBC driver (Unicode)
Driver=$pg_lib
DontDLClose=1

[$MARIADB_DRIVER_NAME]
Description=MariaDB Connector/ODBC (Unicode)
Driver=$mdb_lib
Threading=0
DontDLClose=1
EOF
  # The server data sources carry no credentials: the connection text gives
  # them ("DSN=...;Uid=...;Pwd=..."). The *_login ones store them too.
  { sqlite_data_sources; cat <<EOF

[octdb_pg]
Driver=$PG_DRIVER_NAME
Servername=$PG_DIR
Port=$PG_PORT
Database=$DB_NAME

[octdb_pg_login]
Driver=$PG_DRIVER_NAME
Servername=$PG_DIR
Port=$PG_PORT
Database=$DB_NAME
Username=$DB_USER
Password=$DB_PASSWORD

[octdb_mariadb]
Driver=$MARIADB_DRIVER_NAME
Server=127.0.0.1
Port=$port
Database=$DB_NAME
Option=3

[octdb_mariadb_login]
Driver=$MARIADB_DRIVER_NAME
Server=127.0.0.1
Port=$port
Database=$DB_NAME
User=$DB_USER
Password=$DB_PASSWORD
Option=3
EOF
  } | write_file "$DIR/odbc.ini"
}

# --- PostgreSQL ---------------------------------------------------------------

pg_running() {
  [ -f "$PG_DATA/PG_VERSION" ] || return 1
  as_server "$PG_BIN/pg_ctl" -D "$PG_DATA" status >/dev/null 2>&1
}

pg_postmaster_pid() {
  if [ -f "$PG_DATA/postmaster.pid" ]; then head -n 1 "$PG_DATA/postmaster.pid"; fi
}

pg_init() {
  [ -f "$PG_DIR/.initialized" ] && return 0
  log "PostgreSQL: creating the cluster in $PG_DATA"
  rm -rf "$PG_DATA"
  as_server "$PG_BIN/initdb" -D "$PG_DATA" -U postgres -E UTF8 --no-locale \
    --auth-local=trust --auth-host=reject >"$PG_DIR/initdb.log" 2>&1 \
    || { show_log "$PG_DIR/initdb.log"; die "PostgreSQL initdb failed"; }
  # No TCP at all: the socket in pg/ only. Password authentication for the
  # test account; the superuser is trusted on the socket for administration.
  as_server sh -c "cat >'$PG_DATA/pg_hba.conf'" <<EOF
# TYPE  DATABASE  USER      METHOD
local   all       $DB_USER  scram-sha-256
local   all       all       trust
EOF
  as_server sh -c "cat >>'$PG_DATA/postgresql.conf'" <<EOF

# Test server settings
include_if_exists = 'octdb_test.conf'
EOF
  as_server touch "$PG_DIR/.initialized"
}

pg_write_conf() {
  check_socket_path "$PG_DIR/.s.PGSQL.$PG_PORT"
  local durable=off
  [ -f "$PG_DIR/durable" ] && durable=on
  as_server sh -c "cat >'$PG_DATA/octdb_test.conf'" <<EOF
listen_addresses = ''
unix_socket_directories = '$PG_DIR'
unix_socket_permissions = 0777
port = $PG_PORT
password_encryption = scram-sha-256
max_connections = 200
fsync = $durable
synchronous_commit = $durable
full_page_writes = $durable
shared_buffers = 32MB
log_min_messages = warning
log_connections = off
EOF
}

pg_bootstrap() {
  as_server "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" -U postgres -d postgres \
    >>"$PG_DIR/bootstrap.log" 2>&1 <<EOF || { show_log "$PG_DIR/bootstrap.log"; die "PostgreSQL bootstrap failed"; }
DO \$\$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$DB_USER') THEN
    CREATE ROLE $DB_USER LOGIN PASSWORD '$DB_PASSWORD';
  ELSE
    ALTER ROLE $DB_USER LOGIN PASSWORD '$DB_PASSWORD';
  END IF;
END
\$\$;
SELECT 'CREATE DATABASE $DB_NAME OWNER $DB_USER'
  WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$DB_NAME') \gexec
EOF
  # The account must work with its password, as the tests use it.
  as_server env PGPASSWORD="$DB_PASSWORD" "$PG_BIN/psql" -X -q -h "$PG_DIR" -p "$PG_PORT" \
    -U "$DB_USER" -d "$DB_NAME" -c 'SELECT 1' >>"$PG_DIR/bootstrap.log" 2>&1 \
    || { show_log "$PG_DIR/bootstrap.log"; die "PostgreSQL login as $DB_USER failed"; }
}

start_pg() {
  pg_init
  pg_write_conf
  if pg_running && "$PG_BIN/pg_isready" -q -h "$PG_DIR" -p "$PG_PORT" -U postgres -d postgres -t 5; then
    return 0
  fi
  if pg_running; then
    # Running but not answering: give it the usual time before giving up.
    :
  else
    log "PostgreSQL: starting (socket $PG_DIR)"
    # The server must not inherit the lock (fd 9) or the caller's output.
    # No core files in the data folder from the backends the fault tests
    # crash on purpose.
    if ! (ulimit -c 0; as_server "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$PG_LOG" -w -t "$START_TIMEOUT" -s start \
        </dev/null >>"$PG_DIR/pg_ctl.log" 2>&1 9>&-); then
      show_log "$PG_DIR/pg_ctl.log"; show_log "$PG_LOG"; die "PostgreSQL did not start"
    fi
  fi
  if ! "$PG_BIN/pg_isready" -q -h "$PG_DIR" -p "$PG_PORT" -U postgres -d postgres -t "$START_TIMEOUT"; then
    show_log "$PG_LOG"; die "PostgreSQL does not accept connections on $PG_DIR"
  fi
  pg_bootstrap
}

stop_pg() {
  [ -f "$PG_DATA/PG_VERSION" ] || return 0
  if pg_running; then
    log "PostgreSQL: stopping"
    if ! as_server "$PG_BIN/pg_ctl" -D "$PG_DATA" -m fast -w -t "$START_TIMEOUT" -s stop \
        </dev/null >>"$PG_DIR/pg_ctl.log" 2>&1 9>&-; then
      log "PostgreSQL: fast stop failed, killing"
      kill_pg
    fi
  fi
  # After a SIGKILL of the postmaster its backends may still be ending.
  pg_wait_orphans
}

# The postmaster and all its children (a crash of the whole server); the
# children are collected first since they lose their parent with it.
kill_pg() {
  local pid children
  pid=$(pg_postmaster_pid)
  if pid_alive "$pid" postgres; then
    children=$(ps -o pid= --ppid "$pid" 2>/dev/null | tr -s ' \n' ' ' || true)
    log "PostgreSQL: SIGKILL to $pid $children"
    # shellcheck disable=SC2086
    kill -KILL "$pid" $children 2>/dev/null || true
    # shellcheck disable=SC2086
    wait_pids_gone 30 "$pid" $children || die "PostgreSQL processes survive SIGKILL"
  fi
  pg_wait_orphans
}

# Backends left by a killed postmaster hold the shared memory; a new server
# refuses to start until they are gone.
pg_wait_orphans() {
  local orphans
  orphans=$(pg_orphans)
  [ -z "$orphans" ] && return 0
  # shellcheck disable=SC2086
  wait_pids_gone 10 $orphans && return 0
  # shellcheck disable=SC2086
  orphans=$(pg_orphans)
  # shellcheck disable=SC2086
  kill -KILL $orphans 2>/dev/null || true
  # shellcheck disable=SC2086
  wait_pids_gone 10 $orphans || die "PostgreSQL backends of $PG_DATA do not end"
}

# Server processes of this data folder whose postmaster is gone. They are
# recognised by their working folder, which a PostgreSQL process sets to its
# data folder.
pg_orphans() {
  local p data comm
  pid_alive "$(pg_postmaster_pid)" postgres && return 0
  data=$(cd "$PG_DATA" 2>/dev/null && pwd -P) || return 0
  for p in /proc/[0-9]*; do
    comm=""
    { read -r comm <"$p/comm"; } 2>/dev/null || continue
    [ "$comm" = "postgres" ] || continue
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$data" ] && echo "${p#/proc/}"
  done
  return 0
}

# --- MariaDB ------------------------------------------------------------------

MARIADBD=""
mariadb_progs() {
  MARIADBD=$(find_prog mariadbd mysqld /usr/sbin/mariadbd /usr/sbin/mysqld)
  MARIADB_INSTALL_DB=$(find_prog mariadb-install-db mysql_install_db)
  MARIADB_CLIENT=$(find_prog mariadb mysql)
}

mariadb_running() {
  [ -n "$(mariadb_pids)" ]
}

mariadb_query_ok() { # port
  "$MARIADB_CLIENT" --no-defaults --protocol=TCP -h 127.0.0.1 -P "$1" --connect-timeout=3 \
    -u "$DB_USER" -p"$DB_PASSWORD" "$DB_NAME" -N -e 'SELECT 1' >/dev/null 2>&1
}

mariadb_init() {
  [ -f "$MDB_DIR/.initialized" ] && return 0
  log "MariaDB: creating the data folder $MDB_DATA"
  rm -rf "$MDB_DATA"
  # A temporary folder of its own: bootstraps of several server sets at once
  # would otherwise share /tmp and trip over each other's temporary tables.
  as_server mkdir -p "$MDB_DIR/tmp"
  as_server "$MARIADB_INSTALL_DB" --no-defaults --datadir="$MDB_DATA" \
    --tmpdir="$MDB_DIR/tmp" \
    --auth-root-authentication-method=socket --skip-test-db \
    >"$MDB_DIR/install.log" 2>&1 \
    || { show_log "$MDB_DIR/install.log"; die "mariadb-install-db failed"; }
  as_server touch "$MDB_DIR/.initialized"
}

mariadb_write_init() {
  # Run by the server at every start, before it accepts connections.
  as_server sh -c "cat >'$MDB_INIT'" <<EOF
CREATE DATABASE IF NOT EXISTS $DB_NAME CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL PRIVILEGES ON $DB_NAME.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON $DB_NAME.* TO '$DB_USER'@'localhost';
EOF
}

# Server processes of this data folder, found by their command line (the pid
# file appears only once the storage engines are up).
mariadb_pids() {
  local p comm
  for p in /proc/[0-9]*; do
    comm=""
    { read -r comm <"$p/comm"; } 2>/dev/null || continue
    case "$comm" in mariadbd|mysqld) ;; *) continue ;; esac
    tr '\0' '\n' <"$p/cmdline" 2>/dev/null | grep -qxF -- "--datadir=$MDB_DATA" && printf '%s ' "${p#/proc/}"
  done
  return 0
}

# Launches the server in the background on <port>; returns once it answers a
# query as the test account, or fails (1: the port was taken, 2: other).
mariadb_launch() { # port
  local port=$1 end
  mkdir -p "$MDB_DIR/tmp"
  [ "$(id -u)" -eq 0 ] && chown "$SERVER_USER:" "$MDB_DIR/tmp"
  rm -f "$MDB_PID"
  touch "$MDB_LOG"
  [ "$(id -u)" -eq 0 ] && chown "$SERVER_USER:" "$MDB_LOG"
  local log_start
  log_start=$(($(wc -l <"$MDB_LOG") + 1))
  # setsid -f: its own session, out of reach of the caller's terminal and
  # process group; no inherited lock (fd 9) and no inherited output.
  as_server setsid -f "$MARIADBD" --no-defaults \
    --datadir="$MDB_DATA" --socket="$MDB_SOCKET" --pid-file="$MDB_PID" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --log-error="$MDB_LOG" --tmpdir="$MDB_DIR/tmp" --init-file="$MDB_INIT" \
    --skip-log-bin --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=300 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    </dev/null >>"$MDB_DIR/launch.log" 2>&1 9>&-
  end=$((SECONDS + START_TIMEOUT))
  sleep 0.2
  while :; do
    mariadb_query_ok "$port" && return 0
    [ -z "$(mariadb_pids)" ] && break
    [ $SECONDS -ge $end ] && break
    sleep 0.2
  done
  if tail -n "+$log_start" "$MDB_LOG" 2>/dev/null | grep -q -i "address already in use"; then
    return 1
  fi
  return 2
}

start_mariadb() {
  mariadb_progs
  check_socket_path "$MDB_SOCKET"
  mariadb_init
  mariadb_write_init
  local port
  port=$(mariadb_port || true)
  if mariadb_running && [ -n "$port" ]; then
    local end=$((SECONDS + START_TIMEOUT))
    until mariadb_query_ok "$port"; do
      if [ $SECONDS -ge $end ] || ! mariadb_running; then
        show_log "$MDB_LOG"; die "MariaDB (pid $(mariadb_pids)) does not answer on 127.0.0.1:$port"
      fi
      sleep 0.2
    done
    return 0
  fi
  mariadb_clean_stale
  local attempt rc
  for attempt in 1 2 3 4 5; do
    [ "$attempt" -gt 1 ] && log "MariaDB: start attempt $attempt"
    if [ -z "$port" ] || ! port_free "$port"; then
      [ -n "$port" ] && log "MariaDB: port $port is taken, choosing another (clients holding the old port must re-read it)"
      port=$(pick_port)
    fi
    echo "$port" | as_server sh -c "cat >'$MDB_PORT_FILE.new' && mv -f '$MDB_PORT_FILE.new' '$MDB_PORT_FILE'"
    log "MariaDB: starting on 127.0.0.1:$port"
    rc=0
    mariadb_launch "$port" || rc=$?
    [ $rc -eq 0 ] && return 0
    kill_mariadb
    if [ $rc -eq 1 ]; then
      log "MariaDB: port $port was taken meanwhile"
      port=""
      continue
    fi
    show_log "$MDB_DIR/launch.log"; show_log "$MDB_LOG"
    die "MariaDB did not start"
  done
  die "MariaDB: no usable port"
}

mariadb_clean_stale() {
  if [ -z "$(mariadb_pids)" ]; then
    rm -f "$MDB_PID" "$MDB_SOCKET" "$MDB_SOCKET.lock"
  fi
}

# SIGKILL to the server (a crash).
kill_mariadb() {
  local pids
  pids=$(mariadb_pids)
  if [ -n "$pids" ]; then
    log "MariaDB: SIGKILL to $pids"
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    # shellcheck disable=SC2086
    wait_pids_gone 30 $pids || die "MariaDB survives SIGKILL"
  fi
  mariadb_clean_stale
}

stop_mariadb() {
  local pids
  pids=$(mariadb_pids)
  if [ -n "$pids" ]; then
    log "MariaDB: stopping (pid $pids)"
    # SIGTERM is the server's clean shutdown; the test account has no
    # SHUTDOWN privilege.
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    # shellcheck disable=SC2086
    if ! wait_pids_gone "$START_TIMEOUT" $pids; then
      log "MariaDB: no clean shutdown within ${START_TIMEOUT}s, killing"
      kill_mariadb
    fi
  fi
  mariadb_clean_stale
}

# --- faults -------------------------------------------------------------------

# psql as the superuser on the test database; the session is marked as the
# script's own so that the session lists leave it out.
pg_admin_psql() { # psql arguments...
  as_server env PGAPPNAME=octdb-admin-script "$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 \
    -h "$PG_DIR" -p "$PG_PORT" -U postgres -d "$DB_NAME" "$@"
}

# Waits until the server takes a login of the test account again (after a
# crash it first recovers from its log).
pg_wait_accepting() {
  local end=$((SECONDS + START_TIMEOUT))
  until env PGPASSWORD="$DB_PASSWORD" PGCONNECT_TIMEOUT=3 "$PG_BIN/psql" -X -q -h "$PG_DIR" \
      -p "$PG_PORT" -U "$DB_USER" -d "$DB_NAME" -c 'SELECT 1' >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then show_log "$PG_LOG"; die "PostgreSQL does not come back"; fi
    sleep 0.1
  done
}

start_pg_durable() {
  as_server touch "$PG_DIR/durable"
  if pg_running; then
    pg_write_conf
    as_server "$PG_BIN/pg_ctl" -D "$PG_DATA" -s reload </dev/null >>"$PG_DIR/pg_ctl.log" 2>&1 9>&-
    # The settings apply once the server has read them.
    local end=$((SECONDS + START_TIMEOUT))
    until [ "$(pg_admin_psql -c 'SHOW fsync' 2>/dev/null)" = on ]; do
      [ $SECONDS -ge $end ] && die "PostgreSQL did not take the durable settings"
      sleep 0.1
    done
  fi
  start_pg
}

crash_pg() {
  [ -f "$PG_DATA/PG_VERSION" ] || return 0
  pg_running || return 0
  log "PostgreSQL: immediate stop"
  as_server "$PG_BIN/pg_ctl" -D "$PG_DATA" -m immediate -w -t "$START_TIMEOUT" -s stop \
    </dev/null >>"$PG_DIR/pg_ctl.log" 2>&1 9>&- || kill_pg
  pg_wait_orphans
}

kill_pg_postmaster() {
  local pid
  pid=$(pg_postmaster_pid)
  if pid_alive "$pid" postgres; then
    log "PostgreSQL: SIGKILL to the postmaster $pid"
    kill -KILL "$pid" 2>/dev/null || true
    wait_pids_gone 30 "$pid" || die "the postmaster survives SIGKILL"
  fi
  pg_wait_orphans
}

# The test account's client backends, without the marked admin sessions.
pg_sessions() {
  pg_running || return 0
  pg_admin_psql -c "SELECT pid FROM pg_stat_activity
    WHERE usename = '$DB_USER' AND backend_type = 'client backend'
      AND pid <> pg_backend_pid()
      AND coalesce(application_name, '') NOT LIKE 'octdb-admin%'
    ORDER BY backend_start"
}

kill_pg_sessions() {
  local pids
  pids=$(pg_sessions | tr '\n' ' ')
  [ -n "${pids// /}" ] || die "no session of $DB_USER to kill"
  log "PostgreSQL: SIGKILL to the backends $pids"
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  wait_pids_gone 30 $pids || die "PostgreSQL backends survive SIGKILL"
  pg_wait_accepting
}

terminate_pg_sessions() {
  local pids p
  pids=$(pg_sessions | tr '\n' ' ')
  [ -n "${pids// /}" ] || die "no session of $DB_USER to terminate"
  log "PostgreSQL: pg_terminate_backend of $pids"
  for p in $pids; do
    pg_admin_psql -c "SELECT pg_terminate_backend($p)" >/dev/null || true
  done
  # shellcheck disable=SC2086
  wait_pids_gone 30 $pids || die "terminated PostgreSQL backends do not end"
}

crash_pg_other() {
  local victim="" end client
  log "PostgreSQL: SIGSEGV to the backend of a separate session"
  as_server env PGAPPNAME=octdb-admin-crash-victim "$PG_BIN/psql" -X -q -h "$PG_DIR" \
    -p "$PG_PORT" -U postgres -d "$DB_NAME" -c 'SELECT pg_sleep(120)' \
    </dev/null >/dev/null 2>&1 9>&- &
  client=$!
  end=$((SECONDS + START_TIMEOUT))
  while [ -z "$victim" ]; do
    [ $SECONDS -ge $end ] && die "the separate session did not show up"
    sleep 0.05
    victim=$(pg_admin_psql -c "SELECT pid FROM pg_stat_activity
      WHERE application_name = 'octdb-admin-crash-victim' AND state = 'active'" 2>/dev/null || true)
  done
  kill -SEGV "$victim"
  wait "$client" 2>/dev/null || true
  wait_pids_gone 30 "$victim" || die "the crashed backend $victim does not end"
  pg_wait_accepting
}

pg_sql() {
  pg_admin_psql -c "$ARG"
}

mariadb_client_as_test_user() { # client arguments...
  "$MARIADB_CLIENT" --no-defaults --protocol=TCP -h 127.0.0.1 -P "$(mariadb_port)" \
    --connect-timeout=5 -u "$DB_USER" -p"$DB_PASSWORD" "$DB_NAME" -N -B "$@"
}

mariadb_sessions() {
  mariadb_running || return 0
  mariadb_client_as_test_user -e "SELECT ID FROM information_schema.PROCESSLIST
    WHERE USER = '$DB_USER' AND ID <> CONNECTION_ID() ORDER BY ID"
}

kill_mariadb_sessions() {
  local ids id
  ids=$(mariadb_sessions | tr '\n' ' ')
  [ -n "${ids// /}" ] || die "no MariaDB session of $DB_USER to kill"
  log "MariaDB: KILL CONNECTION $ids"
  for id in $ids; do
    # A session that ended meanwhile is no longer known: not an error.
    mariadb_client_as_test_user -e "KILL CONNECTION $id" 2>/dev/null || true
  done
}

# --- env ----------------------------------------------------------------------

emit() { # name value
  local v=${2//\'/\'\\\'\'}
  printf "export %s='%s'\n" "$1" "$v"
}

print_env() {
  local port
  # The MariaDB port is empty until MariaDB has been started once.
  port=$(mariadb_port || true)
  emit ODBCSYSINI "$DIR"
  emit ODBCINI "$DIR/odbc.ini"
  emit OCTDB_TESTDB_DIR "$DIR"
  emit OCTDB_DB_USER "$DB_USER"
  emit OCTDB_DB_PASSWORD "$DB_PASSWORD"
  emit OCTDB_DB_NAME "$DB_NAME"
  emit OCTDB_PG_DRIVER "$PG_DRIVER_NAME"
  emit OCTDB_PG_SOCKET_DIR "$PG_DIR"
  emit OCTDB_PG_PORT "$PG_PORT"
  emit OCTDB_PG_USER "$DB_USER"
  emit OCTDB_PG_PASSWORD "$DB_PASSWORD"
  emit OCTDB_PG_DATABASE "$DB_NAME"
  emit OCTDB_PG_DSN octdb_pg
  emit OCTDB_PG_LOGIN_DSN octdb_pg_login
  emit OCTDB_MARIADB_DRIVER "$MARIADB_DRIVER_NAME"
  emit OCTDB_MARIADB_HOST 127.0.0.1
  emit OCTDB_MARIADB_PORT "$port"
  emit OCTDB_MARIADB_SOCKET "$MDB_SOCKET"
  emit OCTDB_MARIADB_USER "$DB_USER"
  emit OCTDB_MARIADB_PASSWORD "$DB_PASSWORD"
  emit OCTDB_MARIADB_DATABASE "$DB_NAME"
  emit OCTDB_MARIADB_DSN octdb_mariadb
  emit OCTDB_MARIADB_LOGIN_DSN octdb_mariadb_login
  emit_sqlite
}

# The values of the SQLite data sources.
emit_sqlite() {
  emit OCTDB_SQLITE_DRIVER "$SQLITE_DRIVER_NAME"
  emit OCTDB_SQLITE_DIR "$SQLITE_DIR"
  emit OCTDB_SQLITE_DSN octdb_sqlite
  emit OCTDB_SQLITE_DB "$SQLITE_DIR/octdb.db"
  emit OCTDB_SQLITE_DSN2 octdb_sqlite2
  emit OCTDB_SQLITE_DB2 "$SQLITE_DIR/octdb2.db"
  emit OCTDB_SQLITE_MOVABLE_DSN1 octdb_sqlite_movable1
  emit OCTDB_SQLITE_MOVABLE_DIR1 "$SQLITE_DIR/movable1"
  emit OCTDB_SQLITE_MOVABLE_DSN2 octdb_sqlite_movable2
  emit OCTDB_SQLITE_MOVABLE_DIR2 "$SQLITE_DIR/movable2"
  emit OCTDB_SQLITE_MOVABLE_DSN3 octdb_sqlite_movable3
  emit OCTDB_SQLITE_MOVABLE_DIR3 "$SQLITE_DIR/movable3"
}

# The ini files and values of a tree that has only the SQLite data sources,
# with the i386 driver (32-bit processes cannot load the 64-bit one).
write_sqlite_i386() {
  local lib=""
  for c in /usr/lib/i386-linux-gnu/odbc/libsqlite3odbc.so /usr/lib/i386-linux-gnu/libsqlite3odbc.so; do
    [ -f "$c" ] && { lib=$c; break; }
  done
  [ -n "$lib" ] || die "the i386 SQLite3 ODBC driver is not installed (package libsqliteodbc:i386, which scripts/setup installs)"
  mkdir -p "$SQLITE_DIR"
  write_file "$DIR/odbcinst.ini" <<EOF2
[ODBC]
Trace=No

[$SQLITE_DRIVER_NAME]
Description=SQLite3 ODBC Driver (i386)
Driver=$lib
DontDLClose=1
EOF2
  sqlite_data_sources | write_file "$DIR/odbc.ini"
  {
    emit ODBCSYSINI "$DIR"
    emit ODBCINI "$DIR/odbc.ini"
    emit OCTDB_TESTDB_DIR "$DIR"
    emit_sqlite
  } | write_file "$DIR/env"
}

print_status() {
  local ok=0 port
  port=$(mariadb_port || true)
  if pg_running; then echo "postgresql: running (pid $(pg_postmaster_pid), socket $PG_DIR)"
  else echo "postgresql: stopped"; ok=1; fi
  if mariadb_running; then echo "mariadb: running (pid $(mariadb_pids), 127.0.0.1:$port)"
  else echo "mariadb: stopped"; ok=1; fi
  return $ok
}

stop_isolated() {
  local d
  [ -d "$DIR/isolated" ] || return 0
  for d in "$DIR"/isolated/*/; do
    [ -d "$d" ] || continue
    "$0" stop "${d%/}" || log "stopping $d failed"
  done
}

# --- main ---------------------------------------------------------------------

case "$CMD" in
  start|stop|status|env|start-pg|stop-pg|kill-pg|restart-pg|start-mariadb|stop-mariadb|kill-mariadb|restart-mariadb) ;;
  start-pg-durable|crash-pg|kill-pg-postmaster|pg-sessions|kill-pg-sessions|terminate-pg-sessions) ;;
  crash-pg-other|pg-sql|mariadb-sessions|kill-mariadb-sessions) ;;
  sqlite-i386) mkdir -p "$DIR"; write_sqlite_i386; exit 0 ;;
  *) usage ;;
esac

if [ "$CMD" = stop ] && [ ! -d "$DIR" ]; then exit 0; fi
if [ "$CMD" = env ] || [ "$CMD" = status ]; then
  [ -d "$DIR" ] || die "$DIR does not exist: run 'servers.sh start $DIR' first"
fi

# Fast path of "start", without the lock: everything is there and both
# servers take a login of the test account. Parallel test processes mostly
# end here, instead of queueing on the lock.
start_fast_path() {
  local port
  [ -f "$DIR/odbcinst.ini" ] && [ -f "$DIR/odbc.ini" ] || return 1
  [ -f "$PG_DIR/.initialized" ] && [ -f "$MDB_DIR/.initialized" ] || return 1
  port=$(mariadb_port) || return 1
  env PGPASSWORD="$DB_PASSWORD" PGCONNECT_TIMEOUT=3 "$PG_BIN/psql" -X -q -h "$PG_DIR" -p "$PG_PORT" \
    -U "$DB_USER" -d "$DB_NAME" -c 'SELECT 1' >/dev/null 2>&1 || return 1
  MARIADB_CLIENT=$(command -v mariadb || command -v mysql) || return 1
  mariadb_query_ok "$port"
}

# (The ini files are still brought up to date; each is replaced atomically.)
if [ "$CMD" = start ] && start_fast_path; then write_ini_files; exit 0; fi

# Reading commands need no lock: every file they read is replaced atomically
# or written once. (The session lists and pg-sql only talk to the servers.)
case "$CMD" in
  env|status|pg-sessions|mariadb-sessions|pg-sql) ;;
  *)
    mkdir -p "$DIR"
    exec 9>>"$DIR/.lock"
    flock 9
    ;;
esac

case "$CMD" in
  start|start-pg|start-pg-durable|restart-pg|start-mariadb|restart-mariadb)
    ensure_server_user
    make_dirs
    ;;
esac

case "$CMD" in
  start)
    start_pg
    start_mariadb
    write_ini_files
    ;;
  stop)
    stop_isolated
    stop_pg
    mariadb_progs
    stop_mariadb
    ;;
  status) print_status ;;
  env) print_env ;;
  start-pg) start_pg; write_ini_files ;;
  stop-pg) stop_pg ;;
  kill-pg) kill_pg ;;
  restart-pg) stop_pg; start_pg; write_ini_files ;;
  start-mariadb) start_mariadb; write_ini_files ;;
  stop-mariadb) mariadb_progs; stop_mariadb ;;
  kill-mariadb) kill_mariadb ;;
  restart-mariadb) mariadb_progs; stop_mariadb; start_mariadb; write_ini_files ;;
  start-pg-durable) start_pg_durable; write_ini_files ;;
  crash-pg) crash_pg ;;
  kill-pg-postmaster) kill_pg_postmaster ;;
  pg-sessions) pg_sessions ;;
  kill-pg-sessions) kill_pg_sessions ;;
  terminate-pg-sessions) terminate_pg_sessions ;;
  crash-pg-other) crash_pg_other ;;
  pg-sql) pg_sql ;;
  mariadb-sessions) mariadb_progs; mariadb_sessions ;;
  kill-mariadb-sessions) mariadb_progs; kill_mariadb_sessions ;;
esac

#!/usr/bin/env bash
# Runs the plant example: prepares the database, runs octhost on
# plant.scenario and shows the rows that arrived.
#
#   examples/plant/run.sh [sqlite|postgresql|mariadb] [octhost options...]
#
# Unless the options give --duration or --firings, the run lasts 30 s (five
# simulated minutes).
# sqlite (the default) needs nothing but the build: the database file and a
# data source of its own live in the run folder. postgresql and mariadb use
# the project's private test servers (tests/db/servers.sh), started if they
# are not running.
#
# Environment: OCTHOST (the program), OCTDB_LIBRARY (the add-on), both
# taken from build/ by default; OCTHOST_RUN_DIR (the run folder, default
# build/examples/plant-<database>); OCTDB_TESTDB_DIR (the test servers'
# folder, default build/testdb).
# A 32-bit Windows octhost.exe (with octdb.dll) runs under Wine
# (OCTHOST_RUNNER, default wine); it loads the i386 SQLite driver.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
db="${1:-sqlite}"
[ $# -gt 0 ] && shift
case "$db" in
  sqlite|postgresql|mariadb) ;;
  *) echo "usage: $0 [sqlite|postgresql|mariadb] [octhost options...]" >&2; exit 2 ;;
esac
octhost="${OCTHOST:-$root/build/tools/octhost/octhost}"
library="${OCTDB_LIBRARY:-$root/build/liboctdb.so}"
run_dir="${OCTHOST_RUN_DIR:-$root/build/examples/plant-$db}"
runner=()
windows=0
case "$octhost" in
  *.exe) windows=1; runner=("${OCTHOST_RUNNER:-wine}") ;;
esac
[ -f "$octhost" ] || { echo "$0: $octhost not found: build first (scripts/build)" >&2; exit 1; }
[ -f "$library" ] || { echo "$0: $library not found: build first (scripts/build)" >&2; exit 1; }
mkdir -p "$run_dir"
run_dir="$(cd "$run_dir" && pwd)"
options=("$@")
# Without a limit of its own the run lasts 30 s.
limited=0
for o in "${options[@]}"; do
  case "$o" in --duration|--duration=*|--firings|--firings=*) limited=1 ;; esac
done
[ "$limited" = 1 ] || options+=(--duration 30s)

tables="tank_level alarm pump_event pump_speed production line_event item_change"

case "$db" in
  sqlite)
    # A data source of the run's own: the driver and the database file.
    driver=""
    arch_dir="/usr/lib/$(uname -m)-linux-gnu"
    [ "$windows" = 1 ] && arch_dir=/usr/lib/i386-linux-gnu
    for c in "$arch_dir/odbc/libsqlite3odbc.so" /usr/lib/odbc/libsqlite3odbc.so \
             /usr/lib64/libsqlite3odbc.so /usr/local/lib/libsqlite3odbc.so; do
      [ "$windows" = 1 ] && [ "$c" != "$arch_dir/odbc/libsqlite3odbc.so" ] && continue
      [ -f "$c" ] && { driver="$c"; break; }
    done
    [ -n "$driver" ] || { echo "$0: the SQLite ODBC driver (libsqliteodbc) is missing: run scripts/setup" >&2; exit 1; }
    database="$run_dir/plant.db"
    cat >"$run_dir/odbcinst.ini" <<INI
[SQLite3]
Description=SQLite3 ODBC Driver
Driver=$driver
INI
    cat >"$run_dir/odbc.ini" <<INI
[octdb_plant]
Driver=SQLite3
Database=$database
Timeout=10000
INI
    export ODBCSYSINI="$run_dir" ODBCINI="$run_dir/odbc.ini"
    rm -f "$database" "$database-wal" "$database-shm"
    sqlite3 "$database" <"$here/schema-sqlite.sql"
    config="$here/sqlite.cfg"
    query() { sqlite3 -cmd ".timeout 5000" -header -column "$database" "$1"; }
    ;;
  postgresql|mariadb)
    testdb="${OCTDB_TESTDB_DIR:-$root/build/testdb}"
    "$root/tests/db/servers.sh" start "$testdb" >/dev/null
    eval "$("$root/tests/db/servers.sh" env "$testdb")"
    if [ "$db" = postgresql ]; then
      psql_bin="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
      query() {
        PGPASSWORD="$OCTDB_PG_PASSWORD" "$psql_bin" -X -q -h "$OCTDB_PG_SOCKET_DIR" -p "$OCTDB_PG_PORT" \
          -U "$OCTDB_PG_USER" -d "$OCTDB_PG_DATABASE" -v ON_ERROR_STOP=1 -c "$1"
      }
      PGPASSWORD="$OCTDB_PG_PASSWORD" "$psql_bin" -X -q -h "$OCTDB_PG_SOCKET_DIR" -p "$OCTDB_PG_PORT" \
        -U "$OCTDB_PG_USER" -d "$OCTDB_PG_DATABASE" -v ON_ERROR_STOP=1 -c 'SET client_min_messages = warning' \
        -f "$here/schema-postgresql.sql"
    else
      client="$(command -v mariadb || command -v mysql)"
      query() {
        MYSQL_PWD="$OCTDB_MARIADB_PASSWORD" "$client" --no-defaults --protocol=TCP -h "$OCTDB_MARIADB_HOST" \
          -P "$OCTDB_MARIADB_PORT" -u "$OCTDB_MARIADB_USER" --table "$OCTDB_MARIADB_DATABASE" -e "$1"
      }
      MYSQL_PWD="$OCTDB_MARIADB_PASSWORD" "$client" --no-defaults --protocol=TCP -h "$OCTDB_MARIADB_HOST" \
        -P "$OCTDB_MARIADB_PORT" -u "$OCTDB_MARIADB_USER" "$OCTDB_MARIADB_DATABASE" <"$here/schema-mariadb.sql"
    fi
    config="$here/$db.cfg"
    ;;
esac

echo "== octhost: $here/plant.scenario on $db (run folder $run_dir)"
status=0
"${runner[@]}" "$octhost" --library "$library" --config "$config" --run-dir "$run_dir" \
  --report "$run_dir/report.txt" "$here/plant.scenario" "${options[@]}" || status=$?

echo
echo "== rows that arrived"
counts=""
for t in $tables; do
  [ -n "$counts" ] && counts="$counts UNION ALL "
  counts="${counts}SELECT '$t' AS table_name, COUNT(*) AS row_count FROM $t"
done
query "$counts"
echo
echo "-- the latest tank levels"
query "SELECT tank, level, quality, quality_text, ts FROM tank_level ORDER BY ts DESC, tank LIMIT 6"
echo
echo "-- the latest pieces produced"
query "SELECT counter, product, batch, shift, quality_text, ts FROM production ORDER BY counter DESC LIMIT 5"
echo
echo "-- alarms"
query "SELECT source, message, value, quality_text, ts FROM alarm ORDER BY ts DESC LIMIT 5"
exit $status

#!/usr/bin/env bash
# The store-and-forward demo: octhost writes a numbered row every 250 ms;
# after a while the database server goes away, later it is started again.
# The statements of the outage go to the add-on's store file and are
# replayed once the connection is back. At the end every number must be in
# the table: delivery is at least once, so the one statement in flight when
# the server went away may stand twice (its answer was lost with the link),
# every other number exactly once.
#
#   examples/store-and-forward/run.sh [mariadb|postgresql]
#
# It runs its own private server (tests/db/servers.sh) in
# build/testdb/isolated/store-and-forward, so other users of the project's
# test servers are not disturbed. Environment: OCTHOST, OCTDB_LIBRARY,
# OCTHOST_RUN_DIR as for examples/plant/run.sh; OCTHOST_SAF_SERVERS (the
# servers' folder); OCTHOST_SAF_UP, OCTHOST_SAF_DOWN (seconds before the
# outage and of the outage; default 10 and 12).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
db="${1:-mariadb}"
[ $# -gt 0 ] && shift
# MariaDB is killed. PostgreSQL is shut down instead: the test server
# commits asynchronously, so a killed one forgets the transactions it
# acknowledged last.
case "$db" in
  mariadb) server=mariadb; away=kill ;;
  postgresql) server=pg; away=stop ;;
  *) echo "usage: $0 [mariadb|postgresql]" >&2; exit 2 ;;
esac
octhost="${OCTHOST:-$root/build/tools/octhost/octhost}"
library="${OCTDB_LIBRARY:-$root/build/liboctdb.so}"
run_dir="${OCTHOST_RUN_DIR:-$root/build/examples/store-and-forward-$db}"
servers="${OCTHOST_SAF_SERVERS:-$root/build/testdb/isolated/store-and-forward}"
up="${OCTHOST_SAF_UP:-10}"
down="${OCTHOST_SAF_DOWN:-12}"
[ -x "$octhost" ] || { echo "$0: $octhost not found: build first (scripts/build)" >&2; exit 1; }
mkdir -p "$run_dir"
run_dir="$(cd "$run_dir" && pwd)"
sh="$root/tests/db/servers.sh"

"$sh" "start-$server" "$servers" >/dev/null
eval "$("$sh" env "$servers")"
if [ "$db" = mariadb ]; then
  client="$(command -v mariadb || command -v mysql)"
  query() {
    MYSQL_PWD="$OCTDB_MARIADB_PASSWORD" "$client" --no-defaults --protocol=TCP -h "$OCTDB_MARIADB_HOST" \
      -P "$OCTDB_MARIADB_PORT" -u "$OCTDB_MARIADB_USER" -N "$OCTDB_MARIADB_DATABASE" -e "$1"
  }
  query "DROP TABLE IF EXISTS saf_log; CREATE TABLE saf_log (seq INTEGER, level DOUBLE, ts DATETIME(3), arrived DATETIME(3) DEFAULT NOW(3))"
else
  psql_bin="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
  query() {
    PGPASSWORD="$OCTDB_PG_PASSWORD" "$psql_bin" -X -q -A -t -F ' ' -h "$OCTDB_PG_SOCKET_DIR" -p "$OCTDB_PG_PORT" \
      -U "$OCTDB_PG_USER" -d "$OCTDB_PG_DATABASE" -v ON_ERROR_STOP=1 -c "$1"
  }
  query "SET client_min_messages = warning; DROP TABLE IF EXISTS saf_log; CREATE TABLE saf_log (seq INTEGER, level DOUBLE PRECISION, ts TIMESTAMP(3), arrived TIMESTAMP(3) DEFAULT clock_timestamp())"
fi

echo "== octhost: $here/saf.scenario on $db; the server goes away after ${up}s for ${down}s"
"$octhost" --library "$library" --config "$here/$db.cfg" --run-dir "$run_dir" \
  --report "$run_dir/report.txt" --log "$run_dir/trace.log" "$here/saf.scenario" "$@" &
pid=$!
# The server must come back whatever happens to this script.
trap '"$sh" "start-$server" "$servers" >/dev/null 2>&1 || true' EXIT
sleep "$up"
echo "== $(date +%T) taking the $db server away ($away)"
"$sh" "$away-$server" "$servers" >/dev/null
sleep "$down"
echo "== $(date +%T) starting the $db server again"
"$sh" "start-$server" "$servers" >/dev/null
status=0
wait "$pid" || status=$?
trap - EXIT

firings="$(sed -n 's/^firings=//p' "$run_dir/report.txt")"
stored="$(sed -n 's/^stored=//p' "$run_dir/report.txt")"
replayed="$(sed -n 's/^replayed=//p' "$run_dir/report.txt")"
read -r rows distinct first last < <(query "SELECT COUNT(*), COUNT(DISTINCT seq), MIN(seq), MAX(seq) FROM saf_log")
echo
echo "== rows: $rows (distinct numbers $distinct, from $first to $last); firings $firings; stored $stored, replayed $replayed"
echo "-- the rows around the outage (stored ones arrived late):"
if [ "$db" = mariadb ]; then
  query "SELECT seq, ts, arrived FROM saf_log WHERE arrived > ts + INTERVAL 2 SECOND ORDER BY seq LIMIT 3"
else
  query "SELECT seq, ts, arrived FROM saf_log WHERE arrived > ts + INTERVAL '2 seconds' ORDER BY seq LIMIT 3"
fi
if [ "$status" -ne 0 ]; then echo "octhost ended with $status" >&2; exit "$status"; fi
if [ "$distinct" != "$firings" ] || [ "$first" != 1 ] || [ "$last" != "$firings" ] ||
   [ $((rows - distinct)) -gt 1 ]; then
  echo "FAILED: expected the numbers 1 to $firings, each once (one of them at most twice)" >&2
  exit 1
fi
if [ "$rows" != "$distinct" ]; then
  echo "-- $((rows - distinct)) number twice: the statement in flight when the server went away"
fi
if [ "$stored" = 0 ] || [ "$replayed" != "$stored" ]; then
  echo "FAILED: expected statements stored during the outage and all of them replayed" >&2
  exit 1
fi
echo "== every number arrived: store-and-forward bridged the outage"

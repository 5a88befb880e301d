#!/usr/bin/env bash
# End-to-end checks: octhost drives the real add-on through its five exports
# against real databases, and the rows are read back with the databases' own
# clients. The simulated time of the examples starts at a fixed instant, so
# the expected rows follow from the scenario.
#
#   e2e.sh sqlite_demo|postgresql_plant|mariadb_plant|postgresql_threads|store_and_forward|postgresql_hang
#
# Environment (set by CTest): OCTHOST, OCTDB_LIBRARY, OCTDB_SOURCE_DIR,
# OCTHOST_WORK (a folder for the runs), OCTDB_TESTDB_DIR (the test servers).
set -euo pipefail
case_name="${1:?usage: e2e.sh CASE}"
: "${OCTHOST:?}" "${OCTDB_LIBRARY:?}" "${OCTDB_SOURCE_DIR:?}" "${OCTHOST_WORK:?}" "${OCTDB_TESTDB_DIR:?}"
src="$OCTDB_SOURCE_DIR"
work="$OCTHOST_WORK/$case_name"
rm -rf "$work"
mkdir -p "$work"
export OCTHOST OCTDB_LIBRARY OCTDB_TESTDB_DIR
failures=0

fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
# expect NAME ACTUAL EXPECTED
expect() {
  if [ "$2" = "$3" ]; then echo "ok: $1 = $2"; else fail "$1: got $2, expected $3"; fi
}
# (The Windows octhost.exe writes its report with CR LF line ends.)
report() { sed -n "s/^$1=//p" "$work/report.txt" | tr -d '\r'; }

# The plant example on one database: every executed statement is one row,
# and the rows carry what the scenario says.
check_plant() { # query-function timestamp-expression-for-seconds
  local q=$1
  local tables="tank_level alarm pump_event pump_speed production line_event item_change"
  local total=0 t n
  for t in $tables; do
    n=$($q "SELECT COUNT(*) FROM $t")
    total=$((total + n))
  done
  expect "rows in all tables" "$total" "$(report executed)"
  expect "errors traced" "$(report errors)" 0
  expect "interface breaches" "$(report violations)" 0
  expect "host blocks outstanding" "$(report outstanding)" 0
  expect "placeholders not resolved" "$(report not_resolved)" 0
  expect "statements left with placeholders" "$(report refused)" 0
  local levels speeds
  levels=$(report firings.tank_levels)
  speeds=$(report firings.pump_speeds)
  # A group of three tanks: three rows per firing, one instant per firing.
  expect "tank_level rows" "$($q "SELECT COUNT(*) FROM tank_level")" $((3 * levels))
  expect "tank_level instants" "$($q "SELECT COUNT(DISTINCT ts) FROM tank_level")" "$levels"
  expect "tanks" "$($q "SELECT COUNT(DISTINCT tank) FROM tank_level")" 3
  # Tank2 loses its signal for 10 s every 2 minutes, from 06:02:00 on.
  expect "tank_level rows with a bad quality" \
    "$($q "SELECT COUNT(*) FROM tank_level WHERE quality = 24 AND quality_text = 'BAD (comm failure)' AND tank = 'PLC1.DB10.Tank2.Level'")" \
    "$($q "SELECT COUNT(*) FROM tank_level WHERE quality <> 192")"
  # Buffered speeds: every 1-s sample of both pumps up to the last firing
  # at 10 s * k (samples at 0, 1, ..., 10k s): 2 * (10k + 1) rows.
  expect "pump_speed rows" "$($q "SELECT COUNT(*) FROM pump_speed")" $((2 * (10 * speeds + 1)))
  expect "pump_speed samples per pump" "$($q "SELECT COUNT(DISTINCT ts) FROM pump_speed WHERE pump = 'Pump1.Speed'")" $((10 * speeds + 1))
  # Alarms only while their condition held.
  expect "level alarms below their limit" \
    "$($q "SELECT COUNT(*) FROM alarm WHERE message = 'level high' AND ((source = 'PLC1.DB10.Tank1.Level' AND value <= 85) OR (source = 'PLC1.DB10.Tank2.Level' AND value <= 62))")" 0
  expect "signal alarms with a good quality" "$($q "SELECT COUNT(*) FROM alarm WHERE message = 'signal bad' AND quality_text NOT LIKE 'BAD%'")" 0
  [ "$($q "SELECT COUNT(*) FROM alarm WHERE message = 'signal bad'")" -gt 0 ] || fail "no signal alarm"
  # Booleans as 1/0 (REPLACE_BOOL).
  expect "pump states other than 0 and 1" "$($q "SELECT COUNT(*) FROM pump_event WHERE running NOT IN (0, 1)")" 0
  # The counter goes up by one every 3 s from 06:00:00 and is written only
  # while the line runs (not from 120 s to 160 s of every 160 s).
  expect "production rows out of place" "$($q "SELECT COUNT(*) FROM production WHERE $2")" 0
  local pieces=0 c
  for ((c = 1; c <= $(report firings.production); ++c)); do
    [ $(((c - 1) * 3 % 160)) -lt 120 ] && pieces=$((pieces + 1))
  done
  [ "$pieces" -gt 0 ] || fail "no production firings"
  expect "production rows" "$($q "SELECT COUNT(*) FROM production")" "$pieces"
  expect "products from the CSV file" "$($q "SELECT COUNT(*) FROM production WHERE batch NOT LIKE 'B-2405-0%'")" 0
  expect "a product with a comma kept whole" \
    "$($q "SELECT COUNT(DISTINCT product) FROM production WHERE product = 'Multivitamin, 0.5 l'")" \
    "$($q "SELECT CASE WHEN MAX(counter) >= 81 THEN 1 ELSE 0 END FROM production")"
  expect "shift" "$($q "SELECT COUNT(*) FROM production WHERE shift <> 'A'")" 0
}

case "$case_name" in
  sqlite_demo)
    OCTHOST_RUN_DIR="$work" "$src/examples/plant/run.sh" sqlite \
      --speed max --firings 2500 --strict --no-errors --quiet --no-progress >"$work/output.txt" 2>&1 \
      || { cat "$work/output.txt"; fail "run.sh sqlite"; }
    q() { sqlite3 -cmd ".timeout 5000" "$work/plant.db" "$1"; }
    check_plant q "counter < 1 OR ts <> strftime('%Y-%m-%d %H:%M:%S', '2024-05-01 06:00:00', '+' || ((counter - 1) * 3) || ' seconds') || '.000' OR ((counter - 1) * 3) % 160 >= 120"
    ;;
  check)
    # --check reads the texts through the add-on: clean on the example, a
    # misspelt keyword named with its line and exit status 6.
    OCTHOST_RUN_DIR="$work" "$src/examples/plant/run.sh" sqlite --check >"$work/output.txt" 2>&1 \
      || { cat "$work/output.txt"; fail "--check on the example"; }
    grep -q "^database  plant: DSN, connected" "$work/output.txt" || fail "--check shows the database task"
    grep -q "^check     0 errors, 0 warnings" "$work/output.txt" || fail "--check finds nothing on the example"
    sed 's/^SQL_TIMESTAMPFORMAT/SQL_COMANDSTORE\t100\nSQL_TIMESTAMPFORMAT/' "$src/examples/plant/sqlite.cfg" >"$work/misspelt.cfg"
    status=0
    OCTHOST_RUN_DIR="$work" "$src/examples/plant/run.sh" sqlite --check --config "$work/misspelt.cfg" \
      >"$work/misspelt.txt" 2>&1 || status=$?
    expect "exit status on a misspelt keyword" "$status" 6
    grep -q "WARNING   ConfigDbParser: task text, line 6: unknown keyword SQL_COMANDSTORE, did you mean SQL_COMMANDSTORE?" \
      "$work/misspelt.txt" || { cat "$work/misspelt.txt"; fail "--check names the misspelt keyword"; }
    ;;
  postgresql_plant)
    OCTHOST_RUN_DIR="$work" "$src/examples/plant/run.sh" postgresql \
      --speed max --firings 1500 --strict --no-errors --quiet --no-progress >"$work/output.txt" 2>&1 \
      || { cat "$work/output.txt"; fail "run.sh postgresql"; }
    eval "$("$src/tests/db/servers.sh" env "$OCTDB_TESTDB_DIR")"
    psql_bin="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
    q() {
      PGPASSWORD="$OCTDB_PG_PASSWORD" "$psql_bin" -X -q -A -t -h "$OCTDB_PG_SOCKET_DIR" -p "$OCTDB_PG_PORT" \
        -U "$OCTDB_PG_USER" -d "$OCTDB_PG_DATABASE" -v ON_ERROR_STOP=1 -c "$1"
    }
    check_plant q "counter < 1 OR ts <> TIMESTAMP '2024-05-01 06:00:00' + (counter - 1) * INTERVAL '3 seconds' OR ((counter - 1) * 3) % 160 >= 120"
    ;;
  mariadb_plant)
    OCTHOST_RUN_DIR="$work" "$src/examples/plant/run.sh" mariadb \
      --speed max --firings 1500 --strict --no-errors --quiet --no-progress >"$work/output.txt" 2>&1 \
      || { cat "$work/output.txt"; fail "run.sh mariadb"; }
    eval "$("$src/tests/db/servers.sh" env "$OCTDB_TESTDB_DIR")"
    client="$(command -v mariadb || command -v mysql)"
    q() {
      MYSQL_PWD="$OCTDB_MARIADB_PASSWORD" "$client" --no-defaults --protocol=TCP -h "$OCTDB_MARIADB_HOST" \
        -P "$OCTDB_MARIADB_PORT" -u "$OCTDB_MARIADB_USER" -N "$OCTDB_MARIADB_DATABASE" -e "$1"
    }
    check_plant q "counter < 1 OR ts <> TIMESTAMP '2024-05-01 06:00:00' + INTERVAL ((counter - 1) * 3) SECOND OR MOD((counter - 1) * 3, 160) >= 120"
    ;;
  postgresql_threads)
    # Eight triggers from four host threads, each thread with a database
    # task of its own: every firing's row arrives exactly once, at once.
    "$src/tests/db/servers.sh" start "$OCTDB_TESTDB_DIR" >/dev/null
    eval "$("$src/tests/db/servers.sh" env "$OCTDB_TESTDB_DIR")"
    psql_bin="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
    q() {
      PGPASSWORD="$OCTDB_PG_PASSWORD" "$psql_bin" -X -q -A -t -h "$OCTDB_PG_SOCKET_DIR" -p "$OCTDB_PG_PORT" \
        -U "$OCTDB_PG_USER" -d "$OCTDB_PG_DATABASE" -v ON_ERROR_STOP=1 -c "$1"
    }
    q "SET client_min_messages = warning; DROP TABLE IF EXISTS fired; CREATE TABLE fired (trigger_name VARCHAR(8), seq INTEGER, level DOUBLE PRECISION, quality INTEGER, ts TIMESTAMP(3))"
    "$OCTHOST" --library "$OCTDB_LIBRARY" --run-dir "$work" --report "$work/report.txt" --log "$work/trace.log" \
      --quiet --no-progress --strict --no-errors --speed max --firings 4000 --threads 4 \
      "$(dirname "$0")/data/threads.scenario" >"$work/output.txt" 2>&1 \
      || { cat "$work/output.txt"; fail "octhost"; }
    expect "firings" "$(report firings)" 4000
    expect "interface breaches" "$(report violations)" 0
    expect "host blocks outstanding" "$(report outstanding)" 0
    expect "errors traced" "$(report errors)" 0
    expect "statements executed" "$(report executed)" 4000
    expect "rows" "$(q "SELECT COUNT(*) FROM fired")" 4000
    expect "distinct rows" "$(q "SELECT COUNT(DISTINCT (trigger_name, seq)) FROM fired")" 4000
    expect "rows per trigger" "$(q "SELECT MIN(n) || ' ' || MAX(n) FROM (SELECT COUNT(*) AS n FROM fired GROUP BY trigger_name) c")" "500 500"
    expect "rows whose timestamp is not their counter's" \
      "$(q "SELECT COUNT(*) FROM fired WHERE ts <> TIMESTAMP '2024-05-01 06:00:00' + (seq - 1) * INTERVAL '100 milliseconds'")" 0
    ;;
  store_and_forward)
    OCTHOST_RUN_DIR="$work" OCTHOST_SAF_SERVERS="$OCTDB_TESTDB_DIR/isolated/octhost-saf" \
      OCTHOST_SAF_UP=6 OCTHOST_SAF_DOWN=9 \
      "$src/examples/store-and-forward/run.sh" mariadb --duration 24s --linger 30s --strict \
      --trace-level 0 --no-progress >"$work/output.txt" 2>&1 || { cat "$work/output.txt"; fail "store-and-forward"; }
    grep -E "^== rows|every number" "$work/output.txt" || true
    expect "interface breaches" "$(report violations)" 0
    expect "host blocks outstanding" "$(report outstanding)" 0
    expect "statements dropped" "$(report dropped)" 0
    ;;
  postgresql_hang)
    # Another session holds the table locked, so the first firing waits in
    # the database; Ctrl-C (SIGINT) must still end the run within the
    # add-on's terminate bound (10 s) plus octhost's own short wait, with
    # the summary, and the locked statement arrives once the lock goes.
    "$src/tests/db/servers.sh" start "$OCTDB_TESTDB_DIR" >/dev/null
    eval "$("$src/tests/db/servers.sh" env "$OCTDB_TESTDB_DIR")"
    psql_bin="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
    q() {
      PGPASSWORD="$OCTDB_PG_PASSWORD" "$psql_bin" -X -q -A -t -h "$OCTDB_PG_SOCKET_DIR" -p "$OCTDB_PG_PORT" \
        -U "$OCTDB_PG_USER" -d "$OCTDB_PG_DATABASE" -v ON_ERROR_STOP=1 -c "$1"
    }
    q "SET client_min_messages = warning; DROP TABLE IF EXISTS hang_log; CREATE TABLE hang_log (seq INTEGER)"
    # The lock holder: locks, then sleeps until it is killed.
    PGPASSWORD="$OCTDB_PG_PASSWORD" "$psql_bin" -X -q -h "$OCTDB_PG_SOCKET_DIR" -p "$OCTDB_PG_PORT" \
      -U "$OCTDB_PG_USER" -d "$OCTDB_PG_DATABASE" \
      -c "BEGIN; LOCK TABLE hang_log IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);" >/dev/null 2>&1 &
    locker=$!
    sleep 1
    "$OCTHOST" --library "$OCTDB_LIBRARY" --run-dir "$work" --report "$work/report.txt" --log "$work/trace.log" \
      --quiet --no-progress "$(dirname "$0")/data/hang.scenario" >"$work/output.txt" 2>&1 &
    octhost_pid=$!
    sleep 3
    started=$(date +%s)
    kill -INT "$octhost_pid"
    status=0
    wait "$octhost_pid" || status=$?
    took=$(($(date +%s) - started))
    echo "octhost ended $took s after SIGINT with status $status"
    [ "$took" -le 16 ] || fail "octhost took $took s to end after SIGINT"
    expect "exit status of an interrupted run" "$status" 130
    grep -q "summary" "$work/output.txt" || { cat "$work/output.txt"; fail "no summary"; }
    grep -q "firings still in progress" "$work/trace.log" || fail "the terminate did not report the firing in progress"
    # The lock holder's session is ended on the server (its backend would
    # sleep on with the lock after its client was gone).
    q "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(120)%' AND pid <> pg_backend_pid()" >/dev/null
    wait "$locker" 2>/dev/null || true
    # The server ends the locker's transaction; the statement that waited
    # (the session of the ended octhost is gone with its process) either ran
    # once or not at all.
    rows=$(q "SELECT COUNT(*) FROM hang_log WHERE seq = 1")
    [ "$rows" -le 1 ] || fail "the locked statement ran $rows times"
    q "DROP TABLE hang_log"
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; output in $work" >&2
  exit 1
fi
echo "all checks passed"

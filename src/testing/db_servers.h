// The real database servers behind the database tests.
//
// tests/db/servers.sh runs a private PostgreSQL and a private MariaDB server
// in a folder of the build tree, writes odbcinst.ini and odbc.ini there (the
// drivers "SQLite3", "PostgreSQL Unicode" and "MySQL ODBC MariaDB Unicode
// Driver", and the data sources octdb_sqlite, octdb_sqlite2, octdb_pg,
// octdb_pg_login, octdb_mariadb, octdb_mariadb_login) and prints the values a
// test needs as "export NAME=value" lines. This class drives that script from
// a test process.
//
// Lifetime: the servers are shared by all test processes of a build tree and
// outlive them. Every test process that calls instance() runs "servers.sh
// start <build>/testdb"; the script is idempotent (a running server is left
// alone) and serialises itself with flock on <dir>/.lock, so tests that ctest
// runs in parallel may all call it, and only the first one pays for starting.
// Nothing stops the servers at process exit: a per-test-process stop would
// restart them for every single test case (ctest runs each case in its own
// process). The script that runs the tests (scripts/test) stops them at the
// end of a run with
//   tests/db/servers.sh stop <build>/testdb
// which also stops every isolated set below; after running test programs by
// hand, run that line yourself.
//
// instance() also puts the printed variables into this process's environment
// (setenv): ODBCSYSINI and ODBCINI make the unixODBC driver manager use the
// project's ini files, and the OCTDB_* values (socket folder, port, driver
// names, account) are there for any code that reads them. unixODBC reads
// ODBCSYSINI once, when the process allocates its first ODBC environment, so
// instance() must come before any ODBC handle of the test process: call it
// in SetUpTestSuite (which runs before the fixture and its members are
// constructed), not only in SetUp. instance() checks that the driver manager
// sees the project's drivers and throws, with this explanation, when it does
// not.
//
// Typical use:
//   class MyDbTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() { octdb::testing::DbServers::instance(); }
//   };
//   TEST_F(MyDbTest, Something) {
//     auto& s = octdb::testing::DbServers::instance();
//     std::string text = "Driver={" + s.pgDriver() + "};Server=" + s.pgSocketDir() + ...;
//   }
//
// Outages: stopPg(), killPg(), restartPg() and the MariaDB counterparts act on
// the servers of this object. Doing that to the shared set disturbs every
// test running in parallel, so a test that takes a server down should use a
// set of its own: isolated("name") runs servers under
// <build>/testdb/isolated/<name> (PostgreSQL on its own socket folder, still
// port 5432; MariaDB on another free port). Give each such test its own name.
//
// Crashes: the shared set's PostgreSQL runs without fsync and with
// asynchronous commits, for speed; a crash there may take acknowledged
// commits along, which would be the server's loss, not the add-on's. A test
// that crashes PostgreSQL asks for a durable isolated set
// (isolated(name, which, kDurable)): fsync and synchronous_commit on, kept
// for every later start of that set. The fault operations below (crashPg,
// killPgSessions, crashOtherPgSession, killMariaDbSessions, ...) act on the
// sessions of the test account; a test's own checking connections are left
// out when their application_name starts with "octdb-admin" (PostgreSQL:
// "pqopt={application_name=octdb-admin}" in the connection text), and on
// MariaDB when they are closed before the fault.
//
// Failures (script missing, server not starting) throw std::runtime_error
// carrying the script's output, which GoogleTest reports as a test failure.
//
// Leak checking: in the address-sanitizer build, db_servers.cc supplies the
// leak checker's suppressions (__lsan_default_suppressions) for the leaks of
// psqlODBC, the SQLite driver and libodbcinst, which are not ours; no other
// file linked into a test program may define that function.
//
// Paths: OCTDB_SOURCE_DIR and OCTDB_BUILD_DIR (set by ctest for every test).
// When a test program is run by hand without them, the build folder is the
// nearest folder above the program holding CMakeCache.txt, and the source
// folder is read from that cache.

#ifndef OCTDB_TESTING_DB_SERVERS_H_
#define OCTDB_TESTING_DB_SERVERS_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace octdb::testing {

class DbServers {
 public:
  enum Which { kPostgreSql = 1, kMariaDb = 2, kBoth = 3 };
  // kDurable: the set's PostgreSQL commits durably (see above).
  enum Durability { kFast, kDurable };

  // The shared servers of the build tree (<build>/testdb), both started; the
  // process environment holds their variables afterwards.
  static DbServers& instance();

  // A set of servers of its own under <build>/testdb/isolated/<name>, with
  // only the servers asked for started. It leaves the OCTDB_* variables of
  // the environment alone and sets ODBCSYSINI and ODBCINI only when they are
  // not set yet (the driver entries are the same for every set; the data
  // sources in odbc.ini are those of the set that set the variables, so an
  // isolated set is meant for driver-based connection texts). Its values are
  // available through value() and the accessors.
  // The durability counts when the set is first used in the process.
  static DbServers& isolated(const std::string& name, Which which = kBoth,
                             Durability durability = kFast);

  // Whether this build runs the PostgreSQL and MariaDB servers. The 32-bit
  // Windows test programs (under Wine) have only the SQLite data sources:
  // there instance() reads <build>/testdb/env, and the server operations
  // throw.
  static bool hasServers();

  DbServers(const DbServers&) = delete;
  DbServers& operator=(const DbServers&) = delete;

  // The folder of this set.
  const std::string& dir() const { return dir_; }

  // A value printed by "servers.sh env" (empty when unknown), e.g.
  // "OCTDB_MARIADB_PORT".
  std::string value(const std::string& name) const;

  std::string user() const { return value("OCTDB_DB_USER"); }
  std::string password() const { return value("OCTDB_DB_PASSWORD"); }
  std::string database() const { return value("OCTDB_DB_NAME"); }

  std::string pgDriver() const { return value("OCTDB_PG_DRIVER"); }
  std::string pgSocketDir() const { return value("OCTDB_PG_SOCKET_DIR"); }
  int pgPort() const;
  std::string mariaDbDriver() const { return value("OCTDB_MARIADB_DRIVER"); }
  std::string mariaDbHost() const { return value("OCTDB_MARIADB_HOST"); }
  int mariaDbPort() const;
  std::string sqliteDriver() const { return value("OCTDB_SQLITE_DRIVER"); }
  std::string sqliteDsn() const { return value("OCTDB_SQLITE_DSN"); }
  std::string sqliteDsn2() const { return value("OCTDB_SQLITE_DSN2"); }
  std::string sqliteDir() const { return value("OCTDB_SQLITE_DIR"); }

  // Outage control. Each returns when the server is up (answers a login of
  // the test account) or down (its processes are gone); restart keeps the
  // MariaDB port unless someone else has taken it meanwhile (then the new
  // one is in mariaDbPort()).
  void startPg() { run("start-pg"); }
  void stopPg() { run("stop-pg"); }     // fast shutdown: sessions are ended
  void killPg() { run("kill-pg"); }     // SIGKILL to the postmaster and all backends
  void restartPg() { run("restart-pg"); }
  void startMariaDb() { run("start-mariadb"); }
  void stopMariaDb() { run("stop-mariadb"); }  // SIGTERM: clean shutdown
  void killMariaDb() { run("kill-mariadb"); }  // SIGKILL
  void restartMariaDb() { run("restart-mariadb"); }
  void start() { run("start"); }
  void stop() { run("stop"); }

  // Faults. Each returns once the fault has happened; those after which the
  // server restarts by itself return once it takes logins again.
  void startPgDurable() { run("start-pg-durable"); }
  void crashPg() { run("crash-pg"); }                 // pg_ctl stop -m immediate
  void killPgPostmaster() { run("kill-pg-postmaster"); }  // SIGKILL to the postmaster alone
  // The backend pids of the test account's sessions (but "octdb-admin..."
  // ones), oldest first.
  std::vector<int> pgSessions() const;
  // SIGKILL to those backends: the server restarts every session.
  void killPgSessions() { run("kill-pg-sessions"); }
  // pg_terminate_backend of those backends.
  void terminatePgSessions() { run("terminate-pg-sessions"); }
  // SIGSEGV to the backend of an unrelated session: every other session is
  // ended with 57P02 and the server restarts.
  void crashOtherPgSession() { run("crash-pg-other"); }
  // One statement as the superuser in the test database; its rows, one a
  // line, fields separated by '|'.
  std::string pgSql(const std::string& statement) const;
  // The ids of the test account's MariaDB sessions.
  std::vector<int> mariaDbSessions() const;
  // KILL CONNECTION of each of them.
  void killMariaDbSessions() { run("kill-mariadb-sessions"); }

  // "servers.sh <command> <dir>", then the values are read again.
  void run(const std::string& command);
  // "servers.sh <command> <dir> [argument]": its standard output; throws
  // when it fails. The values are not read again.
  std::string output(const std::string& command, const std::string& argument = {}) const;

  // The folders ctest gives (or the fallbacks described above).
  static std::string sourceDir();
  static std::string buildDir();

 private:
  enum Exports { kExportNothing, kExportIniFiles, kExportAll };

  DbServers(std::string dir, Exports exports);

  void readValues();
  void exportValues() const;

  std::string dir_;
  Exports exports_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// Runs "bash <source>/tests/db/servers.sh <command> <dir> [argument]" (the
// argument only when not empty). Gives the exit status; out receives
// standard output, err standard error (either may be null to pass it through
// to this process's standard error).
int runServersScript(const std::string& command, const std::string& dir,
                     std::string* out, std::string* err,
                     const std::string& argument = {});

// Parses "export NAME='value'" lines (shell quoting: single quotes and
// backslash escapes) into a map.
std::map<std::string, std::string> parseExportLines(const std::string& text);

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_DB_SERVERS_H_

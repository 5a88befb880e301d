// The real drivers behind the database tests, for fixtures that run the same
// cases against each of them: SQLite through a data source (the DSN kind),
// PostgreSQL through its Unicode driver on the server's Unix socket folder,
// and MariaDB through its driver registered under a name containing "MySQL"
// (the MySQL kind), on a loopback port. The servers are those of
// testing::DbServers; nothing here imitates a driver.

#ifndef OCTDB_DB_DB_TEST_UTIL_H_
#define OCTDB_DB_DB_TEST_UTIL_H_

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db/connection.h"
#include "db/data_source_connection.h"
#include "db/mysql_connection.h"
#include "db/postgresql_connection.h"
#include "port/text.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"

namespace octdb::dbtest {

// The three databases are described once, for the database tests and the
// export tests alike (testing/export_databases.h).
using Driver = testing::TestDb;

inline const char* driverName(Driver d) { return testing::testDbLabel(d); }

inline std::string driverParamName(const ::testing::TestParamInfo<Driver>& info) {
  return testing::testDbName(info);
}

// Every driver of this build: the 32-bit Windows programs have only SQLite
// (see testing::DbServers::hasServers).
#define OCTDB_ALL_REAL_DRIVERS ::octdb::testing::allTestDbs(), ::octdb::dbtest::driverParamName

inline WString w(const std::string& utf8) { return port::fromUtf8(utf8); }

// Whether the driver talks to a server whose sessions can be ended.
inline bool hasServer(Driver d) { return d != Driver::kSqlite; }

// The product connection of the driver's kind, for the servers. A password
// other than the account's may be given (SQLite ignores passwords).
inline std::unique_ptr<Connection> makeConnection(
    Driver d, const testing::DbServers& s,
    std::optional<std::string> password = std::nullopt) {
  const std::string pw = password.value_or(s.password());
  switch (d) {
    case Driver::kSqlite:
      return std::make_unique<DataSourceConnection>(nullptr, nullptr, w(s.sqliteDsn()).c_str(),
                                                    OCT_T(""), OCT_T(""));
    case Driver::kPostgreSql:
      return std::make_unique<PostgreSQLConnection>(
          w(s.pgDriver()).c_str(), w(s.pgSocketDir()).c_str(), w(s.database()).c_str(),
          w(s.user()).c_str(), w(pw).c_str());
    case Driver::kMariaDb: {
      auto c = std::make_unique<MySQLConnection>(
          w(s.mariaDbDriver()).c_str(), w(s.mariaDbHost()).c_str(), w(s.database()).c_str(),
          w(s.user()).c_str(), w(pw).c_str());
      c->setPort(s.mariaDbPort());
      return c;
    }
  }
  return nullptr;
}

// A connection text for a second, raw connection (set-up and checks).
inline std::string adminText(Driver d, const testing::DbServers& s) {
  return testing::adminConnectionText(s, d);
}

inline std::string sessionIdSql(Driver d) {
  return d == Driver::kPostgreSql ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
}
inline std::string endSessionSql(Driver d, const std::string& id) {
  return d == Driver::kPostgreSql ? "SELECT pg_terminate_backend(" + id + ")" : "KILL " + id;
}
inline std::string sessionCountSql(Driver d, const std::string& id) {
  return d == Driver::kPostgreSql
             ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + id
             : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id;
}
// A statement that runs for the given seconds unless interrupted.
inline std::string sleepSql(Driver d, int seconds) {
  return d == Driver::kPostgreSql ? "SELECT pg_sleep(" + std::to_string(seconds) + ")"
                                  : "SELECT SLEEP(" + std::to_string(seconds) + ")";
}
// Whether the session id runs a statement right now.
inline std::string sessionBusySql(Driver d, const std::string& id) {
  return d == Driver::kPostgreSql
             ? "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " + id
             : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Sleep' "
               "AND ID = " + id;
}
inline std::string createTempTableSql(Driver d, const std::string& name) {
  return std::string(d == Driver::kSqlite ? "CREATE TEMP TABLE " : "CREATE TEMPORARY TABLE ") +
         name + " (id INTEGER)";
}

// A name no other test process uses at the same time.
inline std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Polls until done() or the time is up.
inline bool waitFor(const std::function<bool()>& done, int milliseconds = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The first column of the first row of sql, run on a handle of its own on
// the product connection's connection handle; nullopt on failure.
inline std::optional<std::string> queryOn(Connection& c, const std::string& sql) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!testing::succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.getConnectionHandle(), &st))) {
    return std::nullopt;
  }
  std::vector<SQLWCHAR> text = testing::toSqlW(testing::toU16(sql));
  std::optional<std::string> result;
  if (testing::succeeded(SQLExecDirectW(st, text.data(), SQL_NTS)) &&
      testing::succeeded(SQLFetch(st))) {
    char buffer[256] = {};
    SQLLEN length = 0;
    if (testing::succeeded(SQLGetData(st, 1, SQL_C_CHAR, buffer, sizeof(buffer), &length)) &&
        length != SQL_NULL_DATA) {
      result = buffer;
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return result;
}

// Starts the shared servers before the first test of the program: the
// driver manager reads ODBCSYSINI and ODBCINI only when the process
// allocates its first environment, which a test without servers may do.
class ServersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testing::DbServers::instance(); }
};
inline ::testing::Environment* const kServersEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

// The parameterised fixture: the shared servers are up and the driver
// manager reads the project's ini files.
class DriverTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override { servers_ = &testing::DbServers::instance(); }
  Driver driver() const { return GetParam(); }
  testing::DbServers& servers() const { return *servers_; }
  std::unique_ptr<Connection> connection(std::optional<std::string> password = std::nullopt) {
    return makeConnection(driver(), *servers_, std::move(password));
  }

  // A second, raw connection to the same database.
  std::unique_ptr<testing::OdbcConnection> admin() {
    auto a = std::make_unique<testing::OdbcConnection>();
    testing::CallResult r = a->connect(adminText(driver(), *servers_));
    EXPECT_TRUE(r.ok()) << r.str();
    return a;
  }

  // The session id of an open product connection ("" for SQLite).
  std::string sessionId(Connection& c) {
    if (!hasServer(driver())) return "";
    auto id = queryOn(c, sessionIdSql(driver()));
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  bool sessionExists(testing::OdbcConnection& a, const std::string& id) {
    return a.queryText(sessionCountSql(driver(), id)).value_or("") != "0";
  }

 private:
  testing::DbServers* servers_ = nullptr;
};

}  // namespace octdb::dbtest

#endif  // OCTDB_DB_DB_TEST_UTIL_H_

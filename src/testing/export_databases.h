// The three real databases of the export tests, and how a task's database
// line and a raw connection reach each: SQLite through its data source,
// PostgreSQL (Unix socket folder) and MariaDB (loopback port) through their
// drivers, all on the given server set.

#ifndef OCTDB_TESTING_EXPORT_DATABASES_H_
#define OCTDB_TESTING_EXPORT_DATABASES_H_

#include <gtest/gtest.h>

#include <string>

#include "testing/db_servers.h"

namespace octdb::testing {

enum class TestDb { kSqlite, kPostgreSql, kMariaDb };

// The database's name, as tests print it and name their cases.
inline const char* testDbLabel(TestDb db) {
  switch (db) {
    case TestDb::kSqlite:
      return "SQLite";
    case TestDb::kPostgreSql:
      return "PostgreSQL";
    case TestDb::kMariaDb:
      return "MariaDB";
  }
  return "Unknown";
}

inline std::string testDbName(const ::testing::TestParamInfo<TestDb>& info) {
  return testDbLabel(info.param);
}

// The databases of this build, as test parameters: all three, or only SQLite
// in the 32-bit Windows programs (see DbServers::hasServers).
inline auto allTestDbs() {
#ifdef _WIN32
  return ::testing::Values(TestDb::kSqlite);
#else
  return ::testing::Values(TestDb::kSqlite, TestDb::kPostgreSql, TestDb::kMariaDb);
#endif
}

// The server databases, as test parameters of the suites that need a
// server (sessions to end, servers to stop). Such a suite's fixture skips
// its cases in a build without servers (DbServers::hasServers).
inline auto serverTestDbs() { return ::testing::Values(TestDb::kPostgreSql, TestDb::kMariaDb); }

// The database line of a task named name. secondSqlite picks the second
// SQLite file, so that two SQLite tasks do not share one database file.
inline std::string taskDbLine(const DbServers& s, TestDb db,
                              const std::string& name,
                              bool secondSqlite = false) {
  switch (db) {
    case TestDb::kSqlite:
      return "DB\t" + name + "\tDSN\t\t" +
             (secondSqlite ? s.sqliteDsn2() : s.sqliteDsn()) + "\n";
    case TestDb::kPostgreSql:
      return "DB\t" + name + "\t" + s.pgDriver() + "\t" + s.pgSocketDir() +
             "\t" + s.database() + "\t" + s.user() + "\t" + s.password() +
             "\n";
    case TestDb::kMariaDb:
      return "DB\t" + name + "\t" + s.mariaDbDriver() + "\t" + s.mariaDbHost() +
             ":" + std::to_string(s.mariaDbPort()) + "\t" + s.database() +
             "\t" + s.user() + "\t" + s.password() + "\n";
  }
  return "";
}

// A raw connection text to the same database, for set-up and checks.
inline std::string adminConnectionText(const DbServers& s, TestDb db,
                                       bool secondSqlite = false) {
  switch (db) {
    case TestDb::kSqlite:
      return "DSN=" + (secondSqlite ? s.sqliteDsn2() : s.sqliteDsn());
    case TestDb::kPostgreSql:
      return "Driver={" + s.pgDriver() + "};Database=" + s.database() +
             ";Server=" + s.pgSocketDir() + ";Uid=" + s.user() +
             ";Pwd=" + s.password() + ";";
    case TestDb::kMariaDb:
      return "Driver={" + s.mariaDbDriver() + "};Server=" + s.mariaDbHost() +
             ";Port=" + std::to_string(s.mariaDbPort()) +
             ";Database=" + s.database() + ";Uid=" + s.user() +
             ";Pwd=" + s.password() + ";";
  }
  return "";
}

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_EXPORT_DATABASES_H_

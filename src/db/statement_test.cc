// Statement on the real drivers: its three results, the driver's message of
// a failure, one statement handle per object, and the lost link caused for
// real (a second session ends the first, or the server stops).

#include "db/statement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "db/db_test_util.h"

namespace octdb {
namespace {

using dbtest::Driver;
using dbtest::w;

TEST(StatementLostLink, Classification) {
  struct Case {
    int32_t native;
    const Char* sqlState;
    bool lost;
  } cases[] = {
      // The native codes drivers give for a broken link.
      {233, OCT_T("08S01"), true},
      {2006, OCT_T("HY000"), true},
      {2013, OCT_T("HY000"), true},
      {3135, OCT_T("HY000"), true},
      {10054, OCT_T(""), true},
      // What the real drivers report when the server goes away during an
      // execution: MariaDB 2013 with 08S01, PostgreSQL 35 with 57P01 (its
      // session was ended) or 08S01 (its server process is gone).
      {2013, OCT_T("08S01"), true},
      {35, OCT_T("57P01"), true},
      {35, OCT_T("08S01"), true},
      // The class 08 is a connection exception whatever the native code.
      {0, OCT_T("08003"), true},
      {0, OCT_T("08001"), true},
      // Ordinary failures.
      {35, OCT_T("42601"), false},  // native 35 alone means nothing
      {1, OCT_T("HY000"), false},
      {1064, OCT_T("42000"), false},
      {1317, OCT_T("HY018"), false},  // a query interrupted, link alive
      {0, OCT_T("57P02X"), false},
      {0, OCT_T("57014"), false},  // statement cancelled
      {0, OCT_T("0"), false},
      {0, OCT_T(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Statement::isLostLink(c.native, c.sqlState), c.lost)
        << c.native << " " << port::toUtf8(c.sqlState);
  }
  EXPECT_FALSE(Statement::isLostLink(0, nullptr));
  EXPECT_TRUE(Statement::isLostLink(2006, nullptr));
}

// Which states are plainly the statement's own: only those a server that
// answered raises about the statement. Everything else (general states,
// warnings, the driver manager's, operator intervention, connection class,
// unknown or malformed states) makes the caller verify the link.
TEST(StatementRefusal, StatesThatNeedNoLinkCheck) {
  struct Case {
    const Char* sqlState;
    bool plain;
  } cases[] = {
      {OCT_T("42601"), true},  // PostgreSQL syntax error
      {OCT_T("42S02"), true},  // table not found
      {OCT_T("42000"), true},  // MariaDB syntax error or access
      {OCT_T("23505"), true},  // unique violation
      {OCT_T("22012"), true},  // division by zero
      {OCT_T("40P01"), true},  // deadlock: the server answered
      {OCT_T("0A000"), true},  // feature not supported
      {OCT_T("HY000"), false},  // psqlODBC after a crash; SQLite's every error
      {OCT_T("HY010"), false},
      {OCT_T("S1000"), false},
      {OCT_T("01000"), false},
      {OCT_T("IM001"), false},
      {OCT_T("57P01"), false},  // PostgreSQL: session terminated
      {OCT_T("57P02"), false},  // ... because another server process crashed
      {OCT_T("57P05"), false},  // idle session time-out
      {OCT_T("08S01"), false},
      {OCT_T("58030"), false},
      {OCT_T("XX000"), false},
      {OCT_T("ZZ999"), false},  // unknown class
      {OCT_T("4200"), false},   // malformed
      {OCT_T(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Statement::isStatementErrorState(c.sqlState), c.plain) << port::toUtf8(c.sqlState);
  }
  EXPECT_FALSE(Statement::isStatementErrorState(nullptr));
}

TEST(StatementWithoutHandle, ClosedConnectionGivesFailedExecutions) {
  MySQLConnection closed(OCT_T("MySQL"), OCT_T("localhost"), OCT_T("db"), OCT_T("u"),
                         OCT_T("p"));
  Statement statement(&closed);
  EXPECT_EQ(statement.getStatementHandle(), nullptr);
  EXPECT_EQ(statement.getLastReturnCode(), SQL_INVALID_HANDLE);
  for (const Char* text : {OCT_T("SELECT 1"), static_cast<const Char*>(nullptr)}) {
    EXPECT_EQ(statement.execute(text), Statement::kExecuteFailed);
    EXPECT_EQ(statement.getLastReturnCode(), SQL_INVALID_HANDLE);  // nothing else changed
    EXPECT_EQ(WString(statement.getLastErrorText()), WString());
  }
  Statement orphan(nullptr);
  EXPECT_EQ(orphan.execute(OCT_T("SELECT 1")), Statement::kExecuteFailed);
}

class StatementOnDriver : public dbtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    connection_ = connection();
    ASSERT_EQ(connection_->connect(), 1) << port::toUtf8(connection_->getLastErrorText());
  }
  void TearDown() override {
    if (!table_.empty() && connection_ != nullptr) {
      Statement drop(connection_.get());
      // Clean-up only: a test that failed may have left no table.
      (void)drop.execute(w("DROP TABLE " + table_).c_str());
    }
    if (connection_ != nullptr) connection_->disconnect();
  }

  int32_t run(const std::string& sql, Statement* keep = nullptr) {
    if (keep != nullptr) return keep->execute(w(sql).c_str());
    Statement statement(connection_.get());
    return statement.execute(w(sql).c_str());
  }

  // A table of this process with two rows.
  void createTable() {
    table_ = dbtest::uniqueName("octdb_stmt");
    ASSERT_EQ(run("CREATE TABLE " + table_ + " (id INTEGER, v VARCHAR(20))"), 0);
    ASSERT_EQ(run("INSERT INTO " + table_ + " VALUES (1, 'a')"), 0);
    ASSERT_EQ(run("INSERT INTO " + table_ + " VALUES (2, 'b')"), 0);
  }

  std::unique_ptr<Connection> connection_;
  std::string table_;
};

// The cases that need a server: sessions to end, statements that fail
// slowly. Skipped in a build without servers.
class StatementOnServer : public StatementOnDriver {
 protected:
  void SetUp() override {
    if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the database servers";
    StatementOnDriver::SetUp();
  }
};

TEST_P(StatementOnDriver, ResultsOfStatementsThatMatchRowsOrNone) {
  createTable();
  // SQLite's and PostgreSQL's drivers answer a statement that touches no
  // row with SQL_NO_DATA, which is not success; MariaDB's answers success.
  const SQLRETURN noRows = driver() == Driver::kMariaDb ? SQL_SUCCESS : SQL_NO_DATA;
  const int32_t noRowsResult = noRows == SQL_NO_DATA ? Statement::kExecuteFailed : 0;
  struct Case {
    std::string sql;
    bool matchesRows;
  } cases[] = {
      {"UPDATE " + table_ + " SET v = 'x' WHERE id = 1", true},
      {"UPDATE " + table_ + " SET v = 'x' WHERE id = 42", false},
      {"DELETE FROM " + table_ + " WHERE id = 42", false},
      {"DELETE FROM " + table_ + " WHERE id = 2", true},
  };
  for (const Case& c : cases) {
    Statement statement(connection_.get());
    const int32_t result = statement.execute(w(c.sql).c_str());
    if (c.matchesRows) {
      EXPECT_EQ(result, 0) << c.sql;
      EXPECT_TRUE(testing::succeeded(statement.getLastReturnCode())) << c.sql;
    } else {
      EXPECT_EQ(result, noRowsResult) << c.sql;
      EXPECT_EQ(statement.getLastReturnCode(), noRows) << c.sql;
      // SQL_NO_DATA leaves no diagnostic record.
      EXPECT_EQ(statement.getNativeError(), 0) << c.sql;
      EXPECT_EQ(WString(statement.getLastErrorText()), WString()) << c.sql;
    }
  }
  auto admin = this->admin();
  EXPECT_EQ(admin->queryText("SELECT COUNT(*) FROM " + table_ + " WHERE v = 'x'").value_or("?"),
            "1");
  EXPECT_EQ(admin->queryText("SELECT COUNT(*) FROM " + table_).value_or("?"), "1");
}

TEST_P(StatementOnDriver, SyntaxErrorFailsWithTheDriversMessage) {
  Statement statement(connection_.get());
  EXPECT_EQ(statement.execute(OCT_T("SELEC 1 FRM nowhere")), Statement::kExecuteFailed);
  // The server drivers give a syntax state, which needs no link check;
  // SQLite reports every error as HY000, which does.
  EXPECT_EQ(statement.isPlainRefusal(), driver() != Driver::kSqlite)
      << port::toUtf8(statement.getSqlState());
  EXPECT_FALSE(statement.failedBeforeExecution());
  EXPECT_EQ(statement.getLastReturnCode(), SQL_ERROR);
  const std::string message = port::toUtf8(statement.getLastErrorText());
  const std::string expected = driver() == Driver::kMariaDb ? "SQL syntax" : "syntax error";
  EXPECT_NE(message.find(expected), std::string::npos) << message;
  const int32_t native = driver() == Driver::kMariaDb ? 1064 : 1;
  EXPECT_EQ(statement.getNativeError(), native);
}

TEST_P(StatementOnDriver, SecondExecutionAfterAQueryOnTheSameObject) {
  // No cursor is ever closed. PostgreSQL's driver then refuses to prepare
  // the next text (function sequence error, at the preparation); SQLite's
  // and MariaDB's close the cursor themselves and run it.
  Statement statement(connection_.get());
  ASSERT_EQ(statement.execute(OCT_T("SELECT 1")), 0);
  const int32_t again = statement.execute(OCT_T("SELECT 2"));
  if (driver() == Driver::kPostgreSql) {
    EXPECT_EQ(again, Statement::kExecuteFailed);
    EXPECT_EQ(port::toUtf8(statement.getSqlState()), "HY010");
    EXPECT_NE(WString(statement.getLastErrorText()), WString());
  } else {
    EXPECT_EQ(again, 0);
  }
  // A fresh statement on the same connection has its own handle and runs.
  Statement next(connection_.get());
  EXPECT_NE(next.getStatementHandle(), statement.getStatementHandle());
  EXPECT_EQ(next.execute(OCT_T("SELECT 2")), 0);
}

TEST_P(StatementOnDriver, NullTextIsExecutedAsTheEmptyText) {
  Statement nullText(connection_.get());
  Statement emptyText(connection_.get());
  int32_t a = nullText.execute(nullptr);
  int32_t b = emptyText.execute(OCT_T(""));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Statement::kExecuteConnectionLost);
  EXPECT_EQ(nullText.getLastReturnCode(), emptyText.getLastReturnCode());
  EXPECT_EQ(WString(nullText.getSqlState()), WString(emptyText.getSqlState()));
  EXPECT_EQ(nullText.getNativeError(), emptyText.getNativeError());
}

TEST_P(StatementOnDriver, HandleIsAllocatedAndFreedPerStatement) {
  // MariaDB's driver keeps one server-side statement per statement handle,
  // so the session's prepared-minus-closed count shows the live handles (the
  // counting query itself is one of them).
  const std::string liveStatements =
      "SELECT SUM(CASE WHEN VARIABLE_NAME = 'COM_STMT_PREPARE' THEN VARIABLE_VALUE ELSE 0 END)"
      " - SUM(CASE WHEN VARIABLE_NAME = 'COM_STMT_CLOSE' THEN VARIABLE_VALUE ELSE 0 END)"
      " FROM information_schema.SESSION_STATUS";
  const bool countable = driver() == Driver::kMariaDb;
  auto live = [&] { return std::stoi(dbtest::queryOn(*connection_, liveStatements).value_or("-99")); };
  const int before = countable ? live() : 0;
  {
    Statement first(connection_.get());
    ASSERT_NE(first.getStatementHandle(), nullptr);
    EXPECT_EQ(first.execute(OCT_T("SELECT 1")), 0);
    Statement second(connection_.get());
    ASSERT_NE(second.getStatementHandle(), nullptr);
    EXPECT_NE(second.getStatementHandle(), first.getStatementHandle());
    EXPECT_EQ(second.execute(OCT_T("SELECT 2")), 0);
    if (countable) {
      EXPECT_EQ(live(), before + 2);
    }
  }
  if (countable) {
    EXPECT_EQ(live(), before);
  }
}

// The session of the connection is ended from a second session while a
// statement runs on it.
TEST_P(StatementOnServer, SessionEndedDuringExecutionIsALostLink) {
  const std::string id = sessionId(*connection_);
  auto admin = this->admin();
  std::atomic<bool> ended{false};
  std::thread killer([&] {
    if (!dbtest::waitFor([&] {
          return admin->queryText(dbtest::sessionBusySql(driver(), id)).value_or("0") != "0";
        })) {
      return;
    }
    ended = admin->exec(dbtest::endSessionSql(driver(), id)).ok();
  });
  Statement statement(connection_.get());
  const int32_t result = statement.execute(w(dbtest::sleepSql(driver(), 20)).c_str());
  killer.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(result, Statement::kExecuteConnectionLost)
      << port::toUtf8(statement.getSqlState()) << " " << statement.getNativeError() << " "
      << port::toUtf8(statement.getLastErrorText());
  if (driver() == Driver::kPostgreSql) {
    EXPECT_EQ(port::toUtf8(statement.getSqlState()), "57P01");
    EXPECT_EQ(statement.getNativeError(), 35);
  } else {
    EXPECT_EQ(port::toUtf8(statement.getSqlState()), "08S01");
    EXPECT_EQ(statement.getNativeError(), 2013);
  }
  // The next statement finds the link gone already at its preparation,
  // which is never classed as a lost link.
  Statement next(connection_.get());
  EXPECT_EQ(next.execute(OCT_T("SELECT 1")), Statement::kExecuteFailed);
  EXPECT_EQ(port::toUtf8(next.getSqlState()).substr(0, 2), "08");
}

// The session is ended while the connection is idle. PostgreSQL's driver
// learns of it when it executes: a lost link. MariaDB's driver prepares on
// the server and learns of it at the preparation, with the very native code
// that means a lost link at execution (2013): a failed preparation is never
// a lost link, so the result is kExecuteFailed.
TEST_P(StatementOnServer, SessionEndedWhileIdle) {
  const std::string id = sessionId(*connection_);
  auto admin = this->admin();
  ASSERT_TRUE(admin->exec(dbtest::endSessionSql(driver(), id)).ok());
  ASSERT_TRUE(dbtest::waitFor([&] { return !sessionExists(*admin, id); }));
  Statement statement(connection_.get());
  const int32_t result = statement.execute(OCT_T("SELECT 1"));
  const std::string state = port::toUtf8(statement.getSqlState());
  if (driver() == Driver::kPostgreSql) {
    EXPECT_EQ(result, Statement::kExecuteConnectionLost);
    EXPECT_EQ(state, "57P01");
    EXPECT_EQ(statement.getNativeError(), 35);
  } else {
    EXPECT_EQ(result, Statement::kExecuteFailed);
    EXPECT_EQ(state, "08S01");
    EXPECT_EQ(statement.getNativeError(), 2013);
  }
  EXPECT_EQ(connection_->isAlive(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StatementOnDriver, OCTDB_ALL_REAL_DRIVERS);
INSTANTIATE_TEST_SUITE_P(Servers, StatementOnServer, testing::serverTestDbs(),
                         dbtest::driverParamName);

// The server itself goes away during an execution: a fast shutdown and a
// SIGKILL of all its processes, each on servers of this test alone.
class StatementServerOutage : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the database servers";
  }
};

TEST_P(StatementServerOutage, ServerGoneDuringExecutionIsALostLink) {
  const Driver d = GetParam();
  testing::DbServers& own = testing::DbServers::isolated(
      std::string("statement-") + dbtest::driverName(d),
      d == Driver::kPostgreSql ? testing::DbServers::kPostgreSql : testing::DbServers::kMariaDb);
  for (const char* mode : {"stop", "kill"}) {
    SCOPED_TRACE(mode);
    std::unique_ptr<Connection> c = dbtest::makeConnection(d, own);
    ASSERT_EQ(c->connect(), 1) << port::toUtf8(c->getLastErrorText());
    std::thread outage([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const bool stop = std::string(mode) == "stop";
      if (d == Driver::kPostgreSql) {
        stop ? own.stopPg() : own.killPg();
      } else {
        stop ? own.stopMariaDb() : own.killMariaDb();
      }
    });
    Statement statement(c.get());
    const int32_t result = statement.execute(w(dbtest::sleepSql(d, 20)).c_str());
    outage.join();
    EXPECT_EQ(result, Statement::kExecuteConnectionLost)
        << port::toUtf8(statement.getSqlState()) << " " << statement.getNativeError() << " "
        << port::toUtf8(statement.getLastErrorText());
    EXPECT_EQ(c->isAlive(), 0);
    if (d == Driver::kPostgreSql) {
      own.startPg();
    } else {
      own.startMariaDb();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, StatementServerOutage,
                         ::testing::Values(Driver::kPostgreSql, Driver::kMariaDb),
                         dbtest::driverParamName);

}  // namespace
}  // namespace octdb

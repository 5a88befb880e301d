// What the real ODBC drivers report, found out against the real servers.
//
// The connection and statement code classifies ODBC outcomes by return code
// and native error code (no row matched, statement failed, link lost) and
// asks SQL_ATTR_CONNECTION_DEAD whether a link is usable. These tests pin
// down what the drivers we test against actually do in those situations,
// through the same wide entry points and in the same call order (cursor
// attributes, SQLPrepareW, then SQLExecDirectW on the same handle), so that a
// driver or server upgrade that changes any of it fails here first, with the
// observed values printed as "[observed] ..." lines.
//
// The values asserted below are the ones observed with unixODBC 2.3.11,
// SQLite ODBC 0.9998 (SQLite 3.40), psqlODBC 13.02 against PostgreSQL 15 and
// MariaDB Connector/ODBC 3.1.15 against MariaDB 10.11.
//
// Links are lost for real: the session is ended from a second connection
// (pg_terminate_backend, KILL), or the server is stopped or SIGKILLed. The
// server outages use servers of their own, so that other tests running at
// the same time keep theirs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/db_servers.h"
#include "testing/odbc_util.h"

namespace octdb::testing {
namespace {

enum class Kind { kSqlite, kPostgreSql, kMariaDb };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kSqlite: return "SQLite";
    case Kind::kPostgreSql: return "PostgreSQL";
    case Kind::kMariaDb: return "MariaDB";
  }
  return "?";
}

std::string paramName(const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); }

// What each driver was seen to do.
struct Expected {
  // UPDATE or DELETE that matches no row.
  SQLRETURN noRowMatched;
  // SQL_ATTR_CONCURRENCY = SQL_CONCUR_ROWVER and SQL_ATTR_CURSOR_TYPE =
  // SQL_CURSOR_KEYSET_DRIVEN: SQL_SUCCESS, or SQL_SUCCESS_WITH_INFO with
  // 01S02 (option value changed) when the driver substitutes its own.
  SQLRETURN cursorAttributes;
  // A statement that does change rows, on a handle with those attributes:
  // psqlODBC adds 01S02 ("cursor updatability changed", native -5).
  SQLRETURN changedRows;
  // A syntax error: every driver here accepts it at SQLPrepareW and reports
  // it at execution.
  const char* syntaxState;
  SQLINTEGER syntaxNative;
  // A login with a wrong password (server drivers only).
  const char* badLoginState;
  SQLINTEGER badLoginNative;
  // Lost link. First statement on the link after the session was ended by
  // the server (pg_terminate_backend / KILL, or a clean server shutdown):
  const char* endedState;
  SQLINTEGER endedNative;
  // ... after the server was SIGKILLed:
  const char* crashedState;
  SQLINTEGER crashedNative;
  // Every later statement on the dead link:
  const char* deadState;
  SQLINTEGER deadNative;
  // SQL_ATTR_CONNECTION_DEAD read after the loss, before any statement ran
  // into it (true: the driver checks the link; false: it only knows after a
  // failed statement).
  bool deadAttributeSeesLoss;
  // A new connection while the server is down.
  const char* downState;
  SQLINTEGER downNative;
};

Expected expected(Kind kind) {
  switch (kind) {
    case Kind::kSqlite:
      return {SQL_NO_DATA, SQL_SUCCESS_WITH_INFO, SQL_SUCCESS, "HY000", 1, "", 0,
              "", 0, "", 0, "", 0, false, "", 0};
    case Kind::kPostgreSql:
      // psqlODBC reports every communication failure with its own native
      // code 35; the SQLSTATE is the server's when it said goodbye (57P01,
      // "terminating connection due to administrator command"), else 08S01.
      return {SQL_NO_DATA, SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, "42601", 1, "08001", 101,
              "57P01", 35, "08S01", 35, "08S01", 35, false, "08001", 101};
    case Kind::kMariaDb:
      // Connector/ODBC never gives SQL_NO_DATA for a data change: an UPDATE
      // or DELETE that matches no row succeeds with a row count of 0.
      // It reports a lost link once with the client library's 2013
      // ("Lost connection to server during query") and then treats the link
      // as closed (08003, native 0). Its SQL_ATTR_CONNECTION_DEAD pings the
      // server, and a failed ping closes the link just the same.
      return {SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_SUCCESS, "42000", 1064, "28000", 1045,
              "08S01", 2013, "08S01", 2013, "08003", 0, true, "HY000", 2002};
  }
  return {};
}

std::string connectionText(Kind kind, const DbServers& s, const std::string& password) {
  switch (kind) {
    case Kind::kSqlite:
      return "DSN=" + s.sqliteDsn() + ";";
    case Kind::kPostgreSql:
      // libpq takes a folder as its host: the Unix socket in it, default port.
      return "DRIVER={" + s.pgDriver() + "};Servername=" + s.pgSocketDir() +
             ";Database=" + s.database() + ";UID=" + s.user() + ";PWD=" + password + ";";
    case Kind::kMariaDb:
      return "DRIVER={" + s.mariaDbDriver() + "};Server=" + s.mariaDbHost() +
             ";Port=" + std::to_string(s.mariaDbPort()) + ";Database=" + s.database() +
             ";User=" + s.user() + ";Password=" + password + ";Option=3;";
  }
  return {};
}

std::string connectionText(Kind kind, const DbServers& s) {
  return connectionText(kind, s, s.password());
}

void observe(Kind kind, const std::string& what, const std::string& text) {
  std::cout << "[observed] " << kindName(kind) << " " << what << ": " << text << std::endl;
}

void observe(Kind kind, const std::string& what, const CallResult& r) {
  observe(kind, what, r.str());
}

std::string deadText(const std::optional<SQLUINTEGER>& dead) {
  if (!dead) return "call failed";
  if (*dead == SQL_CD_TRUE) return "SQL_CD_TRUE";
  if (*dead == SQL_CD_FALSE) return "SQL_CD_FALSE";
  return std::to_string(*dead);
}

// A failed call with the given first diagnostic record.
void expectError(const CallResult& r, const char* state, SQLINTEGER native) {
  EXPECT_EQ(r.rc, SQL_ERROR) << r.str();
  EXPECT_EQ(r.sqlState(), state) << r.str();
  EXPECT_EQ(r.nativeError(), native) << r.str();
}

// The first statement after a crash of the server: the backend either dies
// with the postmaster (the driver sees the socket close: 08S01) or is told
// first to terminate (57P01), depending on which comes first. Both are the
// lost link; anything else is not.
void expectCrashError(const CallResult& r, const char* state,
                      SQLINTEGER native) {
  EXPECT_EQ(r.rc, SQL_ERROR) << r.str();
  const std::string got = r.sqlState();
  if (std::string(state) == "08S01" && got == "57P01") {
    EXPECT_EQ(r.nativeError(), native) << r.str();
    return;
  }
  EXPECT_EQ(got, state) << r.str();
  EXPECT_EQ(r.nativeError(), native) << r.str();
}

// A table name no other test process uses at the same time.
std::string uniqueTable() {
  static std::atomic<int> counter{0};
  return "octdb_probe_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The calls a product statement makes on a fresh handle: the two cursor
// attributes, then prepare, then direct execution of the same text.
struct ProductSequence {
  CallResult concurrency;
  CallResult cursorType;
  CallResult prepare;
  std::optional<CallResult> execDirect;  // not reached when prepare failed
  SQLLEN rowCount = -1;
};

ProductSequence runProductSequence(OdbcConnection& c, const std::string& sql) {
  ProductSequence p;
  OdbcStatement st(c);
  const octdb::WString text = toU16(sql);
  p.concurrency = st.setAttr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_ROWVER);
  p.cursorType = st.setAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN);
  p.prepare = st.prepare(text);
  if (p.prepare.ok()) {
    p.execDirect = st.execDirect(text);
    p.rowCount = st.rowCount();
  }
  return p;
}

void observe(Kind kind, const std::string& what, const ProductSequence& p) {
  observe(kind, what + " [concurrency attribute]", p.concurrency);
  observe(kind, what + " [cursor type attribute]", p.cursorType);
  observe(kind, what + " [SQLPrepareW]", p.prepare);
  if (p.execDirect) observe(kind, what + " [SQLExecDirectW]", *p.execDirect);
}

class OdbcProbeBase : public ::testing::TestWithParam<Kind> {
 protected:
  // Before the fixture (and its connection members) exists: the driver
  // manager reads ODBCSYSINI when the process allocates its first
  // environment.
  static void SetUpTestSuite() { DbServers::instance(); }
  void SetUp() override { servers_ = &DbServers::instance(); }
  Kind kind() const { return GetParam(); }
  Expected want() const { return expected(kind()); }
  std::string text() const { return connectionText(kind(), *servers_); }

  void connectOrFail(OdbcConnection& c, const std::string& connectionText) {
    CallResult r = c.connect(connectionText);
    ASSERT_TRUE(r.ok()) << connectionText << ": " << r.str();
  }

  DbServers* servers_ = nullptr;
};

// --- every driver ---------------------------------------------------------------

class OdbcDriver : public OdbcProbeBase {
 protected:
  void SetUp() override {
    OdbcProbeBase::SetUp();
    ASSERT_NO_FATAL_FAILURE(connectOrFail(c_, text()));
    table_ = uniqueTable();
    ASSERT_TRUE(c_.exec("CREATE TABLE " + table_ + " (id INTEGER, v VARCHAR(20))").ok())
        << c_.exec("SELECT 1").str();
    CallResult r = c_.exec("INSERT INTO " + table_ + " VALUES (1, 'a')");
    ASSERT_TRUE(r.ok()) << r.str();
  }
  void TearDown() override {
    if (c_.connected() && !table_.empty()) c_.exec("DROP TABLE " + table_);
  }

  OdbcConnection c_;
  std::string table_;
};

TEST_P(OdbcDriver, ConnectsToTheProjectServer) {
  observe(kind(), "completed connection text", toUtf8(c_.completedText()));
  EXPECT_EQ(c_.queryText("SELECT 1"), std::optional<std::string>("1")) << c_.lastQuery().str();
  std::optional<SQLUINTEGER> dead = c_.connectionDead();
  EXPECT_EQ(dead, std::optional<SQLUINTEGER>(SQL_CD_FALSE)) << c_.lastAttrCall().str();

  switch (kind()) {
    case Kind::kSqlite:
      EXPECT_EQ(c_.queryText("SELECT file FROM pragma_database_list WHERE name = 'main'"),
                std::optional<std::string>(servers_->value("OCTDB_SQLITE_DB")))
          << c_.lastQuery().str();
      break;
    case Kind::kPostgreSql: {
      EXPECT_EQ(c_.queryText("SELECT current_user || '@' || current_database()"),
                std::optional<std::string>("octdb@octdb"));
      // A Unix-socket session has no server address.
      EXPECT_EQ(c_.queryText("SELECT inet_server_addr()"), std::nullopt);
      EXPECT_TRUE(c_.lastQuery().ok()) << c_.lastQuery().str();
      EXPECT_EQ(c_.queryText("SELECT current_setting('port')"),
                std::optional<std::string>(std::to_string(servers_->pgPort())));
      // The folder given as Servername is kept as the server; the port stays
      // empty, which means the default.
      const std::string completed = toUtf8(c_.completedText());
      EXPECT_NE(completed.find("SERVER=" + servers_->pgSocketDir() + ";"), std::string::npos)
          << completed;
      EXPECT_NE(completed.find(";PORT=;"), std::string::npos) << completed;
      break;
    }
    case Kind::kMariaDb:
      EXPECT_EQ(c_.queryText("SELECT CURRENT_USER()"),
                std::optional<std::string>("octdb@127.0.0.1"));
      EXPECT_EQ(c_.queryText("SELECT @@port"),
                std::optional<std::string>(std::to_string(servers_->mariaDbPort())));
      EXPECT_EQ(c_.queryText("SELECT DATABASE()"), std::optional<std::string>("octdb"));
      break;
  }
}

TEST_P(OdbcDriver, CursorAttributesOfTheProductStatement) {
  OdbcStatement st(c_);
  CallResult concurrency = st.setAttr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_ROWVER);
  CallResult cursorType = st.setAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN);
  observe(kind(), "SQL_ATTR_CONCURRENCY=SQL_CONCUR_ROWVER", concurrency);
  observe(kind(), "SQL_ATTR_CURSOR_TYPE=SQL_CURSOR_KEYSET_DRIVEN", cursorType);
  for (const CallResult* r : {&concurrency, &cursorType}) {
    EXPECT_EQ(r->rc, want().cursorAttributes) << r->str();
    if (want().cursorAttributes == SQL_SUCCESS_WITH_INFO) {
      EXPECT_EQ(r->sqlState(), "01S02") << r->str();
    }
  }
  // The handle still runs statements with whatever the driver substituted.
  CallResult insert = st.execDirect(toU16("INSERT INTO " + table_ + " VALUES (2, 'b')"));
  observe(kind(), "INSERT on that handle", insert);
  EXPECT_EQ(insert.rc, want().changedRows) << insert.str();
  if (want().changedRows == SQL_SUCCESS_WITH_INFO) {
    EXPECT_EQ(insert.sqlState(), "01S02");
  }
  EXPECT_EQ(st.rowCount(), 1);
  EXPECT_EQ(c_.countRows("SELECT id FROM " + table_), 2) << c_.lastQuery().str();
}

TEST_P(OdbcDriver, StatementMatchingNoRow) {
  const std::string update = "UPDATE " + table_ + " SET v = 'x' WHERE id = 42";
  const std::string remove = "DELETE FROM " + table_ + " WHERE id = 42";
  {
    OdbcStatement st(c_);
    CallResult r = st.execDirect(toU16(update));
    observe(kind(), "UPDATE matching no row, SQLExecDirectW", r);
    EXPECT_EQ(r.rc, want().noRowMatched) << r.str();
    EXPECT_TRUE(r.diag.empty()) << r.str();
    EXPECT_EQ(st.rowCount(), 0);
  }
  {
    OdbcStatement st(c_);
    CallResult prepared = st.prepare(toU16(update));
    EXPECT_EQ(prepared.rc, SQL_SUCCESS) << prepared.str();
    CallResult r = st.execute();
    observe(kind(), "UPDATE matching no row, SQLPrepareW + SQLExecute", r);
    EXPECT_EQ(r.rc, want().noRowMatched) << r.str();
    EXPECT_TRUE(r.diag.empty()) << r.str();
  }
  {
    ProductSequence p = runProductSequence(c_, update);
    observe(kind(), "UPDATE matching no row, product sequence", p);
    EXPECT_EQ(p.prepare.rc, SQL_SUCCESS) << p.prepare.str();
    ASSERT_TRUE(p.execDirect.has_value());
    EXPECT_EQ(p.execDirect->rc, want().noRowMatched) << p.execDirect->str();
    EXPECT_TRUE(p.execDirect->diag.empty()) << p.execDirect->str();
    EXPECT_EQ(p.rowCount, 0);
  }
  {
    ProductSequence p = runProductSequence(c_, remove);
    observe(kind(), "DELETE matching no row, product sequence", p);
    ASSERT_TRUE(p.execDirect.has_value());
    EXPECT_EQ(p.execDirect->rc, want().noRowMatched) << p.execDirect->str();
  }
  // A statement that matches a row succeeds, also when it changes nothing.
  {
    ProductSequence p = runProductSequence(c_, "UPDATE " + table_ + " SET v = 'a' WHERE id = 1");
    observe(kind(), "UPDATE matching one row, product sequence", p);
    ASSERT_TRUE(p.execDirect.has_value());
    EXPECT_EQ(p.execDirect->rc, want().changedRows) << p.execDirect->str();
    EXPECT_EQ(p.rowCount, 1);
  }
}

TEST_P(OdbcDriver, SyntaxErrorIsReportedAtExecution) {
  const std::string bad = "SELEC 1 FRM nowhere";
  {
    OdbcStatement st(c_);
    CallResult prepared = st.prepare(toU16(bad));
    observe(kind(), "syntax error, SQLPrepareW", prepared);
    EXPECT_EQ(prepared.rc, SQL_SUCCESS) << prepared.str();
    CallResult executed = st.execute();
    observe(kind(), "syntax error, SQLExecute", executed);
    expectError(executed, want().syntaxState, want().syntaxNative);
    EXPECT_NE(executed.message().find("SELEC"), std::string::npos) << executed.str();
  }
  {
    OdbcStatement st(c_);
    CallResult r = st.execDirect(toU16(bad));
    observe(kind(), "syntax error, SQLExecDirectW", r);
    expectError(r, want().syntaxState, want().syntaxNative);
  }
  {
    ProductSequence p = runProductSequence(c_, bad);
    observe(kind(), "syntax error, product sequence", p);
    EXPECT_EQ(p.prepare.rc, SQL_SUCCESS) << p.prepare.str();
    ASSERT_TRUE(p.execDirect.has_value());
    expectError(*p.execDirect, want().syntaxState, want().syntaxNative);
  }
  // The connection is still usable afterwards.
  EXPECT_EQ(c_.queryText("SELECT 1"), std::optional<std::string>("1")) << c_.lastQuery().str();
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcDriver,
                         ::testing::Values(Kind::kSqlite, Kind::kPostgreSql, Kind::kMariaDb),
                         paramName);

TEST(OdbcSqliteDataSources, TwoDataSourcesAreTwoFiles) {
  DbServers& s = DbServers::instance();
  OdbcConnection one;
  OdbcConnection two;
  ASSERT_TRUE(one.connect("DSN=" + s.sqliteDsn()).ok());
  ASSERT_TRUE(two.connect("DSN=" + s.sqliteDsn2() + ";").ok());
  EXPECT_EQ(two.queryText("SELECT file FROM pragma_database_list WHERE name = 'main'"),
            std::optional<std::string>(s.value("OCTDB_SQLITE_DB2")));
  const std::string table = uniqueTable();
  ASSERT_TRUE(one.exec("CREATE TABLE " + table + " (id INTEGER)").ok());
  EXPECT_EQ(one.countRows("SELECT id FROM " + table), 0);
  EXPECT_EQ(two.countRows("SELECT id FROM " + table), -1);
  EXPECT_EQ(two.lastQuery().rc, SQL_ERROR);
  one.exec("DROP TABLE " + table);
}

// --- server drivers -------------------------------------------------------------

class OdbcServerDriver : public OdbcProbeBase {};

TEST_P(OdbcServerDriver, WrongPasswordIsRefused) {
  const std::string wrong = "wrong-pw-4711";
  OdbcConnection c;
  CallResult r = c.connect(connectionText(kind(), *servers_, wrong));
  observe(kind(), "login with a wrong password", r);
  expectError(r, want().badLoginState, want().badLoginNative);
  EXPECT_FALSE(c.connected());
  for (const DiagRecord& d : r.diag) {
    EXPECT_EQ(d.message.find(wrong), std::string::npos) << d.message;
  }
}

// The shapes of connection text the product builds, accepted by the drivers
// and by the project's data sources.
TEST_P(OdbcServerDriver, ProductConnectionTexts) {
  const DbServers& s = *servers_;
  std::vector<std::string> texts;
  std::string dsn;
  if (kind() == Kind::kPostgreSql) {
    texts.push_back("Driver={" + s.pgDriver() + "};Database=" + s.database() +
                    ";Server=" + s.pgSocketDir() + ";Uid=" + s.user() + ";Pwd=" + s.password() + ";");
    dsn = s.value("OCTDB_PG_DSN");
    texts.push_back("DSN=" + s.value("OCTDB_PG_LOGIN_DSN"));
  } else {
    const std::string port = std::to_string(s.mariaDbPort());
    texts.push_back("Driver={" + s.mariaDbDriver() + "};Database=" + s.database() + ";Uid=" +
                    s.user() + ";Pwd=" + s.password() + ";Server=" + s.mariaDbHost() +
                    ";Port=" + port + ";Option=3");
    // Without a database, with a blank before the first key.
    texts.push_back("Driver={" + s.mariaDbDriver() + "}; Uid=" + s.user() + ";Pwd=" +
                    s.password() + ";Server=" + s.mariaDbHost() + ";Port=" + port + ";Option=3");
    dsn = s.value("OCTDB_MARIADB_DSN");
    texts.push_back("DSN=" + s.value("OCTDB_MARIADB_LOGIN_DSN"));
  }
  texts.push_back("DSN=" + dsn + ";Uid=" + s.user() + ";Pwd=" + s.password() + ";");
  for (const std::string& t : texts) {
    OdbcConnection c;
    CallResult r = c.connect(t);
    EXPECT_TRUE(r.ok()) << t << ": " << r.str();
    EXPECT_EQ(c.queryText("SELECT 1"), std::optional<std::string>("1")) << t;
  }
  // The credential-less data source needs the credentials of the text.
  OdbcConnection bare;
  CallResult r = bare.connect("DSN=" + dsn);
  observe(kind(), "DSN without credentials", r);
  EXPECT_EQ(r.rc, SQL_ERROR) << r.str();

  if (kind() == Kind::kMariaDb) {
    OdbcConnection noDatabase;
    ASSERT_TRUE(noDatabase.connect(texts[1]).ok());
    auto db = noDatabase.queryText("SELECT DATABASE()");
    EXPECT_EQ(db, std::nullopt);
    EXPECT_TRUE(noDatabase.lastQuery().ok()) << noDatabase.lastQuery().str();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, OdbcServerDriver,
                         ::testing::Values(Kind::kPostgreSql, Kind::kMariaDb), paramName);

// --- lost links -------------------------------------------------------------------

class OdbcLostLink : public OdbcProbeBase {
 protected:
  // The server's id of a session.
  std::string sessionId(OdbcConnection& c) {
    auto id = c.queryText(kind() == Kind::kPostgreSql ? "SELECT pg_backend_pid()"
                                                      : "SELECT CONNECTION_ID()");
    EXPECT_TRUE(id.has_value()) << c.lastQuery().str();
    return id.value_or("0");
  }

  // Ends a session from another connection and waits until the server has
  // let it go.
  void endSession(OdbcConnection& other, const std::string& id) {
    CallResult r = other.exec(kind() == Kind::kPostgreSql
                                  ? "SELECT pg_terminate_backend(" + id + ")"
                                  : "KILL " + id);
    ASSERT_TRUE(r.ok()) << r.str();
    const std::string q =
        kind() == Kind::kPostgreSql
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + id
            : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id;
    for (int i = 0; i < 200; ++i) {
      auto n = other.queryText(q);
      ASSERT_TRUE(n.has_value()) << other.lastQuery().str();
      if (*n == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "session " << id << " still there";
  }
};

// The statement that runs into the loss is a plain SQLExecDirectW.
TEST_P(OdbcLostLink, SessionEndedByTheServerThenExecDirect) {
  OdbcConnection a;
  OdbcConnection b;
  ASSERT_NO_FATAL_FAILURE(connectOrFail(a, text()));
  ASSERT_NO_FATAL_FAILURE(connectOrFail(b, text()));
  ASSERT_NO_FATAL_FAILURE(endSession(b, sessionId(a)));

  CallResult first = a.exec("SELECT 1");
  observe(kind(), "session ended, first SQLExecDirectW", first);
  expectError(first, want().endedState, want().endedNative);

  std::optional<SQLUINTEGER> dead = a.connectionDead();
  observe(kind(), "session ended, SQL_ATTR_CONNECTION_DEAD after the failed statement", deadText(dead));
  EXPECT_EQ(dead, std::optional<SQLUINTEGER>(SQL_CD_TRUE)) << a.lastAttrCall().str();

  for (int i = 0; i < 2; ++i) {
    CallResult next = a.exec("SELECT 1");
    observe(kind(), "session ended, next SQLExecDirectW", next);
    expectError(next, want().deadState, want().deadNative);
  }
  // No reconnection of its own: the link stays dead; a new one works.
  EXPECT_TRUE(a.disconnect().ok());
  ASSERT_NO_FATAL_FAILURE(connectOrFail(a, text()));
  EXPECT_EQ(a.queryText("SELECT 1"), std::optional<std::string>("1")) << a.lastQuery().str();
}

// The product's order: the alive check first, then a statement with the
// cursor attributes, SQLPrepareW and SQLExecDirectW.
TEST_P(OdbcLostLink, SessionEndedByTheServerThenProductSequence) {
  OdbcConnection a;
  OdbcConnection b;
  ASSERT_NO_FATAL_FAILURE(connectOrFail(a, text()));
  ASSERT_NO_FATAL_FAILURE(connectOrFail(b, text()));
  ASSERT_NO_FATAL_FAILURE(endSession(b, sessionId(a)));

  std::optional<SQLUINTEGER> dead = a.connectionDead();
  observe(kind(), "session ended, SQL_ATTR_CONNECTION_DEAD before any statement", deadText(dead));
  ASSERT_TRUE(dead.has_value()) << a.lastAttrCall().str();
  EXPECT_EQ(*dead, want().deadAttributeSeesLoss ? SQL_CD_TRUE : SQL_CD_FALSE);

  ProductSequence p = runProductSequence(a, "SELECT 1");
  observe(kind(), "session ended, product sequence", p);
  if (want().deadAttributeSeesLoss) {
    // The alive check has closed the link already: every call is refused.
    expectError(p.concurrency, want().deadState, want().deadNative);
    expectError(p.prepare, want().deadState, want().deadNative);
    EXPECT_FALSE(p.execDirect.has_value());
  } else {
    // Preparing is local; the execution runs into the loss.
    EXPECT_EQ(p.prepare.rc, SQL_SUCCESS) << p.prepare.str();
    ASSERT_TRUE(p.execDirect.has_value());
    expectError(*p.execDirect, want().endedState, want().endedNative);
    dead = a.connectionDead();
    observe(kind(), "session ended, SQL_ATTR_CONNECTION_DEAD after the failed statement", deadText(dead));
    EXPECT_EQ(dead, std::optional<SQLUINTEGER>(SQL_CD_TRUE));
  }
  ProductSequence next = runProductSequence(a, "SELECT 1");
  observe(kind(), "session ended, next product sequence", next);
  if (next.execDirect) {
    expectError(*next.execDirect, want().deadState, want().deadNative);
  } else {
    expectError(next.prepare, want().deadState, want().deadNative);
  }
}

// The server goes away under open links: a clean stop, then a SIGKILL; both
// times the server comes back before the old link is used again.
TEST_P(OdbcLostLink, ServerStoppedAndKilled) {
  DbServers& iso = DbServers::isolated(
      std::string("probe-") + (kind() == Kind::kPostgreSql ? "pg" : "mariadb"),
      kind() == Kind::kPostgreSql ? DbServers::kPostgreSql : DbServers::kMariaDb);
  for (const bool crash : {false, true}) {
    const std::string how = crash ? "server SIGKILLed" : "server stopped";
    SCOPED_TRACE(how);
    const std::string connection = connectionText(kind(), iso);
    OdbcConnection raw;      // runs straight into the loss
    OdbcConnection checked;  // asks SQL_ATTR_CONNECTION_DEAD first
    ASSERT_NO_FATAL_FAILURE(connectOrFail(raw, connection));
    ASSERT_NO_FATAL_FAILURE(connectOrFail(checked, connection));
    ASSERT_EQ(raw.queryText("SELECT 1"), std::optional<std::string>("1"));

    if (kind() == Kind::kPostgreSql) {
      crash ? iso.killPg() : iso.stopPg();
    } else {
      crash ? iso.killMariaDb() : iso.stopMariaDb();
    }

    CallResult first = raw.exec("SELECT 1");
    observe(kind(), how + ", first SQLExecDirectW", first);
    if (crash) {
      expectCrashError(first, want().crashedState, want().crashedNative);
    } else {
      expectError(first, want().endedState, want().endedNative);
    }
    CallResult second = raw.exec("SELECT 1");
    observe(kind(), how + ", next SQLExecDirectW", second);
    expectError(second, want().deadState, want().deadNative);
    EXPECT_EQ(raw.connectionDead(), std::optional<SQLUINTEGER>(SQL_CD_TRUE));

    std::optional<SQLUINTEGER> dead = checked.connectionDead();
    observe(kind(), how + ", SQL_ATTR_CONNECTION_DEAD before any statement", deadText(dead));
    EXPECT_EQ(dead, std::optional<SQLUINTEGER>(want().deadAttributeSeesLoss ? SQL_CD_TRUE
                                                                           : SQL_CD_FALSE));

    OdbcConnection whileDown;
    CallResult refused = whileDown.connect(connection);
    observe(kind(), how + ", connecting while the server is down", refused);
    expectError(refused, want().downState, want().downNative);

    if (kind() == Kind::kPostgreSql) {
      iso.startPg();
    } else {
      iso.startMariaDb();
    }
    // The old links stay dead after the server is back; a new link works.
    CallResult afterRestart = raw.exec("SELECT 1");
    observe(kind(), how + ", old link after the server is back", afterRestart);
    expectError(afterRestart, want().deadState, want().deadNative);
    if (!want().deadAttributeSeesLoss) {
      CallResult checkedFirst = checked.exec("SELECT 1");
      observe(kind(), how + ", first statement of the other old link after the server is back",
              checkedFirst);
      if (crash) {
        expectCrashError(checkedFirst, want().crashedState, want().crashedNative);
      } else {
        expectError(checkedFirst, want().endedState, want().endedNative);
      }
    }
    OdbcConnection fresh;
    ASSERT_NO_FATAL_FAILURE(connectOrFail(fresh, connectionText(kind(), iso)));
    EXPECT_EQ(fresh.queryText("SELECT 1"), std::optional<std::string>("1"));
  }
}

// The product asks for SQL_CP_ONE_PER_DRIVER process-wide. With the
// project's odbcinst.ini (no CPTimeout) unixODBC pools nothing: a reconnect
// is a new session. Checked in a child process, since the attribute cannot be
// taken back.
TEST_P(OdbcLostLink, PoolingAttributeGivesNewSessions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string connection = text();
  const bool postgres = kind() == Kind::kPostgreSql;
  EXPECT_EXIT(
      {
        SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                      reinterpret_cast<SQLPOINTER>(SQL_CP_ONE_PER_DRIVER), 0);
        std::string ids[2];
        for (std::string& id : ids) {
          OdbcConnection c;
          if (!c.connect(connection).ok()) std::_Exit(2);
          id = c.queryText(postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()")
                   .value_or("");
          c.disconnect();
        }
        std::cerr << "sessions " << ids[0] << " and " << ids[1] << std::endl;
        std::_Exit(!ids[0].empty() && !ids[1].empty() && ids[0] != ids[1] ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "sessions [0-9]+ and [0-9]+");
}

INSTANTIATE_TEST_SUITE_P(Servers, OdbcLostLink,
                         ::testing::Values(Kind::kPostgreSql, Kind::kMariaDb), paramName);

// --- the fault table ------------------------------------------------------------
//
// Each fault once between two statements and once with a statement in flight,
// on servers of their own (PostgreSQL durable). Two links see each fault
// between statements: "raw" runs straight into it, "checked" asks
// SQL_ATTR_CONNECTION_DEAD first and runs its first statement only once the
// server is back. A third link has a statement running when the fault hits.

// A diagnostic the driver gave: SQLSTATE and native code.
struct Report {
  std::string state;
  SQLINTEGER native;
  bool operator==(const Report& o) const { return state == o.state && native == o.native; }
};

std::string reportText(const Report& r) {
  return r.state + "/" + std::to_string(r.native);
}

struct FaultCase {
  const char* name;
  Kind kind;
  // The fault, and what brings the server back afterwards (null: nothing
  // to do, it is back or never went).
  void (*fault)(DbServers&);
  void (*recover)(DbServers&);
  // What the driver reports (any of the alternatives; which one depends on
  // whether the server's goodbye reached the driver before the socket
  // closed): the first statement on the link after the fault, and
  // SQL_ATTR_CONNECTION_DEAD after it;
  std::vector<Report> first;
  bool deadAfterFailure;
  // every later statement;
  std::vector<Report> next;
  // SQL_ATTR_CONNECTION_DEAD before any statement has run into the loss;
  bool deadSeenBefore;
  // the statement in flight when the fault hits (empty: the fault does not
  // meet a running statement, as an idle timeout).
  std::vector<Report> inFlight;
};

// The fault cases' servers: one set per server kind, for this program only.
DbServers& faultServers(Kind kind) {
  return kind == Kind::kPostgreSql
             ? DbServers::isolated("probe-faults-pg", DbServers::kPostgreSql, DbServers::kDurable)
             : DbServers::isolated("probe-faults-mariadb", DbServers::kMariaDb);
}

const char* kIdleTimeoutSql = "ALTER ROLE octdb SET idle_session_timeout = 1000";
const char* kIdleTimeoutOffSql = "ALTER ROLE octdb RESET idle_session_timeout";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const std::vector<FaultCase>& faultCases() {
  // psqlODBC has two ways of reporting a lost link. When it notices the
  // loss itself it answers native 35: the server's goodbye as SQLSTATE
  // (57P01 shutdown or terminated, 57P05 idle timeout), else 08S01;
  // SQL_ATTR_CONNECTION_DEAD is true afterwards and every later statement
  // gets 08S01/35. When libpq notices it (the server went away without a
  // word the driver read: an immediate stop, a crash of another backend) it
  // answers native 1 with the goodbye it found (57P01, 57P02) or HY000
  // "server closed the connection unexpectedly"; SQL_ATTR_CONNECTION_DEAD
  // stays false, and every later statement is HY000/1 again. Before any
  // statement the attribute never sees the loss. A statement in flight is
  // always reported with native 35.
  static const Report kP01_35{"57P01", 35}, kP01_1{"57P01", 1}, kS01{"08S01", 35},
      kHY_1{"HY000", 1};
  // Connector/ODBC reports every loss once with the client library's 2013
  // and then treats the link as closed (08003, native 0); its
  // SQL_ATTR_CONNECTION_DEAD pings the server.
  static const Report kLost{"08S01", 2013}, kClosed{"08003", 0};
  static const std::vector<FaultCase> cases = {
      {"immediate stop", Kind::kPostgreSql, [](DbServers& s) { s.crashPg(); },
       [](DbServers& s) { s.startPg(); }, {kP01_1, kHY_1}, false, {kHY_1}, false,
       {kP01_35, kS01}},
      {"fast stop", Kind::kPostgreSql, [](DbServers& s) { s.stopPg(); },
       [](DbServers& s) { s.startPg(); }, {kP01_35}, true, {kS01}, false, {kP01_35}},
      {"SIGKILL of the postmaster", Kind::kPostgreSql, [](DbServers& s) { s.killPgPostmaster(); },
       [](DbServers& s) { s.startPg(); }, {kP01_35, kS01}, true, {kS01}, false, {kS01, kP01_35}},
      {"SIGKILL of the session's backend", Kind::kPostgreSql,
       [](DbServers& s) { s.killPgSessions(); }, nullptr, {kS01}, true, {kS01}, false, {kS01}},
      {"pg_terminate_backend", Kind::kPostgreSql, [](DbServers& s) { s.terminatePgSessions(); },
       nullptr, {kP01_35}, true, {kS01}, false, {kP01_35}},
      {"restart", Kind::kPostgreSql, [](DbServers& s) { s.restartPg(); }, nullptr, {kP01_35},
       true, {kS01}, false, {kP01_35}},
      {"crash of another session's backend", Kind::kPostgreSql,
       [](DbServers& s) { s.crashOtherPgSession(); }, nullptr, {{"57P02", 1}, kHY_1}, false,
       {kHY_1}, false, {{"57P02", 35}, kS01}},
      {"idle_session_timeout", Kind::kPostgreSql, [](DbServers&) { sleepMs(1600); }, nullptr,
       {{"57P05", 35}}, true, {kS01}, false, {}},
      {"SIGKILL", Kind::kMariaDb, [](DbServers& s) { s.killMariaDb(); },
       [](DbServers& s) { s.startMariaDb(); }, {kLost}, true, {kClosed}, true, {kLost}},
      {"shutdown", Kind::kMariaDb, [](DbServers& s) { s.stopMariaDb(); },
       [](DbServers& s) { s.startMariaDb(); }, {kLost}, true, {kClosed}, true, {kLost}},
      {"KILL CONNECTION", Kind::kMariaDb, [](DbServers& s) { s.killMariaDbSessions(); }, nullptr,
       {kLost}, true, {kClosed}, true, {kLost}},
      {"restart", Kind::kMariaDb, [](DbServers& s) { s.restartMariaDb(); }, nullptr, {kLost},
       true, {kClosed}, true, {kLost}},
  };
  return cases;
}

std::string markedAdminText(Kind kind, const DbServers& s) {
  std::string text = connectionText(kind, s);
  // Left out of the sessions the faults act on.
  if (kind == Kind::kPostgreSql) text += "pqopt={application_name=octdb-admin-probe};";
  return text;
}

bool matchesAny(const CallResult& r, const std::vector<Report>& any) {
  for (const Report& want : any) {
    if (r.rc == SQL_ERROR && Report{r.sqlState(), r.nativeError()} == want) return true;
  }
  return false;
}

std::string reportsText(const std::vector<Report>& any) {
  std::string text;
  for (const Report& r : any) text += (text.empty() ? "" : " or ") + reportText(r);
  return text;
}

class OdbcFaultTable : public OdbcProbeBase {
 protected:
  // Waits until the statement containing marker runs on the server.
  void waitRunning(DbServers& s, const std::string& marker) {
    OdbcConnection admin;
    ASSERT_NO_FATAL_FAILURE(connectOrFail(admin, markedAdminText(kind(), s)));
    const std::string q =
        kind() == Kind::kPostgreSql
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" +
                  marker + "%' AND pid <> pg_backend_pid()"
            : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
                  "%' AND ID <> CONNECTION_ID()";
    for (int i = 0; i < 400; ++i) {
      if (admin.queryText(q) == std::optional<std::string>("1")) return;
      sleepMs(10);
    }
    FAIL() << "the statement " << marker << " does not show up as running";
  }
};

TEST_P(OdbcFaultTable, DriverReportsPerFault) {
  DbServers& iso = faultServers(kind());
  const std::string text = connectionText(kind(), iso);
  for (const FaultCase& c : faultCases()) {
    if (c.kind != kind()) continue;
    SCOPED_TRACE(c.name);
    const bool idle = c.inFlight.empty();
    if (idle) iso.pgSql(kIdleTimeoutSql);
    OdbcConnection raw;
    OdbcConnection checked;
    ASSERT_NO_FATAL_FAILURE(connectOrFail(raw, text));
    ASSERT_NO_FATAL_FAILURE(connectOrFail(checked, text));
    ASSERT_EQ(raw.queryText("SELECT 1"), std::optional<std::string>("1"));
    ASSERT_EQ(checked.queryText("SELECT 1"), std::optional<std::string>("1"));

    // The statement in flight: a sleep the fault cuts short.
    std::optional<OdbcConnection> busy;
    std::thread runner;
    CallResult inFlight;
    const std::string sleep = kind() == Kind::kPostgreSql ? "pg_sleep(4.5)" : "SLEEP(4.5)";
    if (!idle) {
      busy.emplace();
      ASSERT_NO_FATAL_FAILURE(connectOrFail(*busy, text));
      runner = std::thread([&] { inFlight = busy->exec("SELECT " + sleep); });
      waitRunning(iso, sleep);  // a failure here still lets the runner end
    }
    c.fault(iso);
    if (runner.joinable()) runner.join();

    CallResult first = raw.exec("SELECT 1");
    const std::optional<SQLUINTEGER> deadAfter = raw.connectionDead();
    if (c.recover) c.recover(iso);
    if (idle) iso.pgSql(kIdleTimeoutOffSql);
    const std::optional<SQLUINTEGER> deadBefore = checked.connectionDead();
    CallResult checkedFirst = checked.exec("SELECT 1");
    CallResult next = raw.exec("SELECT 1");
    CallResult third = raw.exec("SELECT 1");

    const std::string what = std::string(c.name) + ", ";
    if (!idle) observe(kind(), what + "statement in flight", inFlight);
    observe(kind(), what + "first statement", first);
    observe(kind(), what + "SQL_ATTR_CONNECTION_DEAD after it", deadText(deadAfter));
    observe(kind(), what + "next statements (server back)", next.str() + " | " + third.str());
    observe(kind(), what + "SQL_ATTR_CONNECTION_DEAD before any statement (server back)",
            deadText(deadBefore));
    observe(kind(), what + "first statement of that link", checkedFirst);

    if (!idle) {
      EXPECT_TRUE(matchesAny(inFlight, c.inFlight))
          << inFlight.str() << ", want " << reportsText(c.inFlight);
    }
    EXPECT_TRUE(matchesAny(first, c.first)) << first.str() << ", want " << reportsText(c.first);
    EXPECT_EQ(deadAfter,
              std::optional<SQLUINTEGER>(c.deadAfterFailure ? SQL_CD_TRUE : SQL_CD_FALSE))
        << raw.lastAttrCall().str();
    for (const CallResult* later : {&next, &third}) {
      EXPECT_TRUE(matchesAny(*later, c.next)) << later->str() << ", want " << reportsText(c.next);
    }
    EXPECT_EQ(deadBefore,
              std::optional<SQLUINTEGER>(c.deadSeenBefore ? SQL_CD_TRUE : SQL_CD_FALSE));
    // A link that saw the loss in its alive check refuses every statement;
    // one that did not meets the loss with its first statement.
    const std::vector<Report>& wantChecked = c.deadSeenBefore ? c.next : c.first;
    EXPECT_TRUE(matchesAny(checkedFirst, wantChecked))
        << checkedFirst.str() << ", want " << reportsText(wantChecked);
    // A new link works once the server is back.
    // A new link works once the server is back.
    OdbcConnection fresh;
    ASSERT_NO_FATAL_FAILURE(connectOrFail(fresh, text));
    EXPECT_EQ(fresh.queryText("SELECT 1"), std::optional<std::string>("1"));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, OdbcFaultTable,
                         ::testing::Values(Kind::kPostgreSql, Kind::kMariaDb), paramName);

// The SQLite database's folder taken away under an open link, and brought
// back. The driver keeps the open file; what needs a new file (the rollback
// journal of a change) fails.
TEST(OdbcSqliteFault, DatabaseFolderMissing) {
  DbServers& s = DbServers::instance();
  const std::string folder = s.value("OCTDB_SQLITE_MOVABLE_DIR1");
  const std::string away = folder + ".away";
  ASSERT_FALSE(folder.empty());
  std::filesystem::remove_all(away);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string text = "DSN=" + s.value("OCTDB_SQLITE_MOVABLE_DSN1") + ";";
  OdbcConnection c;
  ASSERT_TRUE(c.connect(text).ok());
  ASSERT_TRUE(c.exec("CREATE TABLE moved (id INTEGER)").ok());
  ASSERT_TRUE(c.exec("INSERT INTO moved VALUES (1)").ok());

  std::filesystem::rename(folder, away);
  CallResult insert = c.exec("INSERT INTO moved VALUES (2)");
  const std::optional<SQLUINTEGER> dead = c.connectionDead();
  const std::optional<std::string> count = c.queryText("SELECT COUNT(*) FROM moved");
  CallResult select = c.lastQuery();
  CallResult probe = c.exec("SELECT 1");
  OdbcConnection whileAway;
  CallResult connect = whileAway.connect(text);
  std::filesystem::rename(away, folder);
  CallResult back = c.exec("INSERT INTO moved VALUES (4)");

  observe(Kind::kSqlite, "folder missing, INSERT", insert);
  observe(Kind::kSqlite, "folder missing, SQL_ATTR_CONNECTION_DEAD", deadText(dead));
  observe(Kind::kSqlite, "folder missing, SELECT COUNT(*) of the table",
          select.str() + " -> " + count.value_or("(none)"));
  observe(Kind::kSqlite, "folder missing, SELECT 1", probe);
  observe(Kind::kSqlite, "folder missing, new connection", connect);
  observe(Kind::kSqlite, "folder back, INSERT on the old link", back);
  // A change cannot create its journal: "attempt to write a readonly
  // database" (SQLITE_READONLY), while the link looks alive and reads work:
  // nothing in the diagnostic says that the database is out of reach.
  expectError(insert, "HY000", 8);
  EXPECT_EQ(dead, std::optional<SQLUINTEGER>(SQL_CD_FALSE));
  EXPECT_EQ(count, std::optional<std::string>("1")) << select.str();
  EXPECT_TRUE(probe.ok()) << probe.str();
  // A new link cannot open the file at all (SQLITE_CANTOPEN).
  expectError(connect, "HY000", 14);
  // Once the folder is back the old link writes again.
  EXPECT_TRUE(back.ok()) << back.str();
  EXPECT_EQ(c.queryText("SELECT COUNT(*) FROM moved"), std::optional<std::string>("2"));
  c.disconnect();
  whileAway.disconnect();
  std::filesystem::remove_all(folder);
}


// --- the helpers themselves -------------------------------------------------------

TEST(DbServersHelper, ParsesTheScriptsExportLines) {
  auto values = parseExportLines(
      "export A='plain'\n"
      "export B='it'\\''s'\n"
      "export C=''\n"
      "export D='with space;and=signs'\n"
      "not an export line\n"
      "export E=bare\\ word");
  EXPECT_EQ(values.size(), 5u);
  EXPECT_EQ(values["A"], "plain");
  EXPECT_EQ(values["B"], "it's");
  EXPECT_EQ(values["C"], "");
  EXPECT_EQ(values["D"], "with space;and=signs");
  EXPECT_EQ(values["E"], "bare word");
}

TEST(DbServersHelper, ValuesMatchTheRunningServers) {
  DbServers& s = DbServers::instance();
  EXPECT_EQ(s.pgPort(), 5432);
  EXPECT_GT(s.mariaDbPort(), 0);
  EXPECT_EQ(s.pgSocketDir(), s.dir() + "/pg");
  EXPECT_EQ(std::string(std::getenv("ODBCSYSINI")), s.dir());
  EXPECT_EQ(std::string(std::getenv("OCTDB_MARIADB_PORT")), std::to_string(s.mariaDbPort()));
  // The socket file carries the port in its name.
  EXPECT_EQ(::access((s.pgSocketDir() + "/.s.PGSQL.5432").c_str(), F_OK), 0);
  EXPECT_NE(s.mariaDbDriver().find("MySQL"), std::string::npos);
}

// A process that touched ODBC before instance() would silently use other
// ini files; instance() refuses instead.
TEST(DbServersHelper, OdbcUseBeforeInstanceIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The driver manager fixes its ini folder now: one without drivers.
        ::setenv("ODBCSYSINI", "/nonexistent-octdb-ini-folder", 1);
        OdbcConnection early;
        try {
          DbServers::instance();
        } catch (const std::runtime_error& e) {
          std::cerr << e.what() << std::endl;
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "before any ODBC handle exists");
}

}  // namespace
}  // namespace octdb::testing

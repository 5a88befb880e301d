// ConfigDbTask: the kind chosen from the connection type text, the
// connection objects and their texts, the messages of every missing or
// failing connection, the store-command connection, the password decoded on
// the way in and never shown, and the whole path on the real drivers.

#include "db/config_db_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db2_connection.h"
#include "db/db_test_util.h"
#include "db/mysql_connection.h"
#include "host/host_interface.h"
#include "testing/counting_host.h"

namespace octdb {
namespace {

using dbtest::Driver;
using dbtest::w;
using Kind = ConfigDbTask::Kind;

// "octdb", the test account's password, enciphered under the built-in key.
constexpr const char* kEncipheredAccountPassword = "34B7753B0C81FCC148";

// readStoreMaximum takes no argument, so the value it returns has to live outside the fixture. A
// test may change it after the task has connected, which is how
// StoreOnLaterIsAMissingStoreConnection works. Both fixtures set it back to 0 in SetUp so that no
// value leaks from one test into the next.
uint32_t gStoreMaximum = 0;
uint32_t readStoreMaximum() { return gStoreMaximum; }

// A task with the creator's reference, released at the end of the scope.
using TaskRef = KelCmnRef<ConfigDbTask>;

// Installs a recording host and a store maximum for one test.
class ConfigDbTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setHostTable(&host_.table());
    gStoreMaximum = 0;
    ConfigDbTask::setStoreMaximumSource(&readStoreMaximum);
  }
  // The host table and the store maximum source outlive a single test, while the table points into
  // host_, a member of this fixture. Both must be taken back here, before host_ is destroyed.
  void TearDown() override {
    ConfigDbTask::setStoreMaximumSource(nullptr);
    setHostTable(nullptr);
  }

  // The traces so far as "level|text" in UTF-8.
  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    for (const auto& t : host_.traces()) {
      // Checked in passing by every test that reads the traces: the messages are expected to carry
      // no task pointer. It has to be an EXPECT, because a fatal ASSERT cannot stand in a function
      // that returns a value.
      EXPECT_EQ(t.task, nullptr);
      out.push_back(t.line());
    }
    return out;
  }

  // Builds a task that is complete enough to connect. Port 0 stands for "none configured"; the
  // kinds that write a port into their text then use their own default. The password "pw" is no
  // enciphered form, so it is stored as it stands.
  static TaskRef makeTask(const Char* type, const Char* server = OCT_T("localhost"),
                          int32_t port = 0) {
    TaskRef task(new ConfigDbTask());
    task->setName(OCT_T("task1"));
    task->setType(type);
    task->setServer(server);
    task->setPort(port);
    task->setDatabase(OCT_T("process"));
    task->setUser(OCT_T("writer"));
    task->setPassword(OCT_T("pw"));
    // A new task starts with 0 here, and connectDatabase refuses it in that state, so a test of
    // anything later in the path needs the 1.
    task->setValidated(1);
    return task;
  }

  testing::CountingHost host_;
};

// The kind comes from a case-sensitive search for a product name inside the type text, in a fixed
// order. "SQL Server via Oracle gateway" holds two names and must give kOracle, so Oracle is tried
// before SQL Server; "SQLServer" without the space matches nothing. Reordering the search changes
// the kind of such mixed texts.
TEST_F(ConfigDbTaskTest, KindFromTheTypeText) {
  struct Case {
    const Char* type;
    Kind kind;
  } cases[] = {
      {OCT_T("MySQL ODBC 8.0 Unicode Driver"), Kind::kMySQL},
      {OCT_T("MySQL DSN"), Kind::kMySQL},  // first in order wins
      {OCT_T("SQL Server via Oracle gateway"), Kind::kOracle},
      {OCT_T("Oracle in OraClient11g_home1"), Kind::kOracle},
      {OCT_T("SQL Server Native Client 11.0"), Kind::kMsSQL},
      {OCT_T("IBM DB2 ODBC DRIVER"), Kind::kDb2},
      {OCT_T("PostgreSQL Unicode"), Kind::kPostgreSQL},
      {OCT_T("DSN"), Kind::kDataSource},
      {OCT_T("mysql odbc driver"), Kind::kNone},  // case-sensitive
      {OCT_T("postgresql"), Kind::kNone},
      {OCT_T("dsn"), Kind::kNone},
      {OCT_T("SQLServer"), Kind::kNone},
      {OCT_T(""), Kind::kNone},
      {nullptr, Kind::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigDbTask::kindOf(c.type), c.kind) << port::toUtf8(c.type);
  }
}

TEST_F(ConfigDbTaskTest, NewTaskDefaults) {
  TaskRef task(new ConfigDbTask());
  // Wrapping the new task must leave exactly one reference. A second one would keep the task, and
  // with it any open connection, alive after the scope ends.
  EXPECT_EQ(task->refCount(), 1);
  EXPECT_EQ(task->objectType(), 0x8000000u);
  EXPECT_EQ(WString(task->getName()), WString());
  EXPECT_EQ(task->getPort(), 0);
  EXPECT_EQ(task->getValidated(), 0);
  EXPECT_EQ(task->getReplaceBool(), 0);
  EXPECT_EQ(task->getSemicolonSeparator(), 0);
  EXPECT_EQ(task->getStoreMaximum(), 0u);
  EXPECT_EQ(task->getNextStoreNumber(), 1u);
  EXPECT_EQ(task->getFirstPendingNumber(), 1u);
  EXPECT_EQ(task->getStoreFile(), nullptr);
  EXPECT_EQ(task->getReplayRunning(), 0);
  EXPECT_EQ(task->getKind(), Kind::kNone);
}

TEST_F(ConfigDbTaskTest, SettersCopyAndNullLeavesTheField) {
  TaskRef task = makeTask(OCT_T("DSN"));
  WString name = OCT_T("orig");
  task->setName(name.c_str());
  // Changes the caller's text after the call. A task that had kept the pointer instead of a copy
  // would no longer read "orig" on the next line.
  name.assign(OCT_T("changed"));
  EXPECT_EQ(WString(task->getName()), OCT_T("orig"));
  // For the task null means "leave as it is", so clearing a field takes an empty text.
  // Connection::setInitString differs: there null empties the text.
  task->setName(nullptr);
  task->setDatabase(nullptr);
  task->setPassword(nullptr);
  task->setInitString(OCT_T("SET x"));
  task->setInitString(nullptr);
  EXPECT_EQ(WString(task->getName()), OCT_T("orig"));
  EXPECT_EQ(WString(task->getDatabase()), OCT_T("process"));
  EXPECT_EQ(WString(task->getPassword()), OCT_T("pw"));
  EXPECT_EQ(WString(task->getInitString()), OCT_T("SET x"));
}

// There are two ways not to decode. A text that does not have the enciphered form, upper-case hex
// digits of sufficient length, is kept as a plain password. One that has the form but not the
// right structure, such as the 20 digits here, becomes empty, so the undecoded digits are not used
// as a password.
TEST_F(ConfigDbTaskTest, PasswordIsDecodedOnTheWayIn) {
  struct Case {
    std::string field;
    std::string stored;
  } cases[] = {
      {kEncipheredAccountPassword, "octdb"},
      {"34C0166F336051B0", "34C0166F336051B0"},      // 16 digits: too short, plain
      {"34c0166f336051b003", "34c0166f336051b003"},  // lower case: plain
      {"34B7753B0C81FCC14800", ""},                  // 10 bytes: no structure
      {"plain pw", "plain pw"},
      {"", ""},
  };
  for (const Case& c : cases) {
    TaskRef task(new ConfigDbTask());
    task->setPassword(w(c.field).c_str());
    EXPECT_EQ(port::toUtf8(task->getPassword()), c.stored) << c.field;
  }
}

TEST_F(ConfigDbTaskTest, NotValidatedIsRefused) {
  TaskRef task = makeTask(OCT_T("PostgreSQL Unicode"));
  task->setValidated(0);
  // The refusal comes before any connection object is made, which is why getConnection below has
  // nothing to return and traces a message of its own.
  EXPECT_EQ(task->connectDatabase(), 0);
  EXPECT_EQ(traces(), std::vector<std::string>{
                          "0|ConfigDbTask: Config DB task has not been validated !"});
  // The host keeps collecting, so the traces are cleared before each step whose messages are
  // compared as a whole list.
  host_.clearTraces();
  EXPECT_EQ(task->getConnection(), nullptr);
  EXPECT_EQ(traces(), std::vector<std::string>{"0|ConfigDbTask: Invalid connection requested !"});
}

TEST_F(ConfigDbTaskTest, InvalidTypeIsRefused) {
  TaskRef task = makeTask(OCT_T("mysql odbc"));
  EXPECT_EQ(task->connectDatabase(), 0);
  EXPECT_EQ(traces(), std::vector<std::string>{
                          "0|ConfigDbTask: Invalid connection type requested: mysql odbc"});
  // An unknown type refuses the connect but leaves the validated flag alone, unlike a missing
  // connection, which sets it to 0.
  EXPECT_EQ(task->getValidated(), 1);
  EXPECT_EQ(task->getKind(), Kind::kNone);
}

// The kinds without a server here: the connection texts built from the
// task, with the task's port where the kind has one. Their drivers are not
// installed, so the open fails at once in the driver manager, which is not
// an error of the task.
TEST_F(ConfigDbTaskTest, ConnectionTextsOfTheKindsWithoutServer) {
  // Port 0 becomes 3306 for MySQL and 50000 for DB2, while 3307 and 50100 go into the text
  // unchanged. The SQL Server and Oracle texts carry no port even though the rows set one, and the
  // data source text leaves out the server as well, since the DSN names both.
  struct Case {
    const Char* type;
    const Char* server;
    int32_t port;
    Kind kind;
    const char* text;
  } cases[] = {
      {OCT_T("MySQL ODBC 8.0 Unicode Driver"), OCT_T("db1"), 0, Kind::kMySQL,
       "Driver={MySQL ODBC 8.0 Unicode Driver};Database=process;Uid=writer;Pwd=pw;"
       "Server=db1;Port=3306;Option=3"},
      {OCT_T("MySQL ODBC 8.0 Unicode Driver"), OCT_T("db1"), 3307, Kind::kMySQL,
       "Driver={MySQL ODBC 8.0 Unicode Driver};Database=process;Uid=writer;Pwd=pw;"
       "Server=db1;Port=3307;Option=3"},
      {OCT_T("IBM DB2 ODBC DRIVER"), OCT_T("db2"), 0, Kind::kDb2,
       "Driver={IBM DB2 ODBC DRIVER};Database=process;Hostname=db2;Port=50000;"
       "Protocol=tcpip;Uid=writer;Pwd=pw;"},
      {OCT_T("IBM DB2 ODBC DRIVER"), OCT_T("db2"), 50100, Kind::kDb2,
       "Driver={IBM DB2 ODBC DRIVER};Database=process;Hostname=db2;Port=50100;"
       "Protocol=tcpip;Uid=writer;Pwd=pw;"},
      {OCT_T("SQL Server"), OCT_T("sql\\A"), 1433, Kind::kMsSQL,
       "Driver={SQL Server};Server=sql\\A;Trusted_Connection=no;Database=process;"
       "Uid=writer;Pwd=pw;"},
      {OCT_T("Oracle in XE"), OCT_T("XE"), 1521, Kind::kOracle,
       "Driver={Oracle in XE};Uid=writer;Pwd=pw;DBQ=XE"},
      {OCT_T("DSN"), OCT_T("ignored"), 99, Kind::kDataSource,
       "DSN=process;Uid=writer;Pwd=pw;"},
  };
  for (const Case& c : cases) {
    host_.clearTraces();
    TaskRef task = makeTask(c.type, c.server, c.port);
    // The result 1 means that the connection object was built, not that the link is open. Callers
    // learn the latter from isAlive, which is 0 below because a failed open releases its handles
    // again.
    EXPECT_EQ(task->connectDatabase(), 1);
    EXPECT_EQ(task->getKind(), c.kind);
    Connection* connection = task->getConnection();
    ASSERT_NE(connection, nullptr);
    // connectionText holds the password in clear, so it may be compared here but must not reach a
    // trace; the loop at the end checks that.
    EXPECT_EQ(port::toUtf8(connection->connectionText()), c.text);
    EXPECT_EQ(connection->isAlive(), 0);
    EXPECT_EQ(task->getValidated(), 1);
    const std::vector<std::string> t = traces();
    // Fatal on purpose, since the lines below index both entries: first the task's own message,
    // then the driver manager's diagnostic.
    ASSERT_EQ(t.size(), 2u);
    const bool dataSource = c.kind == Kind::kDataSource;
    EXPECT_EQ(t[0], dataSource ? "0|ConfigDbTask: Could not connect to data source: process"
                               : "0|ConfigDbTask: Could not connect to database process");
    // rfind with position 0 tests for a prefix only. The error number and text that follow depend
    // on the driver manager and stay open.
    EXPECT_EQ(t[1].rfind("0|ConfigDbTask: Native ODBC error [", 0), 0u) << t[1];
    // Searches for the key rather than the password: a trace that quoted the connection text would
    // contain it whatever the password is.
    for (const std::string& line : t) EXPECT_EQ(line.find("Pwd="), std::string::npos) << line;
  }
}

// With a maximum of 0 the absence of a store connection is the normal state, so both calls fail
// silently and the task stays validated. The same calls with the store on are errors, as
// StoreOnLaterIsAMissingStoreConnection shows.
TEST_F(ConfigDbTaskTest, NoStoreConnectionWhileStoreIsOff) {
  TaskRef task = makeTask(OCT_T("IBM DB2 ODBC DRIVER"));
  ASSERT_EQ(task->connectDatabase(), 1);
  host_.clearTraces();
  EXPECT_EQ(task->getStoreConnection(), nullptr);
  EXPECT_EQ(task->initStoreConnection(), 0);
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(task->getValidated(), 1);
}

TEST_F(ConfigDbTaskTest, StoreConnectionOfTheSameKindAndPort) {
  // Must be set before connectDatabase, because the store connection is created there or not at
  // all.
  gStoreMaximum = 100;
  TaskRef task = makeTask(OCT_T("MySQL ODBC 8.0 Unicode Driver"), OCT_T("db1"), 3310);
  ASSERT_EQ(task->connectDatabase(), 1);
  Connection* store = task->getStoreConnection();
  ASSERT_NE(store, nullptr);
  EXPECT_NE(store, task->getConnection());
  auto* mysql = dynamic_cast<MySQLConnection*>(store);
  ASSERT_NE(mysql, nullptr);
  EXPECT_EQ(mysql->getPort(), 3310);
  EXPECT_EQ(store->getConnectionHandle(), nullptr);  // not opened here
  // Same text but a separate object with its own handles, so the store works on a session of its
  // own.
  EXPECT_EQ(store->connectionText(), task->getConnection()->connectionText());
}

TEST_F(ConfigDbTaskTest, StoreOnLaterIsAMissingStoreConnection) {
  TaskRef task = makeTask(OCT_T("IBM DB2 ODBC DRIVER"));
  ASSERT_EQ(task->connectDatabase(), 1);  // while the maximum is 0
  // The maximum is read afresh and not remembered from the connect. Going from 0 to 10 makes the
  // missing store connection an error, which also costs the task its validated flag.
  gStoreMaximum = 10;
  host_.clearTraces();
  EXPECT_EQ(task->getStoreConnection(), nullptr);
  EXPECT_EQ(traces(),
            std::vector<std::string>{"0|ConfigDbTask: Invalid store command connection !"});
  EXPECT_EQ(task->getValidated(), 0);
  // Set again so that the drop to 0 after initStoreConnection is seen to come from that call and
  // not from the one before.
  task->setValidated(1);
  host_.clearTraces();
  EXPECT_EQ(task->initStoreConnection(), 0);
  EXPECT_EQ(traces(), std::vector<std::string>{"0|ConfigDbTask: NULL connection pointer encountered"});
  EXPECT_EQ(task->getValidated(), 0);
}

TEST_F(ConfigDbTaskTest, MissingMainConnection) {
  struct Case {
    int enabled;
    std::vector<std::string> traces;
    int validatedAfter;
  } cases[] = {
      {1, {"0|ConfigDbTask: Invalid connection requested !"}, 0},
      {0, {}, 1},  // a disabled task has no connection by design
  };
  for (const Case& c : cases) {
    host_.clearTraces();
    TaskRef task = makeTask(OCT_T("DSN"));
    task->setEnabled(c.enabled);
    EXPECT_EQ(task->getConnection(), nullptr);
    EXPECT_EQ(traces(), c.traces);
    EXPECT_EQ(task->getValidated(), c.validatedAfter);
  }
  host_.clearTraces();
  TaskRef task = makeTask(OCT_T("DSN"));
  // Being disabled silences getConnection only. initConnection still reports the missing
  // connection, by the task's name, and clears the validated flag.
  task->setEnabled(0);
  EXPECT_EQ(task->initConnection(), 0);
  EXPECT_EQ(traces(),
            std::vector<std::string>{"0|ConfigDbTask: Could not init invalid connection to: task1"});
  EXPECT_EQ(task->getValidated(), 0);
}

TEST_F(ConfigDbTaskTest, ReleaseDeletesTheTask) {
  TaskRef task = makeTask(OCT_T("DSN"));
  EXPECT_EQ(task->addRef(), 2);
  EXPECT_EQ(task->release(), 1);
  // take hands over the reference without releasing it, so the next release is the last one. The
  // raw pointer must not be used after it.
  ConfigDbTask* raw = task.take();
  EXPECT_EQ(raw->release(), 0);
}

// The whole path on the real drivers.
class ConfigDbTaskOnDriver : public dbtest::DriverTest {
 protected:
  // The host is installed after the base set-up, so anything traced there does not appear in the
  // lists the tests compare.
  void SetUp() override {
    DriverTest::SetUp();
    setHostTable(&host_.table());
    gStoreMaximum = 0;
    ConfigDbTask::setStoreMaximumSource(&readStoreMaximum);
  }
  void TearDown() override {
    ConfigDbTask::setStoreMaximumSource(nullptr);
    setHostTable(nullptr);
  }

  // A task as the database line of the driver would give it.
  TaskRef task(const std::string& password) {
    testing::DbServers& s = servers();
    TaskRef t(new ConfigDbTask());
    t->setName(OCT_T("line1"));
    switch (driver()) {
      case Driver::kSqlite:
        t->setType(OCT_T("DSN"));
        t->setServer(OCT_T("localhost"));
        t->setDatabase(w(s.sqliteDsn()).c_str());
        break;
      case Driver::kPostgreSql:
        t->setType(w(s.pgDriver()).c_str());
        t->setServer(w(s.pgSocketDir()).c_str());
        t->setDatabase(w(s.database()).c_str());
        t->setUser(w(s.user()).c_str());
        t->setPassword(w(password).c_str());
        break;
      case Driver::kMariaDb:
        t->setType(w(s.mariaDbDriver()).c_str());
        t->setServer(w(s.mariaDbHost()).c_str());
        t->setPort(s.mariaDbPort());
        t->setDatabase(w(s.database()).c_str());
        t->setUser(w(s.user()).c_str());
        t->setPassword(w(password).c_str());
        break;
    }
    t->setValidated(1);
    return t;
  }

  std::string databaseText() const {
    return driver() == Driver::kSqlite ? servers().sqliteDsn() : servers().database();
  }

  std::vector<std::string> traces() const { return host_.traceLines(); }

  testing::CountingHost host_;
};

// The cases that need a server: sessions to end, statements that fail
// slowly. Skipped in a build without servers.
class ConfigDbTaskOnServer : public ConfigDbTaskOnDriver {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp before the base part has run. TearDown still runs, which is
    // harmless because it only sets the two hooks to null.
    if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the database servers";
    ConfigDbTaskOnDriver::SetUp();
  }
};

TEST_P(ConfigDbTaskOnDriver, ConnectsWithAnEncipheredPasswordAndRunsTheInitString) {
  TaskRef t = task(kEncipheredAccountPassword);
  EXPECT_EQ(t->connectDatabase(), 1);
  const std::string connected = driver() == Driver::kSqlite
                                    ? "2|ConfigDbTask: Connected to data source: " + databaseText()
                                    : "2|ConfigDbTask: Connected to database " + databaseText();
  EXPECT_EQ(traces(), std::vector<std::string>{connected});
  Connection* c = t->getConnection();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->isAlive(), 1);

  // An empty init string: result 1, nothing traced.
  host_.clearTraces();
  // The result 1 says that there was a connection to work on. Connection::executeInitString itself
  // returns 0 for an empty text, so whether something ran can be read only from
  // isInitStringExecuted.
  EXPECT_EQ(t->initConnection(), 1);
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(c->isInitStringExecuted(), 0);

  // A working one is traced; a failing one is not.
  const std::string table = dbtest::uniqueName("octdb_task_init");
  // Creating a table is a statement that works once and fails when repeated in the same session,
  // which gives both outcomes from one init string.
  const std::string init = dbtest::createTempTableSql(driver(), table);
  // Set after the connect and still used by the next call, so the text is passed to the existing
  // connection when initConnection runs.
  t->setInitString(w(init).c_str());
  EXPECT_EQ(t->initConnection(), 1);
  EXPECT_EQ(traces(), std::vector<std::string>{"2|ConfigDbTask: Init string executed: " + init +
                                               " !"});
  EXPECT_EQ(c->isInitStringExecuted(), 1);
  host_.clearTraces();
  EXPECT_EQ(t->initConnection(), 1);  // the table exists now: fails
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(c->isInitStringExecuted(), 0);
}

TEST_P(ConfigDbTaskOnDriver, StoreConnectionOpensOnItsOwn) {
  gStoreMaximum = 5;
  TaskRef t = task(servers().password());
  ASSERT_EQ(t->connectDatabase(), 1);
  Connection* store = t->getStoreConnection();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->isAlive(), 0);
  // connectDatabase leaves the store connection closed; whoever uses it has to open it before
  // initStoreConnection can run a statement on it.
  ASSERT_EQ(store->connect(), 1) << port::toUtf8(store->getLastErrorText());
  t->setInitString(OCT_T("SELECT 1"));
  host_.clearTraces();
  EXPECT_EQ(t->initStoreConnection(), 1);
  EXPECT_EQ(traces(), std::vector<std::string>{"2|ConfigDbTask: Init string executed: SELECT 1 !"});
  EXPECT_EQ(store->isInitStringExecuted(), 1);
  store->disconnect();
  // Each Connection owns its environment and connection handle, so closing the store's link leaves
  // the main one open.
  EXPECT_EQ(t->getConnection()->isAlive(), 1);
}

TEST_P(ConfigDbTaskOnDriver, UnreachableDatabaseIsTracedWithoutThePassword) {
  const std::string secret = "Not-The-Pw-0815";
  TaskRef t = task(secret);
  // No password is checked for SQLite, so the failure comes from a data source name that does not
  // exist.
  if (driver() == Driver::kSqlite) t->setDatabase(OCT_T("octdb_missing_source"));
  EXPECT_EQ(t->connectDatabase(), 1);
  EXPECT_EQ(t->getValidated(), 1);
  const std::vector<std::string> lines = traces();
  ASSERT_EQ(lines.size(), 2u);
  if (driver() == Driver::kSqlite) {
    EXPECT_EQ(lines[0], "0|ConfigDbTask: Could not connect to data source: octdb_missing_source");
  } else {
    EXPECT_EQ(lines[0], "0|ConfigDbTask: Could not connect to database " + databaseText());
  }
  const std::string native = driver() == Driver::kPostgreSql ? "101"
                             : driver() == Driver::kMariaDb  ? "1045"
                                                             : "0";
  // The closing bracket pins the whole number: with "101" expected, a trace that starts with
  // "[1010]" does not match.
  EXPECT_EQ(lines[1].rfind("0|ConfigDbTask: Native ODBC error [" + native + "] [", 0), 0u)
      << lines[1];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find("Pwd="), std::string::npos) << line;
  }
  // The driver's message may quote the password; Connection::maskPassword replaces each occurrence
  // with "***" before the text can be read. The SQLite case has no password set.
  EXPECT_EQ(port::toUtf8(t->getConnection()->getLastErrorText()).find(secret), std::string::npos);
}

TEST_P(ConfigDbTaskOnServer, LastReleaseClosesTheSession) {
  TaskRef t = task(servers().password());
  ASSERT_EQ(t->connectDatabase(), 1);
  // The id has to be read while the session is open, since the reset below destroys the task and
  // its connection.
  const std::string id = sessionId(*t->getConnection());
  t.reset();
  auto a = admin();
  // Asked over a separate admin link and repeated until it holds, because the server may still
  // list a session for a moment after the client has disconnected.
  EXPECT_TRUE(dbtest::waitFor([&] { return !sessionExists(*a, id); }));
}

INSTANTIATE_TEST_SUITE_P(Drivers, ConfigDbTaskOnDriver, OCTDB_ALL_REAL_DRIVERS);
// The derived fixture inherits the helpers but not the tests, so this runs only the cases written
// for ConfigDbTaskOnServer, with a parameter list of their own.
INSTANTIATE_TEST_SUITE_P(Servers, ConfigDbTaskOnServer, testing::serverTestDbs(),
                         dbtest::driverParamName);

}  // namespace
}  // namespace octdb

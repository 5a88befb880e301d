// ConnectionManager on the real drivers: the timers and store threads of
// the tasks it serves (later and replaced tasks included), statements that
// are refused, executed, held after an ordinary failure or stored while the
// connection is down, reconnection (retried every retryInterval, with the
// init string), replay through the store thread after a real outage, the
// store maximum, stopTimers, trigger items, and a shutdown that leaves no
// thread behind.

#include "addon/connection_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/config_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "config/config_db_parser.h"
#include "db/config_db_task.h"
#include "db/db_test_util.h"
#include "db/statement.h"
#include "db/store_file.h"
#include "host/host_interface.h"
#include "testing/test_env.h"
#include "testing/test_host.h"
#include "timers/timer.h"
#include "timers/timer_pool.h"

namespace octdb {
namespace {

using dbtest::Driver;
using dbtest::w;
using Clock = std::chrono::steady_clock;

constexpr const char* kMissingDsn = "octdb_missing_source";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Threads of this process.
int threadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

std::string dbLine(const std::vector<std::string>& fields) {
  std::string line = "DB";
  for (const std::string& f : fields) line += "\t" + f;
  return line + "\n";
}

std::string sqliteLine(const std::string& name, const std::string& dsn) {
  return dbLine({name, "DSN", "", dsn});
}

// The database line of a task on the servers s of driver d.
std::string serverLine(const std::string& name, Driver d, const testing::DbServers& s) {
  if (d == Driver::kPostgreSql) {
    return dbLine({name, s.pgDriver(), s.pgSocketDir(), s.database(), s.user(), s.password()});
  }
  return dbLine({name, s.mariaDbDriver(), s.mariaDbHost() + ":" + std::to_string(s.mariaDbPort()),
                 s.database(), s.user(), s.password()});
}

// A parser, a host with a store folder, and a manager made as adding host
// tasks makes it; the traces as "level|text".
class ManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::DbServers::instance();
    // A sanitizer runtime starts a helper thread of its own with the first
    // thread of the process: it is there before any thread is counted.
    std::thread([] {}).join();
  }

  void SetUp() override {
    threadsBefore_ = threadCount();
    folder_ = octdb::testing::makeTempFolder("octdb_manager_");
    ASSERT_FALSE(folder_.empty());
    host_.setStoreFolder(w(folder_));
    setHostTable(&host_.table());
    parser_ = new ConfigDbParser();
  }

  void TearDown() override {
    if (manager_ != nullptr) {
      manager_->release();
      manager_ = nullptr;
    }
    // Nothing of the manager runs on.
    EXPECT_FALSE(timerPoolExists());
    EXPECT_TRUE(dbtest::waitFor([&] { return threadCount() <= threadsBefore_; }))
        << threadCount() << " threads, " << threadsBefore_ << " before";
    parser_->release();
    setHostTable(nullptr);
    std::filesystem::remove_all(folder_);
  }

  // What adding a host task with this configuration does: parse it, create
  // the manager or let it serve the new tasks, prepare every store file.
  void addTask(const std::string& text) {
    parser_->parse(w(text).c_str(), nullptr);
    if (manager_ == nullptr) {
      manager_ = new ConnectionManager(retryMs_, parser_);
    } else {
      manager_->serveNewTasks();
    }
    std::vector<KelCmnRef<ConfigDbTask>> tasks;
    ConfigDbTaskMap& map = parser_->tasks();
    map.lock();
    for (size_t i = 0; i < map.count(); ++i) tasks.emplace_back(map.at(i));
    map.unlock();
    for (auto& t : tasks) prepareStoreFile(t.get());
  }

  KelCmnRef<ConfigDbTask> task(const std::string& name) {
    return KelCmnRef<ConfigDbTask>(parser_->findTask(w(name).c_str()));
  }

  static KelCmnRef<ConfigTriggerAction> action(const std::string& taskId,
                                               const std::string& statement) {
    KelCmnRef<ConfigTriggerAction> a(
        new ConfigTriggerAction(ConfigTriggerAction::kDatabaseActionKind));
    a->setTaskId(w(taskId).c_str());
    a->setStatement(w(statement).c_str());
    return a;
  }

  int execute(const std::string& name, const std::string& statement) {
    return manager_->executeStatement(task(name).get(), action(name, statement).get());
  }

  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    for (const auto& t : host_.traces()) {
      EXPECT_EQ(t.task, nullptr);
      out.push_back(t.line());
    }
    return out;
  }
  // The traces that start with prefix.
  std::vector<std::string> traces(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& t : traces()) {
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    }
    return out;
  }
  size_t countTraces(const std::string& line) const {
    size_t n = 0;
    for (const std::string& t : traces()) n += t == line ? 1 : 0;
    return n;
  }

  std::string storeFile(const std::string& name) const {
    return readFile(folder_ + "/" + name + "_store.sql");
  }

  testing::TestHost host_;
  std::string folder_;
  ConfigDbParser* parser_ = nullptr;
  ConnectionManager* manager_ = nullptr;
  uint32_t retryMs_ = 200;
  int threadsBefore_ = 0;
};

// --- Serving tasks -------------------------------------------------------------------

TEST_F(ManagerTest, EveryTaskGetsATimerAndAStoreThreadOfItsOwn) {
  const testing::DbServers& s = testing::DbServers::instance();
  parser_->parse(
      w("SQL_COMMANDSTORE\t10\n" + sqliteLine("A", s.sqliteDsn()) + sqliteLine("B", s.sqliteDsn()) +
        dbLine({"C", "DSN", "", s.sqliteDsn(), "", "", "", "", "FALSE"}))
          .c_str(),
      nullptr);
  host_.clearTraces();
  const int threadsBeforeManager = threadCount();
  manager_ = new ConnectionManager(retryMs_, parser_);

  // Two tasks on the same database have a timer each; a disabled task has
  // none, and its store thread ends at once.
  Timer* a = manager_->timerOf(OCT_T("A"));
  Timer* b = manager_->timerOf(OCT_T("B"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->isRegistered(), 1);
  EXPECT_EQ(b->isRegistered(), 1);
  EXPECT_EQ(a->isArmed(), 0);
  EXPECT_EQ(a->interval(), retryMs_);
  EXPECT_EQ(manager_->timerOf(OCT_T("C")), nullptr);
  EXPECT_EQ(manager_->servedTaskCount(), 3u);
  EXPECT_EQ(manager_->dateTimeFormatter(), parser_->getTimestampFormatter());
  // A and B: store thread each, the timers' worker thread and the thread
  // that reports slow statements.
  EXPECT_TRUE(dbtest::waitFor([&] { return threadCount() == threadsBeforeManager + 4; }))
      << threadCount() - threadsBeforeManager;

  const std::vector<std::string> lines = traces("3|ConnectionManager: ");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "3|ConnectionManager: Create timer for connections");
  for (int i : {1, 2}) {
    EXPECT_EQ(
        lines[i].rfind(
            "3|ConnectionManager: Connection " + s.sqliteDsn() + ": associated timer [OTH|", 0),
        0u)
        << lines[i];
  }
  EXPECT_NE(lines[1], lines[2]);
  EXPECT_EQ(lines[3], "3|ConnectionManager: Create threads for connections");
  EXPECT_EQ(lines[4],
            "3|ConnectionManager: Created [" + port::toUtf8(manager_->getTraceId()) + "] !");
  EXPECT_EQ(port::toUtf8(manager_->getTraceId()).substr(0, 5), "[OTH|");
  EXPECT_EQ(port::toUtf8(manager_->getTraceId()).substr(13), "| ConnectionManager]");
  // C's store thread finds no store-command connection.
  EXPECT_TRUE(dbtest::waitFor(
      [&] { return countTraces("0|ConfigDbTask: Invalid store command connection !") == 1; }));

  const std::string destroyed =
      "3|ConnectionManager: Destroyed [" + port::toUtf8(manager_->getTraceId()) + "] !";
  manager_->release();
  manager_ = nullptr;
  EXPECT_EQ(countTraces(destroyed), 1u);
  EXPECT_FALSE(timerPoolExists());
  EXPECT_TRUE(dbtest::waitFor([&] { return threadCount() == threadsBeforeManager; }));
}

// A later host task brings new tasks and redefines one: the new ones get
// timers, the replaced one's timer and thread are retired and the manager
// lets it go.
TEST_F(ManagerTest, LaterTasksAreServedAndReplacedOnesRetired) {
  const testing::DbServers& s = testing::DbServers::instance();
  addTask(sqliteLine("A", s.sqliteDsn()) + sqliteLine("B", s.sqliteDsn()));
  KelCmnRef<ConfigDbTask> oldA = task("A");
  KelCmnRef<Timer> oldTimer = KelCmnRef<Timer>::share(manager_->timerOf(OCT_T("A")));
  ASSERT_TRUE(oldTimer);

  // A task known to the parser but not yet served is refused.
  parser_->parse(w(sqliteLine("C", s.sqliteDsn2()) + sqliteLine("A", s.sqliteDsn2())).c_str(),
                 nullptr);
  host_.clearTraces();
  EXPECT_EQ(execute("C", "SELECT 1"), 1);
  EXPECT_EQ(traces(),
            std::vector<std::string>{
                "0|ConnectionManager: Invalid timer associated to: " + s.sqliteDsn2() + " !"});

  manager_->serveNewTasks();
  EXPECT_EQ(manager_->servedTaskCount(), 3u);
  EXPECT_EQ(oldTimer->isRegistered(), 0);
  Timer* newTimer = manager_->timerOf(OCT_T("A"));
  ASSERT_NE(newTimer, nullptr);
  EXPECT_NE(newTimer, oldTimer.get());
  EXPECT_EQ(newTimer->isRegistered(), 1);
  ASSERT_NE(manager_->timerOf(OCT_T("C")), nullptr);
  EXPECT_EQ(manager_->timerOf(OCT_T("C"))->isRegistered(), 1);
  // Neither the parser nor the manager holds the old task any more.
  EXPECT_EQ(oldA->refCount(), 1);

  host_.clearTraces();
  EXPECT_EQ(execute("C", "SELECT 1"), 0);
  EXPECT_EQ(execute("A", "SELECT 2"), 0);
  EXPECT_EQ(traces(),
            (std::vector<std::string>{"2|ConnectionManager: Executed statement: SELECT 1",
                                      "2|ConnectionManager: Executed statement: SELECT 2"}));
  EXPECT_EQ(manager_->executeStatement(oldA.get(), action("A", "SELECT 3").get()), 1);

  // Serving again changes nothing.
  manager_->serveNewTasks();
  EXPECT_EQ(manager_->timerOf(OCT_T("A")), newTimer);
}

// --- Statements ------------------------------------------------------------------------

TEST_F(ManagerTest, StatementsThatAreRefused) {
  const testing::DbServers& s = testing::DbServers::instance();
  addTask("SQL_COMMANDSTORE\t10\n" + sqliteLine("A", s.sqliteDsn()) +
          dbLine({"OFF", "DSN", "", s.sqliteDsn(), "", "", "", "", "FALSE"}));
  KelCmnRef<ConfigDbTask> a = task("A");
  KelCmnRef<ConfigDbTask> off = task("OFF");
  // The store thread of the disabled task finds no store-command connection
  // and says so once, whenever it starts: before the cases look at traces.
  ASSERT_TRUE(dbtest::waitFor(
      [&] { return countTraces("0|ConfigDbTask: Invalid store command connection !") == 1; }));
  const std::string open = "INSERT INTO t VALUES (#%-x%-)";
  const std::string close = "INSERT INTO t VALUES (x-%#)";
  const std::string openFirst = "#%-SELECT 1";
  const std::string closeLast = "SELECT 1 -%#";
  // The markers' characters in every other arrangement: the statement runs.
  const std::string nearMisses = "SELECT '%', '-%-', '#%#', '-%%#', '#%%-', '%-', '%#'";
  struct Case {
    const char* name;
    ConfigDbTask* task;
    KelCmnRef<ConfigTriggerAction> action;
    int32_t conditionResult;
    int result;
    std::vector<std::string> traces;
  } cases[] = {
      {"no task",
       nullptr,
       action("A", "SELECT 1"),
       0,
       1,
       {"0|ConnectionManager: Invalid database task !"}},
      {"no action",
       a.get(),
       KelCmnRef<ConfigTriggerAction>(),
       0,
       1,
       {"0|ConnectionManager: Invalid subscription item !"}},
      {"start marker left",
       a.get(),
       action("A", open),
       0,
       0,
       {"3|ConnectionManager: Statement contains unreplaced placeholders: " + open,
        "3|ConnectionManager: Items associated condition is: FALSE"}},
      {"end marker left",
       a.get(),
       action("A", close),
       1,
       0,
       {"3|ConnectionManager: Statement contains unreplaced placeholders: " + close,
        "3|ConnectionManager: Items associated condition is: TRUE"}},
      {"start marker first",
       a.get(),
       action("A", openFirst),
       0,
       0,
       {"3|ConnectionManager: Statement contains unreplaced placeholders: " + openFirst,
        "3|ConnectionManager: Items associated condition is: FALSE"}},
      {"end marker last",
       a.get(),
       action("A", closeLast),
       0,
       0,
       {"3|ConnectionManager: Statement contains unreplaced placeholders: " + closeLast,
        "3|ConnectionManager: Items associated condition is: FALSE"}},
      {"no marker",
       a.get(),
       action("A", nearMisses),
       1,
       0,
       {"2|ConnectionManager: Executed statement: " + nearMisses}},
      {"task without connection",
       off.get(),
       action("OFF", "SELECT 1"),
       0,
       1,
       {"0|ConnectionManager: Invalid connection to: OFF"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.action) c.action->setConditionResult(c.conditionResult);
    host_.clearTraces();
    EXPECT_EQ(manager_->executeStatement(c.task, c.action.get()), c.result);
    EXPECT_EQ(traces(), c.traces);
  }
  EXPECT_EQ(storeFile("A"), "");
  EXPECT_EQ(manager_->timerOf(OCT_T("A"))->isArmed(), 0);
}

// The trace of an executed statement holds the statement up to the message
// capacity (399 characters with the text before it), cut there.
TEST_F(ManagerTest, ExecutedStatementTraceIsCutAtTheMessageCapacity) {
  const testing::DbServers& s = testing::DbServers::instance();
  addTask(sqliteLine("A", s.sqliteDsn()));
  const std::string prefix = "ConnectionManager: Executed statement: ";
  const size_t room = 399 - prefix.size();
  // "SELECT '...'" padded to the given length.
  auto statementOf = [](size_t length) {
    return "SELECT '" + std::string(length - 9, 'x') + "'";
  };
  for (const size_t length : {size_t{10}, room - 1, room, room + 1, size_t{1000}}) {
    SCOPED_TRACE(length);
    const std::string statement = statementOf(length);
    ASSERT_EQ(statement.size(), length);
    host_.clearTraces();
    EXPECT_EQ(execute("A", statement), 0);
    EXPECT_EQ(traces(), std::vector<std::string>{"2|" + (prefix + statement).substr(0, 399)});
  }
}

// A statement that fails for an ordinary reason is held for its task: the
// next success forgets it, a down connection of another task leaves it, and
// the next statement of its own task that finds the link gone stores it
// first. Both then reach the database through the replay.
TEST_F(ManagerTest, HeldFailedStatementGoesFirstIntoItsOwnTasksStore) {
  for (Driver d : {Driver::kPostgreSql, Driver::kMariaDb}) {
    SCOPED_TRACE(dbtest::driverName(d));
    const testing::DbServers& s = testing::DbServers::instance();
    testing::OdbcConnection admin;
    ASSERT_TRUE(admin.connect(dbtest::adminText(d, s)).ok());
    const std::string table = dbtest::uniqueName("octdb_held");
    ASSERT_TRUE(admin.exec("CREATE TABLE " + table + " (v VARCHAR(20))").ok());
    const std::string failing = "INSERT INTO " + table + "_missing VALUES ('x')";
    const std::string fresh = "INSERT INTO " + table + " VALUES ('fresh')";

    addTask("SQL_COMMANDSTORE\t10\n" + serverLine("P", d, s) +
            dbLine({"M", "DSN", "", kMissingDsn}));
    host_.clearTraces();
    EXPECT_EQ(execute("P", failing), 1);
    const std::vector<std::string> failed = traces();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], "2|ConnectionManager: Could not execute statement: " + failing);
    EXPECT_EQ(failed[1].rfind("0|ConnectionManager: Native ODBC error [", 0), 0u) << failed[1];
    ConfigDbTask* holder = nullptr;
    EXPECT_EQ(port::toUtf8(manager_->lastFailedStatement(&holder).c_str()), failing);
    EXPECT_EQ(holder, task("P").get());

    // Forgotten after a success.
    EXPECT_EQ(execute("P", "SELECT 1"), 0);
    EXPECT_TRUE(manager_->lastFailedStatement().isEmpty());
    EXPECT_EQ(execute("P", failing), 1);

    // Another task's outage does not take it.
    EXPECT_EQ(execute("M", "m1"), 1);
    EXPECT_EQ(storeFile("M"), "m1\r\n");
    EXPECT_EQ(port::toUtf8(manager_->lastFailedStatement().c_str()), failing);

    // P's session ends; the next statement finds out.
    KelCmnRef<ConfigDbTask> p = task("P");
    const std::string id =
        dbtest::queryOn(*p->getConnection(), dbtest::sessionIdSql(d)).value_or("");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(admin.exec(dbtest::endSessionSql(d, id)).ok());
    ASSERT_TRUE(dbtest::waitFor(
        [&] { return admin.queryText(dbtest::sessionCountSql(d, id)).value_or("") == "0"; }));
    host_.clearTraces();
    EXPECT_EQ(execute("P", fresh), 1);
    EXPECT_TRUE(manager_->lastFailedStatement().isEmpty());
    const std::vector<std::string> stored = traces("2|Connection: Store statement");
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored[0], "2|Connection: Store statement \"1\": " + failing + ". \n");
    EXPECT_EQ(stored[1], "2|Connection: Store statement \"2\": " + fresh + ". \n");

    // Reconnected and replayed: the held statement fails again, the new
    // one arrives.
    EXPECT_TRUE(dbtest::waitFor(
        [&] { return admin.countRows("SELECT v FROM " + table + " WHERE v = 'fresh'") == 1; },
        20000));
    EXPECT_TRUE(dbtest::waitFor([&] { return pendingStoredStatements(p.get()) == 0; }));
    EXPECT_EQ(countTraces("0|Connection: Could not execute stored statement 1: " + failing), 1u);
    EXPECT_EQ(execute("P", "SELECT 1"), 0);

    manager_->release();
    manager_ = nullptr;
    p.reset();
    admin.exec("DROP TABLE " + table);
  }
}

// Two statements while the connection is down: both are stored, and the
// timer started by the first is not restarted by the second.
TEST_F(ManagerTest, TwoStatementsWhileDownStartTheTimerOnce) {
  retryMs_ = 4000;
  addTask("SQL_COMMANDSTORE\t10\n" + dbLine({"M", "DSN", "", kMissingDsn}));
  Timer* timer = manager_->timerOf(OCT_T("M"));
  ASSERT_NE(timer, nullptr);
  host_.clearTraces();
  const Clock::time_point first = Clock::now();
  EXPECT_EQ(execute("M", "a"), 1);
  EXPECT_EQ(traces(), (std::vector<std::string>{
                          "0|ConnectionManager: Could not execute statement: a",
                          "2|Connection: Store statement \"1\": a. \n",
                          "2|ConnectionManager: Waiting for connection to: M",
                      }));
  EXPECT_EQ(timer->isArmed(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(execute("M", "b"), 1);
  EXPECT_EQ(storeFile("M"), "a\r\nb\r\n");

  const std::string connecting =
      "2|ConnectionManager: Connecting to: " + std::string(kMissingDsn) + " !";
  ASSERT_TRUE(dbtest::waitFor([&] { return countTraces(connecting) == 1; }, 10000));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
  // Due 4000 ms after the first statement; a restart by the second would
  // have made it 6500.
  EXPECT_GE(elapsed, 3900);
  EXPECT_LT(elapsed, 5500);
  // The attempt fails, is traced, and the timer is armed for the next one.
  ASSERT_TRUE(dbtest::waitFor([&] {
    return countTraces("0|ConnectionManager: Could not connect to: " + std::string(kMissingDsn) +
                       " !") == 1;
  }));
  EXPECT_EQ(traces("0|ConfigDbTask: Native ODBC error [").size(), 1u);
  EXPECT_TRUE(dbtest::waitFor([&] { return timer->isArmed() == 1; }));
}

// The store maximum drops the overflow, and after stopTimers statements are
// still stored but no timer runs any more.
TEST_F(ManagerTest, StoreMaximumAndStoppedTimers) {
  addTask("SQL_COMMANDSTORE\t3\n" + dbLine({"M", "DSN", "", kMissingDsn}) +
          sqliteLine("A", testing::DbServers::instance().sqliteDsn()));
  Timer* timer = manager_->timerOf(OCT_T("M"));
  EXPECT_EQ(execute("M", "a"), 1);
  EXPECT_EQ(execute("M", "b"), 1);
  EXPECT_EQ(timer->isArmed(), 1);

  manager_->stopTimers();
  EXPECT_EQ(timer->isRegistered(), 0);
  EXPECT_EQ(manager_->timerOf(OCT_T("A"))->isRegistered(), 0);
  EXPECT_FALSE(timerPoolExists());
  host_.clearTraces();
  EXPECT_EQ(execute("M", "c"), 1);
  EXPECT_EQ(execute("M", "d"), 1);
  EXPECT_EQ(timer->isArmed(), 0);
  // The full store refuses d; with its connection down it is dropped, and
  // said to be.
  EXPECT_EQ(traces("1|"),
            (std::vector<std::string>{
                "1|Connection: Maximum number of storable statements: 3 excedeed !",
                "1|ConnectionManager: The store of task M cannot take the statement: it runs "
                "ahead of the 3 stored ones if the database takes it: d",
                "1|ConnectionManager: Statement of task M dropped, its store is full: d"}));
  EXPECT_EQ(storeFile("M"), "a\r\nb\r\nc\r\n");
  // A live connection still works without its timer.
  EXPECT_EQ(execute("A", "SELECT 1"), 0);
}

// --- Reconnection ------------------------------------------------------------------------

TEST_F(ManagerTest, TimerHandlerEdges) {
  const testing::DbServers& s = testing::DbServers::instance();
  EXPECT_EQ(ConnectionManager::connectionTimerCallback(nullptr, nullptr), 1);

  // A manager that serves nothing.
  addTask("");
  KelCmnRef<ConfigDbTask> loose(new ConfigDbTask());
  loose->setName(OCT_T("L"));
  loose->setType(OCT_T("DSN"));
  loose->setDatabase(w(s.sqliteDsn()).c_str());
  loose->setValidated(1);
  ASSERT_EQ(loose->connectDatabase(), 1);
  host_.clearTraces();
  EXPECT_EQ(manager_->onConnectionTimer(loose.get()), 1);
  EXPECT_EQ(traces(),
            std::vector<std::string>{"0|ConnectionManager: Connection timeout handler error !"});

  // A manager that serves another task.
  addTask(sqliteLine("A", s.sqliteDsn()));
  host_.clearTraces();
  EXPECT_EQ(manager_->onConnectionTimer(nullptr), 1);
  EXPECT_EQ(manager_->onConnectionTimer(loose.get()), 1);
  EXPECT_EQ(traces(),
            (std::vector<std::string>{
                "0|ConnectionManager: Connection timeout handler error !",
                "0|ConnectionManager: Unidentified timer for connection: " + s.sqliteDsn() + " !",
            }));
}

// A timer that falls due while its connection is alive again leaves the
// link alone and only wakes the store thread.
TEST_F(ManagerTest, TimerOnALiveConnectionOnlyWakesTheReplay) {
  const testing::DbServers& s = testing::DbServers::instance();
  addTask("SQL_COMMANDSTORE\t10\n" + serverLine("P", Driver::kPostgreSql, s));
  KelCmnRef<ConfigDbTask> p = task("P");
  const std::string id =
      dbtest::queryOn(*p->getConnection(), dbtest::sessionIdSql(Driver::kPostgreSql)).value_or("");
  ASSERT_EQ(storeStatement(p.get(), OCT_T("SELECT 1")), 1);
  host_.clearTraces();
  EXPECT_EQ(manager_->onConnectionTimer(p.get()), 1);
  EXPECT_TRUE(dbtest::waitFor([&] { return pendingStoredStatements(p.get()) == 0; }));
  EXPECT_TRUE(traces("2|ConnectionManager: Connecting to").empty());
  EXPECT_EQ(dbtest::queryOn(*p->getConnection(), dbtest::sessionIdSql(Driver::kPostgreSql)), id);
  EXPECT_EQ(countTraces("2|Connection: Executed stored statement 1: SELECT 1"), 1u);
}

class ManagerOnServer : public ManagerTest, public ::testing::WithParamInterface<Driver> {
 protected:
  Driver driver() const { return GetParam(); }

  // Ends the main session of task name and waits until the server let it
  // go.
  void endMainSession(const std::string& name, testing::OdbcConnection& admin) {
    KelCmnRef<ConfigDbTask> t = task(name);
    const std::string id =
        dbtest::queryOn(*t->getConnection(), dbtest::sessionIdSql(driver())).value_or("");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(admin.exec(dbtest::endSessionSql(driver(), id)).ok());
    ASSERT_TRUE(dbtest::waitFor([&] {
      return admin.queryText(dbtest::sessionCountSql(driver(), id)).value_or("") == "0";
    }));
  }
};

// After a reconnection the init string runs: traced when it works or
// fails, not at all when it is empty.
TEST_P(ManagerOnServer, ReconnectionRunsTheInitString) {
  const testing::DbServers& s = testing::DbServers::instance();
  testing::OdbcConnection admin;
  ASSERT_TRUE(admin.connect(dbtest::adminText(driver(), s)).ok());
  addTask("SQL_COMMANDSTORE\t10\n" + serverLine("P", driver(), s));
  struct Case {
    std::string init;
    std::vector<std::string> traces;
  } cases[] = {
      {"", {}},
      {"SELECT 1", {"2|ConnectionManager: Init string executed: SELECT 1 !"}},
      {"SELEC nonsense",
       {"0|ConnectionManager: Init string could not be executed: SELEC nonsense !"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    task("P")->getConnection()->setInitString(w(c.init).c_str());
    endMainSession("P", admin);
    host_.clearTraces();
    EXPECT_EQ(execute("P", "SELECT 42"), 1);
    ASSERT_TRUE(dbtest::waitFor(
        [&] { return !traces("2|Connection: Succesfully writen 2 stored commands").empty(); }));
    const std::string connected =
        "2|ConnectionManager: Succesfully connected to: " + s.database() + " !";
    // The main connection, then the store-command connection.
    EXPECT_EQ(countTraces(connected), 2u);
    std::vector<std::string> init = traces("2|ConnectionManager: Init string");
    for (const std::string& t : traces("0|ConnectionManager: Init string")) init.push_back(t);
    EXPECT_EQ(init, c.traces);
    EXPECT_EQ(countTraces("2|Connection: Executed stored statement 1: SELECT 42"), 1u);
    EXPECT_EQ(execute("P", "SELECT 1"), 0);
  }
}

// The store-command session ends in the middle of a replay while the main
// connection stays up: the store thread takes the rest up again by itself.
TEST_P(ManagerOnServer, StoreThreadReplaysWhatALostStoreLinkLeftBehind) {
  const testing::DbServers& s = testing::DbServers::instance();
  testing::OdbcConnection admin;
  ASSERT_TRUE(admin.connect(dbtest::adminText(driver(), s)).ok());
  const std::string table = dbtest::uniqueName("octdb_left");
  ASSERT_TRUE(admin.exec("CREATE TABLE " + table + " (v VARCHAR(20))").ok());
  addTask("SQL_COMMANDSTORE\t10\n" + serverLine("P", driver(), s));
  KelCmnRef<ConfigDbTask> p = task("P");
  const std::string marker = dbtest::uniqueName("mark");
  const std::string slow = dbtest::sleepSql(driver(), 2) + ", '" + marker + "'";
  for (const std::string& statement :
       {"INSERT INTO " + table + " VALUES ('a')", slow, "INSERT INTO " + table + " VALUES ('b')"}) {
    ASSERT_EQ(storeStatement(p.get(), w(statement).c_str()), 1);
  }
  EXPECT_EQ(manager_->onConnectionTimer(p.get()), 1);  // wakes the store thread

  const std::string busy =
      driver() == Driver::kPostgreSql
          ? "SELECT pid FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE '%" +
                marker + "%'"
          : "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO "
            "LIKE '%" +
                marker + "%'";
  std::string id;
  ASSERT_TRUE(dbtest::waitFor(
      [&] {
        id = admin.queryText(busy).value_or("");
        return !id.empty();
      },
      10000));
  ASSERT_TRUE(admin.exec(dbtest::endSessionSql(driver(), id)).ok());
  EXPECT_TRUE(dbtest::waitFor([&] {
    return countTraces("0|Connection: Could not execute stored statement 2: " + slow) == 1;
  }));

  // Taken up again about retryInterval later, without any new statement.
  EXPECT_TRUE(dbtest::waitFor([&] { return pendingStoredStatements(p.get()) == 0; }, 20000));
  EXPECT_EQ(admin.countRows("SELECT v FROM " + table + " WHERE v = 'a'"), 1);
  EXPECT_EQ(admin.countRows("SELECT v FROM " + table + " WHERE v = 'b'"), 1);
  manager_->release();
  manager_ = nullptr;
  p.reset();
  admin.exec("DROP TABLE " + table);
}

// A statement that raises a connection-class state by itself, on a link
// that stays fine, is a refusal: held as the failed statement, not stored,
// no reconnection, and the next statement runs directly. Stored, it would
// be retried every retryInterval for ever with the task's statements
// queued behind it.
TEST_P(ManagerOnServer, StatementRaisingALostLinkStateItselfIsARefusal) {
  const testing::DbServers& s = testing::DbServers::instance();
  addTask("SQL_COMMANDSTORE\t10\n" + serverLine("P", driver(), s));
  KelCmnRef<ConfigDbTask> p = task("P");
  const std::string raising =
      driver() == Driver::kPostgreSql
          ? "DO $$BEGIN RAISE EXCEPTION 'by itself' USING ERRCODE = '08006'; END$$"
          : "SIGNAL SQLSTATE '08006' SET MESSAGE_TEXT = 'by itself'";
  host_.clearTraces();
  EXPECT_EQ(execute("P", raising), 1);
  EXPECT_EQ(pendingStoredStatements(p.get()), 0u);
  EXPECT_TRUE(traces("0|ConnectionManager: Connection P lost").empty());
  EXPECT_EQ(countTraces("2|ConnectionManager: Could not execute statement: " + raising), 1u);
  EXPECT_EQ(port::toUtf8(manager_->lastFailedStatement().c_str()), raising);
  EXPECT_FALSE(p->getConnection()->isMarkedLost());
  EXPECT_EQ(execute("P", "SELECT 1"), 0);
  EXPECT_EQ(storeFile("P"), "");
}

// Another session locks the table (a migration, a stuck report): with
// SQL_STATEMENT_TIMEOUT the firing comes back after the time-out instead of
// hanging, the statement is kept in the store (it did not run: the
// database rolled the cancelled statement back), later statements queue up
// behind it at once, and after the lock is released all of them arrive,
// once each and in order.
TEST_P(ManagerOnServer, LockedTableTimedOutStatementsAreKeptAndArriveInOrder) {
  const testing::DbServers& s = testing::DbServers::instance();
  const std::string table = dbtest::uniqueName("octdb_locked");
  testing::OdbcConnection locker;
  ASSERT_TRUE(locker.connect(dbtest::adminText(driver(), s)).ok());
  ASSERT_TRUE(locker.exec("CREATE TABLE " + table + " (seq INTEGER)").ok());
  addTask("SQL_STATEMENT_TIMEOUT\t2\nSQL_COMMANDSTORE\t100\n" + serverLine("P", driver(), s));
  ASSERT_EQ(Statement::defaultTimeout(), 2u);
  KelCmnRef<ConfigDbTask> p = task("P");
  const auto insert = [&](int seq) {
    return "INSERT INTO " + table + " VALUES (" + std::to_string(seq) + ")";
  };
  EXPECT_EQ(execute("P", insert(1)), 0);

  if (driver() == Driver::kPostgreSql) {
    ASSERT_TRUE(testing::succeeded(SQLSetConnectAttr(
        locker.dbc(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
    ASSERT_TRUE(locker.exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").ok());
  } else {
    ASSERT_TRUE(locker.exec("LOCK TABLES " + table + " WRITE").ok());
  }
  host_.clearTraces();
  for (int seq = 2; seq <= 4; ++seq) {
    const auto started = Clock::now();
    EXPECT_EQ(execute("P", insert(seq)), 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4)) << seq;
  }
  const std::vector<std::string> timedOut =
      traces("1|ConnectionManager: Statement of task P timed out after 2 s, kept in the store: " +
             insert(2) + " [");
  EXPECT_EQ(timedOut.size(), 1u);
  EXPECT_TRUE(traces("0|ConnectionManager: Connection P lost").empty());
  EXPECT_GE(pendingStoredStatements(p.get()), 1u);

  if (driver() == Driver::kPostgreSql) {
    ASSERT_TRUE(testing::succeeded(SQLEndTran(SQL_HANDLE_DBC, locker.dbc(), SQL_COMMIT)));
  } else {
    ASSERT_TRUE(locker.exec("UNLOCK TABLES").ok());
  }
  EXPECT_TRUE(dbtest::waitFor([&] { return pendingStoredStatements(p.get()) == 0; }, 30000));
  EXPECT_EQ(execute("P", insert(5)), 0);
  testing::OdbcConnection reader;
  ASSERT_TRUE(reader.connect(dbtest::adminText(driver(), s)).ok());
  std::vector<std::string> rows;
  {
    testing::OdbcStatement query(reader);
    ASSERT_TRUE(query.execDirect(testing::toU16("SELECT seq FROM " + table)).ok());
    while (auto row = query.fetchRow()) rows.push_back((*row)[0].value_or("NULL"));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  manager_->release();
  manager_ = nullptr;
  p.reset();
  reader.exec("DROP TABLE " + table);
  Statement::setDefaultTimeout(0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ManagerOnServer,
                         ::testing::Values(Driver::kPostgreSql, Driver::kMariaDb),
                         dbtest::driverParamName);

// The server goes down for real: every statement meanwhile is stored, the
// manager tries to reconnect every retryInterval without further
// statements, and once the server is back the statements reach the
// database in order, unchanged, through the store file and the replay.
TEST_P(ManagerOnServer, RealOutageStoredAndReplayedInOrder) {
  testing::DbServers& own =
      testing::DbServers::isolated(std::string("manager-outage-") + dbtest::driverName(driver()),
                                   driver() == Driver::kPostgreSql ? testing::DbServers::kPostgreSql
                                                                   : testing::DbServers::kMariaDb);
  const std::string table = dbtest::uniqueName("octdb_outage");
  auto admin = std::make_unique<testing::OdbcConnection>();
  ASSERT_TRUE(admin->connect(dbtest::adminText(driver(), own)).ok());
  ASSERT_TRUE(admin->exec("CREATE TABLE " + table + " (seq INTEGER, v VARCHAR(6000))").ok());
  admin.reset();
  const auto append = [&](const std::string& v) {
    return "INSERT INTO " + table + " (seq, v) SELECT COUNT(*) + 1, '" + v + "' FROM " + table;
  };

  addTask("SQL_COMMANDSTORE\t100\n" + serverLine("P", driver(), own));
  KelCmnRef<ConfigDbTask> p = task("P");
  EXPECT_EQ(execute("P", append("before")), 0);

  driver() == Driver::kPostgreSql ? own.stopPg() : own.stopMariaDb();
  const std::string longValue(5000, 'L');
  const std::vector<std::string> values = {"one", "two\r\nlines", longValue, "four"};
  for (const std::string& v : values) EXPECT_EQ(execute("P", append(v)), 1) << v.substr(0, 10);
  EXPECT_EQ(pendingStoredStatements(p.get()), 4u);

  // Retried every retryInterval while the server is away.
  const std::string failed = "0|ConnectionManager: Could not connect to: " + own.database() + " !";
  EXPECT_TRUE(dbtest::waitFor([&] { return countTraces(failed) >= 3; }, 20000));
  EXPECT_EQ(pendingStoredStatements(p.get()), 4u);

  driver() == Driver::kPostgreSql ? own.startPg() : own.startMariaDb();
  EXPECT_TRUE(dbtest::waitFor([&] { return pendingStoredStatements(p.get()) == 0; }, 30000));
  admin = std::make_unique<testing::OdbcConnection>();
  ASSERT_TRUE(admin->connect(dbtest::adminText(driver(), own)).ok());
  std::vector<std::string> rows;
  {
    testing::OdbcStatement query(*admin);
    ASSERT_TRUE(query.execDirect(testing::toU16("SELECT v FROM " + table + " ORDER BY seq")).ok());
    while (auto row = query.fetchRow()) rows.push_back((*row)[0].value_or("NULL"));
  }
  std::vector<std::string> expected = {"before"};
  expected.insert(expected.end(), values.begin(), values.end());
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(storeFile("P"), "");
  EXPECT_EQ(countTraces("2|Connection: Succesfully writen 5 stored commands"), 1u);

  // And the connection serves statements directly again.
  host_.clearTraces();
  EXPECT_EQ(execute("P", append("after")), 0);
  EXPECT_EQ(traces(), std::vector<std::string>{"2|ConnectionManager: Executed statement: " +
                                               append("after")});
  manager_->release();
  manager_ = nullptr;
  p.reset();
  admin->exec("DROP TABLE " + table);
}

#ifndef _WIN32
// The crash is made with a signal to the backend (POSIX), on the server
// that only the native build runs.
// Any backend that crashes makes PostgreSQL restart every session: the
// others get 57P02 ("terminating connection because of crash of another
// server process") with native 1, then "no connection to the server"
// (HY000) on the old link, which the driver still reports as alive. None of
// the statements fired meanwhile may be lost. The server runs its sessions
// with synchronous commit, so that the crash restart loses nothing the
// server confirmed.
TEST_F(ManagerTest, CrashOfAnotherSessionsBackendLosesNoStatement) {
  if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the PostgreSQL server";
  testing::DbServers& own =
      testing::DbServers::isolated("manager-crash-other", testing::DbServers::kPostgreSql);
  const std::string table = dbtest::uniqueName("octdb_crash");
  {
    testing::OdbcConnection admin;
    ASSERT_TRUE(admin.connect(dbtest::adminText(Driver::kPostgreSql, own)).ok());
    ASSERT_TRUE(admin.exec("ALTER DATABASE " + own.database() + " SET synchronous_commit = on").ok());
    ASSERT_TRUE(admin.exec("CREATE TABLE " + table + " (seq INTEGER)").ok());
  }
  addTask("SQL_COMMANDSTORE\t1000\n" + serverLine("P", Driver::kPostgreSql, own));
  KelCmnRef<ConfigDbTask> p = task("P");
  const auto insert = [&](int seq) {
    return "INSERT INTO " + table + " VALUES (" + std::to_string(seq) + ")";
  };
  int seq = 0;
  EXPECT_EQ(execute("P", insert(++seq)), 0);

  // An unrelated session, whose backend is made to crash.
  {
    testing::OdbcConnection victim;
    ASSERT_TRUE(victim.connect(dbtest::adminText(Driver::kPostgreSql, own)).ok());
    const std::string pid = victim.queryText("SELECT pg_backend_pid()").value_or("");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      execute("P", insert(++seq));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_FALSE(traces("0|ConnectionManager: Connection P lost !").empty());
  EXPECT_TRUE(dbtest::waitFor(
      [&] {
        execute("P", insert(++seq));
        return pendingStoredStatements(p.get()) == 0 && p->getConnection()->isAlive() == 1;
      },
      30000));
  testing::OdbcConnection admin;
  ASSERT_TRUE(admin.connect(dbtest::adminText(Driver::kPostgreSql, own)).ok());
  std::vector<int> rows;
  {
    testing::OdbcStatement query(admin);
    ASSERT_TRUE(query.execDirect(testing::toU16("SELECT seq FROM " + table)).ok());
    while (auto row = query.fetchRow()) rows.push_back(std::stoi((*row)[0].value_or("-1")));
  }
  // Every statement arrived; only the one in flight at the crash may stand
  // twice (at-least-once); the order of first arrivals is the order fired.
  std::vector<int> first;
  std::vector<bool> seen(static_cast<size_t>(seq) + 1, false);
  for (int r : rows) {
    ASSERT_GE(r, 1);
    ASSERT_LE(r, seq);
    if (!seen[static_cast<size_t>(r)]) first.push_back(r);
    seen[static_cast<size_t>(r)] = true;
  }
  EXPECT_EQ(static_cast<int>(first.size()), seq) << "statements lost";
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_LE(rows.size() - first.size(), 1u);
  manager_->release();
  manager_ = nullptr;
  p.reset();
  admin.exec("DROP TABLE " + table);
}
#endif  // _WIN32

// SQL_COMMANDSTORE after the DB line does not reach that task: the parser
// says so at level 1, naming the task, and the task works on without
// store-and-forward (it is not turned off, and it does not queue its
// statements behind a store file that nothing would replay).
TEST_F(ManagerTest, StoreLineAfterTheDbLineIsReportedAndStrandsNothing) {
  const testing::DbServers& s = testing::DbServers::instance();
  addTask(sqliteLine("S", s.sqliteDsn()) + "SQL_COMMANDSTORE\t10\n");
  EXPECT_EQ(countTraces("1|ConfigDbParser: SQL_COMMANDSTORE does not reach task S: it must come "
                        "before the task's DB line, store-and-forward stays off for it !"),
            1u);
  KelCmnRef<ConfigDbTask> t = task("S");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->getValidated(), 1);
  // The link goes (as the manager marks a link it found gone).
  t->getConnection()->markLost();
  EXPECT_EQ(execute("S", "SELECT 1"), 1);
  EXPECT_EQ(countTraces("1|ConnectionManager: Statement of task S dropped, the task has no "
                        "store-command connection (SQL_COMMANDSTORE must come before its DB "
                        "line): SELECT 1"),
            1u);
  EXPECT_EQ(pendingStoredStatements(t.get()), 0u);
  // Reconnected by the timer; statements run directly again.
  EXPECT_TRUE(dbtest::waitFor([&] { return t->getConnection()->isAlive() == 1; }));
  EXPECT_EQ(execute("S", "SELECT 2"), 0);
  EXPECT_EQ(t->getValidated(), 1);
  EXPECT_TRUE(traces("0|ConfigDbTask: Invalid store command connection").empty());
}

// While the server is away, connection attempts keep the pace of the retry
// interval however fast statements arrive (a store thread woken by every
// firing used to try about fifty times a second), and each failed attempt
// gives the driver's reason.
TEST_F(ManagerTest, ReconnectionAttemptsKeepTheRetryPace) {
  if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the MariaDB server";
  testing::DbServers& own =
      testing::DbServers::isolated("manager-pace", testing::DbServers::kMariaDb);
  retryMs_ = 1000;
  addTask("SQL_COMMANDSTORE\t10000\n" + serverLine("P", Driver::kMariaDb, own));
  KelCmnRef<ConfigDbTask> p = task("P");
  own.stopMariaDb();
  host_.clearTraces();
  const auto started = Clock::now();
  int fired = 0;
  while (Clock::now() - started < std::chrono::seconds(4)) {
    EXPECT_EQ(execute("P", "SELECT " + std::to_string(++fired)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  // One look at the traces: attempts go on meanwhile, on two threads (the
  // main connection's timer and the store thread), each of which may be
  // between an attempt's line and the driver's reason behind it.
  size_t attempts = 0;
  size_t reasons = 0;
  for (const std::string& line : traces()) {
    attempts += line == "0|ConnectionManager: Could not connect to: " + own.database() + " !";
    reasons += line.rfind("0|ConfigDbTask: Native ODBC error [", 0) == 0;
  }
  // Two connections (main and store-command), each at most once per
  // interval, plus the first attempt of each.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, static_cast<size_t>(2 * (seconds + 2))) << fired << " statements";
  EXPECT_LE(reasons, attempts);
  EXPECT_GE(reasons + 2, attempts);
  EXPECT_EQ(pendingStoredStatements(p.get()), static_cast<uint32_t>(fired));
  own.startMariaDb();
  EXPECT_TRUE(dbtest::waitFor([&] { return pendingStoredStatements(p.get()) == 0; }, 30000));
}

// --- Trigger items -----------------------------------------------------------------------

TEST_F(ManagerTest, TriggerItemsByKey) {
  addTask(sqliteLine("A", testing::DbServers::instance().sqliteDsn()));
  const OCTItem withId{nullptr, OCT_T("sub7"), OCT_T("id7"), {0, 0, 0}};
  const OCTItem subscriptionOnly{nullptr, OCT_T("sub8"), nullptr, {0, 0, 0}};
  const OCTItem nameless{nullptr, nullptr, nullptr, {0, 0, 0}};
  const Char* config = OCT_T("SQL\t\tA\tINSERT INTO t VALUES (1)\nSQL\t\tA\tSELECT 2\n");
  struct Case {
    OCTTriggerDef definition;
    int result;
    const char* itemName;
    size_t actions;
  } cases[] = {
      {{0, config, &withId}, 0, nullptr, 0},
      {{7, config, &withId}, 1, "id7", 2},
      {{8, OCT_T(""), &subscriptionOnly}, 1, "sub8", 0},
      {{9, nullptr, &nameless}, 1, "", 0},
      {{10, config, nullptr}, 1, "", 2},
      {{7, OCT_T(""), &subscriptionOnly}, 0, "id7", 2},  // the key exists: the first stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition.triggerKey);
    EXPECT_EQ(manager_->addTrigger(&c.definition), c.result);
    KelCmnRef<ConfigTriggerItem> item(manager_->findTriggerItem(c.definition.triggerKey));
    if (c.itemName == nullptr) {
      EXPECT_FALSE(item);
      continue;
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(port::toUtf8(item->getItemName()), c.itemName);
    EXPECT_EQ(item->getActionCount(), c.actions);
  }
  EXPECT_EQ(manager_->addTrigger(nullptr), 0);
  EXPECT_FALSE(KelCmnRef<ConfigTriggerItem>(manager_->findTriggerItem(99)));
}

// Firings find trigger items by key without a lock while OCTAddTask adds
// more: every key added before a look-up is found, with its own item, while
// the index grows many times over; keys never added are not found. Every
// action's statement then runs through its binding.
TEST_F(ManagerTest, TriggerItemsAreFoundWhileMoreAreAdded) {
  addTask(sqliteLine("A", testing::DbServers::instance().sqliteDsn()));
  constexpr uint32_t kTriggers = 600;
  // Keys counted up, and keys spread over the whole range (the factor is
  // odd: no two alike, none 0).
  auto keyOf = [](uint32_t i) { return i % 2 == 0 ? i : i * 2654435761u; };
  std::vector<WString> names;
  for (uint32_t i = 1; i <= kTriggers; ++i) names.push_back(w("item" + std::to_string(i)));
  std::atomic<uint32_t> added{0};
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      const uint32_t count = added.load();
      for (uint32_t i = 1; i <= count; ++i) {
        KelCmnRef<ConfigTriggerItem> item(manager_->findTriggerItem(keyOf(i)));
        if (!item) {
          ++missing;
        } else if (WStringView(item->getItemName()) != WStringView(names[i - 1])) {
          ++wrong;
        }
      }
    }
  });
  const Char* config = OCT_T("SQL\t\tA\tSELECT 1\n");
  for (uint32_t i = 1; i <= kTriggers; ++i) {
    const OCTItem item{nullptr, nullptr, names[i - 1].c_str(), {0, 0, 0}};
    const OCTTriggerDef definition{keyOf(i), config, &item};
    ASSERT_EQ(manager_->addTrigger(&definition), 1) << i;
    added.store(i);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  for (uint32_t key : {3u, 5u, 601u, 602u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(KelCmnRef<ConfigTriggerItem>(manager_->findTriggerItem(key))) << key;
  }
  host_.clearTraces();
  for (uint32_t i = 1; i <= kTriggers; i += 37) {
    KelCmnRef<ConfigTriggerItem> item(manager_->findTriggerItem(keyOf(i)));
    ASSERT_TRUE(item);
    ASSERT_EQ(item->getActionCount(), 1u);
    EXPECT_EQ(manager_->executeActionStatement(parser_, item->getActions().peek(0)), 0) << i;
  }
  EXPECT_EQ(countTraces("2|ConnectionManager: Executed statement: SELECT 1"), (kTriggers + 36) / 37);
}

}  // namespace
}  // namespace octdb

// A database that stops answering, through the five exports: another
// session holds a lock on the table the add-on writes to, so a firing's
// statement waits in the server. OCTTerminate must not wait for it without
// end: it reports the task and the statement still running and returns
// within its bound; the firing comes back later, when the lock is released,
// without touching anything the terminate freed (the sanitizer build checks
// that), and its statement arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"
#include "testing/one_trigger_task.h"
#include "testing/test_host.h"

namespace octdb {
namespace {

using testing::DbServers;
using testing::OdbcConnection;
using testing::TestDb;
using testing::TestHost;
using testing::toU16;
using Clock = std::chrono::steady_clock;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class HangExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }
};

TEST_F(HangExportsTest, TerminateReturnsWhileAFiringIsBlockedByALock) {
  if (!DbServers::hasServers()) GTEST_SKIP() << "needs the PostgreSQL server";
  DbServers& s = DbServers::instance();
  const std::string table = "hang_" + std::to_string(::getpid());
  OdbcConnection locker;
  ASSERT_TRUE(locker.connect(testing::adminConnectionText(s, TestDb::kPostgreSql)).ok());
  locker.exec("DROP TABLE " + table);
  ASSERT_TRUE(locker.exec("CREATE TABLE " + table + " (seq INTEGER)").ok());

  auto host = std::make_unique<TestHost>();
  ASSERT_EQ(OCTInitialize(&host->table()), OCT_OK);
  const WString config = toU16(testing::taskDbLine(s, TestDb::kPostgreSql, "Line"));
  const WString action =
      toU16("SQL\t\tLine\tINSERT INTO " + table + " VALUES (#%-ItemValue-%#)\n");
  uint32_t slot = 0;
  ASSERT_EQ(testing::addOneTriggerTask(reinterpret_cast<OCTHANDLE>(1), config, 7, action, &slot), OCT_OK);
  host->setItem(OCT_T("Line.Counter"), OCT_T(""), TestHost::i4(1), 0xC0, {0, 0});

  ASSERT_TRUE(testing::succeeded(SQLSetConnectAttr(
      locker.dbc(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
  ASSERT_TRUE(locker.exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").ok());

  std::atomic<bool> returned{false};
  std::thread firing([&] {
    OCTTriggerRecord record{};
    record.dataChanged = host->makeChangedBlock({OCT_T("Line.Counter")});
    EXPECT_EQ(OCTFireTrigger(slot, 7, &record), OCT_OK);
    returned.store(true);
  });
  // The statement waits for the lock; after some seconds it is reported.
  const std::string slow = "1|ConnectionManager: Statement of task Line still running after ";
  const auto until = Clock::now() + std::chrono::seconds(15);
  bool reported = false;
  while (!reported && Clock::now() < until) {
    for (const std::string& line : host->traceLines()) reported |= startsWith(line, slow);
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(returned.load());

  const auto started = Clock::now();
  EXPECT_EQ(OCTTerminate(), OCT_OK);
  const auto took = Clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(13));
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_FALSE(returned.load());
  bool named = false;
  bool counted = false;
  for (const std::string& line : host->traceLines()) {
    counted |= startsWith(line, "0|OCTTerminate: 1 firings still in progress after 10000 ms");
    named |= startsWith(line, "0|ConnectionManager: Statement of task Line still running after ") &&
             line.find("INSERT INTO " + table + " VALUES (1)") != std::string::npos;
  }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(named);

  // The lock goes; the firing comes back and its statement arrives.
  ASSERT_TRUE(testing::succeeded(SQLEndTran(SQL_HANDLE_DBC, locker.dbc(), SQL_COMMIT)));
  firing.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(locker.queryText("SELECT COUNT(*) FROM " + table).value_or("?"), "1");
  EXPECT_EQ(host->outstanding(), 0);
  locker.exec("DROP TABLE " + table);
  ASSERT_TRUE(testing::succeeded(SQLEndTran(SQL_HANDLE_DBC, locker.dbc(), SQL_COMMIT)));

  // A new start after such a terminate works with new objects.
  host.reset();
  auto second = std::make_unique<TestHost>();
  ASSERT_EQ(OCTInitialize(&second->table()), OCT_OK);
  EXPECT_EQ(OCTTerminate(), OCT_OK);
}

// The server stops answering without closing the link, as a frozen machine
// would leave it: PostgreSQL's backends of the add-on's sessions, or the
// whole MariaDB server, are stopped (SIGSTOP). The statement time-out is
// set, but both drivers bound a statement through the server, which cannot
// act while stopped: what the firing does is printed as an observation. In
// every case OCTTerminate returns within its bound, and once the server
// goes on (SIGCONT) the firing comes back without touching freed memory,
// its statement running at most once.
class StalledServerExportsTest : public ::testing::TestWithParam<TestDb> {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }
};

TEST_P(StalledServerExportsTest, TerminateReturnsWhileTheServerStopsAnswering) {
  if (!DbServers::hasServers()) GTEST_SKIP() << "needs the database servers";
  const TestDb db = GetParam();
  const bool pg = db == TestDb::kPostgreSql;
  DbServers& own = DbServers::isolated(pg ? "hang-stalled-pg" : "hang-stalled-mariadb",
                                       pg ? DbServers::kPostgreSql : DbServers::kMariaDb);
  const std::string table = "stalled_" + std::to_string(::getpid());
  OdbcConnection admin;
  ASSERT_TRUE(admin.connect(testing::adminConnectionText(own, db)).ok());
  admin.exec("DROP TABLE " + table);
  ASSERT_TRUE(admin.exec("CREATE TABLE " + table + " (seq INTEGER)").ok());

  auto host = std::make_unique<TestHost>();
  ASSERT_EQ(OCTInitialize(&host->table()), OCT_OK);
  const WString config =
      toU16("SQL_STATEMENT_TIMEOUT\t2\n" + testing::taskDbLine(own, db, "Line"));
  const WString action =
      toU16("SQL\t\tLine\tINSERT INTO " + table + " VALUES (#%-ItemValue-%#)\n");
  uint32_t slot = 0;
  ASSERT_EQ(testing::addOneTriggerTask(reinterpret_cast<OCTHANDLE>(1), config, 7, action, &slot), OCT_OK);
  const auto fire = [&](int seq) {
    host->setItem(OCT_T("Line.Counter"), OCT_T(""), TestHost::i4(seq), 0xC0, {0, 0});
    OCTTriggerRecord record{};
    record.dataChanged = host->makeChangedBlock({OCT_T("Line.Counter")});
    return OCTFireTrigger(slot, 7, &record);
  };
  ASSERT_EQ(fire(1), OCT_OK);
  std::vector<int> stopped;
  if (pg) {
    stopped = own.pgSessions();
  } else {
    std::ifstream pidFile(own.dir() + "/mariadb/mysqld.pid");
    int pid = 0;
    if (pidFile >> pid) stopped.push_back(pid);
  }
  ASSERT_FALSE(stopped.empty());
  for (int pid : stopped) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  std::atomic<bool> returned{false};
  const auto started = Clock::now();
  std::atomic<int64_t> returnedAfterMs{-1};
  std::thread firing([&] {
    EXPECT_EQ(fire(2), OCT_OK);
    returnedAfterMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                started)
                              .count());
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string what = returned.load()
                               ? "came back after " + std::to_string(returnedAfterMs.load()) + " ms"
                               : std::string("had not come back after 5 s");
  std::printf("[observed] %s, server stopped, time-out 2 s: the firing %s\n",
              testing::testDbName(::testing::TestParamInfo<TestDb>(db, 0)).c_str(), what.c_str());

  const auto terminating = Clock::now();
  EXPECT_EQ(OCTTerminate(), OCT_OK);
  // The bound with a time-out set: the time-out plus 5 s.
  EXPECT_LT(Clock::now() - terminating, std::chrono::seconds(10));
  for (int pid : stopped) ::kill(pid, SIGCONT);
  firing.join();
  EXPECT_TRUE(returned.load());
  const std::string count =
      admin.queryText("SELECT COUNT(*) FROM " + table + " WHERE seq = 2").value_or("?");
  std::printf("[observed] rows of the stalled statement after SIGCONT: %s\n", count.c_str());
  EXPECT_TRUE(count == "0" || count == "1") << count;
  EXPECT_EQ(host->outstanding(), 0);
  admin.exec("DROP TABLE " + table);
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledServerExportsTest,
                         ::testing::Values(TestDb::kPostgreSql, TestDb::kMariaDb),
                         testing::testDbName);

}  // namespace
}  // namespace octdb

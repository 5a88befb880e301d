// Several host threads firing triggers of one database task at once: their
// statements share the task's connection, which the drivers do not take from
// two threads at a time, and alive checks of one thread must not make the
// others' statements fail. Every statement arrives, none is reported as
// failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"
#include "testing/test_host.h"

namespace octdb {
namespace {

using testing::DbServers;
using testing::OdbcConnection;
using testing::TestHost;
using testing::toU16;
using testing::toUtf8;

using testing::TestDb;

// The fixture keeps no state of its own. Both helpers pass the same final argument, true, so the
// admin connection looks at the same database the task writes to; changing it in one place only
// would make the counts miss the rows.
class SharedTaskExportsTest : public ::testing::TestWithParam<TestDb> {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  static std::string dbLine() {
    return testing::taskDbLine(DbServers::instance(), GetParam(), "Shared",
                               true);
  }
  static std::string adminText() {
    return testing::adminConnectionText(DbServers::instance(), GetParam(),
                                        true);
  }
};

INSTANTIATE_TEST_SUITE_P(AllDatabases, SharedTaskExportsTest, testing::allTestDbs(),
                         testing::testDbName);

TEST_P(SharedTaskExportsTest, ThreadsFiringIntoOneTaskLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kFirings = 150;
  const std::string table = "shared_" + std::to_string(::getpid());
  OdbcConnection admin;
  ASSERT_TRUE(admin.connect(adminText()).ok());
  // The result is ignored because the table normally does not exist; a leftover from an earlier
  // process with the same id would make the CREATE below fail.
  admin.exec("DROP TABLE " + table);
  ASSERT_TRUE(
      admin.exec("CREATE TABLE " + table + " (k VARCHAR(16), v INTEGER)").ok());

  TestHost host;
  ASSERT_EQ(OCTInitialize(&host.table()), OCT_OK);
  std::vector<octdb::WString> ids, actions;
  std::vector<OCTItem> items(kThreads);
  std::vector<OCTTriggerDef> triggers(kThreads);
  // Both vectors are filled completely before the next loop takes c_str() pointers from them,
  // since a later push_back could move the strings and leave those pointers dangling.
  for (int t = 0; t < kThreads; ++t) {
    ids.push_back(toU16("T" + std::to_string(t)));
    actions.push_back(toU16("SQL\t\tShared\tINSERT INTO " + table +
                            " (k, v) VALUES ('#%-ItemItemID-%#', "
                            "#%-ItemValue-%#)\n"));
  }
  // Trigger keys start at 1 while the item value is t, so thread 2 fires key 3 and each of its
  // rows is ('T2', 2).
  for (int t = 0; t < kThreads; ++t) {
    host.setItem(ids[t], OCT_T(""), TestHost::i4(t), 0xC0, {0, 0});
    items[t].itemId = ids[t].c_str();
    triggers[t] = {static_cast<uint32_t>(t + 1), actions[t].c_str(), &items[t]};
  }
  const octdb::WString config = toU16(dbLine());
  std::vector<uint32_t> keys(kThreads);
  std::vector<OCTItem*> refs(kThreads);
  uint32_t* keysOut = keys.data();
  OCTItem** refsOut = refs.data();
  uint32_t slot = 0;
  ASSERT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(1), config.c_str(),
                       kThreads, triggers.data(), kThreads, items.data(), &slot,
                       &keysOut, &refsOut),
            OCT_OK);

  // One block per thread, built before any thread starts and reused for all its firings.
  std::vector<OCTItemValues*> changed;
  for (int t = 0; t < kThreads; ++t) {
    changed.push_back(host.makeChangedBlock({ids[t]}));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFirings; ++i) {
        OCTTriggerRecord record{};
        record.dataChanged = changed[t];
        OCTFireTrigger(slot, static_cast<uint32_t>(t + 1), &record);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Runs after the join, so no firing is still in progress, and before the traces are read, so
  // messages from the shutdown count too.
  EXPECT_EQ(OCTTerminate(), OCT_OK);

  int failures = 0;
  for (const auto& trace : host.traces()) {
    if (toUtf8(trace.text).rfind("ConnectionManager: Could not execute", 0) == 0) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
  // Counting per key names the thread that lost a row. The match is exact, so 149 rows fail and so
  // do 151, as does a query that yields no value.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(admin.queryText("SELECT COUNT(*) FROM " + table + " WHERE k = 'T" +
                              std::to_string(t) + "'"),
              std::optional<std::string>(std::to_string(kFirings)))
        << "thread " << t;
  }
  admin.exec("DROP TABLE " + table);
  EXPECT_EQ(host.outstanding(), 0);
}

}  // namespace
}  // namespace octdb

// A database task redefined (a later OCTAddTask with a database line of the
// same name) again and again while host threads keep firing triggers whose
// actions name it. The add-on resolves an action's task once and reuses it
// until the tasks change; this checks what that must keep:
//   - no firing runs twice, and none that overlaps no redefinition is lost
//     (one that overlaps the moment between the new task entering the
//     parser and its being served is refused with "Invalid timer", as it
//     always was);
//   - a firing that starts after a redefinition returned and ends before the
//     next one starts runs on the new task (SQLite: in the new task's
//     database file; the servers: on the new task's session);
//   - the replaced task's connection is closed while the threads go on
//     firing (the servers: its session ends), and the current one stays;
// under the plain, ASan and TSan builds alike.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
using testing::OdbcStatement;
using testing::TestDb;
using testing::TestHost;
using testing::toU16;

bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One firing as its thread saw it: the sequence number it wrote, the
// redefinitions completed when it began, and whether none began before it
// ended (then it must have run on that generation's task).
struct Firing {
  int sequence;
  int generation;
  bool settled;
};

// A row as the databases hold it: which database (SQLite: file 0 or 1) and
// the session that wrote it (servers; 0 on SQLite).
struct Landing {
  int database;
  long long session;
};

class TaskReplacementExportsTest : public ::testing::TestWithParam<TestDb> {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  static bool sqlite() { return GetParam() == TestDb::kSqlite; }

  // The databases the generations alternate between: two files on SQLite,
  // the one database on the servers (each generation its own session).
  static int databaseOf(int generation) { return sqlite() ? generation % 2 : 0; }
  static std::string adminText(int database) {
    return testing::adminConnectionText(DbServers::instance(), GetParam(), database == 1);
  }
  static std::string dbLine(int generation) {
    return testing::taskDbLine(DbServers::instance(), GetParam(), "R", databaseOf(generation) == 1);
  }
  // What the statement writes as its session.
  static std::string sessionExpression() {
    switch (GetParam()) {
      case TestDb::kPostgreSql:
        return "pg_backend_pid()";
      case TestDb::kMariaDb:
        return "CONNECTION_ID()";
      default:
        return "0";
    }
  }
  static std::string sessionCountSql(long long session) {
    return GetParam() == TestDb::kPostgreSql
               ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + std::to_string(session)
               : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                     std::to_string(session);
  }
  bool sessionAlive(long long session) {
    OdbcConnection admin;
    if (!admin.connect(adminText(0)).ok()) return true;
    return admin.queryText(sessionCountSql(session)) != std::optional<std::string>("0");
  }

  void TearDown() override {
    for (int database : {0, 1}) {
      if (database == 1 && !sqlite()) break;
      OdbcConnection admin;
      if (admin.connect(adminText(database)).ok()) admin.exec("DROP TABLE " + table_);
    }
  }

  // Every row by (thread key, sequence number).
  std::map<std::pair<std::string, int>, std::vector<Landing>> landings() {
    std::map<std::pair<std::string, int>, std::vector<Landing>> found;
    for (int database : {0, 1}) {
      if (database == 1 && !sqlite()) break;
      OdbcConnection admin;
      if (!admin.connect(adminText(database)).ok()) {
        ADD_FAILURE() << "cannot connect to database " << database;
        continue;
      }
      OdbcStatement statement(admin);
      EXPECT_TRUE(statement.execDirect(toU16("SELECT k, n, s FROM " + table_)).ok());
      while (auto row = statement.fetchRow()) {
        const auto& columns = *row;
        found[{columns[0].value_or(""), std::stoi(columns[1].value_or("-1"))}].push_back(
            Landing{database, std::stoll(columns[2].value_or("-1"))});
      }
    }
    return found;
  }

  // The sessions (servers) of the settled firings of each generation so
  // far.
  std::map<int, std::set<long long>> sessionsByGeneration(
      const std::vector<std::vector<Firing>>& firings) {
    // The rows are read first: every firing listed afterwards has its row.
    const auto rows = landings();
    std::map<int, std::set<long long>> sessions;
    for (size_t t = 0; t < firings.size(); ++t) {
      for (const Firing& f : firings[t]) {
        if (!f.settled) continue;
        auto it = rows.find({"T" + std::to_string(t), f.sequence});
        if (it != rows.end() && !it->second.empty()) {
          sessions[f.generation].insert(it->second[0].session);
        }
      }
    }
    return sessions;
  }

  std::string table_ = "oct_replaced_" + std::to_string(::getpid());
};

INSTANTIATE_TEST_SUITE_P(AllDatabases, TaskReplacementExportsTest, testing::allTestDbs(),
                         testing::testDbName);

TEST_P(TaskReplacementExportsTest, RedefinedWhileThreadsFire) {
  constexpr int kThreads = 3;
  constexpr int kGenerations = 10;
  // Settled firings each thread makes on every generation before the next
  // redefinition.
  constexpr int kSettledPerGeneration = 5;

  for (int database : {0, 1}) {
    if (database == 1 && !sqlite()) break;
    OdbcConnection admin;
    ASSERT_TRUE(admin.connect(adminText(database)).ok());
    admin.exec("DROP TABLE " + table_);
    ASSERT_TRUE(
        admin.exec("CREATE TABLE " + table_ + " (k VARCHAR(16), n INTEGER, s BIGINT)").ok());
  }

  TestHost host;
  ASSERT_EQ(OCTInitialize(&host.table()), OCT_OK);
  // Each thread fires a trigger of its own (one trigger is never fired on
  // two threads at once), of an item of its own whose value is the firing's
  // sequence number; every action names task R.
  // One more trigger (key kThreads + 1, "idle") is fired once, before the
  // first redefinition, and never again: what it resolved must not keep the
  // first task's connection open.
  constexpr int kTriggers = kThreads + 1;
  std::vector<WString> itemIds, actions;
  for (int t = 0; t < kTriggers; ++t) {
    itemIds.push_back(toU16("I" + std::to_string(t)));
    actions.push_back(toU16("SQL\t\tR\tINSERT INTO " + table_ + " (k, n, s) VALUES ('T" +
                            std::to_string(t) + "', #%-ItemValue-%#, " + sessionExpression() +
                            ")\n"));
  }
  std::vector<OCTItem> items(kTriggers);
  std::vector<OCTTriggerDef> triggers(kTriggers);
  for (int t = 0; t < kTriggers; ++t) {
    host.setItem(itemIds[t], OCT_T(""), TestHost::i4(0), 0xC0, {0, 0});
    items[t].itemId = itemIds[t].c_str();
    triggers[t] = {static_cast<uint32_t>(t + 1), actions[t].c_str(), &items[t]};
  }
  const WString first = toU16(dbLine(0));
  std::vector<uint32_t> keys(kTriggers);
  std::vector<OCTItem*> refs(kTriggers);
  uint32_t* keysOut = keys.data();
  OCTItem** refsOut = refs.data();
  uint32_t slot = 0;
  ASSERT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(1), first.c_str(), kTriggers, triggers.data(),
                       kTriggers, items.data(), &slot, &keysOut, &refsOut),
            OCT_OK);
  {
    OCTTriggerRecord record{};
    record.dataChanged = host.makeChangedBlock({itemIds[kThreads]});
    OCTFireTrigger(slot, kTriggers, &record);
  }

  std::atomic<int> started{0};    // redefinitions begun
  std::atomic<int> completed{0};  // redefinitions returned
  std::atomic<bool> stop{false};
  std::mutex firingsLock;  // the threads append, the main thread reads
  std::vector<std::vector<Firing>> firings(kThreads);
  auto snapshot = [&] {
    std::lock_guard<std::mutex> lock(firingsLock);
    return firings;
  };
  std::vector<OCTItemValues*> changed;
  for (int t = 0; t < kThreads; ++t) changed.push_back(host.makeChangedBlock({itemIds[t]}));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int sequence = 0;
      while (!stop.load()) {
        ++sequence;
        host.setItem(itemIds[t], OCT_T(""), TestHost::i4(sequence), 0xC0, {0, 0});
        const int generation = completed.load();
        OCTTriggerRecord record{};
        record.dataChanged = changed[t];
        OCTFireTrigger(slot, static_cast<uint32_t>(t + 1), &record);
        const bool settled = started.load() == generation;
        std::lock_guard<std::mutex> lock(firingsLock);
        firings[t].push_back(Firing{sequence, generation, settled});
      }
    });
  }

  // Waits until every thread made kSettledPerGeneration settled firings on
  // generation.
  auto settle = [&](int generation) {
    return waitFor([&] {
      std::lock_guard<std::mutex> lock(firingsLock);
      for (const auto& list : firings) {
        int n = 0;
        for (const Firing& f : list) n += f.settled && f.generation == generation ? 1 : 0;
        if (n < kSettledPerGeneration) return false;
      }
      return true;
    }, 60000);
  };
  ASSERT_TRUE(settle(0));
  std::map<int, long long> sessionOf;  // servers: each generation's session
  for (int generation = 1; generation <= kGenerations; ++generation) {
    started.store(generation);
    const WString text = toU16(dbLine(generation));
    ASSERT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(static_cast<uintptr_t>(generation + 1)),
                         text.c_str(), 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              OCT_OK);
    completed.store(generation);
    ASSERT_TRUE(settle(generation)) << "generation " << generation;
    if (sqlite()) continue;
    // The replaced task's session has ended (firings still running on it
    // when the redefinition returned are over: every thread has fired on
    // the new one since), while the threads go on firing.
    const auto sessions = sessionsByGeneration(snapshot());
    const auto previous = sessions.find(generation - 1);
    ASSERT_NE(previous, sessions.end());
    ASSERT_EQ(previous->second.size(), 1u) << "generation " << generation - 1;
    const long long old = *previous->second.begin();
    sessionOf[generation - 1] = old;
    EXPECT_TRUE(waitFor([&] { return !sessionAlive(old); }))
        << "the session " << old << " of generation " << generation - 1 << " is still open";
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();

  const auto rows = landings();
  size_t total = 0;
  size_t settled = 0;
  size_t refused = 0;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    for (const Firing& f : firings[t]) {
      ++total;
      const auto it = rows.find({"T" + std::to_string(t), f.sequence});
      if (it == rows.end() && !f.settled) {
        ++refused;
        continue;
      }
      ASSERT_NE(it, rows.end()) << "firing " << f.sequence << " is lost";
      ASSERT_EQ(it->second.size(), 1u) << "firing " << f.sequence << " ran more than once";
      if (!f.settled) continue;
      ++settled;
      const Landing& landing = it->second[0];
      EXPECT_EQ(landing.database, databaseOf(f.generation))
          << "firing " << f.sequence << " of generation " << f.generation;
      if (!sqlite() && sessionOf.count(f.generation) != 0) {
        EXPECT_EQ(landing.session, sessionOf[f.generation])
            << "firing " << f.sequence << " of generation " << f.generation;
      }
    }
  }
  // (The idle trigger's row, too, in the first task's database.)
  ASSERT_EQ(rows.count({"T" + std::to_string(kThreads), 0}), 1u);
  EXPECT_EQ(rows.at({"T" + std::to_string(kThreads), 0})[0].database, databaseOf(0));
  EXPECT_EQ(rows.size(), total - refused + 1);
  EXPECT_GE(settled, static_cast<size_t>(kThreads * kSettledPerGeneration * (kGenerations + 1)));
  if (!sqlite()) {
    // One session per generation, each a new one; the last is still open.
    const auto sessions = sessionsByGeneration(firings);
    std::set<long long> distinct;
    for (const auto& [generation, set] : sessions) {
      EXPECT_EQ(set.size(), 1u) << "generation " << generation;
      distinct.insert(set.begin(), set.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kGenerations + 1));
    ASSERT_EQ(sessions.count(kGenerations), 1u);
    EXPECT_TRUE(sessionAlive(*sessions.at(kGenerations).begin()));
  }

  // Every firing that is missing was refused for want of a timer, and
  // nothing failed otherwise.
  size_t invalidTimer = 0;
  for (const auto& trace : host.traces()) {
    const std::string text = testing::toUtf8(trace.text);
    if (text.rfind("ConnectionManager: Invalid timer associated to: ", 0) == 0) {
      ++invalidTimer;
    } else if (text.rfind("ConnectionManager: Could not execute", 0) == 0 ||
               text.rfind("ConnectionManager: Invalid", 0) == 0) {
      ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(invalidTimer, refused);
  EXPECT_EQ(OCTTerminate(), OCT_OK);
  if (!sqlite()) {
    const auto sessions = sessionsByGeneration(firings);
    EXPECT_TRUE(waitFor([&] { return !sessionAlive(*sessions.at(kGenerations).begin()); }));
  }
  EXPECT_EQ(host.outstanding(), 0);
}

}  // namespace
}  // namespace octdb

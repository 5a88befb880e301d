// Store-and-forward through the five exports against repeated crashes: host
// threads keep firing into two PostgreSQL and two MariaDB tasks while the
// servers are killed with SIGKILL and started again and again, some of the
// kills hitting a replay of the store file. At the end every statement fired
// must be in its database (none lost), and the first arrival of each must be
// in the order the task fired them. A statement whose acknowledgement went
// down with the link may be stored and replayed although it had been
// executed: such duplicates are counted and printed, not failed on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
using testing::toUtf8;

using Clock = std::chrono::steady_clock;

constexpr int kTasks = 4;
constexpr int kOutagesPerServer = 3;
// Of the outages of each server, the first ones are followed by a kill in
// the middle of the replay that the restart brings.
constexpr int kReplayKillsPerServer = 2;

struct TaskInfo {
  std::string name;   // database task name, also the task column
  TestDb db;
  std::string table;
  octdb::WString itemId;
  octdb::WString action;
  std::atomic<int> fired{0};           // highest sequence number fired
  std::atomic<int> replayedTraces{0};  // "Executed stored statement" traces
};

TaskInfo* gTasks = nullptr;  // for the trace hook; set while the test runs
void(OCT_CALL* gOriginalTrace)(OCTHANDLE, uint32_t, const OCTCHAR*) = nullptr;

// Forwards to the host's recorder and notes the replayed statements of each
// task, so that the controllers can kill a server while its replay runs
// without copying the whole trace record again and again.
void OCT_CALL hookTrace(OCTHANDLE task, uint32_t level, const OCTCHAR* text) {
  if (gOriginalTrace != nullptr) gOriginalTrace(task, level, text);
  if (text == nullptr || gTasks == nullptr) return;
  const octdb::WStringView view(reinterpret_cast<const octdb::Char*>(text));
  static const octdb::WString kReplayed = OCT_T("Connection: Executed stored statement");
  if (view.rfind(kReplayed, 0) != 0) return;
  for (int t = 0; t < kTasks; ++t) {
    const octdb::WString needle = toU16(gTasks[t].table + " ");
    if (view.find(needle) != octdb::WStringView::npos) {
      gTasks[t].replayedTraces.fetch_add(1);
      return;
    }
  }
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class KillLoopExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  void SetUp() override {
    servers_ = &DbServers::isolated("exports-kill-loop", DbServers::kBoth);
    servers_->start();
    char folder[] = "/tmp/octdb_kill_loop_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    const std::string names[kTasks] = {"PgA", "PgB", "MyA", "MyB"};
    for (int t = 0; t < kTasks; ++t) {
      TaskInfo& task = tasks_[t];
      task.name = names[t];
      task.db = t < 2 ? TestDb::kPostgreSql : TestDb::kMariaDb;
      task.table = "kill_loop_" + std::to_string(::getpid()) + "_" + std::to_string(t);
      task.itemId = toU16("Loop." + task.name);
      task.action = toU16("SQL\t\t" + task.name + "\tINSERT INTO " + task.table +
                          " (task, seq) VALUES ('" + task.name + "', #%-ItemValue-%#)\n");
    }

    // The test servers do not wait for their log at commit; a SIGKILL may
    // then take acknowledged commits along. The add-on's sessions on this
    // set wait for their commits, so that what was acknowledged survives.
    {
      OdbcConnection admin;
      ASSERT_TRUE(admin.connect(adminText(TestDb::kPostgreSql)).ok());
      auto set = admin.exec("ALTER DATABASE " + servers_->database() +
                            " SET synchronous_commit = on");
      if (!set.ok()) {
        set = admin.exec("ALTER ROLE " + servers_->user() + " SET synchronous_commit = on");
      }
      ASSERT_TRUE(set.ok()) << set.str();
    }
    {
      OdbcConnection fresh;
      ASSERT_TRUE(fresh.connect(adminText(TestDb::kPostgreSql)).ok());
      ASSERT_EQ(fresh.queryText("SHOW synchronous_commit"), std::optional<std::string>("on"));
    }

    for (int t = 0; t < kTasks; ++t) {
      const TaskInfo& task = tasks_[t];
      OdbcConnection admin;
      ASSERT_TRUE(admin.connect(adminText(task.db)).ok());
      admin.exec("DROP TABLE " + task.table);
      const std::string id = task.db == TestDb::kPostgreSql
                                 ? "id SERIAL PRIMARY KEY"
                                 : "id INTEGER AUTO_INCREMENT PRIMARY KEY";
      const auto created = admin.exec("CREATE TABLE " + task.table + " (" + id +
                                      ", task VARCHAR(8), seq INTEGER)" +
                                      (task.db == TestDb::kMariaDb ? " ENGINE=InnoDB" : ""));
      ASSERT_TRUE(created.ok()) << created.str();
    }
    host_ = std::make_unique<TestHost>();
    host_->setStoreFolder(toU16(folder_));
    gOriginalTrace = host_->table().hostTrace;
    host_->table().hostTrace = &hookTrace;
    gTasks = tasks_;
  }

  void TearDown() override {
    host_.reset();
    gTasks = nullptr;
    gOriginalTrace = nullptr;
    servers_->start();
    for (int t = 0; t < kTasks; ++t) {
      OdbcConnection admin;
      if (admin.connect(adminText(tasks_[t].db)).ok()) admin.exec("DROP TABLE " + tasks_[t].table);
    }
    std::filesystem::remove_all(folder_);
  }

  std::string adminText(TestDb db) const { return testing::adminConnectionText(*servers_, db); }

  // The sequence numbers of a task's table in insertion order (the
  // auto-increment id); nullopt when the server does not answer.
  std::optional<std::vector<int>> rows(const TaskInfo& task) const {
    OdbcConnection admin;
    if (!admin.connect(adminText(task.db)).ok()) return std::nullopt;
    OdbcStatement statement(admin);
    if (!statement.execDirect(toU16("SELECT seq FROM " + task.table + " ORDER BY id")).ok()) {
      return std::nullopt;
    }
    std::vector<int> seqs;
    while (auto row = statement.fetchRow()) {
      seqs.push_back(std::stoi((*row)[0].value_or("-1")));
    }
    return seqs;
  }

  long long count(const TaskInfo& task) const {
    OdbcConnection admin;
    if (!admin.connect(adminText(task.db)).ok()) return -1;
    const auto text = admin.queryText("SELECT COUNT(*) FROM " + task.table);
    return text ? std::stoll(*text) : -1;
  }

  DbServers* servers_ = nullptr;
  std::string folder_;
  TaskInfo tasks_[kTasks];
  std::unique_ptr<TestHost> host_;
};

TEST_F(KillLoopExportsTest, NothingFiredIsLostThroughRepeatedKills) {
  const auto started = Clock::now();
  ASSERT_EQ(OCTInitialize(&host_->table()), OCT_OK);
  // All four database tasks in the first host task's text, so that each
  // gets its reconnection timer and its store thread.
  std::string config = "SQL_COMMANDSTORE\t100000\n";
  for (int t = 0; t < kTasks; ++t) {
    config += testing::taskDbLine(*servers_, tasks_[t].db, tasks_[t].name);
  }
  const octdb::WString configText = toU16(config);
  std::vector<OCTItem> items(kTasks);
  std::vector<OCTTriggerDef> triggers(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    host_->setItem(tasks_[t].itemId, OCT_T(""), TestHost::i4(0), 0xC0, {0, 0});
    items[t].itemId = tasks_[t].itemId.c_str();
    triggers[t] = {static_cast<uint32_t>(t + 1), tasks_[t].action.c_str(), &items[t]};
  }
  std::vector<uint32_t> keys(kTasks);
  std::vector<OCTItem*> refs(kTasks);
  uint32_t* keysOut = keys.data();
  OCTItem** refsOut = refs.data();
  uint32_t slot = 0;
  ASSERT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(1), configText.c_str(), kTasks,
                       triggers.data(), kTasks, items.data(), &slot, &keysOut, &refsOut),
            OCT_OK);

  // One host thread per task, each with its own item: the value is the
  // task's next sequence number.
  std::atomic<bool> firing{true};
  std::atomic<int> fireErrors{0};
  std::vector<std::thread> firers;
  for (int t = 0; t < kTasks; ++t) {
    firers.emplace_back([&, t] {
      TaskInfo& task = tasks_[t];
      int seq = 0;
      while (firing.load()) {
        ++seq;
        host_->setItem(task.itemId, OCT_T(""), TestHost::i4(seq), 0xC0, {0, 0});
        OCTTriggerRecord record{};
        record.dataChanged = host_->makeChangedBlock({task.itemId});
        if (OCTFireTrigger(slot, static_cast<uint32_t>(t + 1), &record) != OCT_OK) {
          fireErrors.fetch_add(1);
        }
        task.fired.store(seq);
        sleepMs(2);
      }
    });
  }

  // One controller per server: kills, restarts, and kills again while the
  // restart's replay is running.
  std::atomic<int> outages[2] = {0, 0};
  std::atomic<int> replayKills[2] = {0, 0};
  std::atomic<int> replayMissed[2] = {0, 0};
  std::mutex logMutex;
  auto log = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    std::printf("[kill-loop] %6.1fs %s\n", secondsSince(started), text.c_str());
    std::fflush(stdout);
  };
  auto controller = [&](int which) {
    const bool pg = which == 0;
    const char* name = pg ? "PostgreSQL" : "MariaDB";
    auto kill = [&] { pg ? servers_->killPg() : servers_->killMariaDb(); };
    auto start = [&] { pg ? servers_->startPg() : servers_->startMariaDb(); };
    auto replayed = [&] {
      return tasks_[pg ? 0 : 2].replayedTraces.load() + tasks_[pg ? 1 : 3].replayedTraces.load();
    };
    const int port = servers_->mariaDbPort();
    sleepMs(pg ? 1500 : 2500);
    for (int outage = 1; outage <= kOutagesPerServer; ++outage) {
      kill();
      outages[which].fetch_add(1);
      log(std::string(name) + " killed (outage " + std::to_string(outage) + ")");
      sleepMs(2000);
      const int mark = replayed();
      start();
      log(std::string(name) + " started");
      if (outage <= kReplayKillsPerServer) {
        // The reconnection timer brings the task back within its interval;
        // then the store thread replays. Kill on its first statements.
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (replayed() == mark && Clock::now() < until) sleepMs(1);
        if (replayed() > mark) {
          kill();
          replayKills[which].fetch_add(1);
          log(std::string(name) + " killed during a replay (" +
              std::to_string(replayed() - mark) + " stored statements replayed by then)");
          sleepMs(1500);
          start();
          log(std::string(name) + " started");
        } else {
          replayMissed[which].fetch_add(1);
          log(std::string(name) + ": no replay seen within 20 s");
        }
      }
      sleepMs(2500);
    }
    if (!pg && servers_->mariaDbPort() != port) {
      log("MariaDB came back on another port: " + std::to_string(servers_->mariaDbPort()));
    }
  };
  std::thread pgController(controller, 0);
  std::thread mariaDbController(controller, 1);
  pgController.join();
  mariaDbController.join();
  servers_->start();
  sleepMs(1000);  // some statements on the links that are back
  firing = false;
  for (auto& thread : firers) thread.join();
  log("firing stopped");

  // Wait (bounded) until every task has at least as many rows as it fired
  // and the counts hold still, or nothing has grown for a long while.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::vector<long long> last(kTasks, -2);
  auto lastGrowth = Clock::now();
  int stillRounds = 0;
  while (Clock::now() < deadline) {
    bool all = true, grew = false;
    for (int t = 0; t < kTasks; ++t) {
      const long long n = count(tasks_[t]);
      if (n != last[t]) grew = true;
      last[t] = n;
      if (n < tasks_[t].fired.load()) all = false;
    }
    if (grew) {
      lastGrowth = Clock::now();
      stillRounds = 0;
    } else {
      ++stillRounds;
    }
    if (all && stillRounds >= 4) break;
    if (Clock::now() - lastGrowth > std::chrono::seconds(30)) break;
    sleepMs(500);
  }
  log("rows settled");

  EXPECT_EQ(OCTTerminate(), OCT_OK);
  const std::vector<testing::CountingHost::TraceRecord> traces = host_->traces();
  EXPECT_EQ(fireErrors.load(), 0);

  long long totalFired = 0, totalLost = 0, totalDuplicates = 0, totalDisorder = 0;
  for (int t = 0; t < kTasks; ++t) {
    const TaskInfo& task = tasks_[t];
    const int fired = task.fired.load();
    const auto seqs = rows(task);
    ASSERT_TRUE(seqs.has_value()) << task.name << ": the table cannot be read";
    std::map<int, int> seen;
    std::vector<int> firsts;
    int foreign = 0;
    for (int seq : *seqs) {
      if (seq < 1 || seq > fired) {
        ++foreign;
        continue;
      }
      if (seen[seq]++ == 0) firsts.push_back(seq);
    }
    std::vector<int> lost;
    for (int seq = 1; seq <= fired; ++seq) {
      if (seen.find(seq) == seen.end()) lost.push_back(seq);
    }
    long long duplicates = 0;
    for (const auto& [seq, n] : seen) duplicates += n - 1;
    // Out of order: a first arrival behind one with a higher number.
    // Runs of them are reported as "lo..hi arrived after max".
    int disorder = 0, maxSoFar = 0;
    struct Run {
      int lo, hi, after;
    };
    std::vector<Run> runs;
    bool inRun = false;
    for (int seq : firsts) {
      if (seq < maxSoFar) {
        ++disorder;
        if (inRun && seq == runs.back().hi + 1 && maxSoFar == runs.back().after) {
          runs.back().hi = seq;
        } else {
          runs.push_back({seq, seq, maxSoFar});
        }
        inRun = true;
      } else {
        inRun = false;
      }
      maxSoFar = std::max(maxSoFar, seq);
    }
    std::printf("[kill-loop] task %s: fired %d, rows %zu, lost %zu, duplicates %lld, "
                "out of order %d, foreign %d, replayed-statement traces %d\n",
                task.name.c_str(), fired, seqs->size(), lost.size(), duplicates, disorder, foreign,
                task.replayedTraces.load());
    for (size_t i = 0; i < runs.size() && i < 10; ++i) {
      std::printf("[kill-loop]   %s: %d..%d (%d) arrived after %d\n", task.name.c_str(),
                  runs[i].lo, runs[i].hi, runs[i].hi - runs[i].lo + 1, runs[i].after);
    }
    if (runs.size() > 10) std::printf("[kill-loop]   %s: %zu runs in all\n", task.name.c_str(), runs.size());
    // The traces around the first lost statements, for the diagnosis.
    for (size_t i = 0; i < lost.size() && i < 3; ++i) {
      const std::string needle = "VALUES ('" + task.name + "', " + std::to_string(lost[i]) + ")";
      std::printf("[kill-loop]   %s: lost %d; its traces:\n", task.name.c_str(), lost[i]);
      for (size_t k = 0; k < traces.size(); ++k) {
        if (toUtf8(traces[k].text).find(needle) == std::string::npos) continue;
        for (size_t j = k >= 3 ? k - 3 : 0; j < traces.size() && j <= k + 3; ++j) {
          std::printf("[kill-loop]     %c L%u %s\n", j == k ? '>' : ' ', traces[j].level,
                      toUtf8(traces[j].text).c_str());
        }
      }
    }
    EXPECT_TRUE(lost.empty()) << task.name << ": " << lost.size() << " statements lost, first "
                              << lost.front();
    EXPECT_EQ(disorder, 0) << task.name << ": first arrivals out of firing order";
    EXPECT_EQ(foreign, 0) << task.name << ": rows that were never fired";
    totalFired += fired;
    totalLost += static_cast<long long>(lost.size());
    totalDuplicates += duplicates;
    totalDisorder += disorder;
  }
  std::printf("[kill-loop] fired %lld, outages survived PostgreSQL %d + MariaDB %d "
              "(kills during a replay %d + %d, replays not caught %d + %d), lost %lld, "
              "duplicates %lld, out of order %lld, %.1f s\n",
              totalFired, outages[0].load(), outages[1].load(), replayKills[0].load(),
              replayKills[1].load(), replayMissed[0].load(), replayMissed[1].load(), totalLost,
              totalDuplicates, totalDisorder, secondsSince(started));
  EXPECT_EQ(outages[0].load(), kOutagesPerServer);
  EXPECT_EQ(outages[1].load(), kOutagesPerServer);
  EXPECT_GT(totalFired, 0);
  EXPECT_EQ(host_->outstanding(), 0);
}

}  // namespace
}  // namespace octdb

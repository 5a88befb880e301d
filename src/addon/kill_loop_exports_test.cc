// Store-and-forward through the five exports against repeated crashes: host
// threads keep firing while the servers crash again and again, some of the
// crashes hitting a replay of the store file. PostgreSQL (durable: fsync and
// synchronous commits on) is crashed by turns with SIGKILL of all its
// processes and with an immediate stop; MariaDB is SIGKILLed. One host thread
// fires into each of two PostgreSQL and two MariaDB tasks, and several host
// threads share one PostgreSQL and one MariaDB task.
//
// At the end every statement fired must be in its database (none lost), the
// first arrival of each in the order its thread fired them. A statement
// whose acknowledgement went down with the link may be stored and replayed
// although it had been executed: such duplicates are counted, and there may
// be at most one per crash and connection of the task (the main connection
// and the store-and-forward one). The longest OCTFireTrigger call must stay
// under a second: a firing waits for its own statement only (about 0.1 s
// here, also under the sanitizers), never for a replay or a reconnection;
// the bound is generous for a loaded machine and catches a firing that
// waits behind the store (seconds). Under a sanitizer the bound is two
// seconds: that run shares the machine with the whole sanitized suite, and
// one firing was seen at 1.25 s there; two seconds is still below one
// outage (a crash to the server's restart takes about 2.5 s), so a firing
// that waits behind a reconnection or a replay fails it all the same.
//
// OCTDB_KILL_LOOP_OUTAGES sets the outages per server (default 6; each but
// the last is followed by a second crash during the replay), for a longer
// soak.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Two tasks of one thread each per server, then one task per server that
// kSharedThreads threads fire into.
constexpr int kTasks = 6;
constexpr int kSharedThreads = 4;
constexpr int kDefaultOutagesPerServer = 6;
// The pause of a host thread between two firings: a dozen threads fire some
// hundreds of statements a second in all, a backlog a durable server replays
// within the outage cycle.
constexpr int kFirePauseMs = 10;
// The connections of a task a crash can take a statement's acknowledgement
// from: the main one and the store-and-forward one.
constexpr int kConnectionsPerTask = 2;

int outagesPerServer() {
  const char* text = std::getenv("OCTDB_KILL_LOOP_OUTAGES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : kDefaultOutagesPerServer;
}

struct TaskInfo {
  std::string name;   // database task name, also the task column
  TestDb db;
  int threads = 1;
  std::string table;
  std::atomic<int> replayedTraces{0};  // "Executed stored statement" traces
};

// One host thread: its item and trigger, firing into one task.
struct FirerInfo {
  int task = 0;
  int thread = 0;  // the thread column: 0..threads-1 within the task
  octdb::WString itemId;
  octdb::WString action;
  std::atomic<int> fired{0};  // highest sequence number fired
  std::atomic<long long> longestFireUs{0};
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
    servers_ = &DbServers::isolated("exports-kill-loop", DbServers::kBoth, DbServers::kDurable);
    servers_->startPgDurable();
    servers_->start();
    char folder[] = "/tmp/octdb_kill_loop_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    const std::string names[kTasks] = {"PgA", "PgB", "MyA", "MyB", "PgShare", "MyShare"};
    const TestDb dbs[kTasks] = {TestDb::kPostgreSql, TestDb::kPostgreSql, TestDb::kMariaDb,
                                TestDb::kMariaDb,    TestDb::kPostgreSql, TestDb::kMariaDb};
    for (int t = 0; t < kTasks; ++t) {
      TaskInfo& task = tasks_[t];
      task.name = names[t];
      task.db = dbs[t];
      task.threads = t < 4 ? 1 : kSharedThreads;
      task.table = "kill_loop_" + std::to_string(::getpid()) + "_" + std::to_string(t);
      for (int k = 0; k < task.threads; ++k) {
        auto firer = std::make_unique<FirerInfo>();
        firer->task = t;
        firer->thread = k;
        firer->itemId = toU16("Loop." + task.name + "." + std::to_string(k));
        firer->action = toU16("SQL\t\t" + task.name + "\tINSERT INTO " + task.table +
                              " (task, thread, seq) VALUES ('" + task.name + "', " +
                              std::to_string(k) + ", #%-ItemValue-%#)\n");
        firers_.push_back(std::move(firer));
      }
    }

    // A crash must not take acknowledged commits along: the set's
    // PostgreSQL runs durably.
    {
      OdbcConnection fresh;
      ASSERT_TRUE(fresh.connect(adminText(TestDb::kPostgreSql)).ok());
      ASSERT_EQ(fresh.queryText("SHOW synchronous_commit"), std::optional<std::string>("on"));
      ASSERT_EQ(fresh.queryText("SHOW fsync"), std::optional<std::string>("on"));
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
                                      ", task VARCHAR(8), thread INTEGER, seq INTEGER)" +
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

  // The sequence numbers of one thread's rows of a task's table in
  // insertion order (the auto-increment id); nullopt when the server does
  // not answer.
  std::optional<std::vector<int>> rows(const TaskInfo& task, int thread) const {
    OdbcConnection admin;
    if (!admin.connect(adminText(task.db)).ok()) return std::nullopt;
    OdbcStatement statement(admin);
    if (!statement
             .execDirect(toU16("SELECT seq FROM " + task.table +
                               " WHERE thread = " + std::to_string(thread) + " ORDER BY id"))
             .ok()) {
      return std::nullopt;
    }
    std::vector<int> seqs;
    while (auto row = statement.fetchRow()) {
      seqs.push_back(std::stoi((*row)[0].value_or("-1")));
    }
    return seqs;
  }

  // What a task's threads fired in all.
  long long firedBy(int t) const {
    long long n = 0;
    for (const auto& f : firers_) {
      if (f->task == t) n += f->fired.load();
    }
    return n;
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
  std::vector<std::unique_ptr<FirerInfo>> firers_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(KillLoopExportsTest, NothingFiredIsLostThroughRepeatedKills) {
  const auto started = Clock::now();
  const int outagesWanted = outagesPerServer();
  ASSERT_EQ(OCTInitialize(&host_->table()), OCT_OK);
  // All database tasks in the first host task's text, so that each gets its
  // reconnection timer and its store thread.
  std::string config = "SQL_COMMANDSTORE\t100000\n";
  for (int t = 0; t < kTasks; ++t) {
    config += testing::taskDbLine(*servers_, tasks_[t].db, tasks_[t].name);
  }
  const octdb::WString configText = toU16(config);
  const size_t n = firers_.size();
  std::vector<OCTItem> items(n);
  std::vector<OCTTriggerDef> triggers(n);
  for (size_t f = 0; f < n; ++f) {
    host_->setItem(firers_[f]->itemId, OCT_T(""), TestHost::i4(0), 0xC0, {0, 0});
    items[f].itemId = firers_[f]->itemId.c_str();
    triggers[f] = {static_cast<uint32_t>(f + 1), firers_[f]->action.c_str(), &items[f]};
  }
  std::vector<uint32_t> keys(n);
  std::vector<OCTItem*> refs(n);
  uint32_t* keysOut = keys.data();
  OCTItem** refsOut = refs.data();
  uint32_t slot = 0;
  ASSERT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(1), configText.c_str(),
                       static_cast<uint32_t>(n), triggers.data(), static_cast<uint32_t>(n),
                       items.data(), &slot, &keysOut, &refsOut),
            OCT_OK);

  // One host thread per firer, each with its own item and trigger: the
  // value is the thread's next sequence number.
  std::atomic<bool> firing{true};
  std::atomic<int> fireErrors{0};
  std::vector<std::thread> threads;
  for (size_t f = 0; f < n; ++f) {
    threads.emplace_back([&, f] {
      FirerInfo& firer = *firers_[f];
      int seq = 0;
      while (firing.load()) {
        ++seq;
        host_->setItem(firer.itemId, OCT_T(""), TestHost::i4(seq), 0xC0, {0, 0});
        OCTTriggerRecord record{};
        record.dataChanged = host_->makeChangedBlock({firer.itemId});
        const auto before = Clock::now();
        if (OCTFireTrigger(slot, static_cast<uint32_t>(f + 1), &record) != OCT_OK) {
          fireErrors.fetch_add(1);
        }
        const long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
        if (us > firer.longestFireUs.load()) firer.longestFireUs.store(us);
        firer.fired.store(seq);
        sleepMs(kFirePauseMs);
      }
    });
  }

  // One controller per server: crashes, restarts, and crashes again while
  // the restart's replay is running. PostgreSQL is crashed by turns with
  // SIGKILL and with an immediate stop.
  std::atomic<int> outages[2] = {0, 0};
  std::atomic<int> replayKills[2] = {0, 0};
  std::atomic<int> replayMissed[2] = {0, 0};
  std::atomic<int> immediateStops{0};
  std::mutex logMutex;
  auto log = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    std::printf("[kill-loop] %6.1fs %s\n", secondsSince(started), text.c_str());
    std::fflush(stdout);
  };
  auto controller = [&](int which) {
    const bool pg = which == 0;
    const char* name = pg ? "PostgreSQL" : "MariaDB";
    int crashes = 0;
    auto crash = [&] {
      if (pg && ++crashes % 2 == 0) {
        servers_->crashPg();
        immediateStops.fetch_add(1);
        return std::string(" (immediate stop)");
      }
      pg ? servers_->killPg() : servers_->killMariaDb();
      return std::string(" (SIGKILL)");
    };
    auto start = [&] { pg ? servers_->startPg() : servers_->startMariaDb(); };
    auto replayed = [&] {
      int sum = 0;
      for (const TaskInfo& task : tasks_) {
        if ((task.db == TestDb::kPostgreSql) == pg) sum += task.replayedTraces.load();
      }
      return sum;
    };
    const int port = servers_->mariaDbPort();
    sleepMs(pg ? 1500 : 2500);
    for (int outage = 1; outage <= outagesWanted; ++outage) {
      std::string how = crash();
      outages[which].fetch_add(1);
      log(std::string(name) + " crashed" + how + " (outage " + std::to_string(outage) + ")");
      sleepMs(2000);
      const int mark = replayed();
      start();
      log(std::string(name) + " started");
      if (outage < outagesWanted) {
        // The reconnection timer brings the tasks back within its interval;
        // then the store threads replay. Crash on their first statements.
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (replayed() == mark && Clock::now() < until) sleepMs(1);
        if (replayed() > mark) {
          how = crash();
          replayKills[which].fetch_add(1);
          log(std::string(name) + " crashed" + how + " during a replay (" +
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
  for (auto& thread : threads) thread.join();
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
      const long long rowsNow = count(tasks_[t]);
      if (rowsNow != last[t]) grew = true;
      last[t] = rowsNow;
      if (rowsNow < firedBy(t)) all = false;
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

  const int crashesOf[2] = {outages[0].load() + replayKills[0].load(),
                            outages[1].load() + replayKills[1].load()};
  long long totalFired = 0, totalLost = 0, totalDuplicates = 0, totalDisorder = 0;
  long long longestUs = 0;
  for (int t = 0; t < kTasks; ++t) {
    const TaskInfo& task = tasks_[t];
    long long taskDuplicates = 0;
    for (const auto& firerPtr : firers_) {
      const FirerInfo& firer = *firerPtr;
      if (firer.task != t) continue;
      const std::string who = task.name + "/" + std::to_string(firer.thread);
      const int fired = firer.fired.load();
      longestUs = std::max(longestUs, firer.longestFireUs.load());
      const auto seqs = rows(task, firer.thread);
      ASSERT_TRUE(seqs.has_value()) << who << ": the table cannot be read";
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
      for (const auto& [seq, k] : seen) duplicates += k - 1;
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
      std::printf("[kill-loop] %s: fired %d, rows %zu, lost %zu, duplicates %lld, "
                  "out of order %d, foreign %d, longest firing %.3f s\n",
                  who.c_str(), fired, seqs->size(), lost.size(), duplicates, disorder, foreign,
                  firer.longestFireUs.load() / 1e6);
      for (size_t i = 0; i < runs.size() && i < 10; ++i) {
        std::printf("[kill-loop]   %s: %d..%d (%d) arrived after %d\n", who.c_str(), runs[i].lo,
                    runs[i].hi, runs[i].hi - runs[i].lo + 1, runs[i].after);
      }
      if (runs.size() > 10) {
        std::printf("[kill-loop]   %s: %zu runs in all\n", who.c_str(), runs.size());
      }
      // The traces around the first lost statements, for the diagnosis.
      for (size_t i = 0; i < lost.size() && i < 3; ++i) {
        const std::string needle = "VALUES ('" + task.name + "', " + std::to_string(firer.thread) +
                                   ", " + std::to_string(lost[i]) + ")";
        std::printf("[kill-loop]   %s: lost %d; its traces:\n", who.c_str(), lost[i]);
        for (size_t k = 0; k < traces.size(); ++k) {
          if (toUtf8(traces[k].text).find(needle) == std::string::npos) continue;
          for (size_t j = k >= 3 ? k - 3 : 0; j < traces.size() && j <= k + 3; ++j) {
            std::printf("[kill-loop]     %c L%u %s\n", j == k ? '>' : ' ', traces[j].level,
                        toUtf8(traces[j].text).c_str());
          }
        }
      }
      EXPECT_TRUE(lost.empty()) << who << ": " << lost.size() << " statements lost, first "
                                << (lost.empty() ? 0 : lost.front());
      EXPECT_EQ(disorder, 0) << who << ": first arrivals out of firing order";
      EXPECT_EQ(foreign, 0) << who << ": rows that were never fired";
      totalFired += fired;
      totalLost += static_cast<long long>(lost.size());
      taskDuplicates += duplicates;
      totalDisorder += disorder;
    }
    // A repeat needs a statement whose acknowledgement a crash took: at
    // most one per crash of the task's server and connection of the task.
    const int crashes = crashesOf[task.db == TestDb::kPostgreSql ? 0 : 1];
    EXPECT_LE(taskDuplicates, static_cast<long long>(crashes) * kConnectionsPerTask)
        << task.name << ": more duplicates than crashes (" << crashes << ") x connections";
    std::printf("[kill-loop] task %s: duplicates %lld (crashes of its server %d), "
                "replayed-statement traces %d\n",
                task.name.c_str(), taskDuplicates, crashes, task.replayedTraces.load());
    totalDuplicates += taskDuplicates;
  }
  std::printf("[kill-loop] fired %lld by %zu threads, crashes PostgreSQL %d (%d immediate stops) "
              "+ MariaDB %d (during a replay %d + %d, replays not caught %d + %d), lost %lld, "
              "duplicates %lld, out of order %lld, longest firing %.3f s, %.1f s\n",
              totalFired, firers_.size(), crashesOf[0], immediateStops.load(), crashesOf[1],
              replayKills[0].load(), replayKills[1].load(), replayMissed[0].load(),
              replayMissed[1].load(), totalLost, totalDuplicates, totalDisorder, longestUs / 1e6,
              secondsSince(started));
  EXPECT_EQ(outages[0].load(), outagesWanted);
  EXPECT_EQ(outages[1].load(), outagesWanted);
  EXPECT_GT(immediateStops.load(), 0);
  EXPECT_GT(totalFired, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const long long boundUs = 2000000;
#else
  const long long boundUs = 1000000;
#endif
  EXPECT_LT(longestUs, boundUs) << "a firing waited for work that was not its own statement";
  EXPECT_EQ(host_->outstanding(), 0);
}

}  // namespace
}  // namespace octdb

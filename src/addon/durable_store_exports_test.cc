// A store kept across restarts (SQL_COMMANDSTORE <maximum> KEEP), through the
// five exports, in separate processes on one store folder: a child process
// of this program drives the add-on as a host does and ends itself with
// _Exit (no OCTTerminate, no unloading: what a crash leaves), or ends
// normally. The database is SQLite on a data source of its own whose folder
// the test takes away (unreachable) and puts back (reachable).
//
// Shown: statements stored while the database is away survive the end of
// the process and are all replayed once, in order, at the next start,
// without a firing; a process ended in the middle of a long replay leaves
// the rest to the next start, which replays it with at most one record
// twice; a start after that replays nothing again; refused statements of
// the replay and of the direct path reach the quarantine in order, byte for
// byte.
//
// This program has its own main: started with "--child <role> ...", it is
// one of the host processes below instead of the test program.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/odbc_util.h"
#include "testing/test_env.h"
#include "testing/test_host.h"

namespace octdb {
namespace {

using testing::DbServers;
using testing::OdbcConnection;
using testing::OdbcStatement;
using testing::TestHost;
using testing::toU16;

using Clock = std::chrono::steady_clock;

// The data source whose database lives in a folder of its own, which this
// program alone moves.
constexpr const char* kDsn = "octdb_sqlite_movable3";
constexpr const char* kTask = "Line";
constexpr uint32_t kGoodKey = 7;
constexpr uint32_t kBadKey = 8;

std::string programPath;  // this program, for the children

std::string databaseFolder() { return DbServers::instance().sqliteDir() + "/movable3"; }
std::string awayFolder() { return databaseFolder() + ".away"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t lineCount(const std::string& text) {
  size_t n = 0;
  for (const char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// The statements the configuration gives: a good insert (trigger 7) and
// one the database refuses (trigger 8: no such table), with a line break
// and letters beyond ASCII, so the quarantine's bytes show the record
// format.
std::string goodAction(const std::string& table) {
  return "SQL\t\t" + std::string(kTask) + "\tINSERT INTO " + table +
         " (seq) VALUES (#%-ItemValue-%#)\n";
}
std::string badStatement(const std::string& table, int seq) {
  return "INSERT INTO " + table + "_missing (seq, v) VALUES (" + std::to_string(seq) +
         ", 'Gr\xC3\xBC\xC3\x9F\x65\r\nzwei')";
}
std::string badAction(const std::string& table) {
  return "SQL\t\t" + std::string(kTask) + "\tINSERT INTO " + table +
         "_missing (seq, v) VALUES (#%-ItemValue-%#, 'Gr\xC3\xBC\xC3\x9F\x65#%-CRLF-%#zwei')\n";
}

// --- The child: one run of a host ----------------------------------------------------

// One host run on the store folder: OCTInitialize and OCTAddTask with the
// kept store; the fixture's work; then either _Exit (a crash) or
// OCTTerminate.
class HostRun {
 public:
  HostRun(const std::string& folder, const std::string& table, uint32_t maximum) {
    host_.setStoreFolder(toU16(folder));
    OCTInitialize(&host_.table());
    config_ = toU16("SQL_COMMANDSTORE\t" + std::to_string(maximum) + "\tKEEP\nDB\t" + kTask +
                    "\tDSN\t\t" + kDsn + "\n");
    good_ = toU16(goodAction(table));
    bad_ = toU16(badAction(table));
    item_.itemId = OCT_T("Line.Counter");
    OCTTriggerDef triggers[2] = {{kGoodKey, good_.c_str(), &item_},
                                 {kBadKey, bad_.c_str(), &item_}};
    uint32_t keyStore[2] = {0, 0};
    OCTItem* refStore[1] = {nullptr};
    uint32_t* keys = keyStore;
    OCTItem** refs = refStore;
    added_ = OCTAddTask(reinterpret_cast<OCTHANDLE>(1), config_.c_str(), 2, triggers, 1, &item_,
                        &slot_, &keys, &refs) == OCT_OK;
  }

  bool added() const { return added_; }

  void fire(uint32_t key, int seq) {
    host_.setItem(OCT_T("Line.Counter"), OCT_T(""), TestHost::i4(seq), 0xC0, {0, 0});
    OCTTriggerRecord record{};
    record.dataChanged = host_.makeChangedBlock({OCT_T("Line.Counter")});
    OCTFireTrigger(slot_, key, &record);
  }

  void terminate() { OCTTerminate(); }

 private:
  TestHost host_;
  octdb::WString config_;
  octdb::WString good_;
  octdb::WString bad_;
  OCTItem item_{};
  uint32_t slot_ = 0;
  bool added_ = false;
};

// The rows of the table in the order they arrived.
std::vector<int> rows(const std::string& table) {
  std::vector<int> seqs;
  OdbcConnection db;
  if (!db.connect("DSN=" + std::string(kDsn)).ok()) return seqs;
  OdbcStatement query(db);
  if (!query.execDirect(toU16("SELECT seq FROM " + table + " ORDER BY rowid")).ok()) return seqs;
  while (auto row = query.fetchRow()) seqs.push_back(std::stoi((*row)[0].value_or("-1")));
  return seqs;
}

// The number of rows of the table (-1: it cannot be read).
long rowCount(const std::string& table) {
  OdbcConnection db;
  if (!db.connect("DSN=" + std::string(kDsn)).ok()) return -1;
  OdbcStatement query(db);
  if (!query.execDirect(toU16("SELECT COUNT(*) FROM " + table)).ok()) return -1;
  auto row = query.fetchRow();
  return row ? std::stol((*row)[0].value_or("-1")) : -1;
}

// Exit codes of a child: 0 done, 2 bad arguments, 3 the task was not
// added, 4 the awaited rows did not come.
int runChild(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string role = argv[2];
  const std::string folder = argv[3];
  const std::string table = argv[4];
  const long count = std::atol(argv[5]);
  DbServers::instance();
  HostRun run(folder, table, 100000);
  if (!run.added()) return 3;
  if (role == "store") {
    // Fires count good statements, then ends like a crash.
    for (int seq = 1; seq <= count; ++seq) run.fire(kGoodKey, seq);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (role == "crash-after-rows" || role == "wait-rows") {
    // Waits, without firing, until the table holds count rows; then ends
    // like a crash, or normally once the store is empty too.
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    const std::string store = folder + "/" + kTask + "_store.sql";
    for (;;) {
      const long have = rowCount(table);
      std::error_code error;
      const bool empty = std::filesystem::file_size(store, error) == 0 && !error;
      if (role == "crash-after-rows" && have >= count) std::_Exit(0);
      if (role == "wait-rows" && have >= count && empty) break;
      if (Clock::now() > deadline) {
        if (role == "crash-after-rows") std::_Exit(4);
        run.terminate();
        return 4;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(role == "wait-rows" ? 200 : 5));
    }
    run.terminate();
    return 0;
  }
  if (role == "idle") {
    // A start and a stop: whatever the store still held would be replayed.
    std::this_thread::sleep_for(std::chrono::milliseconds(count));
    run.terminate();
    return 0;
  }
  if (role == "refusals") {
    // Statements fired while the database is away (argv[6] names the flag
    // file whose removal says it is back), then on the direct path.
    const std::string flag = argc > 6 ? argv[6] : "";
    run.fire(kBadKey, 1);
    run.fire(kGoodKey, 2);
    run.fire(kBadKey, 3);
    while (std::filesystem::exists(flag)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (rowCount(table) < 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Let the replay finish its pass (record 3 comes after 2).
    const std::string store = folder + "/" + kTask + "_store.sql";
    for (;;) {
      std::error_code error;
      if ((std::filesystem::file_size(store, error) == 0 && !error) || Clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.fire(kBadKey, 4);   // held ...
    run.fire(kGoodKey, 5);  // ... and forgotten at this success
    run.fire(kBadKey, 6);   // held ...
    run.fire(kBadKey, 7);   // ... replaced by 7, which is held at the end
    run.terminate();
    return 0;
  }
  return 2;
}

// --- The parent: the test program ------------------------------------------------

// Runs this program as a child with the arguments; its exit code, or -1.
int runSelf(const std::vector<std::string>& args) {
#ifdef _WIN32
  std::string line = "\"" + programPath + "\" --child";
  for (const std::string& a : args) line += " \"" + a + "\"";
  const octdb::WString wide = toU16(line);
  std::vector<wchar_t> buffer(wide.begin(), wide.end());
  buffer.push_back(0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
#else
  std::vector<std::string> all = {programPath, "--child"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, programPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

class DurableStoreExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  void SetUp() override {
    // The cases of this program run as parallel processes under ctest and
    // share the one movable data source: one at a time, by a lock folder
    // (made atomically; one left by a process that died goes after 10 min).
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    for (;;) {
      std::error_code error;
      if (std::filesystem::create_directory(lockFolder(), error)) break;
      if (Clock::now() > deadline) {
        std::filesystem::remove_all(lockFolder(), error);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    locked_ = true;
    folder_ = testing::makeTempFolder("octdb_durable_");
    ASSERT_FALSE(folder_.empty());
    std::filesystem::remove_all(awayFolder());
    std::filesystem::create_directories(databaseFolder());
    table_ = "durable_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    OdbcConnection db;
    ASSERT_TRUE(db.connect("DSN=" + std::string(kDsn)).ok());
    db.exec("DROP TABLE " + table_);
    ASSERT_TRUE(db.exec("CREATE TABLE " + table_ + " (seq INTEGER)").ok());
  }

  void TearDown() override {
    reachable();
    OdbcConnection db;
    if (db.connect("DSN=" + std::string(kDsn)).ok()) db.exec("DROP TABLE " + table_);
    db.disconnect();
    std::filesystem::remove_all(folder_);
    if (locked_) std::filesystem::remove_all(lockFolder());
  }

  static std::string lockFolder() { return databaseFolder() + ".lock"; }

  // The database folder taken away and put back: with it gone the data
  // source cannot be opened.
  void unreachable() { std::filesystem::rename(databaseFolder(), awayFolder()); }
  void reachable() {
    if (std::filesystem::exists(awayFolder())) {
      std::filesystem::rename(awayFolder(), databaseFolder());
    }
  }

  int child(const std::string& role, long count, const std::string& extra = "") {
    std::vector<std::string> args = {role, folder_, table_, std::to_string(count)};
    if (!extra.empty()) args.push_back(extra);
    return runSelf(args);
  }

  std::string storePath() const { return folder_ + "/" + kTask + "_store.sql"; }
  std::string quarantinePath() const { return folder_ + "/" + kTask + "_quarantine.sql"; }

  std::string folder_;
  std::string table_;
  bool locked_ = false;
};

// Stored while the database is away, the process ended without
// OCTTerminate: the next start replays all of them once, in order, without
// a firing; a start after that replays nothing again.
TEST_F(DurableStoreExportsTest, StatementsStoredBeforeACrashAreReplayedOnceAtTheNextStart) {
  constexpr int kStored = 50;
  unreachable();
  ASSERT_EQ(child("store", kStored), 0);
  EXPECT_EQ(lineCount(readFile(storePath())), static_cast<size_t>(kStored));

  reachable();
  ASSERT_EQ(child("wait-rows", kStored), 0);
  std::vector<int> expected;
  for (int i = 1; i <= kStored; ++i) expected.push_back(i);
  EXPECT_EQ(rows(table_), expected);
  EXPECT_EQ(readFile(storePath()), "");

  ASSERT_EQ(child("idle", 3000), 0);
  EXPECT_EQ(rows(table_), expected);
}

// A process ended in the middle of a long replay: the next start replays
// the rest, with at most the record in flight twice; the start after that
// replays nothing.
TEST_F(DurableStoreExportsTest, CrashInTheMiddleOfALongReplayRepeatsAtMostOneRecord) {
  constexpr int kStored = 20000;
  unreachable();
  ASSERT_EQ(child("store", kStored), 0);
  ASSERT_EQ(lineCount(readFile(storePath())), static_cast<size_t>(kStored));

  reachable();
  ASSERT_EQ(child("crash-after-rows", kStored / 4), 0);
  const size_t before = rows(table_).size();
  EXPECT_GE(before, static_cast<size_t>(kStored / 4));
  EXPECT_LT(before, static_cast<size_t>(kStored)) << "the replay was not cut";
  ASSERT_EQ(child("wait-rows", kStored), 0);

  const std::vector<int> got = rows(table_);
  // Every record once in order, but for at most one repeated at the cut.
  std::vector<int> firstArrivals;
  std::vector<bool> seen(kStored + 1, false);
  size_t repeats = 0;
  for (const int seq : got) {
    ASSERT_GE(seq, 1);
    ASSERT_LE(seq, kStored);
    if (seen[static_cast<size_t>(seq)]) {
      ++repeats;
      continue;
    }
    seen[static_cast<size_t>(seq)] = true;
    firstArrivals.push_back(seq);
  }
  std::vector<int> expected;
  for (int i = 1; i <= kStored; ++i) expected.push_back(i);
  EXPECT_EQ(firstArrivals, expected);
  EXPECT_LE(repeats, 1u);
  std::printf("[ measured ] %zu rows before the crash, %zu repeated\n", before, repeats);

  ASSERT_EQ(child("idle", 3000), 0);
  EXPECT_EQ(rows(table_).size(), got.size());
}

// Refused statements reach the quarantine, in order and byte for byte in
// the store's record format: two refused during the replay of statements
// kept while the database was away, one held and forgotten at the next
// success, one replaced by the next refusal, and the one still held at the
// last OCTTerminate. The good statements arrive.
TEST_F(DurableStoreExportsTest, RefusedStatementsReachTheQuarantineInOrderByteForByte) {
  unreachable();
  const std::string flag = folder_ + "/away.flag";
  std::ofstream(flag) << "away";
  std::thread back([&] {
    // The three first firings meet the database away; then it comes back.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (lineCount(readFile(storePath())) < 3 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reachable();
    std::filesystem::remove(flag);
  });
  const int code = child("refusals", 0, flag);
  back.join();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(rows(table_), (std::vector<int>{2, 5}));
  std::string expected;
  for (const int seq : {1, 3, 4, 6, 7}) {
    std::string record = badStatement(table_, seq);
    // Escaped: a backslash first, the line break written as \r\n.
    const size_t at = record.find("\r\n");
    record = "\\" + record.substr(0, at) + "\\r\\n" + record.substr(at + 2);
    expected += record + "\r\n";
  }
  EXPECT_EQ(readFile(quarantinePath()), expected);
}

}  // namespace
}  // namespace octdb

int main(int argc, char** argv) {
  octdb::programPath = argv[0];
#ifdef _WIN32
  wchar_t path[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) > 0) {
    octdb::programPath = std::filesystem::path(path).string();
  }
#else
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) octdb::programPath = self.string();
#endif
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return octdb::runChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

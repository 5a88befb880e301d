// The store-and-forward file: its path and record format, preparing and
// emptying it, storing up to the maximum, a failed write, each of its file
// calls failing (open, seek, write, flush, cut, read), and replays on the
// real drivers (order, multi-line and long statements, result sets between
// records, failing records, a byte-order mark, stores during a pass, a
// session ended mid-record, a statement raising a connection state itself,
// a pass stopped by the connection manager or by a server gone, and a
// statement that breaks its link every time).

#include "db/store_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/config_db_task.h"
#include "db/db_test_util.h"
#include "db/statement.h"
#include "host/host_interface.h"
#include "testing/file_faults.h"
#include "testing/test_env.h"
#include "testing/test_host.h"

namespace octdb {
namespace {

using dbtest::Driver;
using dbtest::w;
using TaskRef = KelCmnRef<ConfigDbTask>;

uint32_t gStoreMaximum = 0;
uint32_t readStoreMaximum() { return gStoreMaximum; }
bool gStoreKeep = false;
bool readStoreKeep() { return gStoreKeep; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 0777);
}

// Whether only the owner may read and write the file. Windows has no such
// permission bits (the access list of the folder applies there), so only
// the file's existence is checked.
bool ownerOnly(const std::string& path) {
#ifdef _WIN32
  return fileMode(path) != 0;
#else
  return fileMode(path) == 0600u;
#endif
}

// A host with a store folder of the test's own, the store maximum source,
// and the traces as "level|text".
class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = octdb::testing::makeTempFolder("octdb_store_");
    ASSERT_FALSE(folder_.empty());
    host_.setStoreFolder(w(folder_));
    folderCallback_ = host_.table().hostGetStoreFolder;
    setHostTable(&host_.table());
    gStoreMaximum = 0;
    gStoreKeep = false;
    ConfigDbTask::setStoreMaximumSource(&readStoreMaximum);
    ConfigDbTask::setStoreKeepSource(&readStoreKeep);
  }
  void TearDown() override {
    ConfigDbTask::setStoreMaximumSource(nullptr);
    ConfigDbTask::setStoreKeepSource(nullptr);
    setHostTable(nullptr);
    std::filesystem::remove_all(folder_);
  }

  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    for (const auto& t : host_.traces()) {
      EXPECT_EQ(t.task, nullptr);
      out.push_back(t.line());
    }
    return out;
  }

  // A prepared task without connections.
  TaskRef preparedTask(uint32_t maximum, const char* name = "line1") {
    gStoreMaximum = maximum;
    TaskRef task(new ConfigDbTask());
    task->setName(w(name).c_str());
    prepareStoreFile(task.get());
    return task;
  }

  std::string path(const char* name = "line1", const char* suffix = "_store.sql") const {
#ifdef _WIN32
    return folder_ + "\\" + name + suffix;
#else
    return folder_ + "/" + name + suffix;
#endif
  }
  std::string quarantine(const char* name = "line1") const {
    return path(name, "_quarantine.sql");
  }

  testing::TestHost host_;
  std::string folder_;
  void(OCT_CALL* folderCallback_)(OCTCHAR**) = nullptr;
};

TEST_F(StoreFileTest, PathIsFolderSeparatorTaskNameAndSuffix) {
#ifdef _WIN32
  const WString sep = OCT_T("\\");
#else
  const WString sep = OCT_T("/");
#endif
  EXPECT_EQ(storeFilePath(OCT_T("/var/store"), OCT_T("db1")),
            OCT_T("/var/store") + sep + OCT_T("db1_store.sql"));
  EXPECT_EQ(storeFilePath(nullptr, OCT_T("db1")), sep + OCT_T("db1_store.sql"));
  EXPECT_EQ(storeFilePath(OCT_T("/x"), nullptr), OCT_T("/x") + sep + OCT_T("_store.sql"));
  // A task name cannot lead out of the store folder: separators, drive
  // colons, the characters Windows refuses and control characters (here a
  // TAB) are escaped, and so is the escape character.
  EXPECT_EQ(storeFilePath(OCT_T("/x"), OCT_T("../../etc/cron.d/job")),
            OCT_T("/x") + sep + OCT_T("..%2F..%2Fetc%2Fcron.d%2Fjob_store.sql"));
  EXPECT_EQ(storeFilePath(OCT_T("/x"), OCT_T("C:\\evil\tab")),
            OCT_T("/x") + sep + OCT_T("C%3A%5Cevil%09ab_store.sql"));
  EXPECT_EQ(storeFileName(OCT_T("a*b?c\"<d>|e%f\x7F")),
            OCT_T("a%2Ab%3Fc%22%3Cd%3E%7Ce%25f%7F"));
  // Plain names keep their file name.
  EXPECT_EQ(storeFilePath(OCT_T("/x"), OCT_T("line.1 (A)")),
            OCT_T("/x") + sep + OCT_T("line.1 (A)_store.sql"));
  EXPECT_EQ(storeFileName(OCT_T("Gr\u00FC\u00DFe_1-a")), OCT_T("Gr\u00FC\u00DFe_1-a"));
  EXPECT_EQ(quarantineFilePath(OCT_T("/x"), OCT_T("line/1")),
            OCT_T("/x") + sep + OCT_T("line%2F1_quarantine.sql"));
  EXPECT_EQ(positionFilePath(OCT_T("/x"), OCT_T("line/1")),
            OCT_T("/x") + sep + OCT_T("line%2F1_store.pos"));
}

// Names that an escape by replacement would have given one file: each
// name of a group gets its own.
TEST_F(StoreFileTest, DifferentTaskNamesNeverShareAFile) {
  const std::vector<std::vector<octdb::WString>> groups = {
      {OCT_T("line/1"), OCT_T("line_1"), OCT_T("line\\1"), OCT_T("line:1"), OCT_T("line%2F1"),
       OCT_T("line%5F1")},
      {OCT_T("a%"), OCT_T("a%25"), OCT_T("a%2525")},
      {OCT_T("t\t"), OCT_T("t%09"), OCT_T("t_")},
  };
  for (const auto& group : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      for (size_t j = i + 1; j < group.size(); ++j) {
        EXPECT_NE(storeFileName(group[i].c_str()), storeFileName(group[j].c_str()))
            << port::toUtf8(group[i]) << " / " << port::toUtf8(group[j]);
      }
    }
  }
}

// Plain statements are written byte for byte; statements with line breaks
// or a leading backslash are escaped behind a leading backslash, and every
// record reads back as the statement it came from.
TEST_F(StoreFileTest, RecordFormat) {
  const std::string longText(5000, 'x');
  struct Case {
    octdb::WString statement;
    std::string record;
  } cases[] = {
      {OCT_T("SELECT 1"), "SELECT 1\r\n"},
      {OCT_T(""), "\r\n"},
      // A backslash inside a plain statement stays as it is, "\n" included.
      {OCT_T("INSERT INTO t VALUES ('C:\\new\\table\\')"),
       "INSERT INTO t VALUES ('C:\\new\\table\\')\r\n"},
      {OCT_T("INSERT INTO t VALUES ('a\r\nb')"), "\\INSERT INTO t VALUES ('a\\r\\nb')\r\n"},
      {OCT_T("a\nb\\n"), "\\a\\nb\\\\n\r\n"},
      {OCT_T("a\rb"), "\\a\\rb\r\n"},
      {OCT_T("\\leading"), "\\\\\\leading\r\n"},
      {OCT_T("\\"), "\\\\\\\r\n"},
      // A leading U+FEFF would be taken for a byte-order mark in the first
      // record of a file.
      {OCT_T("\uFEFFSELECT 1"), "\\\xEF\xBB\xBFSELECT 1\r\n"},
      // The first unit beyond ASCII, and the last one of it.
      {OCT_T("\u007F\u0080"), "\x7F\xC2\x80\r\n"},
      {OCT_T("Gr\u00FC\u00DFe \u20AC"),
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\r\n"},
      {OCT_T("x\r\n") + octdb::WString(longText.begin(), longText.end()),
       "\\x\\r\\n" + longText + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.statement));
    const std::string record = store_record::encode(c.statement);
    EXPECT_EQ(record, c.record);
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(store_record::decode(std::string_view(record).substr(0, record.size() - 2)),
              c.statement);
  }
  // Records not written by this code: an unknown escape and a backslash at
  // the end of an escaped record stay as they stand.
  EXPECT_EQ(store_record::decode("\\a\\qb\\"), WString(OCT_T("a\\qb\\")));
  EXPECT_EQ(store_record::decode("plain \\r"), WString(OCT_T("plain \\r")));
}

TEST_F(StoreFileTest, StoreOffAsksForNoFolderAndStoresNothing) {
  TaskRef task = preparedTask(0);
  EXPECT_EQ(task->getStoreMaximum(), 0u);
  EXPECT_EQ(host_.storeFolderCalls(), 0u);
  EXPECT_EQ(host_.frees() + host_.nullFrees(), 0u);
  EXPECT_EQ(WString(task->getStorePath()), WString());

  EXPECT_EQ(storeStatement(task.get(), OCT_T("SELECT 1")), 0);
  EXPECT_EQ(traces(),
            std::vector<std::string>{"0|Store File: Could not create file \"\" for writing.\n"});
  EXPECT_EQ(replayStoredStatements(task.get()), 0);  // no store-command connection
}

// A later task added by the host prepares the stores of all tasks again:
// a store still holding statements for its database keeps them, an empty
// one is emptied as before.
TEST_F(StoreFileTest, PreparingAgainKeepsStatementsStillWaiting) {
  TaskRef task = preparedTask(5);
  ASSERT_EQ(storeStatement(task.get(), OCT_T("INSERT 1")), 1);
  ASSERT_EQ(storeStatement(task.get(), OCT_T("INSERT 2")), 1);
  prepareStoreFile(task.get());
  EXPECT_EQ(readFile(path()), "INSERT 1\r\nINSERT 2\r\n");
  EXPECT_EQ(pendingStoredStatements(task.get()), 2u);
  EXPECT_EQ(storeStatement(task.get(), OCT_T("INSERT 3")), 1);
  EXPECT_EQ(readFile(path()), "INSERT 1\r\nINSERT 2\r\nINSERT 3\r\n");

  // A task that has nothing waiting is prepared (emptied) again.
  TaskRef idle = preparedTask(5, "line2");
  writeFile(path("line2"), "stale\r\n");
  prepareStoreFile(idle.get());
  EXPECT_EQ(readFile(path("line2")), "");
}

// --- A store kept across restarts -----------------------------------------------

// Set up with KEEP, the records an earlier run left are pending, reported
// at level 2, counted against the maximum and never dropped for room; the
// store takes new statements behind them once there is room again.
TEST_F(StoreFileTest, KeptStoreKeepsTheRecordsOfAnEarlierRun) {
  writeFile(path(), "INSERT 1\r\nINSERT 2\nINSERT 3\r\n");
  gStoreKeep = true;
  TaskRef task = preparedTask(2);
  EXPECT_EQ(pendingStoredStatements(task.get()), 3u);
  EXPECT_TRUE(task->getStoreKeep());
  EXPECT_EQ(traces(), std::vector<std::string>{
                          "2|Store File: 3 statements of an earlier run kept in \"" + path() +
                          "\": they are replayed once the connection of task line1 is up."});
  host_.clearTraces();
  EXPECT_EQ(storeStatement(task.get(), OCT_T("INSERT 4")), 0);
  EXPECT_EQ(readFile(path()), "INSERT 1\r\nINSERT 2\nINSERT 3\r\n");
  // Prepared again in the same run (another host task), nothing changes.
  prepareStoreFile(task.get());
  EXPECT_EQ(pendingStoredStatements(task.get()), 3u);
  EXPECT_EQ(readFile(path()), "INSERT 1\r\nINSERT 2\nINSERT 3\r\n");
}

// Without KEEP the records of an earlier run go, and the level-1 warning
// says how many and where; an empty file says nothing.
TEST_F(StoreFileTest, WithoutKeepTheRecordsOfAnEarlierRunAreReportedDiscarded) {
  writeFile(path(), "INSERT 1\r\nINSERT 2\r\nINSERT 3 cut");
  TaskRef task = preparedTask(10);
  EXPECT_EQ(traces(), std::vector<std::string>{
                          "1|Store File: 3 statements of an earlier run in \"" + path() +
                          "\" are discarded (SQL_COMMANDSTORE without KEEP)."});
  EXPECT_EQ(readFile(path()), "");
  EXPECT_EQ(pendingStoredStatements(task.get()), 0u);
  host_.clearTraces();
  TaskRef other = preparedTask(10, "line2");
  EXPECT_EQ(traces(), std::vector<std::string>{});
}

// A last record cut short at any byte before its line end (a crash in the
// middle of a store) is never run: set up with KEEP, it leaves the store
// for the quarantine, with a warning, and the whole records before it stay
// pending. The record cut at its CR is whole but has no line end either.
TEST_F(StoreFileTest, RecordCutAtEveryByteGoesToTheQuarantine) {
  const std::string whole = "INSERT INTO t VALUES (1, 'Gr\xC3\xBC\xC3\x9F')";
  const std::string record = whole + "\r\n";
  gStoreKeep = true;
  for (size_t cut = 1; cut < record.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::filesystem::remove(quarantine());
    writeFile(path(), "DELETE FROM t WHERE id = 1\r\n" + record.substr(0, cut));
    host_.clearTraces();
    TaskRef task = preparedTask(10);
    EXPECT_EQ(readFile(path()), "DELETE FROM t WHERE id = 1\r\n");
    EXPECT_EQ(pendingStoredStatements(task.get()), 1u);
    const std::string text = record.substr(0, std::min(cut, whole.size()));
    EXPECT_EQ(readFile(quarantine()), port::toUtf8(store_record::decode(text)) + "\r\n");
    EXPECT_TRUE(ownerOnly(quarantine()));
    const std::vector<std::string> lines = traces();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1|Store File: The last record of \"" + path() +
                            "\" was cut short (no line end): it is not executed.");
    EXPECT_EQ(lines[1], "1|Store File: Statement put into quarantine \"" + quarantine() +
                            "\" (cut short, found without its line end at set-up): " +
                            port::toUtf8(store_record::decode(text)));
    // The next statement follows the whole records.
    EXPECT_EQ(storeStatement(task.get(), OCT_T("INSERT 2")), 1);
    EXPECT_EQ(readFile(path()), "DELETE FROM t WHERE id = 1\r\nINSERT 2\r\n");
  }
}

// The quarantine holds at most the store maximum; beyond it a statement is
// dropped with a level-1 warning naming the file.
TEST_F(StoreFileTest, QuarantineIsBoundedByTheStoreMaximum) {
  TaskRef task = preparedTask(2);
  EXPECT_EQ(quarantineStatement(task.get(), OCT_T("one"), OCT_T("test")), 1);
  EXPECT_EQ(quarantineStatement(task.get(), OCT_T("two\r\nlines"), OCT_T("test")), 1);
  host_.clearTraces();
  EXPECT_EQ(quarantineStatement(task.get(), OCT_T("three"), OCT_T("test")), 0);
  EXPECT_EQ(traces(), std::vector<std::string>{"1|Store File: Quarantine \"" + quarantine() +
                                               "\" is full (2 statements), statement dropped "
                                               "(test): three"});
  EXPECT_EQ(readFile(quarantine()), "one\r\n\\two\\r\\nlines\r\n");
  // Counted from the file by a task that did not write it.
  TaskRef again = preparedTask(3);
  EXPECT_EQ(quarantineStatement(again.get(), OCT_T("three"), OCT_T("test")), 1);
  EXPECT_EQ(quarantineStatement(again.get(), OCT_T("four"), OCT_T("test")), 0);
  // Without store-and-forward nothing is kept.
  TaskRef off = preparedTask(0, "line3");
  EXPECT_EQ(quarantineStatement(off.get(), OCT_T("x"), OCT_T("test")), 0);
}

// A store folder that cannot be written is reported when the task is set
// up, with the system's reason, with KEEP and without.
TEST_F(StoreFileTest, StoreFolderIsTriedAtSetUp) {
  host_.setStoreFolder(w(folder_ + "/missing"));
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    gStoreKeep = keep;
    host_.clearTraces();
    TaskRef task = preparedTask(10);
    EXPECT_EQ(traces(), std::vector<std::string>{
                            "0|Store File: The store folder \"" + folder_ +
                            "/missing\" of task line1 cannot be written: No such file or "
                            "directory. Its statements cannot be kept while the database is "
                            "away !"});
  }
}

TEST_F(StoreFileTest, PrepareEmptiesTheFileOwnerOnlyAndResetsTheCounters) {
  // A file left behind, open to everybody, with statements counted.
  const mode_t oldMask = ::umask(0);
  writeFile(path(), "old\r\nolder\r\n");
  ::chmod(path().c_str(), 0666);
  TaskRef task(new ConfigDbTask());
  task->setName(OCT_T("line1"));
  task->setStorePath(w(path()).c_str());
  task->setStoreMaximum(3);
  task->setNextStoreNumber(3);
  task->setFirstPendingNumber(1);
  EXPECT_EQ(storeStatement(task.get(), OCT_T("x")), 1);
  EXPECT_EQ(storeStatement(task.get(), OCT_T("y")), 0);  // full
  ASSERT_NE(task->getStoreFile(), nullptr);

  gStoreMaximum = 3;
  prepareStoreFile(task.get());
  ::umask(oldMask);
  EXPECT_EQ(WString(task->getStorePath()), w(path()));
  EXPECT_EQ(task->getStoreFile(), nullptr);
  EXPECT_EQ(task->getNextStoreNumber(), 1u);
  EXPECT_EQ(task->getFirstPendingNumber(), 1u);
  EXPECT_EQ(task->getStoreMaximum(), 3u);
  EXPECT_EQ(readFile(path()), "");
  EXPECT_TRUE(ownerOnly(path())) << fileMode(path());
  // The folder text went back to the host.
  EXPECT_EQ(host_.storeFolderCalls(), 1u);
  EXPECT_EQ(host_.outstanding(), 0);

  // The next statement is number 1 again, and the store has room.
  host_.clearTraces();
  EXPECT_EQ(storeStatement(task.get(), OCT_T("fresh")), 1);
  EXPECT_EQ(traces(), std::vector<std::string>{"2|Connection: Store statement \"1\": fresh. \n"});
  EXPECT_EQ(readFile(path()), "fresh\r\n");
  EXPECT_TRUE(ownerOnly(path())) << fileMode(path());

  // A new file is created owner-only whatever the umask lets through.
  const mode_t wideMask = ::umask(0);
  TaskRef other = preparedTask(3, "line2");
  ::umask(wideMask);
  EXPECT_TRUE(ownerOnly(path("line2"))) << fileMode(path("line2"));
  EXPECT_EQ(storeStatement(other.get(), OCT_T("a")), 1);
  EXPECT_TRUE(ownerOnly(path("line2"))) << fileMode(path("line2"));
}

TEST_F(StoreFileTest, WithoutAFolderThePathStaysAndNullIsHandedBack) {
  struct Case {
    const char* name;
    bool withCallback;
  } cases[] = {{"callback gives null", true}, {"no callback", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.setStoreFolder(WString());
    host_.table().hostGetStoreFolder = c.withCallback ? folderCallback_ : nullptr;
    setHostTable(&host_.table());
    const uint64_t nullFrees = host_.nullFrees();
    TaskRef task = preparedTask(5);
    EXPECT_EQ(host_.nullFrees(), nullFrees + 1);
    EXPECT_EQ(WString(task->getStorePath()), WString());
    EXPECT_EQ(task->getStoreMaximum(), 5u);
    host_.clearTraces();
    EXPECT_EQ(storeStatement(task.get(), OCT_T("lost")), 0);
    EXPECT_EQ(traces(),
              std::vector<std::string>{"0|Store File: Could not create file \"\" for writing.\n"});
  }
}

TEST_F(StoreFileTest, StoresUpToTheMaximumAndDropsTheRest) {
  TaskRef task = preparedTask(3);
  host_.clearTraces();
  EXPECT_EQ(storeStatement(task.get(), OCT_T("a")), 1);
  EXPECT_EQ(storeStatement(task.get(), OCT_T("b\r\nc")), 1);
  EXPECT_EQ(storeStatement(task.get(), nullptr), 1);
  EXPECT_EQ(storeStatement(task.get(), OCT_T("d")), 0);
  EXPECT_EQ(traces(), (std::vector<std::string>{
                          "2|Connection: Store statement \"1\": a. \n",
                          "2|Connection: Store statement \"2\": b\r\nc. \n",
                          "2|Connection: Store statement \"3\": . \n",
                          "1|Connection: Maximum number of storable statements: 3 excedeed !",
                      }));
  EXPECT_EQ(readFile(path()), "a\r\n\\b\\r\\nc\r\n\r\n");
  EXPECT_EQ(task->getNextStoreNumber(), 4u);
  EXPECT_EQ(pendingStoredStatements(task.get()), 3u);

  // Room again once records are replayed.
  task->setFirstPendingNumber(2);
  EXPECT_EQ(storeStatement(task.get(), OCT_T("d")), 1);
  EXPECT_EQ(pendingStoredStatements(task.get()), 3u);
}

// A write that reaches the file only in part (here: the file size limit)
// is cut off again, so that the next record does not run into it.
#ifndef _WIN32
// A file size limit makes the write fail part-way (POSIX resource limits).
TEST_F(StoreFileTest, FailedWriteLeavesOnlyWholeRecords) {
  TaskRef task = preparedTask(10);
  ASSERT_EQ(storeStatement(task.get(), OCT_T("first")), 1);
  const std::string before = readFile(path());

  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  struct rlimit small = oldLimit;
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  host_.clearTraces();
  const std::string statement = "INSERT INTO t VALUES ('" + std::string(100, 'y') + "')";
  const int stored = storeStatement(task.get(), w(statement).c_str());
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(stored, 0);
  // The system's reason comes with the refusal.
  EXPECT_EQ(traces(), (std::vector<std::string>{
                          "2|Connection: Store statement \"2\": " + statement + ". \n",
                          "1|Connection: Error during store of statement: " + statement + " !",
                          "0|Store File: Could not write to \"" + path() +
                              "\": File too large. The statement is not stored: " + statement,
                      }));
  EXPECT_EQ(readFile(path()), before);
  EXPECT_EQ(task->getNextStoreNumber(), 2u);

  EXPECT_EQ(storeStatement(task.get(), OCT_T("second")), 1);
  EXPECT_EQ(readFile(path()), "first\r\nsecond\r\n");
}
#endif  // _WIN32

// --- Failing file calls -----------------------------------------------------------
//
// Each failing call of the store, made to fail through the port's file
// calls: the store is refused and traced, the file keeps only whole
// records, and the next store goes in behind them. The task's stream is
// given up before the fault, so that the store opens and measures it anew.
TEST_F(StoreFileTest, FailedFileCallsRefuseTheStoreAndLeaveOnlyWholeRecords) {
  using testing::FileCall;
  struct Fault {
    FileCall call;
    uint32_t n;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    size_t tornBytes;
    bool opened;         // the store got as far as its "Store statement" trace
    const char* reason;  // the system's, as the failing call left it
  } cases[] = {
      {"open fails", {{FileCall::kOpenAppend, 1}}, 0, false, "Permission denied"},
      {"seek to the end fails", {{FileCall::kSeek, 1}}, 0, true, "Input/output error"},
      {"write fails part-way", {{FileCall::kWrite, 1}}, 10, true, "No space left on device"},
      {"flush fails", {{FileCall::kFlush, 1}}, 0, true, "No space left on device"},
      {"write fails part-way, then the cut", {{FileCall::kWrite, 1}, {FileCall::kCut, 1}}, 10,
       true, "No space left on device"},
      {"flush fails, then the cut", {{FileCall::kFlush, 1}, {FileCall::kCut, 1}}, 0, true,
       "No space left on device"},
  };
  const std::string statement = "INSERT INTO t VALUES ('" + std::string(100, 'y') + "')";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRef task = preparedTask(10);
    ASSERT_EQ(storeStatement(task.get(), OCT_T("first")), 1);
    std::fclose(task->getStoreFile());
    task->setStoreFile(nullptr);
    host_.clearTraces();
    {
      testing::FileFaults faults;
      faults.setTornBytes(c.tornBytes);
      for (const Fault& f : c.faults) faults.failOn(f.call, f.n);
      EXPECT_EQ(storeStatement(task.get(), w(statement).c_str()), 0);
      for (const Fault& f : c.faults) {
        EXPECT_EQ(faults.calls(f.call), f.n) << testing::fileCallName(f.call);
      }
    }
    const std::string file = port::toUtf8(task->getStorePath());
    const std::vector<std::string> refused =
        c.opened ? std::vector<std::string>{"2|Connection: Store statement \"2\": " + statement +
                                                ". \n",
                                            "1|Connection: Error during store of statement: " +
                                                statement + " !",
                                            "0|Store File: Could not write to \"" + file +
                                                "\": " + c.reason +
                                                ". The statement is not stored: " + statement}
                 : std::vector<std::string>{
                       "0|Store File: Could not create file \"" + file + "\" for writing.\n",
                       "0|Store File: \"" + file + "\": " + c.reason +
                           ". The statement is not stored: " + statement};
    EXPECT_EQ(traces(), refused);
    EXPECT_EQ(task->getNextStoreNumber(), 2u);

    EXPECT_EQ(storeStatement(task.get(), OCT_T("second")), 1);
    EXPECT_EQ(readFile(path()), "first\r\nsecond\r\n");
  }
}

// A cut that keeps failing after a torn write: nothing is appended behind
// the torn bytes; once the cut goes through, the store goes on.
TEST_F(StoreFileTest, CutThatKeepsFailingRefusesStoresUntilItGoesThrough) {
  using testing::FileCall;
  TaskRef task = preparedTask(10);
  ASSERT_EQ(storeStatement(task.get(), OCT_T("first")), 1);
  {
    testing::FileFaults faults;
    faults.setTornBytes(10);
    faults.failOn(FileCall::kWrite, 1);
    faults.failOn(FileCall::kCut, 1, true);
    EXPECT_EQ(storeStatement(task.get(), OCT_T("INSERT INTO t VALUES (1)")), 0);
    host_.clearTraces();
    EXPECT_EQ(storeStatement(task.get(), OCT_T("second")), 0);
    EXPECT_EQ(traces(), (std::vector<std::string>{
                            "1|Connection: Error during store of statement: second !",
                            "0|Store File: Could not cut \"" + path() +
                                "\" back to its last whole record: Input/output error. The "
                                "statement is not stored: second"}));
    EXPECT_EQ(readFile(path()), "first\r\nINSERT INT");
    EXPECT_EQ(faults.calls(FileCall::kWrite), 1u);
  }
  EXPECT_EQ(storeStatement(task.get(), OCT_T("third")), 1);
  EXPECT_EQ(readFile(path()), "first\r\nthird\r\n");
  EXPECT_EQ(task->getNextStoreNumber(), 3u);
}

// Preparing empties the file; when that cut fails, the next store empties
// it first, so that record 1 is the new statement and not an old one.
TEST_F(StoreFileTest, FailedEmptyingOnPrepareIsMadeBeforeTheNextStore) {
  TaskRef task = preparedTask(10);
  ASSERT_EQ(storeStatement(task.get(), OCT_T("old")), 1);
  task->setFirstPendingNumber(2);  // replayed: nothing waits
  {
    testing::FileFaults faults;
    faults.failOn(testing::FileCall::kCut, 1);
    prepareStoreFile(task.get());
    EXPECT_EQ(faults.calls(testing::FileCall::kCut), 1u);
  }
  EXPECT_EQ(task->getNextStoreNumber(), 1u);
  EXPECT_EQ(storeStatement(task.get(), OCT_T("new")), 1);
  EXPECT_EQ(readFile(path()), "new\r\n");
}

// --- Replays on the real drivers --------------------------------------------------

class StoreReplayOnDriver : public dbtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    folder_ = octdb::testing::makeTempFolder("octdb_replay_");
    ASSERT_FALSE(folder_.empty());
    host_.setStoreFolder(w(folder_));
    setHostTable(&host_.table());
    gStoreMaximum = 100;
    ConfigDbTask::setStoreMaximumSource(&readStoreMaximum);

    testing::DbServers& s = serverSet();
    admin_ = connectAdmin();
    table_ = dbtest::uniqueName("octdb_replay");
    ASSERT_TRUE(admin_->exec("CREATE TABLE " + table_ + " (seq INTEGER, v VARCHAR(6000))").ok());

    task_ = TaskRef(new ConfigDbTask());
    task_->setName(OCT_T("line1"));
    switch (driver()) {
      case Driver::kSqlite:
        task_->setType(OCT_T("DSN"));
        task_->setDatabase(w(s.sqliteDsn()).c_str());
        break;
      case Driver::kPostgreSql:
        task_->setType(w(s.pgDriver()).c_str());
        task_->setServer(w(s.pgSocketDir()).c_str());
        break;
      case Driver::kMariaDb:
        task_->setType(w(s.mariaDbDriver()).c_str());
        task_->setServer(w(s.mariaDbHost()).c_str());
        task_->setPort(s.mariaDbPort());
        break;
    }
    if (driver() != Driver::kSqlite) {
      task_->setDatabase(w(s.database()).c_str());
      task_->setUser(w(s.user()).c_str());
      task_->setPassword(w(s.password()).c_str());
    }
    task_->setValidated(1);
    ASSERT_EQ(task_->connectDatabase(), 1);
    prepareStoreFile(task_.get());
    store_ = task_->getStoreConnection();
    ASSERT_NE(store_, nullptr);
    ASSERT_EQ(store_->connect(), 1) << port::toUtf8(store_->getLastErrorText());
    host_.clearTraces();
  }

  void TearDown() override {
    if (store_ != nullptr) store_->disconnect();
    task_.reset();
    if (admin_ != nullptr && !table_.empty()) admin_->exec("DROP TABLE " + table_);
    ConfigDbTask::setStoreMaximumSource(nullptr);
    setHostTable(nullptr);
    std::filesystem::remove_all(folder_);
  }

  // The servers the task and the checks connect to.
  virtual testing::DbServers& serverSet() { return servers(); }

  // A second, raw connection to the task's database, for set-up and checks.
  std::unique_ptr<testing::OdbcConnection> connectAdmin() {
    auto a = std::make_unique<testing::OdbcConnection>();
    testing::CallResult r = a->connect(dbtest::adminText(driver(), serverSet()));
    EXPECT_TRUE(r.ok()) << r.str();
    return a;
  }

  // A statement that appends v as the next row; the row's seq tells in
  // which order the statements ran.
  std::string append(const std::string& v) const {
    return "INSERT INTO " + table_ + " (seq, v) SELECT COUNT(*) + 1, '" + v + "' FROM " + table_;
  }

  void store(const std::string& statement) {
    ASSERT_EQ(storeStatement(task_.get(), w(statement).c_str()), 1) << statement;
  }

  // A replay, with the traces of what came before it cleared.
  int replay() {
    host_.clearTraces();
    return replayStoredStatements(task_.get());
  }

  // The values in the order their rows were added.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    testing::OdbcStatement query(*admin_);
    EXPECT_TRUE(query.execDirect(testing::toU16("SELECT v FROM " + table_ + " ORDER BY seq")).ok());
    while (auto row = query.fetchRow()) out.push_back((*row)[0].value_or("NULL"));
    return out;
  }

  std::vector<std::string> traces() const { return host_.traceLines(); }

  std::string storePath() const { return folder_ + "/line1_store.sql"; }
  // As the traces name it, with the platform's separator.
  std::string quarantinePath() const {
#ifdef _WIN32
    return folder_ + "\\line1_quarantine.sql";
#else
    return folder_ + "/line1_quarantine.sql";
#endif
  }

  // Runs the replay on a thread of its own until the store-command
  // session runs a sleeping statement, then calls during() and waits for
  // the end of the pass.
  void replayAndInterrupt(const std::function<void()>& during) {
    const std::string id = sessionId(*store_);
    const std::string sleeping =
        driver() == Driver::kPostgreSql
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " + id +
                  " AND query LIKE '%leep(%'"
            : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                  " AND INFO LIKE '%leep(%'";
    host_.clearTraces();
    std::thread replay([&] { EXPECT_EQ(replayStoredStatements(task_.get()), 1); });
    EXPECT_TRUE(
        dbtest::waitFor([&] { return admin_->queryText(sleeping).value_or("0") != "0"; }, 10000));
    during();
    replay.join();
  }

  testing::TestHost host_;
  std::string folder_;
  std::unique_ptr<testing::OdbcConnection> admin_;
  std::string table_;
  TaskRef task_;
  Connection* store_ = nullptr;
};

// The cases that need a server: sessions to end, statements that fail
// slowly. Skipped in a build without servers.
class StoreReplayOnServer : public StoreReplayOnDriver {
 protected:
  void SetUp() override {
    if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the database servers";
    StoreReplayOnDriver::SetUp();
  }
};

// Statements come back in order and unchanged, long and multi-line ones
// included; a query among them does not disturb the next record; the file
// is empty afterwards.
TEST_P(StoreReplayOnDriver, ReplaysInOrderAndEmptiesTheFile) {
  const std::string longValue(5000, 'L');
  store(append("first"));
  store("SELECT COUNT(*) FROM " + table_);
  store(append("two\r\nlines"));
  store(append(longValue));
  store(append("last\nLF"));
  EXPECT_EQ(replay(), 1);

  const std::vector<std::string> lines = traces();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "2|Connection: Start writing 6 stored commands");
  EXPECT_EQ(lines[1], "2|Connection: Executed stored statement 1: " + append("first"));
  EXPECT_EQ(lines[2], "2|Connection: Executed stored statement 2: SELECT COUNT(*) FROM " + table_);
  EXPECT_EQ(lines[3], "2|Connection: Executed stored statement 3: " + append("two\r\nlines"));
  EXPECT_EQ(lines[4].substr(0, 45), "2|Connection: Executed stored statement 4: IN");
  EXPECT_EQ(lines[5], "2|Connection: Executed stored statement 5: " + append("last\nLF"));
  EXPECT_EQ(lines[6], "2|Connection: Succesfully writen 6 stored commands");

  EXPECT_EQ(rows(), (std::vector<std::string>{"first", "two\r\nlines", longValue, "last\nLF"}));
  EXPECT_EQ(readFile(storePath()), "");
  EXPECT_EQ(task_->getStoreFile(), nullptr);
  EXPECT_EQ(task_->getNextStoreNumber(), 1u);
  EXPECT_EQ(task_->getFirstPendingNumber(), 1u);

  // The next statement is number 1 of a fresh file.
  host_.clearTraces();
  store(append("again"));
  EXPECT_EQ(traces(), std::vector<std::string>{
                          "2|Connection: Store statement \"1\": " + append("again") + ". \n"});
}

TEST_P(StoreReplayOnDriver, FailingRecordIsReportedAndPassedOver) {
  store(append("a"));
  store("INSERT INTO octdb_no_such_table VALUES (1)");
  store(append("b"));
  EXPECT_EQ(replay(), 1);
  const std::vector<std::string> lines = traces();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2],
            "0|Connection: Could not execute stored statement 2: INSERT INTO "
            "octdb_no_such_table VALUES (1)");
  EXPECT_EQ(lines[3].rfind("0|Connection: Error -1: ", 0), 0u) << lines[3];
  EXPECT_GT(lines[3].size(), std::string("0|Connection: Error -1: ").size());
  // Passed over, but kept in the quarantine.
  EXPECT_EQ(lines[4], "1|Store File: Statement put into quarantine \"" + quarantinePath() +
                          "\" (refused during the replay): INSERT INTO octdb_no_such_table "
                          "VALUES (1)");
  EXPECT_EQ(lines[5], "2|Connection: Executed stored statement 3: " + append("b"));
  EXPECT_EQ(lines[6], "0|Connection: Could not execute all stored commands");
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(storePath()), "");
  EXPECT_EQ(readFile(quarantinePath()), "INSERT INTO octdb_no_such_table VALUES (1)\r\n");
  EXPECT_TRUE(ownerOnly(quarantinePath()));
  EXPECT_EQ(pendingStoredStatements(task_.get()), 0u);
}

TEST_P(StoreReplayOnDriver, EmptyFileReplaysNothing) {
  EXPECT_EQ(replay(), 1);
  EXPECT_EQ(traces(), (std::vector<std::string>{
                          "2|Connection: Start writing 1 stored commands",
                          "2|Connection: Succesfully writen 1 stored commands",
                      }));
  EXPECT_EQ(task_->getNextStoreNumber(), 1u);
  EXPECT_EQ(task_->getFirstPendingNumber(), 1u);
}

// A file written elsewhere: a byte-order mark, a bare LF and a last record
// without a line end, which is not run (cut short, it may mean something
// else) but goes to the quarantine.
TEST_P(StoreReplayOnDriver, FileWithByteOrderMarkAndBareLineFeeds) {
  writeFile(storePath(), "\xEF\xBB\xBF" + append("a") + "\r\n" + append("b") + "\n" + append("c"));
  task_->setNextStoreNumber(4);
  EXPECT_EQ(replay(), 1);
  const std::vector<std::string> lines = traces();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "2|Connection: Executed stored statement 1: " + append("a"));
  EXPECT_EQ(lines[3], "1|Store File: Statement put into quarantine \"" + quarantinePath() +
                          "\" (cut short, without its line end): " + append("c"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(quarantinePath()), append("c") + "\r\n");
}

// The store-command session ends in the middle of a record while the
// server stays up: the replay connects again at once and runs that record
// once more; nothing is skipped and nothing replayed twice.
TEST_P(StoreReplayOnServer, SessionEndedMidRecordIsReconnectedAndTheRecordRunAgain) {
  store(append("a"));
  store(dbtest::sleepSql(driver(), 2));
  store(append("b"));
  const std::string id = sessionId(*store_);
  replayAndInterrupt([&] { EXPECT_TRUE(admin_->exec(dbtest::endSessionSql(driver(), id)).ok()); });
  const std::vector<std::string> lines = traces();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "2|Connection: Executed stored statement 1: " + append("a"));
  EXPECT_EQ(lines[2],
            "0|Connection: Could not execute stored statement 2: " + dbtest::sleepSql(driver(), 2));
  EXPECT_EQ(lines[4].rfind("2|Connection: Reconnected to: ", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find("after stored statement 2 lost the connection (1 of 3)"),
            std::string::npos)
      << lines[4];
  EXPECT_EQ(lines[5],
            "2|Connection: Executed stored statement 2: " + dbtest::sleepSql(driver(), 2));
  EXPECT_EQ(lines[6], "2|Connection: Executed stored statement 3: " + append("b"));
  EXPECT_EQ(lines[7], "0|Connection: Could not execute all stored commands");
  EXPECT_NE(sessionId(*store_), id);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(storePath()), "");
  EXPECT_EQ(pendingStoredStatements(task_.get()), 0u);
}

// A statement that raises a connection-class state by itself, on a link
// that keeps answering, is a refusal like any other: reported once and
// passed over, on the same session, with no reconnect.
TEST_P(StoreReplayOnServer, StatementRaisingALostLinkStateItselfIsARefusal) {
  const std::string raising = driver() == Driver::kPostgreSql
                                  ? "DO $$BEGIN RAISE EXCEPTION SQLSTATE '08006'; END$$"
                                  : "SIGNAL SQLSTATE '08S01' SET MESSAGE_TEXT = 'raised'";
  store(append("a"));
  store(raising);
  store(append("b"));
  const std::string id = sessionId(*store_);
  EXPECT_EQ(replay(), 1);
  const std::vector<std::string> lines = traces();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "0|Connection: Could not execute stored statement 2: " + raising);
  EXPECT_EQ(lines[3].rfind("0|Connection: Error ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("1|Store File: Statement put into quarantine", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "2|Connection: Executed stored statement 3: " + append("b"));
  EXPECT_EQ(lines[6], "0|Connection: Could not execute all stored commands");
  EXPECT_EQ(sessionId(*store_), id);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(storePath()), "");
}

// The connection manager stops the pass (its main connection was lost)
// while a record is executing that then fails: the file stays and that
// record comes first next time.
TEST_P(StoreReplayOnServer, PassStoppedAfterAFailingRecordKeepsIt) {
  const std::string slowFailure = driver() == Driver::kPostgreSql
                                      ? "SELECT (SELECT 1 UNION SELECT 2) FROM pg_sleep(1)"
                                      : "SELECT IF(SLEEP(1) = 0, (SELECT 1 UNION SELECT 2), 0)";
  store(append("a"));
  store(slowFailure);
  store(append("b"));
  const std::string before = readFile(storePath());
  replayAndInterrupt([&] { task_->setReplayRunning(0); });
  const std::vector<std::string> lines = traces();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "0|Connection: Could not execute stored statement 2: " + slowFailure);
  EXPECT_EQ(lines[4], "0|Connection: Could not execute all stored commands");
  EXPECT_EQ(task_->getFirstPendingNumber(), 2u);
  EXPECT_EQ(readFile(storePath()), before);

  // A complete pass now: the failing record is reported once more and then
  // goes with the file.
  EXPECT_EQ(replay(), 1);
  EXPECT_EQ(traces()[1], "0|Connection: Could not execute stored statement 2: " + slowFailure);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(storePath()), "");
  EXPECT_EQ(task_->getFirstPendingNumber(), 1u);
}

// The statements of the second session that hold the test table, so that
// a replayed statement on it waits, and let it go again.
struct TableHold {
  std::vector<std::string> hold;
  std::string release;
};
TableHold tableHold(Driver d, const std::string& table) {
  switch (d) {
    case Driver::kSqlite:
      return {{"BEGIN IMMEDIATE"}, "COMMIT"};
    case Driver::kPostgreSql:
      return {{"BEGIN", "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}, "COMMIT"};
    case Driver::kMariaDb:
      return {{"LOCK TABLES " + table + " WRITE"}, "UNLOCK TABLES"};
  }
  return {};
}

// Stores count statements per thread, each appending "t<thread>-<i>", while
// the replay runs; gives the longest storeStatement call.
std::chrono::steady_clock::duration storeFromThreads(ConfigDbTask* task,
                                                     const std::function<std::string(
                                                         const std::string&)>& append,
                                                     int threadCount, int count,
                                                     std::chrono::microseconds pause) {
  std::vector<std::thread> threads;
  std::vector<std::chrono::steady_clock::duration> longest(threadCount);
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        const WString statement = w(append("t" + std::to_string(t) + "-" + std::to_string(i)));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(storeStatement(task, statement.c_str()), 1);
        longest[t] = std::max(longest[t], std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(pause);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return *std::max_element(longest.begin(), longest.end());
}

// Checks that rows holds the values first, in order, then for every thread
// its count values "t<thread>-<i>" once each and in their order.
void expectEveryStoreOnceInOrder(const std::vector<std::string>& rows,
                                 const std::vector<std::string>& first, int threadCount,
                                 int count) {
  ASSERT_EQ(rows.size(), first.size() + static_cast<size_t>(threadCount * count));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), rows.begin()));
  std::vector<int> nextOf(threadCount, 0);
  for (size_t i = first.size(); i < rows.size(); ++i) {
    const std::string& v = rows[i];
    const size_t dash = v.find('-');
    ASSERT_TRUE(v.size() > 1 && v[0] == 't' && dash != std::string::npos) << v;
    const int t = std::stoi(v.substr(1, dash - 1));
    ASSERT_LT(t, threadCount) << v;
    EXPECT_EQ(std::stoi(v.substr(dash + 1)), nextOf[t]) << "row " << i << ": " << v;
    nextOf[t] = std::stoi(v.substr(dash + 1)) + 1;
  }
  for (int t = 0; t < threadCount; ++t) EXPECT_EQ(nextOf[t], count) << "thread " << t;
}

long long microseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// While the pass waits in its first record (a second session holds the
// table for two seconds), statements stored from several threads return at
// once, and the same pass replays them behind the records before, each
// once and in the order each thread stored them.
TEST_P(StoreReplayOnDriver, StoresDuringAReplayReturnAtOnceAndJoinThePass) {
  const std::vector<std::string> first = {"p1", "p2", "p3"};
  for (const std::string& v : first) store(append(v));
  const TableHold hold = tableHold(driver(), table_);
  std::unique_ptr<testing::OdbcConnection> blocker = connectAdmin();
  for (const std::string& sql : hold.hold) ASSERT_TRUE(blocker->exec(sql).ok()) << sql;

  host_.clearTraces();
  std::thread replay([&] { EXPECT_EQ(replayStoredStatements(task_.get()), 1); });
  ASSERT_TRUE(dbtest::waitFor([&] {
    const std::vector<std::string> lines = traces();
    return !lines.empty() && lines[0] == "2|Connection: Start writing 4 stored commands";
  }));
  std::atomic<bool> released{false};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    released = true;
    EXPECT_TRUE(blocker->exec(hold.release).ok());
  });
  constexpr int kThreads = 4;
  constexpr int kCount = 10;
  const auto longest = storeFromThreads(task_.get(), [&](const std::string& v) { return append(v); },
                                        kThreads, kCount, std::chrono::microseconds(0));
  const bool storedWhileHeld = !released.load();
  release.join();
  replay.join();

  std::cout << "[ figure   ] longest store during the replay: " << microseconds(longest)
            << " us\n";
  EXPECT_LT(longest, std::chrono::seconds(1));
  EXPECT_TRUE(storedWhileHeld);
  // Replayed in this pass: the file is empty and the last trace counts all.
  EXPECT_EQ(pendingStoredStatements(task_.get()), 0u);
  EXPECT_EQ(readFile(storePath()), "");
  const std::vector<std::string> lines = traces();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "2|Connection: Succesfully writen " +
                              std::to_string(first.size() + kThreads * kCount + 1) +
                              " stored commands");
  expectEveryStoreOnceInOrder(rows(), first, kThreads, kCount);
}

// Stores race a replay of a few thousand records: reads, appends, the
// counters and the emptying at the end interleave; every statement is
// replayed once, in the order each thread stored it, and no store waits
// for the pass.
TEST_P(StoreReplayOnDriver, StoresRacingALongReplayAreEachReplayedOnce) {
  constexpr int kFirst = 2000;
  constexpr int kThreads = 4;
  constexpr int kCount = 100;
  task_->setStoreMaximum(kFirst + kThreads * kCount);
  std::vector<std::string> first;
  for (int i = 0; i < kFirst; ++i) {
    first.push_back("p" + std::to_string(i));
    store(append(first.back()));
  }
  host_.clearTraces();
  const auto start = std::chrono::steady_clock::now();
  std::thread replaying([&] { EXPECT_EQ(replayStoredStatements(task_.get()), 1); });
  ASSERT_TRUE(dbtest::waitFor([&] { return !traces().empty(); }));
  const auto longest = storeFromThreads(task_.get(), [&](const std::string& v) { return append(v); },
                                        kThreads, kCount, std::chrono::microseconds(500));
  replaying.join();
  const auto pass = std::chrono::steady_clock::now() - start;
  // Statements stored after the pass had found the end of the file are
  // left for the next one.
  for (int more = 0; more < 3 && pendingStoredStatements(task_.get()) > 0; ++more) {
    EXPECT_EQ(replay(), 1);
  }

  std::cout << "[ figure   ] replay of " << kFirst << "+ records: " << microseconds(pass) / 1000
            << " ms, longest store meanwhile: " << microseconds(longest) << " us\n";
  EXPECT_LT(longest, std::chrono::seconds(1));
  EXPECT_EQ(pendingStoredStatements(task_.get()), 0u);
  EXPECT_EQ(readFile(storePath()), "");
  expectEveryStoreOnceInOrder(rows(), first, kThreads, kCount);
}

// A complete pass whose emptying cut fails: the replayed records are not
// run again by the next pass, which starts on an emptied file.
TEST_P(StoreReplayOnDriver, ReplayedRecordsRunOnceWhenTheEmptyingFails) {
  store(append("a"));
  store(append("b"));
  {
    testing::FileFaults faults;
    faults.failOn(testing::FileCall::kCut, 1);
    EXPECT_EQ(replay(), 1);
    EXPECT_EQ(faults.calls(testing::FileCall::kCut), 1u);
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  store(append("c"));
  EXPECT_EQ(replay(), 1);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(readFile(storePath()), "");
}

// The replay's own file calls failing: the pass runs nothing, says so, and
// the records wait for the next pass, which runs them.
TEST_P(StoreReplayOnDriver, FailedReadingKeepsTheRecordsForTheNextPass) {
  using testing::FileCall;
  struct Case {
    const char* name;
    FileCall call;
    int result;
    std::string trace;
  };
  const std::string file = port::toUtf8(task_->getStorePath());
  const Case cases[] = {
      {"open for reading fails", FileCall::kOpenRead, 0,
       "0|Store File: Could not open file \"" + file + "\" for reading."},
      {"read fails", FileCall::kRead, 1, "0|Store File: Could not read file \"" + file + "\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(append("a"));
    store(append("b"));
    {
      testing::FileFaults faults;
      faults.failOn(c.call, 1);
      EXPECT_EQ(replay(), c.result);
      EXPECT_EQ(faults.calls(c.call), 1u);
    }
    const std::vector<std::string> lines = traces();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.trace), lines.end()) << c.trace;
    EXPECT_EQ(pendingStoredStatements(task_.get()), 2u);
    EXPECT_EQ(replay(), 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pendingStoredStatements(task_.get()), 0u);
    ASSERT_TRUE(admin_->exec("DELETE FROM " + table_).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, StoreReplayOnDriver, OCTDB_ALL_REAL_DRIVERS);
INSTANTIATE_TEST_SUITE_P(Servers, StoreReplayOnServer, testing::serverTestDbs(),
                         dbtest::driverParamName);

#ifndef _WIN32
// --- Replays against servers of a test's own ---------------------------------------
//
// Each test takes its server down or changes its settings, so each runs on a
// set of servers of its own, named after the test.
class StoreReplayOnOwnServer : public StoreReplayOnDriver {
 protected:
  testing::DbServers& serverSet() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    char name[32];
    std::snprintf(name, sizeof(name), "store_%08zx", std::hash<std::string>()(test) & 0xFFFFFFFF);
    return testing::DbServers::isolated(
        name, driver() == Driver::kPostgreSql ? testing::DbServers::kPostgreSql
                                              : testing::DbServers::kMariaDb);
  }

  void stopServer(bool crash) {
    testing::DbServers& s = serverSet();
    if (driver() == Driver::kPostgreSql) {
      crash ? s.killPg() : s.stopPg();
    } else {
      crash ? s.killMariaDb() : s.stopMariaDb();
    }
  }
  void startServer() {
    testing::DbServers& s = serverSet();
    driver() == Driver::kPostgreSql ? s.startPg() : s.startMariaDb();
  }
};

// The server goes away in the middle of a record (a shutdown, and a crash,
// after which psqlODBC still calls the link alive): the replay cannot
// connect again, so the pass stops with that record the first pending one
// and the file as it was; once the server is back the next pass replays
// from there.
TEST_P(StoreReplayOnOwnServer, ServerGoneMidRecordStopsThePassWithTheRecordKept) {
  struct Case {
    const char* name;
    bool crash;
  } cases[] = {{"shutdown", false}, {"crash", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin_->exec("DELETE FROM " + table_);  // SQL_NO_DATA when empty
    ASSERT_EQ(rows(), std::vector<std::string>{});
    store(append("a"));
    store(dbtest::sleepSql(driver(), 5));
    store(append("b"));
    const std::string before = readFile(storePath());
    replayAndInterrupt([&] { stopServer(c.crash); });
    const std::vector<std::string> lines = traces();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "2|Connection: Executed stored statement 1: " + append("a"));
    EXPECT_EQ(lines[2], "0|Connection: Could not execute stored statement 2: " +
                            dbtest::sleepSql(driver(), 5));
    EXPECT_EQ(lines[4].rfind("0|Connection: Could not connect to: ", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find("Stored statement 2 waits for the next pass."), std::string::npos)
        << lines[4];
    EXPECT_EQ(lines[5], "0|Connection: Could not execute all stored commands");
    EXPECT_EQ(task_->getFirstPendingNumber(), 2u);
    EXPECT_EQ(task_->getNextStoreNumber(), 4u);
    EXPECT_EQ(readFile(storePath()), before);

    startServer();
    admin_ = connectAdmin();
    // The test servers do not wait for the disk at a commit: a crash may
    // take the row of record 1 with it.
    std::vector<std::string> kept = rows();
    if (!c.crash) {
      EXPECT_EQ(kept, std::vector<std::string>{"a"});
    }
    ASSERT_EQ(store_->connect(), 1) << port::toUtf8(store_->getLastErrorText());
    EXPECT_EQ(replay(), 1);
    EXPECT_EQ(traces().back(), "2|Connection: Succesfully writen 4 stored commands");
    kept.push_back("b");
    EXPECT_EQ(rows(), kept);
    EXPECT_EQ(readFile(storePath()), "");
  }
}

// A statement that breaks its link every time it runs, while the server
// takes every new connection: MariaDB closes the link on a statement over
// max_allowed_packet, a PostgreSQL statement can end its own session. After
// three tries in a row it is set aside, traced with its whole text, and the
// records behind it are replayed.
TEST_P(StoreReplayOnOwnServer, StatementBreakingItsLinkEveryTimeIsSetAsideAfterThreeTries) {
  std::string poison;
  std::optional<testing::OdbcConnection> root;
  if (driver() == Driver::kMariaDb) {
    // Sessions take the packet limit at their start: the store-command
    // connection is opened again after it is lowered. Setting it needs the
    // server's root account, which answers the system's root on the socket.
    root.emplace();
    const testing::CallResult r =
        root->connect("Driver={" + serverSet().mariaDbDriver() + "};Socket=" +
                      serverSet().value("OCTDB_MARIADB_SOCKET") + ";Uid=root;");
    if (!r.ok()) GTEST_SKIP() << "no root account on the server's socket: " << r.str();
    ASSERT_TRUE(root->exec("SET GLOBAL max_allowed_packet = 4096").ok());
    store_->disconnect();
    ASSERT_EQ(store_->connect(), 1) << port::toUtf8(store_->getLastErrorText());
    // The server takes packets up to the larger of max_allowed_packet and
    // net_buffer_length (16 KiB).
    poison = "SELECT LENGTH('" + std::string(20000, 'P') + "')";
  } else {
    poison = "SELECT pg_terminate_backend(pg_backend_pid())";
  }
  store(append("a"));
  store(poison);
  store(append("b"));
  EXPECT_EQ(replay(), 1);
  if (root) {
    EXPECT_TRUE(root->exec("SET GLOBAL max_allowed_packet = DEFAULT").ok());
  }

  const std::vector<std::string> lines = traces();
  const std::string failed = "0|Connection: Could not execute stored statement 2: ";
  const std::string head =
      "0|Connection: Stored statement 2 set aside: it broke the connection 3 times in a row: ";
  const std::string more = "0|Connection: Stored statement 2 set aside, continued: ";
  int failures = 0;
  std::vector<std::string> reconnects;
  std::string setAsideText;
  bool setAsideSeen = false;
  for (const std::string& line : lines) {
    if (line.rfind(failed, 0) == 0) ++failures;
    if (line.rfind("2|Connection: Reconnected to: ", 0) == 0) reconnects.push_back(line);
    if (line.rfind(head, 0) == 0) {
      setAsideSeen = true;
      setAsideText += line.substr(head.size());
    } else if (line.rfind(more, 0) == 0) {
      setAsideText += line.substr(more.size());
    }
  }
  EXPECT_EQ(failures, 3);
  ASSERT_EQ(reconnects.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(reconnects[i].find("stored statement 2 lost the connection (" +
                                 std::to_string(i + 1) + " of 3)"),
              std::string::npos)
        << reconnects[i];
  }
  EXPECT_TRUE(setAsideSeen);
  EXPECT_EQ(setAsideText, poison);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "2|Connection: Executed stored statement 3: " + append("b"));
  EXPECT_EQ(lines.back(), "0|Connection: Could not execute all stored commands");
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(storePath()), "");
  EXPECT_EQ(pendingStoredStatements(task_.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, StoreReplayOnOwnServer,
                         ::testing::Values(Driver::kPostgreSql, Driver::kMariaDb),
                         dbtest::driverParamName);
#endif  // _WIN32


}  // namespace
}  // namespace octdb

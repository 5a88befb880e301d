// Shared pieces of the benchmark programs: the database environment, a lean
// host, raw ODBC loops, clocks, memory readings and the result lines that
// scripts/bench gathers into its table.
//
// Environment: setUpEnvironment() starts (or finds) the private database
// servers of the build tree through DbServers, then writes an odbc.ini of
// its own beside them that adds the data source octdb_bench: a SQLite file
// of the benchmarks (<work>/bench.db), so that switching it to WAL mode never
// touches the files the tests use. ODBCINI points at that file afterwards;
// child processes (the pyodbc script) inherit it. Call it before any ODBC
// handle of the process.
//
// BenchHost fills a HostCallbackTable as a host does, without the records a
// test host keeps: placeholders are answered from a table of items (a
// request's item part names an item or a group), conditions always hold,
// traces are counted (and, while capture is on, the texts of executed
// statements are kept). Every block it hands out is malloc'ed part by part,
// as the add-on gives each part back with hostFree. Single trigger thread:
// resolve and condition calls are not locked; the trace counter is atomic
// because timer threads trace too.
//
// Result lines: "@@|section|figure|value|unit|note" on standard output.
// Benchmarks only measure; nothing here compares a time with a limit.

#ifndef OCTDB_BENCH_BENCH_SUPPORT_H_
#define OCTDB_BENCH_BENCH_SUPPORT_H_

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "octdb/octdb.h"

namespace octdb::bench {

// ---- texts ----------------------------------------------------------------

std::u16string u16(std::string_view utf8);
std::string utf8(std::u16string_view text);

// ---- environment ----------------------------------------------------------

enum class Db { kSqlite, kPostgreSql };

const char* dbName(Db db);
bool parseDb(const std::string& name, Db* db);

struct Environment {
  std::string workDir;    // <build>/bench-work
  std::string sourceDir;  // the source tree
  std::string pgDriver, pgSocketDir, database, user, password;
};

// See the file comment. Throws std::runtime_error when the servers cannot be
// started.
const Environment& setUpEnvironment();

// The database line of a task named name on db (after setUpEnvironment).
std::string dbLine(Db db, const std::string& name);
// The init line of that task ("" when db needs none).
std::string initLine(Db db, const std::string& name);
// The statement the init line runs ("" when none).
std::string initStatement(Db db);
// A raw ODBC connection text to the same database.
std::string connectionText(Db db);

// ---- clocks and memory -----------------------------------------------------

inline double seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// VmHWM and VmRSS of this process in KiB (0 when unreadable).
long peakRssKiB();
long currentRssKiB();

// ---- result lines ------------------------------------------------------------

void emit(const std::string& section, const std::string& figure, double value,
          const std::string& unit, const std::string& note = "");
void emitText(const std::string& section, const std::string& figure,
              const std::string& text, const std::string& note = "");

// Median of a non-empty vector (copied).
double median(std::vector<double> values);

// ---- the item values of one firing --------------------------------------------

// The values every variant (add-on, raw loops, script) writes for firing i,
// so that all of them produce the same statement texts.
double valueOf(uint64_t i);
uint16_t qualityOf(uint64_t i);
// FILETIME (UTC) of firing i: 2024-01-01 00:00:00 plus i milliseconds.
FILETIME timestampOf(uint64_t i);
// The add-on's rendering of these, written independently here: the value
// as the shortest decimal ("%.15g" for the quarter steps of valueOf), the
// quality text of qualityOf, the timestamp by the mask
// "YYYY-mm-dd HH:MM:SS.FFF".
std::string valueText(uint64_t i);
std::string qualityTextOf(uint64_t i);
std::string timestampText(uint64_t i);

// ---- the host -------------------------------------------------------------

class BenchHost {
 public:
  BenchHost();
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  HostCallbackTable& table() { return table_; }

  // Adds an item (VT_R8 value); returns its index.
  size_t addItem(const std::string& itemId);
  OCTItem* itemRecord(size_t index);
  // Sets the value, quality and timestamp of an item.
  void setValue(size_t index, double value, uint16_t quality, FILETIME ts);
  // A group: a request naming it answers with one entry per item.
  void setGroup(const std::string& name, std::vector<size_t> items,
                int32_t fanOutFlag);
  void setStoreFolder(const std::string& folder);

  // While on, the texts of executed statements are kept (from the
  // "Executed statement" trace); turning it on starts a new list.
  void setCapture(bool on);
  std::vector<std::string> captured();

  uint64_t traces() const { return traces_.load(std::memory_order_relaxed); }
  uint64_t resolves() const { return resolves_; }
  uint64_t conditions() const { return conditions_; }
  // Blocks and texts handed out and not given back.
  int64_t outstanding() const {
    return allocated_.load(std::memory_order_relaxed) -
           freed_.load(std::memory_order_relaxed);
  }

  // The callbacks, callable directly by the micro benchmarks.
  static int32_t OCT_CALL onResolve(uint32_t taskSlot, OCTTriggerRecord* trigger,
                                    const OCTCHAR* placeholder,
                                    OCTItemValues** valuesOut,
                                    int32_t* fanOutOut);
  static int32_t OCT_CALL onCondition(uint32_t taskSlot, uint32_t context,
                                      const OCTCHAR* name,
                                      OCTItemValues* values);

 private:
  struct Item {
    std::u16string itemId;
    OCTItem record{};
    VARIANT value{};
    uint16_t quality = 192;
    FILETIME timestamp{0, 0};
  };
  struct Group {
    std::vector<size_t> items;
    int32_t fanOutFlag = 1;
  };

  static void OCT_CALL onTrace(OCTHANDLE task, uint32_t level,
                               const OCTCHAR* text);
  static void* OCT_CALL onAlloc(uint32_t size);
  static void OCT_CALL onFree(void* block);
  static void OCT_CALL onStoreFolder(OCTCHAR** folderOut);

  void* allocate(size_t size);
  OCTItemValues* makeBlock(const size_t* items, size_t count);

  HostCallbackTable table_{};
  std::vector<std::unique_ptr<Item>> items_;
  std::map<std::u16string, size_t, std::less<>> byId_;
  std::map<std::u16string, Group, std::less<>> groups_;
  std::u16string storeFolder_;
  std::atomic<uint64_t> traces_{0};
  std::atomic<int64_t> allocated_{0};
  std::atomic<int64_t> freed_{0};
  uint64_t resolves_ = 0;
  uint64_t conditions_ = 0;
  std::atomic<bool> capture_{false};
  std::mutex captureMutex_;
  std::vector<std::string> captured_;
};

// ---- raw ODBC ----------------------------------------------------------------

class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Connects and runs init (when not empty); throws std::runtime_error.
  void connect(const std::string& text, const std::string& init);
  void disconnect();

  // A statement for set-up (DDL, clearing); throws on failure unless
  // mayFail.
  void exec(const std::string& sql, bool mayFail = false);
  // The first column of the first row as a number (-1 on failure).
  long long queryNumber(const std::string& sql);

  // (a) What the add-on must do per statement: the dead-connection check,
  // a new statement handle with its two attributes, prepare, execute
  // directly, free. Returns false on failure.
  bool executeAddonWay(const std::u16string& sql);
  // (b) Execute directly on one statement handle kept for the loop.
  bool executeDirect(const std::u16string& sql);

  std::string lastError() const { return lastError_; }

 private:
  void readError(SQLSMALLINT type, SQLHANDLE handle);

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT direct_ = SQL_NULL_HSTMT;
  std::string lastError_;
};

}  // namespace octdb::bench

#endif  // OCTDB_BENCH_BENCH_SUPPORT_H_

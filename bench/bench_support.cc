/*
 * Sets up the database environment, prints result lines, makes the values of a firing, and serves
 * as both host and raw ODBC client for the benchmarks. setUpEnvironment runs first, because the
 * texts that dbLine and connectionText build come from its cached result. Values depend on the
 * firing number alone, so the add-on and the raw loops can be given the same data. BenchHost's
 * static callbacks find their object through one global pointer, and the blocks they hand out are
 * counted until onFree returns them. RawConnection owns its ODBC handles and releases them in
 * disconnect, which connect and the destructor also call.
 */
#include "bench_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/db_servers.h"
#include "testing/odbc_util.h"

namespace octdb::bench {

// ---- texts ----------------------------------------------------------------

std::u16string u16(std::string_view s) { return testing::toU16(s); }
std::string utf8(std::u16string_view s) { return testing::toUtf8(s); }

// ---- environment ----------------------------------------------------------

const char* dbName(Db db) { return db == Db::kSqlite ? "SQLite" : "PostgreSQL"; }

// Names are matched exactly, in lower case. On an unknown name it returns false and leaves *db as
// it was, so a caller's default survives.
bool parseDb(const std::string& name, Db* db) {
  if (name == "sqlite") {
    *db = Db::kSqlite;
  } else if (name == "pg" || name == "postgresql") {
    *db = Db::kPostgreSql;
  } else {
    return false;
  }
  return true;
}

namespace {

// Filled as the last step of setUpEnvironment, so a call that throws leaves it null and the next
// call runs the set-up again.
Environment* gEnvironment = nullptr;

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const Environment& setUpEnvironment() {
  if (gEnvironment != nullptr) return *gEnvironment;
  testing::DbServers& s = testing::DbServers::instance();
  auto* env = new Environment();
  env->sourceDir = testing::DbServers::sourceDir();
  env->workDir = testing::DbServers::buildDir() + "/bench-work";
  std::filesystem::create_directories(env->workDir);
  env->pgDriver = s.pgDriver();
  env->pgSocketDir = s.pgSocketDir();
  env->database = s.database();
  env->user = s.user();
  env->password = s.password();

  const char* baseIni = std::getenv("ODBCINI");
  // The base file supplies the entries our own odbc.ini starts from, so without it the set-up
  // stops.
  if (baseIni == nullptr) throw std::runtime_error("ODBCINI is not set");
  std::string ini = readAll(baseIni);
  // An earlier run's file is the base when ODBCINI already points at it.
  const std::string own = env->workDir + "/odbc.ini";
  // The paths are compared as text. When they are equal the section is already in the file, and
  // appending again would leave two octdb_bench sections.
  if (own != baseIni) {
    // The leading newline keeps the section header on a line of its own even when the base file
    // does not end with one.
    ini += "\n[octdb_bench]\nDriver=" + s.sqliteDriver() +
           "\nDatabase=" + env->workDir + "/bench.db\nTimeout=10000\n";
    std::ofstream out(own, std::ios::binary | std::ios::trunc);
    out << ini;
  }
  // The stream above was closed at the end of its block, so the file is complete before the
  // variable points at it.
  setenv("ODBCINI", own.c_str(), 1);
  gEnvironment = env;
  return *env;
}

// Fields are separated by tabs. SQLite is reached through the data source written by
// setUpEnvironment, PostgreSQL by its driver and connection fields; connectionText must lead to
// the same database.
std::string dbLine(Db db, const std::string& name) {
  const Environment& e = setUpEnvironment();
  if (db == Db::kSqlite) return "DB\t" + name + "\tDSN\t\toctdb_bench\n";
  return "DB\t" + name + "\t" + e.pgDriver + "\t" + e.pgSocketDir + "\t" +
         e.database + "\t" + e.user + "\t" + e.password + "\n";
}

std::string initStatement(Db db) {
  // WAL is a property of the database file (set once by the set-up of each
  // program); the synchronous level belongs to each connection.
  return db == Db::kSqlite ? "PRAGMA synchronous=OFF" : "";
}

// An empty statement gives an empty string rather than a bare INIT line, so callers can append the
// result to a configuration unconditionally.
std::string initLine(Db db, const std::string& name) {
  const std::string init = initStatement(db);
  return init.empty() ? "" : "INIT\t" + name + "\t" + init + "\n";
}

std::string connectionText(Db db) {
  const Environment& e = setUpEnvironment();
  if (db == Db::kSqlite) return "DSN=octdb_bench";
  return "Driver={" + e.pgDriver + "};Server=" + e.pgSocketDir +
         ";Database=" + e.database + ";Uid=" + e.user + ";Pwd=" + e.password +
         ";";
}

// ---- clocks and memory -----------------------------------------------------

namespace {

// The key must include its colon. atol skips the blanks after it and stops at the unit: "VmRSS:
// 5120 kB" gives 5120.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}

}  // namespace

long peakRssKiB() { return statusKiB("VmHWM:"); }
long currentRssKiB() { return statusKiB("VmRSS:"); }

// ---- result lines ------------------------------------------------------------

void emit(const std::string& section, const std::string& figure, double value,
          const std::string& unit, const std::string& note) {
  char number[64];
  // Whole numbers and values from 100 up get no decimals, values from 10 up get one, smaller ones
  // three: 123.4 prints as 123, 12.34 as 12.3, 3 as 3 and 1.5 as 1.500.
  if (std::fabs(value) >= 100 || value == std::floor(value)) {
    std::snprintf(number, sizeof number, "%.0f", value);
  } else if (std::fabs(value) >= 10) {
    std::snprintf(number, sizeof number, "%.1f", value);
  } else {
    std::snprintf(number, sizeof number, "%.3f", value);
  }
  // Value and unit are joined into one field with a space, so a result line carries four fields
  // after the marker.
  emitText(section, figure, number + (unit.empty() ? "" : " " + unit), note);
}

// Fields are written unescaped, so they must not contain '|' or a newline. The flush lets a reader
// on a pipe see each line at once.
void emitText(const std::string& section, const std::string& figure,
              const std::string& text, const std::string& note) {
  std::printf("@@|%s|%s|%s|%s\n", section.c_str(), figure.c_str(), text.c_str(),
              note.c_str());
  std::fflush(stdout);
}

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: {4, 1,
// 3, 2} gives 2.5. An empty vector would index out of range.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- values ------------------------------------------------------------------

double valueOf(uint64_t i) { return static_cast<double>(i % 4000) * 0.25; }
uint16_t qualityOf(uint64_t) { return 192; }

FILETIME timestampOf(uint64_t i) {
  // 2024-01-01T00:00:00Z in 100 ns units since 1601.
  const uint64_t base = 133485408000000000ULL;
  // The remainder keeps the time within one day, and 10000 units of 100 ns make one millisecond.
  // Firing 86400000 therefore has the same timestamp as firing 0.
  const uint64_t t = base + (i % 86400000ULL) * 10000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(t);
  ft.dwHighDateTime = static_cast<uint32_t>(t >> 32);
  return ft;
}

// Quarter steps are exact in binary, so no rounding digits appear: firing 5 gives "1.25", firing 4
// gives "1", and firing 4000 starts again at "0".
std::string valueText(uint64_t i) {
  char b[64];
  std::snprintf(b, sizeof b, "%.15g", valueOf(i));
  return b;
}

// Must stay the text that belongs to the constant in qualityOf, or the expected statements no
// longer match.
std::string qualityTextOf(uint64_t) { return "GOOD"; }

std::string timestampText(uint64_t i) {
  // Uses the same remainder as timestampOf; change both together. Firing 3723004 gives
  // 01:02:03.004.
  const uint64_t ms = i % 86400000ULL;
  char b[64];
  std::snprintf(b, sizeof b, "2024-01-01 %02u:%02u:%02u.%03u",
                static_cast<unsigned>(ms / 3600000),
                static_cast<unsigned>(ms / 60000 % 60),
                static_cast<unsigned>(ms / 1000 % 60),
                static_cast<unsigned>(ms % 1000));
  return b;
}

// ---- the host -------------------------------------------------------------

namespace {
// The callbacks receive no host pointer, so they find their object here. This limits the process
// to one live BenchHost at a time.
BenchHost* gHost = nullptr;
}

BenchHost::BenchHost() {
  // A second host would silently take over the callbacks of the first, so this ends the process
  // instead.
  if (gHost != nullptr) std::abort();
  gHost = this;
  table_.hostTrace = &onTrace;
  table_.hostAlloc = &onAlloc;
  table_.hostFree = &onFree;
  table_.hostEvaluateCondition = &onCondition;
  table_.hostResolvePlaceholder = &onResolve;
  table_.hostGetStoreFolder = &onStoreFolder;
}

BenchHost::~BenchHost() {
  for (auto& item : items_) VariantClear(&item->value);
  // Callbacks arriving later see null: traces are dropped, and allocation and freeing go on
  // uncounted.
  gHost = nullptr;
}

// Each Item lives on the heap, so its record and the itemId text it points to keep their addresses
// while items_ grows. Adding an id twice keeps both items, but lookups by name then find the newer
// one.
size_t BenchHost::addItem(const std::string& itemId) {
  auto item = std::make_unique<Item>();
  item->itemId = u16(itemId);
  VariantInit(&item->value);
  item->value.vt = VT_R8;
  item->value.dblVal = 0;
  items_.push_back(std::move(item));
  Item& it = *items_.back();
  it.record.itemId = it.itemId.c_str();
  it.record.subscriptionItemName = nullptr;
  byId_[it.itemId] = items_.size() - 1;
  return items_.size() - 1;
}

OCTItem* BenchHost::itemRecord(size_t index) { return &items_[index]->record; }

// Writes just the double; the VARIANT type was fixed as VT_R8 by addItem. The index is not
// checked.
void BenchHost::setValue(size_t index, double value, uint16_t quality,
                         FILETIME ts) {
  Item& it = *items_[index];
  it.value.dblVal = value;
  it.quality = quality;
  it.timestamp = ts;
}

// A second call with the same name replaces the group. Members are indices returned by addItem,
// and an item with the same name takes precedence in onResolve.
void BenchHost::setGroup(const std::string& name, std::vector<size_t> items,
                         int32_t fanOutFlag) {
  groups_[u16(name)] = Group{std::move(items), fanOutFlag};
}

void BenchHost::setStoreFolder(const std::string& folder) {
  storeFolder_ = u16(folder);
}

void BenchHost::setCapture(bool on) {
  // The list is emptied before the flag goes up, so the first statement captured is not lost.
  // Turning capture off keeps the list for captured() to read.
  if (on) {
    std::lock_guard<std::mutex> lock(captureMutex_);
    captured_.clear();
  }
  capture_.store(on);
}

std::vector<std::string> BenchHost::captured() {
  std::lock_guard<std::mutex> lock(captureMutex_);
  return captured_;
}

void* BenchHost::allocate(size_t size) {
  // A request for zero bytes still gets a real block, so null means that memory ran out. Failed
  // requests are not counted, which keeps outstanding() balanced.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) allocated_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void OCT_CALL BenchHost::onTrace(OCTHANDLE, uint32_t level,
                                 const OCTCHAR* text) {
  BenchHost* h = gHost;
  if (h == nullptr) return;
  h->traces_.fetch_add(1, std::memory_order_relaxed);
  // OCTDB_BENCH_TRACE=<level>: messages up to that level on standard error.
  static const int shown = [] {
    const char* v = std::getenv("OCTDB_BENCH_TRACE");
    return v != nullptr ? std::atoi(v) : -1;
  }();
  if (static_cast<int>(level) <= shown && text != nullptr) {
    std::fprintf(stderr, "trace %u: %s\n", level, utf8(text).c_str());
  }
  if (level == OCT_TRACE_INFO && h->capture_.load(std::memory_order_relaxed) &&
      text != nullptr) {
    static const std::u16string kPrefix = u"ConnectionManager: Executed statement: ";
    std::u16string_view t(text);
    // Keeps what follows the prefix: "ConnectionManager: Executed statement: DELETE FROM t" is
    // stored as "DELETE FROM t".
    if (t.substr(0, kPrefix.size()) == kPrefix) {
      std::lock_guard<std::mutex> lock(h->captureMutex_);
      h->captured_.push_back(utf8(t.substr(kPrefix.size())));
    }
  }
}

void* OCT_CALL BenchHost::onAlloc(uint32_t size) {
  BenchHost* h = gHost;
  return h != nullptr ? h->allocate(size) : std::malloc(size);
}

void OCT_CALL BenchHost::onFree(void* block) {
  if (block == nullptr) return;
  BenchHost* h = gHost;
  if (h != nullptr) h->freed_.fetch_add(1, std::memory_order_relaxed);
  // Blocks must come from malloc, as those of allocate and onAlloc do.
  std::free(block);
}

void OCT_CALL BenchHost::onStoreFolder(OCTCHAR** folderOut) {
  if (folderOut == nullptr) return;
  *folderOut = nullptr;
  BenchHost* h = gHost;
  if (h == nullptr || h->storeFolder_.empty()) return;
  // The size is in bytes and includes the terminator. The receiver gets its own counted copy,
  // while an empty folder leaves the output null.
  const size_t bytes = (h->storeFolder_.size() + 1) * sizeof(OCTCHAR);
  auto* text = static_cast<OCTCHAR*>(h->allocate(bytes));
  if (text == nullptr) return;
  std::memcpy(text, h->storeFolder_.c_str(), bytes);
  *folderOut = text;
}

int32_t OCT_CALL BenchHost::onCondition(uint32_t, uint32_t, const OCTCHAR*,
                                        OCTItemValues*) {
  if (gHost != nullptr) ++gHost->conditions_;
  return 1;
}

// Makes four allocations plus one VARIANT per entry, so a group of three adds 7 to outstanding()
// until each part is given back.
OCTItemValues* BenchHost::makeBlock(const size_t* items, size_t count) {
  auto* block = static_cast<OCTItemValues*>(allocate(sizeof(OCTItemValues)));
  block->count = static_cast<int32_t>(count);
  block->items = static_cast<OCTItem*>(allocate(count * sizeof(OCTItem)));
  block->values =
      static_cast<OCTItemValue*>(allocate(count * sizeof(OCTItemValue)));
  block->reserved = static_cast<uint32_t*>(allocate(count * sizeof(uint32_t)));
  for (size_t i = 0; i < count; ++i) {
    const Item& it = *items_[items[i]];
    // A shallow copy: its itemId still points at the text inside the host's Item, so the block
    // must not be used after the host is gone.
    block->items[i] = it.record;
    block->reserved[i] = 0;
    OCTItemValue& v = block->values[i];
    std::memset(&v, 0, sizeof v);
    v.value = static_cast<VARIANT*>(allocate(sizeof(VARIANT)));
    // VariantCopy clears its destination first, so the fresh memory needs a valid empty VARIANT
    // before the copy.
    VariantInit(v.value);
    VariantCopy(v.value, &it.value);
    v.quality = it.quality;
    v.timestamp = it.timestamp;
  }
  return block;
}

int32_t OCT_CALL BenchHost::onResolve(uint32_t, OCTTriggerRecord*,
                                      const OCTCHAR* placeholder,
                                      OCTItemValues** valuesOut,
                                      int32_t* fanOutOut) {
  BenchHost* h = gHost;
  if (h == nullptr || placeholder == nullptr || valuesOut == nullptr) return 0;
  ++h->resolves_;
  // The item part: the second non-empty '%' piece inside the markers.
  std::u16string_view t(placeholder);
  if (t.substr(0, 3) == u"#%-") t.remove_prefix(3);
  if (t.size() >= 3 && t.substr(t.size() - 3) == u"-%#") t.remove_suffix(3);
  std::u16string_view part;
  int piece = 0;
  size_t at = 0;
  // For "#%-ItemValue%I1-%#" the markers are already gone, leaving "ItemValue%I1"; the pieces are
  // "ItemValue" and "I1", and the second is taken. Empty pieces between adjacent '%' signs are not
  // counted.
  while (at <= t.size()) {
    size_t end = t.find(u'%', at);
    if (end == std::u16string_view::npos) end = t.size();
    if (end > at && ++piece == 2) {
      part = t.substr(at, end - at);
      break;
    }
    at = end + 1;
  }
  if (part.empty()) return 0;
  // The maps compare with std::less<>, so the view is looked up without building a string for each
  // request, which would add to the measured time.
  auto item = h->byId_.find(part);
  if (item != h->byId_.end()) {
    *valuesOut = h->makeBlock(&item->second, 1);
    if (fanOutOut != nullptr) *fanOutOut = 0;
    return 1;
  }
  auto group = h->groups_.find(part);
  // An unknown name returns 0 and leaves both outputs untouched.
  if (group == h->groups_.end()) return 0;
  *valuesOut = h->makeBlock(group->second.items.data(), group->second.items.size());
  if (fanOutOut != nullptr) *fanOutOut = group->second.fanOutFlag;
  return 1;
}

// ---- raw ODBC ----------------------------------------------------------------

namespace {

// The cast relies on SQLWCHAR being 16 bits wide. The pointer is for input texts only and stays
// valid no longer than the string.
SQLWCHAR* sqlText(const std::u16string& s) {
  return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(s.c_str()));
}

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

}  // namespace

RawConnection::~RawConnection() { disconnect(); }

// Reads the first diagnostic record, so it must run before the handle is freed. The old text is
// cleared first, so a failed read does not leave a stale message.
void RawConnection::readError(SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {0};
  SQLWCHAR message[512] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  lastError_.clear();
  if (ok(SQLGetDiagRecW(type, handle, 1, state, &native, message, 512, &length))) {
    lastError_ = utf8(reinterpret_cast<const char16_t*>(state)) + " " +
                 utf8(reinterpret_cast<const char16_t*>(message));
  }
}

void RawConnection::connect(const std::string& text, const std::string& init) {
  disconnect();
  // As the add-on opens every connection: connection pooling one per driver
  // (a process-wide setting, so it holds for every environment allocated
  // after the add-on's first connection anyway).
  if (std::getenv("OCTDB_BENCH_NO_POOLING") == nullptr) {
    // Pooling is set on the null handle, and must be set before the environment is allocated to
    // apply to it.
    SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                  reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_CP_ONE_PER_DRIVER)),
                  SQL_IS_UINTEGER);
  }
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
  // ODBC requires the version to be declared before a connection handle can be allocated from the
  // environment.
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  const std::u16string t = u16(text);
  SQLWCHAR out[1024];
  SQLSMALLINT outLength = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, sqlText(t), SQL_NTS, out, 1024,
                                   &outLength, SQL_DRIVER_NOPROMPT);
  if (!ok(rc)) {
    readError(SQL_HANDLE_DBC, dbc_);
    const std::string why = lastError_;
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    // Nulling the handles keeps a later disconnect() from closing a connection that never opened
    // or freeing them twice.
    dbc_ = SQL_NULL_HDBC;
    env_ = SQL_NULL_HENV;
    throw std::runtime_error("cannot connect (" + text + "): " + why);
  }
  if (!init.empty()) exec(init);
}

// Releases children before parents: statement, connection, environment. Each handle is nulled, so
// repeated calls do nothing more.
void RawConnection::disconnect() {
  if (direct_ != SQL_NULL_HSTMT) {
    SQLFreeHandle(SQL_HANDLE_STMT, direct_);
    direct_ = SQL_NULL_HSTMT;
  }
  if (dbc_ != SQL_NULL_HDBC) {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
  }
  if (env_ != SQL_NULL_HENV) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = SQL_NULL_HENV;
  }
}

void RawConnection::exec(const std::string& sql, bool mayFail) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
  const std::u16string t = u16(sql);
  SQLRETURN rc = SQLExecDirectW(st, sqlText(t), SQL_NTS);
  // SQL_NO_DATA counts as success, since ODBC 3 returns it for a DELETE that touches no rows, such
  // as clearing an empty table. With mayFail the error is still kept in lastError_.
  if (!ok(rc) && rc != SQL_NO_DATA) readError(SQL_HANDLE_STMT, st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  if (!ok(rc) && rc != SQL_NO_DATA && !mayFail) {
    throw std::runtime_error("statement failed: " + sql + ": " + lastError_);
  }
}

// A failed query, an empty result and a NULL all give -1, so it suits queries whose true answer is
// not negative, such as COUNT(*).
long long RawConnection::queryNumber(const std::string& sql) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
  const std::u16string t = u16(sql);
  long long result = -1;
  if (ok(SQLExecDirectW(st, sqlText(t), SQL_NTS)) && ok(SQLFetch(st))) {
    SQLBIGINT v = 0;
    SQLLEN ind = 0;
    if (ok(SQLGetData(st, 1, SQL_C_SBIGINT, &v, 0, &ind)) && ind != SQL_NULL_DATA) {
      result = v;
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return result;
}

bool RawConnection::executeAddonWay(const std::u16string& sql) {
  SQLUINTEGER dead = 0;
  if (!ok(SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) ||
      dead != SQL_CD_FALSE) {
    return false;
  }
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) return false;
  // Both attributes shape the cursor and must be set before the statement is prepared. Their
  // return codes are ignored, so a driver that refuses one does not stop the run.
  SQLSetStmtAttrW(st, SQL_ATTR_CONCURRENCY,
                  reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_CONCUR_ROWVER)), 0);
  SQLSetStmtAttrW(st, SQL_ATTR_CURSOR_TYPE,
                  reinterpret_cast<SQLPOINTER>(
                      static_cast<uintptr_t>(SQL_CURSOR_KEYSET_DRIVEN)),
                  0);
  bool good = ok(SQLPrepareW(st, sqlText(sql), SQL_NTS));
  // Executes the text directly even though it was just prepared; the prepare is there for its
  // cost, so removing it would change what is measured.
  if (good) good = ok(SQLExecDirectW(st, sqlText(sql), SQL_NTS));
  if (!good) readError(SQL_HANDLE_STMT, st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return good;
}

bool RawConnection::executeDirect(const std::u16string& sql) {
  // The handle is allocated on first use and then kept until disconnect(), so later calls measure
  // execution alone. No cursor is closed between calls, so it is meant for statements that return
  // no rows.
  if (direct_ == SQL_NULL_HSTMT &&
      !ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &direct_))) {
    return false;
  }
  const bool good = ok(SQLExecDirectW(direct_, sqlText(sql), SQL_NTS));
  if (!good) readError(SQL_HANDLE_STMT, direct_);
  return good;
}

}  // namespace octdb::bench

// Fuzzes the store-and-forward file: its record reader, the escaping of
// statements that hold line ends, and the replay pass.
//
// Input: a mode byte, then
//   mode & 1 == 0: the rest is the content of a store file, bytes as they
//                  could lie on disk (byte-order marks, CR LF or LF, a last
//                  record without line end, which is quarantined and never
//                  replayed, escaped records, invalid UTF-8). The file is replayed from record 1 + (mode >> 1)
//                  % 4 on.
//   mode & 1 == 1: the rest is statements in UTF-16LE, separated by U+FFFF;
//                  each is stored with storeStatement and the file replayed.
//
// The replay runs for real on the task's store-command connection: a SQLite
// data source in memory, through the ODBC driver manager with ini files of
// the harness's own. Every record is executed (most are not SQL and fail,
// which the replay reports and passes over); the host trace tells which text
// each record gave.
//
// Checked besides the sanitizers: the replay executes exactly the records of
// the file from the first pending one on, in order, each with the text the
// record format gives (worked out here independently: split at LF, a CR
// before it dropped, a leading byte-order mark dropped, the escapes of a
// record that starts with a backslash resolved); stored statements come back
// exactly as they were stored (up to a NUL, where the executed text ends);
// a complete pass empties the file and resets both counters.
//
// Statements that could reach beyond the in-memory database or run for long
// (ATTACH, VACUUM INTO, recursive queries, blobs and printf of any size,
// PRAGMA, ODBC escapes in braces, which the SQLite driver expands in
// exponential time) are not tried: the input is passed over.

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/config_db_task.h"
#include "db/connection.h"
#include "db/store_file.h"
#include "fuzz_support.h"
#include "odbc_connect_guard.h"
#include "port/format.h"
#include "toolkit/kel_cmn_object.h"

namespace octdb::fuzz {
namespace {

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr const char* kDataSource = "octdb_fuzz_store";
constexpr uint32_t kStoreMaximum = 100000;

ConfigDbTask* gTask = nullptr;
std::string gStorePath;
uint64_t gInputs = 0;

uint32_t storeMaximumSource() { return kStoreMaximum; }

// Statements that reach outside the database, or can run without bound.
bool risky(const std::string& bytes) {
  // The SQLite driver reads ODBC escapes ({fn ...}) before SQLite sees the
  // text, in time exponential in their nesting.
  if (bytes.find('{') != std::string::npos) return true;
  std::string lower;
  lower.reserve(bytes.size());
  for (char c : bytes) {
    if (c != 0) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // WITH: SQLite runs a common table expression that names itself
  // recursively without the word RECURSIVE too.
  for (const char* word : {"attach", "vacuum", "recursive", "with", "pragma", "blob",
                           "printf", "format", "extension", "replace"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The statement of one record (without its line end), by the record format.
WString decodeRecord(const std::string& record) {
  if (record.empty() || record[0] != '\\') return port::fromUtf8(record);
  const WString escaped = port::fromUtf8(std::string_view(record).substr(1));
  WString text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != u'\\' || i + 1 == escaped.size()) {
      text.push_back(escaped[i]);
      continue;
    }
    const Char next = escaped[++i];
    if (next == u'\\') {
      text.push_back(u'\\');
    } else if (next == u'r') {
      text.push_back(u'\r');
    } else if (next == u'n') {
      text.push_back(u'\n');
    } else {
      text.push_back(u'\\');
      text.push_back(next);
    }
  }
  return text;
}

// The records of a file's bytes.
std::vector<std::string> recordsOf(const std::string& bytes) {
  std::vector<std::string> records;
  size_t begin = 0;
  while (begin < bytes.size()) {
    size_t end = bytes.find('\n', begin);
    // A last record without its line end was cut short: it goes to the
    // quarantine, it is never replayed.
    if (end == std::string::npos) break;
    std::string record = bytes.substr(begin, end - begin);
    if (!record.empty() && record.back() == '\r') record.pop_back();
    if (records.empty() && record.compare(0, 3, "\xEF\xBB\xBF") == 0) record.erase(0, 3);
    records.push_back(std::move(record));
    begin = end + 1;
  }
  return records;
}

// The report of one replayed record, as the 400-unit buffer holds it.
WString report(const Char* format, uint32_t number, const WString& text) {
  Char buffer[port::kMessageCapacity];
  port::formatMessage(buffer, format, number, text);
  return WString(buffer);
}

struct Replayed {
  uint32_t number;
  bool executed;
  WString text;  // the whole message
};

// The records the replay reported, in order.
std::vector<Replayed> replayedRecords() {
  std::vector<Replayed> result;
  const WStringView executed(OCT_T("Connection: Executed stored statement "));
  const WStringView failed(OCT_T("Connection: Could not execute stored statement "));
  for (const TraceLine& line : HostTrace::instance().lines()) {
    const WStringView t(line.text);
    const bool ok = t.substr(0, executed.size()) == executed;
    if (!ok && t.substr(0, failed.size()) != failed) continue;
    size_t i = ok ? executed.size() : failed.size();
    uint32_t number = 0;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') number = number * 10 + (t[i++] - u'0');
    result.push_back(Replayed{number, ok, line.text});
  }
  return result;
}

long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void connectStore() {
  Connection* store = gTask->getStoreConnection();
  FUZZ_CHECK(store != nullptr, "the task has no store-command connection");
  store->disconnect();
  FUZZ_CHECK(store->connect() == 1,
             "the SQLite data source does not connect: " + show(store->getLastErrorText()));
}

// Replays and checks the reports against the statements expected from
// record first on.
void replayAndCheck(const std::vector<WString>& statements, uint32_t first) {
  HostTrace::instance().clear();
  FUZZ_CHECK(replayStoredStatements(gTask) == 1, "replayStoredStatements gave 0");
  const std::vector<Replayed> replayed = replayedRecords();
  const bool complete =
      gTask->getFirstPendingNumber() == 1 && gTask->getNextStoreNumber() == 1;
  const size_t expectedCount =
      statements.size() >= first ? statements.size() - first + 1 : 0;
  if (complete) {
    FUZZ_CHECK(replayed.size() == expectedCount,
               std::to_string(replayed.size()) + " records replayed instead of " +
                   std::to_string(expectedCount));
    FUZZ_CHECK(gTask->getStoreFile() == nullptr, "the file stays open after a pass");
    FUZZ_CHECK(fileSize(gStorePath) == 0, "a complete pass left the file");
  } else {
    // The store-command connection was lost: a prefix got through, the
    // record that failed stays the first pending one.
    FUZZ_CHECK(!replayed.empty() && !replayed.back().executed,
               "a pass ended early without a failed record");
    FUZZ_CHECK(gTask->getFirstPendingNumber() == replayed.back().number,
               "the failed record is not the first pending one");
    connectStore();
  }
  for (size_t i = 0; i < replayed.size(); ++i) {
    const uint32_t number = first + static_cast<uint32_t>(i);
    FUZZ_CHECK(i < expectedCount, "more records replayed than the file holds");
    // The statement runs, and is reported, up to its first NUL.
    const WString text(statements[number - 1].c_str());
    const WString want =
        report(replayed[i].executed ? OCT_T("Connection: Executed stored statement %d: %s")
                                    : OCT_T("Connection: Could not execute stored statement %d: %s"),
               number, text);
    FUZZ_CHECK(replayed[i].number == number && replayed[i].text == want,
               "record " + std::to_string(number) + " replayed as " + show(replayed[i].text) +
                   " instead of " + show(want));
  }
}

void replayFile(const std::string& bytes, uint32_t skip) {
  std::FILE* open = gTask->getStoreFile();
  if (open != nullptr) {
    std::fclose(open);
    gTask->setStoreFile(nullptr);
  }
  writeFile(gStorePath, bytes);
  const std::vector<std::string> records = recordsOf(bytes);
  std::vector<WString> statements;
  for (const std::string& r : records) statements.push_back(decodeRecord(r));
  // The counters as storing these records would have left them, with
  // up to three of them replayed before.
  const uint32_t next = static_cast<uint32_t>(records.size()) + 1;
  const uint32_t first = 1 + skip < next ? 1 + skip : next;
  gTask->setFirstPendingNumber(first);
  gTask->setNextStoreNumber(next);
  replayAndCheck(statements, first);
}

void storeAndReplay(const WString& input) {
  // Start from an empty store.
  std::FILE* open = gTask->getStoreFile();
  if (open != nullptr) {
    std::fclose(open);
    gTask->setStoreFile(nullptr);
  }
  writeFile(gStorePath, "");
  gTask->setFirstPendingNumber(1);
  gTask->setNextStoreNumber(1);

  std::vector<WString> statements;
  size_t begin = 0;
  while (begin <= input.size() && statements.size() < 16) {
    size_t end = input.find(static_cast<Char>(0xFFFF), begin);
    if (end == WString::npos) end = input.size();
    statements.push_back(input.substr(begin, end - begin));
    begin = end + 1;
  }
  for (WString& s : statements) {
    // A statement is handed over as a text: it ends at its first NUL.
    s = WString(s.c_str());
    FUZZ_CHECK(storeStatement(gTask, s.c_str()) == 1, "storeStatement gave 0");
    // A store file holds one line per statement, whatever the statement.
    const std::string record = store_record::encode(s);
    FUZZ_CHECK(record.size() >= 2 && record.compare(record.size() - 2, 2, "\r\n") == 0,
               "a record without its line end");
    FUZZ_CHECK(record.find_first_of("\r\n") == record.size() - 2,
               "a line end inside a record of " + show(s));
    FUZZ_CHECK(store_record::decode(std::string_view(record).substr(0, record.size() - 2)) ==
                   port::fromUtf8(port::toUtf8(s)),
               "decode(encode) changed " + show(s));
  }
  FUZZ_CHECK(pendingStoredStatements(gTask) == statements.size(), "pending count");
  // What was stored comes back as it was (a lone surrogate as U+FFFD: the
  // file is UTF-8).
  std::vector<WString> expected;
  for (const WString& s : statements) expected.push_back(port::fromUtf8(port::toUtf8(s)));
  replayAndCheck(expected, 1);
}

}  // namespace
}  // namespace octdb::fuzz

using namespace octdb;
using namespace octdb::fuzz;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const std::string folder = workFolder("store_file");
  useOwnOdbcConfiguration(
      folder, std::string("[SQLite3]\nDriver=") + kSqliteDriver + "\n",
      std::string("[") + kDataSource + "]\nDriver=SQLite3\nDatabase=:memory:\n");
  initializeToolkit();
  HostTrace::instance().install();

  ConfigDbTask::setStoreMaximumSource(&storeMaximumSource);
  gTask = new ConfigDbTask;
  gTask->setName(OCT_T("fuzz"));
  gTask->setType(OCT_T("DSN"));
  const WString dataSource = port::fromAscii(kDataSource);
  gTask->setDatabase(dataSource.c_str());
  gTask->setValidated(1);
  gTask->connectDatabase();
  gStorePath = folder + "/fuzz_store.sql";
  const WString path = port::fromUtf8(gStorePath);
  gTask->setStorePath(path.c_str());
  gTask->setStoreMaximum(kStoreMaximum);
  connectStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  const uint8_t mode = in.byte();
  const std::string rest(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                         size > 0 ? size - 1 : 0);
  if (risky(rest)) return -1;  // not kept in the corpus
  // A fresh in-memory database now and then, so that what the statements
  // create stays small.
  if (++gInputs % 2000 == 0) connectStore();
  if ((mode & 1) == 0) {
    replayFile(rest, (mode >> 1) % 4);
  } else {
    storeAndReplay(in.rest());
  }
  HostTrace::instance().clear();
  return 0;
}

// Bad input through the five exports, as a careless host or a hand-edited
// file gives it: malformed configuration lines of every kind, huge lines and
// texts, unpaired surrogates and embedded NULs, placeholders the host cannot
// answer or that are not closed, a store file edited by hand before its
// replay, a login the database refuses and a driver that does not exist.
//
// Every case expects the same: the exports return OCT_OK, the add-on says
// what it made of the input in a trace (text prefix and level checked where
// the behaviour is fixed), nothing crashes, every host block comes back, and
// what a good task had already written or keeps writing is not lost.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"
#include "testing/one_trigger_task.h"
#include "testing/test_host.h"
#include "testing/test_env.h"

namespace octdb {
namespace {

using namespace std::string_view_literals;

using testing::DbServers;
using testing::OdbcConnection;
using testing::OdbcStatement;
using testing::TestHost;
using testing::toU16;
using testing::toUtf8;

// Outside the range of real levels, which are unsigned; traced() tests for it before it casts the
// level for the comparison.
constexpr int kAnyLevel = -1;
// The good and the bad task are loaded at the same time, so their trigger keys must differ.
constexpr uint32_t kGoodKey = 0x11;
constexpr uint32_t kBadKey = 0x51;

// A trace the case expects: its level (kAnyLevel: any) and the start of its
// text. A null prefix is no expectation.
struct Expect {
  // With the defaults an Expect is fulfilled by anything. Unfilled entries of a case's expect
  // array therefore need no special handling.
  int level = kAnyLevel;
  const char* prefix = nullptr;
};

// Replaces every "{NAME}" of text by its value.
octdb::WString substitute(
    octdb::WString text,
    const std::vector<std::pair<octdb::WString, octdb::WString>>& values) {
  // The pairs are applied one after another, each to the whole text, so a token that an earlier
  // value brought in would be replaced by a later pair.
  for (const auto& [name, value] : values) {
    const octdb::WString token = OCT_T("{") + name + OCT_T("}");
    // The search goes on behind the inserted value. A value that contained its own token would
    // otherwise be expanded without end.
    for (size_t at = text.find(token); at != octdb::WString::npos;
         at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

octdb::WString repeat(octdb::WStringView piece, size_t times) {
  octdb::WString out;
  // One allocation up front matters for the big tokens: 100,000 copies of a line of 17 characters
  // are 1.7 million characters.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Gives each test a fresh host and an empty SQLite table. A test calls initialize() itself, and
// some go through several rounds of initialize() and terminate(); TearDown() ends a round that is
// still open.
class BadInputExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  void SetUp() override {
    host_ = std::make_unique<TestHost>();
    admin_ = testing::adminConnectionText(DbServers::instance(),
                                          testing::TestDb::kSqlite);
    // The process id keeps test processes that run at the same time on one database from sharing a
    // table.
    table_ = "bad_" + std::to_string(::getpid());
    OdbcConnection admin;
    ASSERT_TRUE(admin.connect(admin_).ok());
    // The result is ignored on purpose, because normally there is no such table; it exists just
    // when an earlier run with the same process id left one behind.
    admin.exec("DROP TABLE " + table_);
    // k identifies the writer of a row, v takes the tested text, and ts the timestamp the good
    // task writes. A failure here is fatal, so the test body does not run without its table.
    ASSERT_TRUE(admin.exec("CREATE TABLE " + table_ +
                           " (k VARCHAR(64), v TEXT, ts TEXT)")
                    .ok());
  }

  void TearDown() override {
    // The order matters: the add-on works with the host's function table, so it has to be
    // terminated before the outstanding blocks are counted and before the host is destroyed.
    if (initialized_) terminate();
    EXPECT_EQ(host_->outstanding(), 0);
    host_.reset();
    OdbcConnection admin;
    if (admin.connect(admin_).ok()) admin.exec("DROP TABLE " + table_);
  }

  void initialize() {
    ASSERT_EQ(OCTInitialize(&host_->table()), OCT_OK);
    // Not reached when the ASSERT above fails, so TearDown() does not terminate an add-on that did
    // not start.
    initialized_ = true;
  }
  void terminate() {
    EXPECT_EQ(OCTTerminate(), OCT_OK);
    // Reset even if the export reported an error, which keeps TearDown() from terminating a second
    // time.
    initialized_ = false;
  }

  // The tokens a case text may use.
  std::vector<std::pair<octdb::WString, octdb::WString>> tokens() const {
    // Connection details are known at run time only, while the case tables are constant data. The
    // tables therefore hold names in braces, and each test replaces them just before use.
    const DbServers& s = DbServers::instance();
    // {1MB} is 1,048,576 characters and {100KMASK} five times 20,000, which is 100,000. These
    // strings are built anew by each call, so a loop that substitutes several texts keeps one copy
    // of the list.
    return {
        {OCT_T("DSN"), toU16(s.sqliteDsn())},
        {OCT_T("T"), toU16(table_)},
        {OCT_T("PGDRIVER"), toU16(s.pgDriver())},
        {OCT_T("PGSOCK"), toU16(s.pgSocketDir())},
        {OCT_T("DBNAME"), toU16(s.database())},
        {OCT_T("USER"), toU16(s.user())},
        {OCT_T("PASSWORD"), toU16(s.password())},
        {OCT_T("MDRIVER"), toU16(s.mariaDbDriver())},
        {OCT_T("MHOST"), toU16(s.mariaDbHost())},
        {OCT_T("MPORT"), toU16(std::to_string(s.mariaDbPort()))},
        {OCT_T("1MB"), octdb::WString(1 << 20, OCT_T('m'))},
        {OCT_T("100KLINES"), repeat(OCT_T("NOPE\tfield\tfield\n"), 100000)},
        {OCT_T("100KMASK"), repeat(OCT_T("YYYY-"), 20000)},
    };
  }

  // Adds a task: configText, one trigger per text (keys firstKey,
  // firstKey + 1, ...; trigger keys are process-wide, so every task has its
  // own) on the item of itemId. Returns the slot (0 when the export failed).
  uint32_t addTask(uintptr_t taskHandle, const octdb::WString& configText,
                   const std::vector<octdb::WString>& triggerTexts,
                   const octdb::WString& itemId, uint32_t firstKey) {
    // The item, the trigger array and their text pointers belong to this function and are valid
    // for the duration of the export call.
    OCTItem item{};
    item.itemId = itemId.c_str();
    std::vector<OCTTriggerDef> triggers;
    for (size_t i = 0; i < triggerTexts.size(); ++i) {
      // Keys are numbered in the order of the texts: firstKey 0x51 with two texts gives 0x51 and
      // 0x52. All triggers point to the one item.
      triggers.push_back({firstKey + static_cast<uint32_t>(i),
                          triggerTexts[i].c_str(), &item});
    }
    // One entry per trigger for the keys the export reports. The list is empty for a task without
    // triggers, as in TaskTexts.
    std::vector<uint32_t> keys(triggers.size());
    OCTItem* ref = nullptr;
    uint32_t* keysOut = keys.data();
    OCTItem** refsOut = &ref;
    // Stays 0 unless the export writes a slot, which is how callers recognise a task that was not
    // added.
    uint32_t slot = 0;
    // The texts go over as pointers without a length, so the add-on sees them up to the first NUL.
    // The cases with an embedded NUL depend on this.
    EXPECT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(taskHandle),
                         configText.c_str(),
                         static_cast<uint32_t>(triggers.size()),
                         triggers.data(), 1, &item, &slot, &keysOut, &refsOut),
              OCT_OK);
    return slot;
  }

  void fire(uint32_t slot, uint32_t key, const octdb::WString& itemId) {
    OCTTriggerRecord record{};
    record.triggerType = 1;
    // Makes a block that the host counts as outstanding until it is given back.
    record.dataChanged = host_->makeChangedBlock({itemId});
    EXPECT_EQ(OCTFireTrigger(slot, key, &record), OCT_OK);
    // Checked right after the export returns, so a block that is kept for later or lost on an
    // error path is reported with the firing that caused it.
    EXPECT_EQ(host_->outstanding(), 0) << "a host block is outstanding";
  }

  bool traced(const Expect& e) const {
    if (e.prefix == nullptr) return true;
    for (const auto& t : host_->traces()) {
      // Level and prefix have to match in the same trace; two traces that each fit in one respect
      // do not count.
      if ((e.level == kAnyLevel || t.level == static_cast<uint32_t>(e.level)) &&
          toUtf8(t.text).rfind(e.prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  size_t countTraces(uint32_t level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& t : host_->traces()) {
      // rfind with position 0 can match at the very start only, which makes it a prefix test that
      // does not scan a megabyte of text.
      if (t.level == level && toUtf8(t.text).rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Looks at all levels and anywhere in the text, since a password must not show up in the middle
  // of a debug trace either.
  bool anyTraceContains(const std::string& part) const {
    for (const auto& t : host_->traces()) {
      if (toUtf8(t.text).find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string allTraces() const {
    std::string out;
    for (const auto& t : host_->traces()) {
      std::string text = toUtf8(t.text);
      // A trace may quote a line of a megabyte, so each one is cut to 300 bytes to keep the
      // failure message readable.
      if (text.size() > 300) text = text.substr(0, 300) + "...";
      out += std::to_string(t.level) + " " + text + "\n";
    }
    return out;
  }

  long long rowsWithKey(const std::string& key) {
    OdbcConnection admin;
    // A count can't be negative, so -1 fails the caller's comparison instead of passing for zero
    // rows. Each call opens a connection of its own and sees what other connections can see.
    if (!admin.connect(admin_).ok()) return -1;
    return admin.countRows("SELECT k FROM " + table_ + " WHERE k = '" + key +
                           "'");
  }
  std::optional<std::string> scalar(const std::string& sql) {
    OdbcConnection admin;
    // An empty optional differs from every text, so a failed connection also fails the comparison.
    if (!admin.connect(admin_).ok()) return std::nullopt;
    return admin.queryText(sql);
  }

  // A good task "Good" on SQLite whose trigger 1 writes a row keyed by the
  // item's value; fired before the bad input and again after it, so that a
  // case also shows that the bad input harmed nothing already in place.
  uint32_t addGoodTask() {
    // The item is given a value before the task that refers to it is added. The value itself is
    // replaced by fireGood() ahead of each firing.
    host_->setItem(OCT_T("Good.Key"), OCT_T(""), TestHost::text(OCT_T("before")), 0xC0,
                   TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
    return addTask(0x100,
                   substitute(OCT_T("DB\tGood\tDSN\t\t{DSN}\n"), tokens()),
                   {substitute(OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, ts) VALUES ")
                               OCT_T("('#%-ItemValue-%#', '#%-ItemTimestamp-%#')\n"),
                               tokens())},
                   OCT_T("Good.Key"), kGoodKey);
  }
  void fireGood(uint32_t slot, const octdb::WString& key) {
    // The trigger's statement puts the item's value into column k, so setting the item to the
    // wanted key first makes the firing write a row with that key.
    host_->setItem(OCT_T("Good.Key"), OCT_T(""), TestHost::text(key), 0xC0,
                   TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
    fire(slot, kGoodKey, OCT_T("Good.Key"));
  }

  std::unique_ptr<TestHost> host_;
  // True between a successful initialize() and terminate(). TearDown() needs it, because a failed
  // ASSERT can leave a test at any point in between.
  bool initialized_ = false;
  std::string admin_;
  std::string table_;
};

// ---------------------------------------------------------------------------
// The task's text: every line type, malformed.

struct TaskTextCase {
  const char* name;
  // A view and not a char pointer, so that a literal with the sv suffix can carry characters
  // behind a NUL.
  octdb::WStringView text;  // tokens substituted; may hold NULs
  // Up to two traces, both required, in any order. Entries that are left out have no prefix and
  // are fulfilled at once.
  Expect expect[2];
  // A prefix that no level-0 trace may start with (null: none).
  const char* noErrorPrefix;
  // A text that no trace may contain (a password, say).
  const char* neverTraced;
};

// Fields are separated by tabs. Rows with "ConfigDbParser:" as noErrorPrefix hold text that the
// parser takes or passes over without a level-0 trace; null stands where such a trace is expected
// or not checked. Whatever fills the last field of a DB line, FALSE, true or nothing at all,
// disables the connection. The line count 100002 is one more than the 100,001 line ends in that
// text.
const TaskTextCase kTaskTextCases[] = {
    // DB lines.
    {"db_keyword_alone", OCT_T("DB\n"), {}, "ConfigDbParser:", nullptr},
    {"db_name_only",
     OCT_T("DB\tX\n"),
     {{0, "ConfigDbParser: Config DB line contains error: [X]!"}},
     nullptr,
     nullptr},
    {"db_empty_name",
     OCT_T("DB\t\tDSN\t\t{DSN}\n"),
     {{0, "ConfigDbParser: Config DB line contains error: ["}},
     nullptr,
     nullptr},
    {"db_empty_type",
     OCT_T("DB\tX\t\tlocalhost\tdb\n"),
     {{0, "ConfigDbParser: Config DB line contains error: [X\t\tlocalhost"}},
     nullptr,
     nullptr},
    {"db_only_tabs",
     OCT_T("DB\t\t\t\t\n"),
     {{0, "ConfigDbParser: Config DB line contains error: ["}},
     nullptr,
     nullptr},
    {"db_port_not_a_number",
     OCT_T("DB\tX\t{MDRIVER}\t{MHOST}:notaport\t{DBNAME}\t{USER}\t{PASSWORD}\n"),
     {{3, "ConfigDbParser: New database task created from line: [X\t"},
      {0, "ConfigDbTask: Could not connect to database"}},
     nullptr,
     nullptr},
    {"db_port_overflow",
     OCT_T("DB\tX\t{MDRIVER}\t{MHOST}:999999999999\t{DBNAME}\t{USER}\t{PASSWORD}\n"),
     {{3, "ConfigDbParser: New database task created from line: [X\t"}},
     nullptr,
     nullptr},
    {"db_disabled_false",
     OCT_T("DB\tX\tDSN\t\t{DSN}\t\t\t\t\tFALSE\n"),
     {{2, "ConfigDbParser: Connection - X is DISABLED"}},
     nullptr,
     nullptr},
    {"db_disabled_lower_case_true",
     OCT_T("DB\tX\tDSN\t\t{DSN}\t\t\t\t\ttrue\n"),
     {{2, "ConfigDbParser: Connection - X is DISABLED"}},
     nullptr,
     nullptr},
    {"db_disabled_empty_field",
     OCT_T("DB\tX\tDSN\t\t{DSN}\t\t\t\t\t\tmore\n"),
     {{2, "ConfigDbParser: Connection - X is DISABLED"}},
     nullptr,
     nullptr},
    {"db_unknown_kind",
     OCT_T("DB\tX\tNoSuchKind\tlocalhost\tdb\tu\tp\n"),
     {{0, "ConfigDbTask: Invalid connection type requested: NoSuchKind"}},
     nullptr,
     nullptr},
    {"db_driver_missing",
     OCT_T("DB\tX\tPostgreSQL NoSuch Driver\t{PGSOCK}\t{DBNAME}\t{USER}\t")
     OCT_T("{PASSWORD}\n"),
     {{0, "ConfigDbTask: Could not connect to database"},
      {0, "ConfigDbTask: Native ODBC error ["}},
     nullptr,
     nullptr},
    {"db_wrong_password",
     OCT_T("DB\tX\t{PGDRIVER}\t{PGSOCK}\t{DBNAME}\t{USER}\twrongpass4711\n"),
     {{0, "ConfigDbTask: Could not connect to database"},
      {0, "ConfigDbTask: Native ODBC error ["}},
     nullptr,
     "wrongpass4711"},
    {"db_wrong_password_mariadb",
     OCT_T("DB\tX\t{MDRIVER}\t{MHOST}:{MPORT}\t{DBNAME}\t{USER}\twrongpass4712\n"),
     {{0, "ConfigDbTask: Could not connect to database"},
      {0, "ConfigDbTask: Native ODBC error ["}},
     nullptr,
     "wrongpass4712"},
    {"db_data_source_missing",
     OCT_T("DB\tX\tDSN\t\tno_such_data_source\n"),
     {{0, "ConfigDbTask: Could not connect to data source: "
          "no_such_data_source"}},
     nullptr,
     nullptr},
    {"db_one_megabyte_database_name",
     OCT_T("DB\tX\tDSN\t\t{1MB}\n"),
     // The report names the data source (a megabyte of 'm'), cut to fit.
     {{0, "ConfigDbTask: Could not connect to data source: mmm"}},
     nullptr,
     nullptr},
    {"db_unpaired_surrogates_in_name",
     OCT_T("DB\t\xD800X\xDC00\tDSN\t\t{DSN}\n"),
     {{3, "ConfigDbParser: New database task created from line: ["}},
     nullptr,
     nullptr},
    // INIT lines.
    {"init_name_only",
     OCT_T("INIT\tGood\n"),
     {{0, "ConfigDbParser: Config INIT line contains error: [Good]!"}},
     nullptr,
     nullptr},
    {"init_empty_name",
     OCT_T("SQL_INIT\t\tSELECT 1\n"),
     {{0, "ConfigDbParser: Config INIT line contains error: ["}},
     nullptr,
     nullptr},
    {"init_unknown_task",
     OCT_T("INIT\tNoSuchTask\tSELECT 1\n"),
     {{3, "ConfigDbParser: Created new init action out of line: "
          "[NoSuchTask\tSELECT 1]!"}},
     "ConfigDbParser:",
     nullptr},
    {"init_statement_refused",
     OCT_T("DB\tX\tDSN\t\t{DSN}\nINIT\tX\tTHIS IS NOT SQL\n"),
     {{3, "ConfigDbParser: Created new init action out of line: [X\t"}},
     nullptr,
     nullptr},
    // SQL_COMMANDSTORE lines (with a task after them and no store folder).
    {"commandstore_letters",
     OCT_T("SQL_COMMANDSTORE\tmany\nDB\tX\tDSN\t\t{DSN}\n"),
     {{3, "ConfigDbParser: Number of storable commands set to: [0]!"}},
     "ConfigDbParser:",
     nullptr},
    {"commandstore_negative",
     OCT_T("SQL_COMMANDSTORE\t-1\nDB\tX\tDSN\t\t{DSN}\n"),
     {{3, "ConfigDbParser: Number of storable commands set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"commandstore_overflow",
     OCT_T("SQL_COMMANDSTORE\t99999999999999999999999\nDB\tX\tDSN\t\t{DSN}\n"),
     {{3, "ConfigDbParser: Number of storable commands set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"commandstore_empty_field",
     OCT_T("SQL_COMMANDSTORE\t\t5\n"),
     {{3, "ConfigDbParser: Number of storable commands set to: [0]!"}},
     "ConfigDbParser:",
     nullptr},
    // SQL_TIMESTAMPFORMAT lines.
    {"timestampformat_empty_field",
     OCT_T("SQL_TIMESTAMPFORMAT\t\tYYYY\n"),
     {{0, "ConfigDbParser: Config SQLTIMESTAMP_FORMAT line contains error: ["}},
     nullptr,
     nullptr},
    {"timestampformat_huge_mask",
     OCT_T("SQL_TIMESTAMPFORMAT\t{100KMASK}\n"),
     {{3, "ConfigDbParser: Timestamp format succesfully set !"}},
     "ConfigDbParser:",
     nullptr},
    // LOCALE and TIMEFORMAT_STORE lines.
    {"locale_unknown",
     OCT_T("LOCALE\tklingon\n"),
     {{2, "ConfigDbParser: locale set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"locale_empty_field",
     OCT_T("LOCALE\t\tde\n"),
     {{2, "ConfigDbParser: locale set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"timeformat_store_unknown_word",
     OCT_T("TIMEFORMAT_STORE\tmars\n"),
     {{3, "ConfigDbParser: Time format store set to: [mars]!"}},
     "ConfigDbParser:",
     nullptr},
    // Lines that are passed over.
    {"unknown_keyword", OCT_T("NOPE\ta\tb\n"), {}, "ConfigDbParser:", nullptr},
    {"comment_line", OCT_T("#DB\tX\n"), {}, "ConfigDbParser:", nullptr},
    {"sql_line_in_task_text", OCT_T("SQL\t\tGood\tDROP TABLE {T}\n"), {},
     "ConfigDbParser:", nullptr},
    {"tabs_only", OCT_T("\t\t\t\n\n\n"), {}, "ConfigDbParser:", nullptr},
    // Line ends, sizes and odd characters.
    {"cr_only_line_ends",
     OCT_T("LOCALE\tde\rDB\tX\r"),
     {{2, "ConfigDbParser: locale set to: [de"}},
     "ConfigDbParser:",
     nullptr},
    {"embedded_nul_ends_the_text",
     OCT_T("LOCALE\tde\n\0DB\tX\n"sv),
     {{2, "ConfigDbParser: locale set to: [de"}},
     "ConfigDbParser:",
     nullptr},
    {"one_megabyte_unknown_line", OCT_T("NOPE\t{1MB}\n"), {}, "ConfigDbParser:",
     nullptr},
    {"hundred_thousand_lines",
     OCT_T("{100KLINES}LOCALE\tde\n"),
     {{2, "ConfigDbParser: locale set to: [de"},
      {3, "ConfigDbParser: Lines parsed: [100002]!"}},
     "ConfigDbParser:",
     nullptr},
    {"unpaired_surrogates_in_keyword", OCT_T("\xDBFF\tDB\tX\n\xDC00"), {},
     "ConfigDbParser:", nullptr},
};

TEST_F(BadInputExportsTest, TaskTexts) {
  for (const TaskTextCase& c : kTaskTextCases) {
    SCOPED_TRACE(c.name);
    // Lines for the server drivers need the servers of the native build.
    const octdb::WString raw(c.text);
    // Tests the raw text, because after the substitution the names that mark a server line are
    // gone.
    if (!DbServers::hasServers() &&
        (raw.find(OCT_T("{MDRIVER}")) != octdb::WString::npos ||
         raw.find(OCT_T("{PGDRIVER}")) != octdb::WString::npos)) {
      continue;
    }
    // Each case gets an add-on of its own, so tasks and settings such as LOCALE or the timestamp
    // format do not carry over into the next one.
    initialize();
    const uint32_t good = addGoodTask();
    ASSERT_NE(good, 0u);
    const std::string key = c.name;
    // The table is not emptied between the cases of this test. The case name in the key keeps each
    // count at 1.
    fireGood(good, toU16(key + "-before"));
    // Drops what the good task caused, so that the checks below see the traces of the bad text
    // alone.
    host_->clearTraces();

    const octdb::WString text = substitute(octdb::WString(c.text), tokens());
    // Even a text with nothing usable in it gives a task with a slot. It has no triggers, so
    // parsing and connecting are all that happens.
    EXPECT_NE(addTask(0x200, text, {}, OCT_T("Bad.Item"), kBadKey), 0u);
    // No waiting here: the expected traces have to be there when the export returns.
    for (const Expect& e : c.expect) {
      EXPECT_TRUE(traced(e)) << "missing trace " << e.level << " " << e.prefix
                             << "\n" << allTraces();
    }
    if (c.noErrorPrefix != nullptr) {
      // Restricted to the parser's own prefix, since a level-0 trace from another part, such as a
      // failed connection, is no parse error.
      EXPECT_EQ(countTraces(0, c.noErrorPrefix), 0u) << allTraces();
    }
    if (c.neverTraced != nullptr) {
      EXPECT_FALSE(anyTraceContains(c.neverTraced)) << allTraces();
    }

    // The good task goes on, and what it wrote before stays.
    fireGood(good, toU16(key + "-after"));
    EXPECT_EQ(rowsWithKey(key + "-before"), 1);
    EXPECT_EQ(rowsWithKey(key + "-after"), 1);
    terminate();
    EXPECT_EQ(host_->outstanding(), 0);
  }
}

// ---------------------------------------------------------------------------
// A trigger's text and the host's input to it.

struct TriggerCase {
  const char* name;
  // The trigger's lines, as a view with a length for the same reason as TaskTextCase::text.
  octdb::WStringView trigger;  // tokens substituted; may hold NULs
  octdb::WStringView itemId;   // the trigger's item (may hold a NUL)
  octdb::WStringView value;    // its text value (may hold a NUL)
  Expect expect[2];
  // The exact count and not just whether any row came: a statement that runs twice is a failure
  // too.
  long long rows;  // rows with k = 'bad' after one firing
};

// The bad task's own text: a disabled database task beside the good one.
constexpr octdb::WStringView kTriggerTaskText =
    OCT_T("DB\tOff\tDSN\t\t{DSN}\t\t\t\t\tFALSE\n");

// An SQL line holds condition, task and statement, and two fields further on the enabled field,
// where 0 disables and "no" does not. A statement that still contains a placeholder marker,
// opening or closing, is traced and not run. Where the text holds the statement twice, one row is
// expected: a lone CR ends no line, and text behind a NUL is not read.
const TriggerCase kTriggerCases[] = {
    {"sql_keyword_alone", OCT_T("SQL\n"), OCT_T("Bad.Item"), OCT_T("v"), {}, 0},
    {"sql_condition_only",
     OCT_T("SQL\tcond\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{0, "ConfigDbParser: Config TEXT line contains error: [cond]!"}},
     0},
    {"sql_no_statement",
     OCT_T("SQL\t\tGood\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{0, "ConfigDbParser: Config TEXT line contains error: ["}},
     0},
    {"sql_empty_task",
     OCT_T("SQL\t\t\tINSERT INTO {T} (k) VALUES ('bad')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{0, "ConfigDbParser: Config TEXT line contains error: ["}},
     0},
    {"sql_unknown_task",
     OCT_T("SQL\t\tNoSuchTask\tINSERT INTO {T} (k) VALUES ('bad')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{1, "ConfigDbParser: task associated with current sql action is "
          "invalid. task id: NoSuchTask."},
      {0, "ConfigDbParser: Config TEXT line contains error: ["}},
     0},
    {"sql_disabled_action",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\t\t0\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{2, "ConfigDbParser: The action is DISABLED: INSERT INTO"}},
     0},
    {"sql_enabled_field_not_zero",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\t\tno\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{3, "ConfigDbParser: New action was created from line: ["}},
     1},
    {"sql_on_disabled_task",
     OCT_T("SQL\t\tOff\tINSERT INTO {T} (k) VALUES ('bad')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{2, "ConfigDbParser: The action is DISABLED: INSERT INTO"}},
     0},
    {"sql_statement_refused",
     OCT_T("SQL\t\tGood\tINSERT INTO no_such_table_4711 (k) VALUES ('bad')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{2, "ConnectionManager: Could not execute statement: INSERT INTO "
          "no_such_table_4711"},
      {0, "ConnectionManager: Native ODBC error ["}},
     0},
    {"placeholder_of_unknown_type",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-Bogus-%#')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_of_unknown_item",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', ")
     OCT_T("'#%-ItemValue%No.Such.Item-%#')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_without_end_marker",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_start_marker_alone",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_end_marker_alone",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '-%#')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_empty",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%--%#')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"one_megabyte_statement",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '{1MB}')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{2, "ConnectionManager: Executed statement: INSERT INTO"}},
     1},
    {"one_megabyte_value",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue-%#')\n"),
     OCT_T("Bad.Item"),
     OCT_T("{1MB}"),
     {{2, "ConnectionManager: Executed statement: INSERT INTO"}},
     1},
    {"one_megabyte_condition_name",
     OCT_T("SQL\t{1MB}\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {},
     1},
    {"hundred_thousand_lines",
     OCT_T("{100KLINES}SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{2, "ConnectionManager: Executed statement: INSERT INTO"}},
     1},
    {"cr_only_line_ends",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\r")
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\r"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {},
     1},
    {"embedded_nul_in_trigger_text",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n\0")
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n"sv),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {},
     1},
    {"unpaired_surrogate_in_statement",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', 'a\xD800z')\n"),
     OCT_T("Bad.Item"),
     OCT_T("v"),
     {{2, "ConnectionManager: Could not execute statement: INSERT INTO"},
      {0, "ConnectionManager: Native ODBC error ["}},
     0},
    {"unpaired_surrogate_in_item_id",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', ")
     OCT_T("'#%-ItemItemID-%#')\n"),
     OCT_T("Bad.\xDC00Item\xD800"),
     OCT_T("v"),
     {{2, "ConnectionManager: Could not execute statement: INSERT INTO"},
      {0, "ConnectionManager: Native ODBC error ["}},
     0},
    {"embedded_nul_in_item_id",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', ")
     OCT_T("'#%-ItemItemID-%#')\n"),
     OCT_T("Bad.Item\0tail"sv),
     OCT_T("v"),
     {},
     1},
    {"unpaired_surrogate_in_value",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue-%#')\n"),
     OCT_T("Bad.Item"),
     OCT_T("\xDFFFx\xD83D"),
     {},
     1},
    {"embedded_nul_in_value",
     OCT_T("SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue-%#')\n"),
     OCT_T("Bad.Item"),
     OCT_T("ab\0cd'); DROP TABLE {T}; --"sv),
     {},
     1},
};

TEST_F(BadInputExportsTest, TriggerTextsAndHostInput) {
  for (const TriggerCase& c : kTriggerCases) {
    SCOPED_TRACE(c.name);
    initialize();
    const uint32_t good = addGoodTask();
    ASSERT_NE(good, 0u);
    const std::string key = c.name;
    fireGood(good, toU16(key + "-before"));
    host_->clearTraces();

    // Kept for the whole case, as three texts are substituted and building the list means building
    // the megabyte strings.
    const auto values = tokens();
    const octdb::WString itemId(c.itemId);
    const octdb::WString value = substitute(octdb::WString(c.value), values);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The length is given explicitly, so the BSTR keeps the characters behind a NUL;
    // SysAllocString would stop there and the case would test nothing.
    v.bstrVal = SysAllocStringLen(value.data(),
                                  static_cast<uint32_t>(value.size()));
    // The host knows the item by the id the add-on can see (up to a NUL).
    host_->setItem(octdb::WString(itemId.c_str()), OCT_T(""), v, 0xC0,
                   TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
    // The task's own text contains just a disabled connection. Statements that name Good therefore
    // run through the connection of the other task.
    const uint32_t slot =
        addTask(0x200, substitute(octdb::WString(kTriggerTaskText), values),
                {substitute(octdb::WString(c.trigger), values)}, itemId,
                kBadKey);
    // Fatal, because the slot is used for the firing in the next line.
    ASSERT_NE(slot, 0u);
    // The id is cut at the NUL here too, so that the block names the item exactly as the host
    // registered it above.
    fire(slot, kBadKey, octdb::WString(itemId.c_str()));
    for (const Expect& e : c.expect) {
      EXPECT_TRUE(traced(e)) << "missing trace " << e.level << " " << e.prefix
                             << "\n" << allTraces();
    }
    // The key 'bad' is the same in every case; the count is right because the table is emptied at
    // the end of each round.
    EXPECT_EQ(rowsWithKey("bad"), c.rows) << allTraces();

    fireGood(good, toU16(key + "-after"));
    EXPECT_EQ(rowsWithKey(key + "-before"), 1);
    EXPECT_EQ(rowsWithKey(key + "-after"), 1);
    // The good task's two rows plus those of the case. This finds rows that the count by key
    // misses, for instance one written with a damaged key, and it fails if the table is gone.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + table_),
              std::optional<std::string>(std::to_string(2 + c.rows)));
    terminate();
    EXPECT_EQ(host_->outstanding(), 0);
    OdbcConnection admin;
    ASSERT_TRUE(admin.connect(admin_).ok());
    // Leaves an empty table for the next case, on which both the 'bad' count and the total rely.
    admin.exec("DELETE FROM " + table_);
  }
}

// The values a one-megabyte case wrote arrived whole.
TEST_F(BadInputExportsTest, HugeValuesArriveWhole) {
  initialize();
  // The value has 1,048,576 characters, all ASCII, so characters and bytes agree in every encoding
  // step that uses UTF-8.
  host_->setItem(OCT_T("Big"), OCT_T(""), TestHost::text(octdb::WString(1 << 20, OCT_T('y'))),
                 0xC0, TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
  const uint32_t slot = addTask(
      0x300, substitute(OCT_T("DB\tBig\tDSN\t\t{DSN}\n"), tokens()),
      {substitute(OCT_T("SQL\t\tBig\tINSERT INTO {T} (k, v) VALUES ('big', ")
                  OCT_T("'#%-ItemValue-%#')\n"),
                  tokens())},
      OCT_T("Big"), kBadKey);
  ASSERT_NE(slot, 0u);
  // No trace is checked in this test; the length read back from the table below is the proof.
  // TearDown() terminates the add-on, since the test does not.
  fire(slot, kBadKey, OCT_T("Big"));
  // SQLite's length() counts the characters of the stored text, so a value cut anywhere on its way
  // gives a smaller number.
  EXPECT_EQ(scalar("SELECT length(v) FROM " + table_ + " WHERE k = 'big'"),
            std::optional<std::string>(std::to_string(1 << 20)));
}

// ---------------------------------------------------------------------------
// A store file edited by hand while its statements wait for the server.

enum class Edit { kTruncateLast, kByteOrderMark, kLongRecord, kCrOnly };

struct StoreCase {
  const char* name;
  // Selects what the switch in the test does to the file while the server is down.
  Edit edit;
  // The numbers the table holds after the replay and one more firing (4),
  // in the order they arrived; 0 stands for the long record's row.
  std::vector<int> expected;
  // Tells apart a replay that wrote statements from one that moved a record to the quarantine,
  // even where the rows alone would agree.
  Expect expect;
};

// Numbers 1 to 3 are stored while the server is down and 4 is fired after the replay. A missing
// number is thus a record that did not run, and a changed order would show as well. With CR alone
// none of the three runs, which leaves 4.
const StoreCase kStoreCases[] = {
    // A record without its line end was cut short: never run, it goes to
    // the quarantine.
    {"truncated_last_record",
     Edit::kTruncateLast,
     {1, 2, 4},
     {1, "Store File: Statement put into quarantine "}},
    {"byte_order_mark", Edit::kByteOrderMark, {1, 2, 3, 4},
     {2, "Connection: Succesfully writen "}},
    {"record_of_100k_characters", Edit::kLongRecord, {1, 2, 3, 0, 4},
     {2, "Connection: Succesfully writen "}},
    // CR alone ends no record: the file is one record without a line end.
    {"cr_only_line_ends", Edit::kCrOnly, {4},
     {1, "Store File: Statement put into quarantine "}},
};

TEST_F(BadInputExportsTest, StoreFileEditedBeforeReplay) {
  if (!DbServers::hasServers()) GTEST_SKIP() << "needs the PostgreSQL server";
  // A server of its own, because this test stops and starts it, which must not disturb tests that
  // use the shared one.
  DbServers& servers = DbServers::isolated("bad-input-store",
                                           DbServers::kPostgreSql);
  const std::string pgAdmin =
      testing::adminConnectionText(servers, testing::TestDb::kPostgreSql);
  const std::string folder = octdb::testing::makeTempFolder("octdb_bad_store_");
  ASSERT_FALSE(folder.empty());
  // Set before the first initialize(). The fixture's host lives through all cases, so one call
  // serves them all.
  host_->setStoreFolder(toU16(folder));
  const std::string table = "bad_store_" + std::to_string(::getpid());
  // The file name begins with the name of the database task, "Line", as given to taskDbLine()
  // below.
  const std::string storePath = folder + "/Line_store.sql";

  const auto sequence = [&] {
    std::vector<int> seqs;
    OdbcConnection admin;
    // No connection gives an empty list, which the polling loop below takes for "not there yet"
    // and simply asks again.
    if (!admin.connect(pgAdmin).ok()) return seqs;
    OdbcStatement statement(admin);
    if (!statement.execDirect(toU16("SELECT seq, length(v) FROM " + table))
             .ok()) {
      return seqs;
    }
    while (auto row = statement.fetchRow()) {
      const int seq = std::stoi((*row)[0].value_or("-1"));
      // The long record carries seq 0 and a value of 100000 characters.
      if (seq == 0 && (*row)[1].value_or("") != "100000") {
        seqs.push_back(-2);
      } else {
        seqs.push_back(seq);
      }
    }
    return seqs;
  };
  const auto fireSeq = [&](uint32_t slot, int seq) {
    // The item is set before the firing, because the statement takes its number from the item's
    // value at that time.
    host_->setItem(OCT_T("Line.Counter"), OCT_T(""), TestHost::i4(seq), 0xC0, {0, 0});
    fire(slot, 7, OCT_T("Line.Counter"));
  };

  for (const StoreCase& c : kStoreCases) {
    SCOPED_TRACE(c.name);
    servers.startPg();
    {
      // The braces close this connection before the server is stopped further down.
      OdbcConnection admin;
      ASSERT_TRUE(admin.connect(pgAdmin).ok());
      admin.exec("DROP TABLE " + table);
      ASSERT_TRUE(admin.exec("CREATE TABLE " + table +
                             " (seq INTEGER, v TEXT)")
                      .ok());
    }
    initialize();
    host_->clearTraces();
    // A limit of 100 commands leaves ample room for the three that are stored, so none is dropped
    // for lack of space.
    const octdb::WString config =
        toU16("SQL_COMMANDSTORE\t100\n" +
              testing::taskDbLine(servers, testing::TestDb::kPostgreSql,
                                  "Line"));
    // The placeholder stands without quotes, as seq is an integer column.
    const octdb::WString action =
        toU16("SQL\t\tLine\tINSERT INTO " + table +
              " (seq, v) VALUES (#%-ItemValue-%#, 'fired')\n");
    uint32_t slot = 0;
    ASSERT_EQ(testing::addOneTriggerTask(reinterpret_cast<OCTHANDLE>(0x400), config, 7, action, &slot), OCT_OK);

    // With the server gone the next three firings can't reach the table, so their statements go to
    // the store file.
    servers.stopPg();
    for (int seq = 1; seq <= 3; ++seq) fireSeq(slot, seq);
    std::string content;
    {
      // Binary mode, here and for writing, keeps each CR and LF as it is. The edits below work on
      // exactly these bytes.
      std::ifstream in(storePath, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
    }
    // Three line ends mean three complete records. The edits assume this, and a file without a
    // line end would make the truncation meaningless.
    ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 3)
        << content << "\n" << allTraces();
    switch (c.edit) {
      case Edit::kTruncateLast:
        // The last record loses its line end and the second half of it.
        content.resize(content.size() - 2);
        // Keeps everything through the second record's line end plus half of what follows: of a
        // third record with 80 characters 40 remain, without a line end.
        content.resize(content.rfind('\n') + 1 +
                       (content.size() - content.rfind('\n') - 1) / 2);
        break;
      case Edit::kByteOrderMark:
        // The three bytes are the UTF-8 byte order mark. They touch the first record, and the
        // expected 1 shows that it still runs.
        content = "\xEF\xBB\xBF" + content;
        break;
      case Edit::kLongRecord:
        // A fourth record with a proper line end and the number 0, so it can be told from the
        // fired ones. Its text of 100,000 characters is what sequence() checks.
        content += "INSERT INTO " + table + " (seq, v) VALUES (0, '" +
                   std::string(100000, 'L') + "')\r\n";
        break;
      case Edit::kCrOnly:
        for (size_t at = content.find("\r\n"); at != std::string::npos;
             at = content.find("\r\n", at + 1)) {
          // Removes the LF and leaves the CR, so afterwards the file has no LF at all.
          content.erase(at + 1, 1);
        }
        break;
    }
    {
      // The braces flush and close the file before the server comes back, so the replay can't meet
      // a file that is half written.
      std::ofstream out(storePath, std::ios::binary | std::ios::trunc);
      out << content;
    }
    servers.startPg();

    // The reconnection timer retries 5 seconds after the first store; then
    // the store thread replays the file and empties it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // An empty file means that the replay is done. If the size can't be read, for instance because
    // the file is missing, file_size sets error, and that does not count as replayed.
    const auto replayed = [&] {
      std::error_code error;
      return std::filesystem::file_size(storePath, error) == 0 && !error;
    };
    // Polls instead of sleeping for a fixed time, so a quick replay ends the wait early and a slow
    // machine has up to 60 seconds.
    while (!replayed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(replayed()) << allTraces();
    // Fired after the replay so that 4 comes last. It also shows that the task writes straight to
    // the server again.
    fireSeq(slot, 4);
    // Waits for the number of rows alone and shares the deadline of the replay. The content is
    // compared once, after the loop, so a wrong row gives a clear message and no timeout.
    while (sequence().size() < c.expected.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(sequence(), c.expected) << allTraces();
    EXPECT_TRUE(traced(c.expect))
        << "missing trace " << c.expect.prefix << "\n" << allTraces();
    terminate();
    EXPECT_EQ(host_->outstanding(), 0);
  }
  // The server is running again at this point, so the table can be dropped. An early exit through
  // an ASSERT skips this cleanup and leaves table and folder behind.
  OdbcConnection admin;
  if (admin.connect(pgAdmin).ok()) admin.exec("DROP TABLE " + table);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace octdb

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
#include "testing/test_host.h"

namespace octdb {
namespace {

using namespace std::string_view_literals;

using testing::DbServers;
using testing::OdbcConnection;
using testing::OdbcStatement;
using testing::TestHost;
using testing::toU16;
using testing::toUtf8;

// Lies outside the levels a trace can carry, because traced() tests for it before it converts the
// wanted level to unsigned.
constexpr int kAnyLevel = -1;
// The good task and the task under test live side by side in one process, so their trigger keys
// must differ. addTask counts upwards from the key it is given, so further triggers on the good
// task would use 0x12, 0x13 and so on, and must stay below kBadKey.
constexpr uint32_t kGoodKey = 0x11;
constexpr uint32_t kBadKey = 0x51;

// A trace the case expects: its level (kAnyLevel: any) and the start of its
// text. A null prefix is no expectation.
struct Expect {
  // The defaults matter: a case that fills one or none of its two Expect slots leaves the others
  // with a null prefix, and traced() takes those as met.
  int level = kAnyLevel;
  const char* prefix = nullptr;
};

// Replaces every "{NAME}" of text by its value.
std::u16string substitute(
    std::u16string text,
    const std::vector<std::pair<std::u16string, std::u16string>>& values) {
  // The pairs are applied in list order, so a value that held the token of a later pair would have
  // that replaced as well. A name in braces that is not in the list stays in the text as it is.
  for (const auto& [name, value] : values) {
    const std::u16string token = u"{" + name + u"}";
    // The search goes on behind the inserted value, not at its start, so a value that contains its
    // own token cannot keep the loop running for ever.
    for (size_t at = text.find(token); at != std::u16string::npos;
         at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

// Reserves the full length first, since the callers ask for a lot: 100000 copies of the
// 17-character NOPE line come to 1.7 million characters.
std::u16string repeat(std::u16string_view piece, size_t times) {
  std::u16string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Each test gets a fresh TestHost and a fresh SQLite table. The add-on is not started in SetUp: a
// test calls initialize() itself, because the table-driven tests go through a whole initialize and
// terminate cycle for every case. The checks read the database through admin connections of their
// own, not through the add-on.
class BadInputExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  void SetUp() override {
    host_ = std::make_unique<TestHost>();
    admin_ = testing::adminConnectionText(DbServers::instance(),
                                          testing::TestDb::kSqlite);
    // The process id keeps test runs that go on at the same time out of each other's table. Within
    // one process the name is the same for every test, which is why SetUp drops the table before
    // it creates it.
    table_ = "bad_" + std::to_string(::getpid());
    OdbcConnection admin;
    ASSERT_TRUE(admin.connect(admin_).ok());
    // The result is ignored on purpose, since the table does not exist on a normal first run and
    // the statement then fails.
    admin.exec("DROP TABLE " + table_);
    ASSERT_TRUE(admin.exec("CREATE TABLE " + table_ +
                           " (k VARCHAR(64), v TEXT, ts TEXT)")
                    .ok());
  }

  void TearDown() override {
    // Still set when an ASSERT left the test early or when the test relies on this call, as
    // HugeValuesArriveWhole does. The add-on was given a pointer to the host's table, so it has to
    // be terminated before host_ is destroyed below.
    if (initialized_) terminate();
    EXPECT_EQ(host_->outstanding(), 0);
    host_.reset();
    OdbcConnection admin;
    if (admin.connect(admin_).ok()) admin.exec("DROP TABLE " + table_);
  }

  void initialize() {
    // A failing ASSERT leaves only this helper, not the test that called it. The flag then stays
    // false, and TearDown does not terminate an add-on that never started.
    ASSERT_EQ(OCTInitialize(&host_->table()), OCT_OK);
    initialized_ = true;
  }
  void terminate() {
    EXPECT_EQ(OCTTerminate(), OCT_OK);
    // Cleared even if the check above failed, so TearDown does not call OCTTerminate a second
    // time.
    initialized_ = false;
  }

  // The tokens a case text may use.
  std::vector<std::pair<std::u16string, std::u16string>> tokens() const {
    // The list is built anew on every call, with the megabyte and the 1.7 million characters in
    // it, so a caller with several texts to fill should keep the result. {1MB} is 1048576
    // characters and {100KMASK} is 5 times 20000, that is 100000.
    const DbServers& s = DbServers::instance();
    return {
        {u"DSN", toU16(s.sqliteDsn())},
        {u"T", toU16(table_)},
        {u"PGDRIVER", toU16(s.pgDriver())},
        {u"PGSOCK", toU16(s.pgSocketDir())},
        {u"DBNAME", toU16(s.database())},
        {u"USER", toU16(s.user())},
        {u"PASSWORD", toU16(s.password())},
        {u"MDRIVER", toU16(s.mariaDbDriver())},
        {u"MHOST", toU16(s.mariaDbHost())},
        {u"MPORT", toU16(std::to_string(s.mariaDbPort()))},
        {u"1MB", std::u16string(1 << 20, u'm')},
        {u"100KLINES", repeat(u"NOPE\tfield\tfield\n", 100000)},
        {u"100KMASK", repeat(u"YYYY-", 20000)},
    };
  }

  // Adds a task: configText, one trigger per text (keys firstKey,
  // firstKey + 1, ...; trigger keys are process-wide, so every task has its
  // own) on the item of itemId. Returns the slot (0 when the export failed).
  uint32_t addTask(uintptr_t taskHandle, const std::u16string& configText,
                   const std::vector<std::u16string>& triggerTexts,
                   const std::u16string& itemId, uint32_t firstKey) {
    // The same item serves as the item of every trigger and as the single entry of the item list.
    // It is a local and points into the caller's string, so these pointers are good only until
    // this function returns.
    OCTItem item{};
    item.itemId = itemId.c_str();
    std::vector<OCTTriggerDef> triggers;
    for (size_t i = 0; i < triggerTexts.size(); ++i) {
      // Texts reach the export as plain pointers without a length. A NUL inside a text therefore
      // arrives as its end, which is what the embedded-NUL cases depend on.
      triggers.push_back({firstKey + static_cast<uint32_t>(i),
                          triggerTexts[i].c_str(), &item});
    }
    // With no trigger texts both vectors are empty, so the export gets a count of 0 and pointers
    // that may be null. The TaskTexts cases call it this way.
    std::vector<uint32_t> keys(triggers.size());
    OCTItem* ref = nullptr;
    uint32_t* keysOut = keys.data();
    OCTItem** refsOut = &ref;
    // EXPECT does not stop the function, so after a failed export this 0 is what the caller sees.
    // Callers that go on to fire must check for it first.
    uint32_t slot = 0;
    EXPECT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(taskHandle),
                         configText.c_str(),
                         static_cast<uint32_t>(triggers.size()),
                         triggers.data(), 1, &item, &slot, &keysOut, &refsOut),
              OCT_OK);
    return slot;
  }

  void fire(uint32_t slot, uint32_t key, const std::u16string& itemId) {
    OCTTriggerRecord record{};
    record.triggerType = 1;
    // The fixture never gives this block back itself. The check after the call demands that none
    // is outstanding as soon as OCTFireTrigger has returned, so a block that is returned later
    // counts as a failure too.
    record.dataChanged = host_->makeChangedBlock({itemId});
    EXPECT_EQ(OCTFireTrigger(slot, key, &record), OCT_OK);
    EXPECT_EQ(host_->outstanding(), 0) << "a host block is outstanding";
  }

  // Searches the traces gathered since the last clearTraces(), in any order, and does not wait for
  // more. What a case expects must have been traced by the time the export returned, unless the
  // test itself waits first.
  bool traced(const Expect& e) const {
    if (e.prefix == nullptr) return true;
    for (const auto& t : host_->traces()) {
      // rfind with position 0 can match only at the very start, so this is a starts-with test that
      // does not scan through a megabyte of text.
      if ((e.level == kAnyLevel || t.level == static_cast<uint32_t>(e.level)) &&
          toUtf8(t.text).rfind(e.prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // The level must match exactly here; kAnyLevel has no meaning for this count. It serves the
  // opposite check to traced(): that no level-0 trace starts with a given prefix.
  size_t countTraces(uint32_t level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& t : host_->traces()) {
      if (t.level == level && toUtf8(t.text).rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Looks anywhere in the text and at every level, because a password must not turn up in the
  // middle of a driver's message either.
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
      // Cuts each trace to 300 bytes, since some cases trace texts of a megabyte and a failure
      // message has to stay readable.
      if (text.size() > 300) text = text.substr(0, 300) + "...";
      out += std::to_string(t.level) + " " + text + "\n";
    }
    return out;
  }

  // Returns -1 when the connection fails, so that a case which expects 0 rows cannot pass merely
  // because the database was out of reach. The key goes into the statement as it stands and must
  // not contain a quote; case names are made of letters, digits, underscores and hyphens.
  long long rowsWithKey(const std::string& key) {
    OdbcConnection admin;
    if (!admin.connect(admin_).ok()) return -1;
    return admin.countRows("SELECT k FROM " + table_ + " WHERE k = '" + key +
                           "'");
  }
  // An empty result stands for a failed connection. Callers compare it with a filled optional, so
  // that failure fails the check instead of passing for a value.
  std::optional<std::string> scalar(const std::string& sql) {
    OdbcConnection admin;
    if (!admin.connect(admin_).ok()) return std::nullopt;
    return admin.queryText(sql);
  }

  // A good task "Good" on SQLite whose trigger 1 writes a row keyed by the
  // item's value; fired before the bad input and again after it, so that a
  // case also shows that the bad input harmed nothing already in place.
  uint32_t addGoodTask() {
    // The value set here is not written by adding the task; fireGood replaces it before each
    // firing. The two placeholders in the statement name no item, so they stand for the item that
    // fired.
    host_->setItem(u"Good.Key", u"", TestHost::text(u"before"), 0xC0,
                   TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
    return addTask(0x100,
                   substitute(u"DB\tGood\tDSN\t\t{DSN}\n", tokens()),
                   {substitute(u"SQL\t\tGood\tINSERT INTO {T} (k, ts) VALUES "
                               u"('#%-ItemValue-%#', '#%-ItemTimestamp-%#')\n",
                               tokens())},
                   u"Good.Key", kGoodKey);
  }
  void fireGood(uint32_t slot, const std::u16string& key) {
    // The order matters: the statement takes the item's value when the trigger fires, so the host
    // must hold the new key before fire() is called. The key then becomes column k of the new row.
    host_->setItem(u"Good.Key", u"", TestHost::text(key), 0xC0,
                   TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
    fire(slot, kGoodKey, u"Good.Key");
  }

  std::unique_ptr<TestHost> host_;
  // True between a successful OCTInitialize and its OCTTerminate; it tells TearDown whether there
  // is still something to end.
  bool initialized_ = false;
  std::string admin_;
  std::string table_;
};

// ---------------------------------------------------------------------------
// The task's text: every line type, malformed.

struct TaskTextCase {
  // Also the stem of the row keys "<name>-before" and "<name>-after". TaskTexts does not empty the
  // table between cases and expects exactly one row for each key, so a name may be used only once.
  const char* name;
  // A text with a NUL inside needs the sv suffix on its literal. Without it the view is made from
  // a plain pointer and ends at the first NUL, so the case would no longer hold what it is meant
  // to test.
  std::u16string_view text;  // tokens substituted; may hold NULs
  // Both entries must be found, in any order. An empty list expects no particular trace and leaves
  // the work to the two members below.
  Expect expect[2];
  // A prefix that no level-0 trace may start with (null: none).
  const char* noErrorPrefix;
  // A text that no trace may contain (a password, say).
  const char* neverTraced;
};

// Several cases explain each other. In a DB line the tenth field, counted with the keyword,
// disables the task: FALSE, true and even an empty field followed by another all do. "DB\tX" is an
// error on a line of its own, so its absence after a lone CR or a NUL shows that it was not read
// as a line. The 100002 parsed lines are 100000 NOPE lines, the LOCALE line and the empty rest
// after the last line end.
const TaskTextCase kTaskTextCases[] = {
    // DB lines.
    {"db_keyword_alone", u"DB\n", {}, "ConfigDbParser:", nullptr},
    {"db_name_only",
     u"DB\tX\n",
     {{0, "ConfigDbParser: Config DB line contains error: [X]!"}},
     nullptr,
     nullptr},
    {"db_empty_name",
     u"DB\t\tDSN\t\t{DSN}\n",
     {{0, "ConfigDbParser: Config DB line contains error: ["}},
     nullptr,
     nullptr},
    {"db_empty_type",
     u"DB\tX\t\tlocalhost\tdb\n",
     {{0, "ConfigDbParser: Config DB line contains error: [X\t\tlocalhost"}},
     nullptr,
     nullptr},
    {"db_only_tabs",
     u"DB\t\t\t\t\n",
     {{0, "ConfigDbParser: Config DB line contains error: ["}},
     nullptr,
     nullptr},
    {"db_port_not_a_number",
     u"DB\tX\t{MDRIVER}\t{MHOST}:notaport\t{DBNAME}\t{USER}\t{PASSWORD}\n",
     {{3, "ConfigDbParser: New database task created from line: [X\t"},
      {0, "ConfigDbTask: Could not connect to database"}},
     nullptr,
     nullptr},
    {"db_port_overflow",
     u"DB\tX\t{MDRIVER}\t{MHOST}:999999999999\t{DBNAME}\t{USER}\t{PASSWORD}\n",
     {{3, "ConfigDbParser: New database task created from line: [X\t"}},
     nullptr,
     nullptr},
    {"db_disabled_false",
     u"DB\tX\tDSN\t\t{DSN}\t\t\t\t\tFALSE\n",
     {{2, "ConfigDbParser: Connection - X is DISABLED"}},
     nullptr,
     nullptr},
    {"db_disabled_lower_case_true",
     u"DB\tX\tDSN\t\t{DSN}\t\t\t\t\ttrue\n",
     {{2, "ConfigDbParser: Connection - X is DISABLED"}},
     nullptr,
     nullptr},
    {"db_disabled_empty_field",
     u"DB\tX\tDSN\t\t{DSN}\t\t\t\t\t\tmore\n",
     {{2, "ConfigDbParser: Connection - X is DISABLED"}},
     nullptr,
     nullptr},
    {"db_unknown_kind",
     u"DB\tX\tNoSuchKind\tlocalhost\tdb\tu\tp\n",
     {{0, "ConfigDbTask: Invalid connection type requested: NoSuchKind"}},
     nullptr,
     nullptr},
    {"db_driver_missing",
     u"DB\tX\tPostgreSQL NoSuch Driver\t{PGSOCK}\t{DBNAME}\t{USER}\t"
     u"{PASSWORD}\n",
     {{0, "ConfigDbTask: Could not connect to database"},
      {0, "ConfigDbTask: Native ODBC error ["}},
     nullptr,
     nullptr},
    {"db_wrong_password",
     u"DB\tX\t{PGDRIVER}\t{PGSOCK}\t{DBNAME}\t{USER}\twrongpass4711\n",
     {{0, "ConfigDbTask: Could not connect to database"},
      {0, "ConfigDbTask: Native ODBC error ["}},
     nullptr,
     "wrongpass4711"},
    {"db_wrong_password_mariadb",
     u"DB\tX\t{MDRIVER}\t{MHOST}:{MPORT}\t{DBNAME}\t{USER}\twrongpass4712\n",
     {{0, "ConfigDbTask: Could not connect to database"},
      {0, "ConfigDbTask: Native ODBC error ["}},
     nullptr,
     "wrongpass4712"},
    {"db_data_source_missing",
     u"DB\tX\tDSN\t\tno_such_data_source\n",
     {{0, "ConfigDbTask: Could not connect to data source: "
          "no_such_data_source"}},
     nullptr,
     nullptr},
    {"db_one_megabyte_database_name",
     u"DB\tX\tDSN\t\t{1MB}\n",
     // The report names the data source (a megabyte of 'm'), cut to fit.
     {{0, "ConfigDbTask: Could not connect to data source: mmm"}},
     nullptr,
     nullptr},
    {"db_unpaired_surrogates_in_name",
     u"DB\t\xD800X\xDC00\tDSN\t\t{DSN}\n",
     {{3, "ConfigDbParser: New database task created from line: ["}},
     nullptr,
     nullptr},
    // INIT lines.
    {"init_name_only",
     u"INIT\tGood\n",
     {{0, "ConfigDbParser: Config INIT line contains error: [Good]!"}},
     nullptr,
     nullptr},
    {"init_empty_name",
     u"SQL_INIT\t\tSELECT 1\n",
     {{0, "ConfigDbParser: Config INIT line contains error: ["}},
     nullptr,
     nullptr},
    {"init_unknown_task",
     u"INIT\tNoSuchTask\tSELECT 1\n",
     {{3, "ConfigDbParser: Created new init action out of line: "
          "[NoSuchTask\tSELECT 1]!"}},
     "ConfigDbParser:",
     nullptr},
    {"init_statement_refused",
     u"DB\tX\tDSN\t\t{DSN}\nINIT\tX\tTHIS IS NOT SQL\n",
     {{3, "ConfigDbParser: Created new init action out of line: [X\t"}},
     nullptr,
     nullptr},
    // SQL_COMMANDSTORE lines (with a task after them and no store folder).
    {"commandstore_letters",
     u"SQL_COMMANDSTORE\tmany\nDB\tX\tDSN\t\t{DSN}\n",
     {{3, "ConfigDbParser: Number of storable commands set to: [0]!"}},
     "ConfigDbParser:",
     nullptr},
    {"commandstore_negative",
     u"SQL_COMMANDSTORE\t-1\nDB\tX\tDSN\t\t{DSN}\n",
     {{3, "ConfigDbParser: Number of storable commands set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"commandstore_overflow",
     u"SQL_COMMANDSTORE\t99999999999999999999999\nDB\tX\tDSN\t\t{DSN}\n",
     {{3, "ConfigDbParser: Number of storable commands set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"commandstore_empty_field",
     u"SQL_COMMANDSTORE\t\t5\n",
     {{3, "ConfigDbParser: Number of storable commands set to: [0]!"}},
     "ConfigDbParser:",
     nullptr},
    // SQL_TIMESTAMPFORMAT lines.
    {"timestampformat_empty_field",
     u"SQL_TIMESTAMPFORMAT\t\tYYYY\n",
     {{0, "ConfigDbParser: Config SQLTIMESTAMP_FORMAT line contains error: ["}},
     nullptr,
     nullptr},
    {"timestampformat_huge_mask",
     u"SQL_TIMESTAMPFORMAT\t{100KMASK}\n",
     {{3, "ConfigDbParser: Timestamp format succesfully set !"}},
     "ConfigDbParser:",
     nullptr},
    // LOCALE and TIMEFORMAT_STORE lines.
    {"locale_unknown",
     u"LOCALE\tklingon\n",
     {{2, "ConfigDbParser: locale set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"locale_empty_field",
     u"LOCALE\t\tde\n",
     {{2, "ConfigDbParser: locale set to: ["}},
     "ConfigDbParser:",
     nullptr},
    {"timeformat_store_unknown_word",
     u"TIMEFORMAT_STORE\tmars\n",
     {{3, "ConfigDbParser: Time format store set to: [mars]!"}},
     "ConfigDbParser:",
     nullptr},
    // Lines that are passed over.
    {"unknown_keyword", u"NOPE\ta\tb\n", {}, "ConfigDbParser:", nullptr},
    {"comment_line", u"#DB\tX\n", {}, "ConfigDbParser:", nullptr},
    {"sql_line_in_task_text", u"SQL\t\tGood\tDROP TABLE {T}\n", {},
     "ConfigDbParser:", nullptr},
    {"tabs_only", u"\t\t\t\n\n\n", {}, "ConfigDbParser:", nullptr},
    // Line ends, sizes and odd characters.
    {"cr_only_line_ends",
     u"LOCALE\tde\rDB\tX\r",
     {{2, "ConfigDbParser: locale set to: [de"}},
     "ConfigDbParser:",
     nullptr},
    {"embedded_nul_ends_the_text",
     u"LOCALE\tde\n\0DB\tX\n"sv,
     {{2, "ConfigDbParser: locale set to: [de"}},
     "ConfigDbParser:",
     nullptr},
    {"one_megabyte_unknown_line", u"NOPE\t{1MB}\n", {}, "ConfigDbParser:",
     nullptr},
    {"hundred_thousand_lines",
     u"{100KLINES}LOCALE\tde\n",
     {{2, "ConfigDbParser: locale set to: [de"},
      {3, "ConfigDbParser: Lines parsed: [100002]!"}},
     "ConfigDbParser:",
     nullptr},
    {"unpaired_surrogates_in_keyword", u"\xDBFF\tDB\tX\n\xDC00", {},
     "ConfigDbParser:", nullptr},
};

// Every case runs the same sequence: start the add-on, add and fire the good task, add the
// malformed text as a second task without triggers, check the traces, fire the good task again and
// shut down.
TEST_F(BadInputExportsTest, TaskTexts) {
  for (const TaskTextCase& c : kTaskTextCases) {
    SCOPED_TRACE(c.name);
    initialize();
    const uint32_t good = addGoodTask();
    ASSERT_NE(good, 0u);
    const std::string key = c.name;
    fireGood(good, toU16(key + "-before"));
    // The good task has left traces of the same parser by now. Without this they could satisfy a
    // case's expectation or break its noErrorPrefix check.
    host_->clearTraces();

    const std::u16string text = substitute(std::u16string(c.text), tokens());
    // Even a text with nothing usable in it must yield a slot: malformed lines cost the task its
    // content, not its registration.
    EXPECT_NE(addTask(0x200, text, {}, u"Bad.Item", kBadKey), 0u);
    for (const Expect& e : c.expect) {
      // The prefix is streamed only when the check fails, and traced() never fails for a null
      // prefix, so no null pointer gets printed.
      EXPECT_TRUE(traced(e)) << "missing trace " << e.level << " " << e.prefix
                             << "\n" << allTraces();
    }
    if (c.noErrorPrefix != nullptr) {
      EXPECT_EQ(countTraces(0, c.noErrorPrefix), 0u) << allTraces();
    }
    if (c.neverTraced != nullptr) {
      EXPECT_FALSE(anyTraceContains(c.neverTraced)) << allTraces();
    }

    // The good task goes on, and what it wrote before stays.
    fireGood(good, toU16(key + "-after"));
    // Both counts are exactly 1: 0 would mean a lost row, and 2 a statement that ran twice.
    EXPECT_EQ(rowsWithKey(key + "-before"), 1);
    EXPECT_EQ(rowsWithKey(key + "-after"), 1);
    // Each case ends the add-on, because the next one adds its tasks with the same handles and
    // trigger keys.
    terminate();
    EXPECT_EQ(host_->outstanding(), 0);
  }
}

// ---------------------------------------------------------------------------
// A trigger's text and the host's input to it.

struct TriggerCase {
  // Unlike in TaskTexts, the table is emptied after each case here, so the literal key 'bad' can
  // serve all of them.
  const char* name;
  std::u16string_view trigger;  // tokens substituted; may hold NULs
  // Taken as it is, without token substitution.
  std::u16string_view itemId;   // the trigger's item (may hold a NUL)
  // Tokens are substituted here as well, which gives the megabyte value and the real table name in
  // the DROP TABLE value.
  std::u16string_view value;    // its text value (may hold a NUL)
  Expect expect[2];
  // Tells whether the statement really took effect, which the traces alone do not prove.
  long long rows;  // rows with k = 'bad' after one firing
};

// The bad task's own text: a disabled database task beside the good one.
constexpr std::u16string_view kTriggerTaskText =
    u"DB\tOff\tDSN\t\t{DSN}\t\t\t\t\tFALSE\n";

// In an SQL line the sixth field, counted with the keyword, disables the action when it is 0,
// while "no" leaves it enabled. A statement with any marker left in it, even a lone end marker, is
// traced and not run, hence 0 rows. The two-statement texts expect 1 row: what follows a lone CR
// or a NUL does not run as a second statement. An unpaired surrogate makes the database refuse the
// statement when it comes from the text or the item id, but not when it comes from the item's
// value.
const TriggerCase kTriggerCases[] = {
    {"sql_keyword_alone", u"SQL\n", u"Bad.Item", u"v", {}, 0},
    {"sql_condition_only",
     u"SQL\tcond\n",
     u"Bad.Item",
     u"v",
     {{0, "ConfigDbParser: Config TEXT line contains error: [cond]!"}},
     0},
    {"sql_no_statement",
     u"SQL\t\tGood\n",
     u"Bad.Item",
     u"v",
     {{0, "ConfigDbParser: Config TEXT line contains error: ["}},
     0},
    {"sql_empty_task",
     u"SQL\t\t\tINSERT INTO {T} (k) VALUES ('bad')\n",
     u"Bad.Item",
     u"v",
     {{0, "ConfigDbParser: Config TEXT line contains error: ["}},
     0},
    {"sql_unknown_task",
     u"SQL\t\tNoSuchTask\tINSERT INTO {T} (k) VALUES ('bad')\n",
     u"Bad.Item",
     u"v",
     {{1, "ConfigDbParser: task associated with current sql action is "
          "invalid. task id: NoSuchTask."},
      {0, "ConfigDbParser: Config TEXT line contains error: ["}},
     0},
    {"sql_disabled_action",
     u"SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\t\t0\n",
     u"Bad.Item",
     u"v",
     {{2, "ConfigDbParser: The action is DISABLED: INSERT INTO"}},
     0},
    {"sql_enabled_field_not_zero",
     u"SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\t\tno\n",
     u"Bad.Item",
     u"v",
     {{3, "ConfigDbParser: New action was created from line: ["}},
     1},
    {"sql_on_disabled_task",
     u"SQL\t\tOff\tINSERT INTO {T} (k) VALUES ('bad')\n",
     u"Bad.Item",
     u"v",
     {{2, "ConfigDbParser: The action is DISABLED: INSERT INTO"}},
     0},
    {"sql_statement_refused",
     u"SQL\t\tGood\tINSERT INTO no_such_table_4711 (k) VALUES ('bad')\n",
     u"Bad.Item",
     u"v",
     {{2, "ConnectionManager: Could not execute statement: INSERT INTO "
          "no_such_table_4711"},
      {0, "ConnectionManager: Native ODBC error ["}},
     0},
    {"placeholder_of_unknown_type",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-Bogus-%#')\n",
     u"Bad.Item",
     u"v",
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_of_unknown_item",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', "
     u"'#%-ItemValue%No.Such.Item-%#')\n",
     u"Bad.Item",
     u"v",
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_without_end_marker",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue')\n",
     u"Bad.Item",
     u"v",
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_start_marker_alone",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-')\n",
     u"Bad.Item",
     u"v",
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_end_marker_alone",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '-%#')\n",
     u"Bad.Item",
     u"v",
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"placeholder_empty",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%--%#')\n",
     u"Bad.Item",
     u"v",
     {{3, "ConnectionManager: Statement contains unreplaced placeholders: "
          "INSERT INTO"}},
     0},
    {"one_megabyte_statement",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '{1MB}')\n",
     u"Bad.Item",
     u"v",
     {{2, "ConnectionManager: Executed statement: INSERT INTO"}},
     1},
    {"one_megabyte_value",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue-%#')\n",
     u"Bad.Item",
     u"{1MB}",
     {{2, "ConnectionManager: Executed statement: INSERT INTO"}},
     1},
    {"one_megabyte_condition_name",
     u"SQL\t{1MB}\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n",
     u"Bad.Item",
     u"v",
     {},
     1},
    {"hundred_thousand_lines",
     u"{100KLINES}SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n",
     u"Bad.Item",
     u"v",
     {{2, "ConnectionManager: Executed statement: INSERT INTO"}},
     1},
    {"cr_only_line_ends",
     u"SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\r"
     u"SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\r",
     u"Bad.Item",
     u"v",
     {},
     1},
    {"embedded_nul_in_trigger_text",
     u"SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n\0"
     u"SQL\t\tGood\tINSERT INTO {T} (k) VALUES ('bad')\n"sv,
     u"Bad.Item",
     u"v",
     {},
     1},
    {"unpaired_surrogate_in_statement",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', 'a\xD800z')\n",
     u"Bad.Item",
     u"v",
     {{2, "ConnectionManager: Could not execute statement: INSERT INTO"},
      {0, "ConnectionManager: Native ODBC error ["}},
     0},
    {"unpaired_surrogate_in_item_id",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', "
     u"'#%-ItemItemID-%#')\n",
     u"Bad.\xDC00Item\xD800",
     u"v",
     {{2, "ConnectionManager: Could not execute statement: INSERT INTO"},
      {0, "ConnectionManager: Native ODBC error ["}},
     0},
    {"embedded_nul_in_item_id",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', "
     u"'#%-ItemItemID-%#')\n",
     u"Bad.Item\0tail"sv,
     u"v",
     {},
     1},
    {"unpaired_surrogate_in_value",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue-%#')\n",
     u"Bad.Item",
     u"\xDFFFx\xD83D",
     {},
     1},
    {"embedded_nul_in_value",
     u"SQL\t\tGood\tINSERT INTO {T} (k, v) VALUES ('bad', '#%-ItemValue-%#')\n",
     u"Bad.Item",
     u"ab\0cd'); DROP TABLE {T}; --"sv,
     {},
     1},
};

// Follows the same frame as TaskTexts, but the bad input now comes through a trigger: its text,
// its item id or the value the host reports. Each trigger fires once, and the rows in the table
// decide the outcome.
TEST_F(BadInputExportsTest, TriggerTextsAndHostInput) {
  for (const TriggerCase& c : kTriggerCases) {
    SCOPED_TRACE(c.name);
    initialize();
    const uint32_t good = addGoodTask();
    ASSERT_NE(good, 0u);
    const std::string key = c.name;
    fireGood(good, toU16(key + "-before"));
    host_->clearTraces();

    // Built once per case and used for all three texts below, since the list holds strings of more
    // than a million characters.
    const auto values = tokens();
    // The copy keeps an embedded NUL; the c_str() calls further down are what cut the id there.
    // "Bad.Item\0tail" is thus known to the host, added and fired as "Bad.Item".
    const std::u16string itemId(c.itemId);
    const std::u16string value = substitute(std::u16string(c.value), values);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The explicit length keeps a NUL inside the value as part of the string. A call that takes
    // only a pointer would stop there, and the embedded-NUL case would then send just "ab".
    v.bstrVal = SysAllocStringLen(value.data(),
                                  static_cast<uint32_t>(value.size()));
    // The host knows the item by the id the add-on can see (up to a NUL).
    host_->setItem(std::u16string(itemId.c_str()), u"", v, 0xC0,
                   TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
    // This task's own text declares only the disabled database task Off. Most triggers name Good
    // instead, which belongs to the task added before, so these cases also need database tasks to
    // be found by name across tasks.
    const uint32_t slot =
        addTask(0x200, substitute(std::u16string(kTriggerTaskText), values),
                {substitute(std::u16string(c.trigger), values)}, itemId,
                kBadKey);
    ASSERT_NE(slot, 0u);
    fire(slot, kBadKey, std::u16string(itemId.c_str()));
    for (const Expect& e : c.expect) {
      EXPECT_TRUE(traced(e)) << "missing trace " << e.level << " " << e.prefix
                             << "\n" << allTraces();
    }
    EXPECT_EQ(rowsWithKey("bad"), c.rows) << allTraces();

    fireGood(good, toU16(key + "-after"));
    EXPECT_EQ(rowsWithKey(key + "-before"), 1);
    EXPECT_EQ(rowsWithKey(key + "-after"), 1);
    // Counts the whole table: the two rows of the good task plus those of the case, so 3 for
    // one_megabyte_value. This also catches a row that landed under another key, and a table that
    // the DROP TABLE inside a value had removed.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + table_),
              std::optional<std::string>(std::to_string(2 + c.rows)));
    terminate();
    EXPECT_EQ(host_->outstanding(), 0);
    OdbcConnection admin;
    ASSERT_TRUE(admin.connect(admin_).ok());
    // The next case counts 'bad' rows and the total again, so both must start from nothing.
    admin.exec("DELETE FROM " + table_);
  }
}

// The values a one-megabyte case wrote arrived whole.
TEST_F(BadInputExportsTest, HugeValuesArriveWhole) {
  // The row counts of the table-driven test show that a huge row arrived, but not that it is
  // complete; this test measures the stored text itself. It leaves the shutdown to TearDown.
  initialize();
  host_->setItem(u"Big", u"", TestHost::text(std::u16string(1 << 20, u'y')),
                 0xC0, TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
  const uint32_t slot = addTask(
      0x300, substitute(u"DB\tBig\tDSN\t\t{DSN}\n", tokens()),
      {substitute(u"SQL\t\tBig\tINSERT INTO {T} (k, v) VALUES ('big', "
                  u"'#%-ItemValue-%#')\n",
                  tokens())},
      u"Big", kBadKey);
  ASSERT_NE(slot, 0u);
  fire(slot, kBadKey, u"Big");
  // SQLite's length() counts characters of a text, so the expected number is the 1048576 that went
  // in; a value cut short anywhere on the way gives less.
  EXPECT_EQ(scalar("SELECT length(v) FROM " + table_ + " WHERE k = 'big'"),
            std::optional<std::string>(std::to_string(1 << 20)));
}

// ---------------------------------------------------------------------------
// A store file edited by hand while its statements wait for the server.

enum class Edit { kTruncateLast, kByteOrderMark, kLongRecord, kCrOnly };

struct StoreCase {
  const char* name;
  // Selects the branch that rewrites the store file while the server is down.
  Edit edit;
  // The numbers the table holds after the replay and one more firing (4),
  // in the order they arrived; 0 stands for the long record's row.
  std::vector<int> expected;
  // Checked after the replay, so the trace may come from any moment between adding the task and
  // the last row.
  Expect expect;
};

// Statements 1 to 3 are stored and 4 is fired after the replay. A halved third record fails alone,
// which leaves 1, 2, 4. With lone CRs the file has no line end that separates records, so
// everything fails as stored statement 1 and only 4 arrives. The byte order mark must cost
// nothing, and the appended long record comes in its place, after 3.
const StoreCase kStoreCases[] = {
    {"truncated_last_record",
     Edit::kTruncateLast,
     {1, 2, 4},
     {0, "Connection: Could not execute stored statement 3: "}},
    {"byte_order_mark", Edit::kByteOrderMark, {1, 2, 3, 4},
     {2, "Connection: Succesfully writen "}},
    {"record_of_100k_characters", Edit::kLongRecord, {1, 2, 3, 0, 4},
     {2, "Connection: Succesfully writen "}},
    {"cr_only_line_ends", Edit::kCrOnly, {4},
     {0, "Connection: Could not execute stored statement 1: "}},
};

TEST_F(BadInputExportsTest, StoreFileEditedBeforeReplay) {
  // The test stops and restarts the server, so it asks for an isolated one and does not pull the
  // shared server from under other tests.
  DbServers& servers = DbServers::isolated("bad-input-store",
                                           DbServers::kPostgreSql);
  const std::string pgAdmin =
      testing::adminConnectionText(servers, testing::TestDb::kPostgreSql);
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char folderTemplate[] = "/tmp/octdb_bad_store_XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  // Set before the first initialize(), and kept for all cases because they share one host.
  host_->setStoreFolder(toU16(folder));
  const std::string table = "bad_store_" + std::to_string(::getpid());
  // The file name begins with the name of the database task, "Line", which is also passed to
  // taskDbLine below; the two must stay the same.
  const std::string storePath = folder + "/Line_store.sql";

  // Reads the numbers without an ORDER BY: the table is new for each case and only inserted into,
  // so its own row order is taken as the order of arrival. Any failure gives an empty list, which
  // lets the waiting loop below simply try again.
  const auto sequence = [&] {
    std::vector<int> seqs;
    OdbcConnection admin;
    if (!admin.connect(pgAdmin).ok()) return seqs;
    OdbcStatement statement(admin);
    if (!statement.execDirect(toU16("SELECT seq, length(v) FROM " + table))
             .ok()) {
      return seqs;
    }
    while (auto row = statement.fetchRow()) {
      // A NULL in seq becomes -1, a number that no case expects.
      const int seq = std::stoi((*row)[0].value_or("-1"));
      // The long record carries seq 0 and a value of 100000 characters.
      if (seq == 0 && (*row)[1].value_or("") != "100000") {
        // Marks a long record that arrived incomplete, so that the comparison fails although its
        // row is there.
        seqs.push_back(-2);
      } else {
        seqs.push_back(seq);
      }
    }
    return seqs;
  };
  // The key 7 must match the trigger definition below. The item's value is set first because the
  // statement picks it up during the firing.
  const auto fireSeq = [&](uint32_t slot, int seq) {
    host_->setItem(u"Line.Counter", u"", TestHost::i4(seq), 0xC0, {0, 0});
    fire(slot, 7, u"Line.Counter");
  };

  for (const StoreCase& c : kStoreCases) {
    SCOPED_TRACE(c.name);
    servers.startPg();
    {
      // The inner block ends this connection's life before the server is stopped further down.
      OdbcConnection admin;
      ASSERT_TRUE(admin.connect(pgAdmin).ok());
      admin.exec("DROP TABLE " + table);
      ASSERT_TRUE(admin.exec("CREATE TABLE " + table +
                             " (seq INTEGER, v TEXT)")
                      .ok());
    }
    initialize();
    host_->clearTraces();
    // The store has room for 100 statements, far more than the three fired during the outage, so
    // none is missing for want of space.
    const std::u16string config =
        toU16("SQL_COMMANDSTORE\t100\n" +
              testing::taskDbLine(servers, testing::TestDb::kPostgreSql,
                                  "Line"));
    // The placeholder stands without quotes because seq is an integer column: a value of 2 gives
    // VALUES (2, 'fired').
    const std::u16string action =
        toU16("SQL\t\tLine\tINSERT INTO " + table +
              " (seq, v) VALUES (#%-ItemValue-%#, 'fired')\n");
    OCTItem item{};
    item.itemId = u"Line.Counter";
    OCTTriggerDef trigger{7, action.c_str(), &item};
    uint32_t key = 0;
    OCTItem* ref = nullptr;
    uint32_t* keys = &key;
    OCTItem** refs = &ref;
    uint32_t slot = 0;
    // The server is still running at this point, so the firings below meet a server that went away
    // after the task was set up, not one that was never there. The export is called directly, and
    // a failure ends the test at once.
    ASSERT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(0x400), config.c_str(),
                         1, &trigger, 1, &item, &slot, &keys, &refs),
              OCT_OK);

    servers.stopPg();
    // fire() still demands OCT_OK and a returned host block for each of these, although no
    // database can take the statement.
    for (int seq = 1; seq <= 3; ++seq) fireSeq(slot, seq);
    std::string content;
    {
      // Binary mode keeps the line ends byte for byte, which the edits below rely on.
      std::ifstream in(storePath, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
    }
    // One line end per stored statement is the ground the edits stand on: they look for the last
    // record by its line ends. A file left over from the case before would show up here as well.
    ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 3)
        << content << "\n" << allTraces();
    switch (c.edit) {
      case Edit::kTruncateLast:
        // The last record loses its line end and the second half of it.
        content.resize(content.size() - 2);
        // The first resize took off the CR and LF, so rfind now finds the end of the second
        // record. If that is at index 99 and 180 bytes remain, the new size is 100 + 80 / 2 = 140:
        // two whole records and the first half of the third.
        content.resize(content.rfind('\n') + 1 +
                       (content.size() - content.rfind('\n') - 1) / 2);
        break;
      case Edit::kByteOrderMark:
        // These three bytes are the UTF-8 form of the byte order mark, as some editors put it in
        // front of a file they save.
        content = "\xEF\xBB\xBF" + content;
        break;
      case Edit::kLongRecord:
        // Has the same form and CR LF ending as the stored records. The number 0 marks its row for
        // sequence(), which also checks the length of 100000.
        content += "INSERT INTO " + table + " (seq, v) VALUES (0, '" +
                   std::string(100000, 'L') + "')\r\n";
        break;
      case Edit::kCrOnly:
        for (size_t at = content.find("\r\n"); at != std::string::npos;
             at = content.find("\r\n", at + 1)) {
          // Removes the LF and keeps the CR. The search resumes right behind that CR, and at the
          // end the file holds no LF at all.
          content.erase(at + 1, 1);
        }
        break;
    }
    {
      // Writes the edited file while the server is still down, so that no replay can read it half
      // changed. The block closes the stream and flushes its bytes before the server comes back.
      std::ofstream out(storePath, std::ios::binary | std::ios::trunc);
      out << content;
    }
    servers.startPg();

    // The reconnection timer retries 5 seconds after the first store; then
    // the store thread replays the file and empties it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto replayed = [&] {
      std::error_code error;
      // file_size has to run before error is looked at, hence this order. For a missing file it
      // reports an error and not 0, so only an existing, emptied file counts as replayed.
      return std::filesystem::file_size(storePath, error) == 0 && !error;
    };
    while (!replayed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(replayed()) << allTraces();
    // Fired only after the store file is empty, so that this row comes behind the replayed ones;
    // sent earlier, it could get ahead of them and upset the expected order.
    fireSeq(slot, 4);
    // Waits for the number of rows only and shares the 60 seconds with the wait above. Wrong or
    // surplus rows end the loop as well and are then caught by the comparison.
    while (sequence().size() < c.expected.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(sequence(), c.expected) << allTraces();
    EXPECT_TRUE(traced(c.expect))
        << "missing trace " << c.expect.prefix << "\n" << allTraces();
    // Ends the add-on before the next case drops the table and adds its task again with the same
    // handle and key.
    terminate();
    EXPECT_EQ(host_->outstanding(), 0);
  }
  OdbcConnection admin;
  if (admin.connect(pgAdmin).ok()) admin.exec("DROP TABLE " + table);
  // The folder serves all cases, so it goes only after the last one.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace octdb

/*
 * Feeds TAB-separated configuration texts to a ConfigDbParser and checks what comes of them: the
 * traces the host receives, the tasks in the parser's map, the settings and the actions added to a
 * trigger item. The fixture installs a recording host table before it makes the parser and removes
 * it after the parser is gone, so creation and destruction are recorded too. A text parsed without
 * an item is a task text and fills the task map; with an item it is a trigger text whose action
 * lines refer to those tasks by name. Most tests are tables of cases. Some start each case with a
 * fresh parser, others build on the state the earlier lines left, so the order of cases matters
 * there. Several settings are also published process-wide through static functions, and these are
 * checked beside the parser's own values.
 */
#include "config/config_db_parser.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "actions/config_db_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "config/time_zone_mode.h"
#include "db/helper.h"
#include "gtest/gtest.h"
#include "host/host_interface.h"
#include "port/text.h"
#include "testing/counting_host.h"
#include "testing/db_servers.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// The constant only gives the registration a place to run during static initialization, before the
// tests start. The test framework takes ownership of the environment object, so nothing here
// deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

// The SQLite data source of the test servers, and one that does not exist.
constexpr const char* kDsn = "octdb_sqlite";
constexpr const char* kMissingDsn = "octdb_cfg_no_such_dsn";

// One expected host trace. A text ending in '*' matches every text that
// begins with the part before it.
struct Expected {
  // In the texts expected here 0 goes with errors, 1 with warnings, and 2 and 3 with reports of
  // normal work.
  uint32_t level;
  std::string text;
};

// A host trace copied out in UTF-8, so that it compares with plain literals and stays valid after
// the host's list is cleared.
struct Received {
  uint32_t level;
  std::string text;
};

bool matches(const Expected& e, const Received& r) {
  // The level is compared first and has no wildcard: the right text at the wrong level is a
  // mismatch.
  if (e.level != r.level) return false;
  if (!e.text.empty() && e.text.back() == '*') {
    // Both sides are cut to the length before the '*'. For "ab*" the first two characters count,
    // so "abc" matches, while the shorter "a" compares unequal instead of reading past its end.
    return r.text.compare(0, e.text.size() - 1, e.text, 0,
                          e.text.size() - 1) == 0;
  }
  return e.text == r.text;
}

// Lays out the traces like the expected list in expectTraces, one "  [level] text" per line, so
// that the two can be compared by eye in a failure message.
std::string show(const std::vector<Received>& traces) {
  std::string s;
  for (const Received& r : traces) {
    s += "  [" + std::to_string(r.level) + "] " + r.text + "\n";
  }
  return s;
}

// Test texts are written in UTF-8 and converted here, because the parser and the tasks work with
// WString.
WString w(const std::string& utf8) { return port::fromUtf8(utf8); }

// A line of fields joined by TABs.
std::string line(const std::vector<std::string>& fields) {
  std::string s;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The TAB goes before each field except the first, so empty fields keep their position: {"1",
    // "DSN", "", "x"} becomes 1, TAB, DSN, two TABs, x. An empty last field leaves a TAB at the
    // end of the line.
    if (i != 0) s += '\t';
    s += fields[i];
  }
  return s;
}

// Each test gets its own host recorder and parser. The parser is held by a raw pointer that owns
// one reference; a test that releases it itself must set the pointer to null, or the destructor
// would release it a second time.
class ConfigDbParserTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The name must equal the constant because the
  // expected traces spell out the data source name.
  static void SetUpTestSuite() {
    // Before any ODBC handle: the driver manager reads the project's ini
    // files.
    ASSERT_EQ(kDsn, testing::DbServers::instance().sqliteDsn());
  }

  ConfigDbParserTest() {
    // The host table has to be in place before renew(), since the parser's constructor already
    // sends a trace.
    setHostTable(&host_.table());
    renew();
  }
  ~ConfigDbParserTest() override {
    // Null when a test has released the parser itself to look at what its destruction does.
    if (parser_ != nullptr) parser_->release();
    // Comes after the release, because the parser still reports its destruction through the table.
    // The recorder is a member and therefore outlives this body.
    setHostTable(nullptr);
  }

  // A new parser in place of the current one; the traces are cleared.
  void renew() {
    if (parser_ != nullptr) parser_->release();
    // The new object starts with one reference, which belongs to the fixture and is given back by
    // release().
    parser_ = new ConfigDbParser;
    // Drops the destruction trace of the old parser and the creation trace of the new one, so that
    // a test sees just the traces of its own texts.
    host_.clearTraces();
  }

  // Without an item the text is read as a task text, where action lines are ignored; with one it
  // is read as that item's trigger text. The result is expected to be 1 even for texts full of
  // mistakes: those show up in the traces, not in the return value.
  void parse(const std::string& text, ConfigTriggerItem* item = nullptr) {
    EXPECT_EQ(1, parser_->parse(w(text).c_str(), item));
  }

  std::vector<Received> traces() const {
    std::vector<Received> out;
    for (const auto& t : host_.traces()) {
      // The parser's traces belong to no particular host task, so the task pointer that comes with
      // each must be null.
      EXPECT_EQ(nullptr, t.task);
      out.push_back({t.level, port::toUtf8(t.text)});
    }
    return out;
  }

  // Demands the complete trace in its order: a missing, extra or swapped entry fails. One check at
  // the end prints both lists in full instead of stopping at the first difference.
  void expectTraces(const std::vector<Expected>& expected) {
    const std::vector<Received> got = traces();
    // The sizes are compared first, and the loop runs only while they agree, so expected[i] cannot
    // run past its end.
    bool same = got.size() == expected.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
      same = matches(expected[i], got[i]);
    }
    std::string want;
    for (const Expected& e : expected) {
      want += "  [" + std::to_string(e.level) + "] " + e.text + "\n";
    }
    EXPECT_TRUE(same) << "expected:\n" << want << "received:\n" << show(got);
  }

  // findTask hands out a reference of its own, which the returned holder takes over and gives
  // back. The holder is empty if the map has no task of that name.
  KelCmnRef<ConfigDbTask> task(const std::string& name) const {
    return KelCmnRef<ConfigDbTask>(parser_->findTask(w(name).c_str()));
  }

  // Declared before the parser pointer and destroyed after the destructor body has run, so it can
  // still record the parser's last trace.
  testing::CountingHost host_;
  ConfigDbParser* parser_ = nullptr;
};

// Configuration texts and everything the host trace receives for them.
TEST_F(ConfigDbParserTest, TaskTextsAndTheirReports) {
  // Just the fields up to the database. With no enable field the task counts as enabled and really
  // connects.
  const std::string sqlite = line({"1", "DSN", "", kDsn});
  // The same data source with "false" in field 8, which disables the task: it is created without
  // connecting, so no connection trace appears.
  const std::string off =
      line({"OFF", "DSN", "", kDsn, "", "", "", "", "false"});
  // A case lists the whole trace its text must produce, not just the interesting line, so
  // unexpected extra reports fail as well.
  struct Case {
    const char* what;
    std::string text;
    std::vector<Expected> reports;
  };
  // The expected line count is one above the lines read: one line with LF gives 2, and the two
  // lines of "#a\n#b" give 3. A handled keyword that ends the text directly is not counted, so
  // "#x\nTIMEFORMAT_STORE" gives 2. A database line whose connection fails or whose type is
  // unknown still creates a task; one lacking its name or type does not. Double quotes are dropped
  // from values here, as SELECT "1" becoming SELECT 1 shows.
  const Case cases[] = {
      {"empty text", "", {{3, "ConfigDbParser: Lines parsed: [1]!"}}},
      {"three empty lines", "\n\r\n\n",
       {{3, "ConfigDbParser: Lines parsed: [4]!"}}},
      {"last line without LF", "#a\n#b",
       {{3, "ConfigDbParser: Lines parsed: [3]!"}}},
      {"enabled database line",
       "DB\t" + sqlite + "\r\n",
       {{2, "ConfigDbTask: Connected to data source: octdb_sqlite"},
        {3, "ConfigDbParser: New database task created from line: [" +
                sqlite + "]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"unreachable data source",
       "DB\t" + line({"2", "DSN", "", kMissingDsn}) + "\n",
       {{0, std::string("ConfigDbTask: Could not connect to data source: ") +
                kMissingDsn},
        {0, "ConfigDbTask: Native ODBC error [*"},
        {3, "ConfigDbParser: New database task created from line: [" +
                line({"2", "DSN", "", kMissingDsn}) + "]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"unknown connection type", "DB\t3\tdsn\n",
       {{0, "ConfigDbTask: Invalid connection type requested: dsn"},
        {3, "ConfigDbParser: New database task created from line: "
            "[3\tdsn]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"disabled database line", "DB\t" + off + "\n",
       {{2, "ConfigDbParser: Connection - OFF is DISABLED"},
        {3, "ConfigDbParser: New database task created from line: [" + off +
                "]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"lower-case keyword behind leading TABs", "\t\tdB\t" + off + "\n",
       {{2, "ConfigDbParser: Connection - OFF is DISABLED"},
        {3, "ConfigDbParser: New database task created from line: [" + off +
                "]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"values in double quotes",
       "DB\t\"Q\"\t\"DSN\"\t\t\"octdb_sqlite\"\t\t\t\t\t\"FALSE\"\n",
       {{2, "ConfigDbParser: Connection - Q is DISABLED"},
        {3, "ConfigDbParser: New database task created from line: "
            "[Q\tDSN\t\toctdb_sqlite\t\t\t\t\tFALSE]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"database line without type", "DB\tX\n",
       {{0, "ConfigDbParser: Config DB line contains error: [X]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"database line without name", "DB\t\tDSN\t\toctdb_sqlite\n",
       {{0, "ConfigDbParser: Config DB line contains error: "
            "[\tDSN\t\toctdb_sqlite]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"comment with fields", "#DB\t" + sqlite + "\n",
       {{3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"passed-over and unlisted keywords",
       "ITEM\ta\nitem\tb\nSQL_TIMEFORMAT\tx\nDBR\tx\nFILE\tx\n DB\t" +
           sqlite + "\n",
       // The DB line behind a blank is passed over, with a warning.
       {{1, "ConfigDbParser: task text, line 6: the keyword DB is followed by blanks, not by a "
            "TAB - the fields of a line are separated by TABs; the line is passed over !"},
        {3, "ConfigDbParser: Lines parsed: [7]!"}}},
      {"handled keyword alone", "LOCALE\r\nDB\nINIT\n",
       {{3, "ConfigDbParser: Lines parsed: [4]!"}}},
      {"handled keyword at the end of the text", "#x\nTIMEFORMAT_STORE",
       {{3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"lines ending in CR alone", "LOCALE\tde-DE\rDB\t" + sqlite + "\r",
       {{2, "ConfigDbParser: locale set to: [de-DE]!"},
        {1, "ConfigDbParser: task text, line 1 ends with a CR alone: the text up to the next LF "
            "is read as part of that line and passed over - end the lines with LF or CR LF !"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"locale", "LOCALE\tde-DE\tignored\n",
       {{2, "ConfigDbParser: locale set to: [de-DE]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"unlisted locale", "LOCALE\tDE-de\n",
       {{2, "ConfigDbParser: locale set to: [en-US]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"empty locale before a field", "LOCALE\t\tfr-FR\n",
       {{2, "ConfigDbParser: locale set to: [en-US]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"locale without value", "LOCALE\t\r\nLOCALE\t\"\"\n",
       {{0, "ConfigDbParser: Config LOCALE line contains error: []!"},
        {0, "ConfigDbParser: Config LOCALE line contains error: []!"},
        {3, "ConfigDbParser: Lines parsed: [3]!"}}},
      {"time base", "TIMEFORMAT_STORE\tlocal\nTIMEFORMAT_STORE\t\tx\n",
       {{3, "ConfigDbParser: Time format store set to: [local]!"},
        {3, "ConfigDbParser: Time format store set to: [utc]!"},
        {3, "ConfigDbParser: Lines parsed: [3]!"}}},
      {"time base without value", "TIMEFORMAT_STORE\t\n",
       {{0, "ConfigDbParser: Config TIMEFORMAT_STORE line contains error: "
            "[]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"store count", "SQL_COMMANDSTORE\t\"0x10\"\n",
       {{3, "ConfigDbParser: Number of SQL commands to store set to: 16 !"},
        {3, "ConfigDbParser: Number of storable commands set to: [16]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"store count without value", "SQL_COMMANDSTORE\t\n",
       {{0, "ConfigDbParser: Config SQL_COMMANDSTORE line contains error: "
            "[]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"timestamp mask", "SQL_TIMESTAMPFORMAT\tYYYY-mm-dd HH:MM:SS.FFF\n",
       {{3, "ConfigDbParser: Timestamp format succesfully set !"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"timestamp mask without value", "SQL_TIMESTAMPFORMAT\t\tYYYY\n",
       {{0, "ConfigDbParser: Config SQLTIMESTAMP_FORMAT line contains "
            "error: [\tYYYY]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"init line without statement", "INIT\tnone\n",
       {{0, "ConfigDbParser: Config INIT line contains error: [none]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"init line for an unknown task", "SQL_INIT\tnone\tSELECT \"1\"\n",
       {{3, "ConfigDbParser: Created new init action out of line: "
            "[none\tSELECT 1]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}}},
      {"action line in a task's text", "SQL\t\t1\tSELECT 1\t\t1\n",
       {{3, "ConfigDbParser: Lines parsed: [2]!"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh parser for each case: a task left from an earlier case would add a replacement
    // warning, and the traces must start empty.
    renew();
    parse(c.text);
    expectTraces(c.reports);
  }
}

TEST_F(ConfigDbParserTest, NullTextIsEmpty) {
  // A null text reads like an empty one: no crash, no task, and a line count of 1.
  EXPECT_EQ(1, parser_->parse(nullptr, nullptr));
  expectTraces({{3, "ConfigDbParser: Lines parsed: [1]!"}});
  EXPECT_EQ(0u, parser_->tasks().count());
}

// Fields are counted from 0 behind the keyword: name, type, server with optional port, database,
// user, password, two option words and the enable field. What follows field 8 is ignored.
TEST_F(ConfigDbParserTest, DatabaseLineFields) {
  struct Case {
    std::vector<std::string> fields;  // behind the keyword
    // An empty server field becomes "localhost", but ":1433" keeps an empty server, because the
    // field itself is not empty. Blanks around a name stay.
    const char* server;
    // Read from the digits behind the first colon up to the first other character, then cut to 16
    // bits: "12ab" gives 12, "a:1:2" gives 1, and 70000 gives 70000 - 65536 = 4464. No colon or no
    // digits gives 0.
    int32_t port;
    const char* database;
    const char* user;
    const char* password;
    // Each option word counts only in its own field, 6 for REPLACE_BOOL and 7 for
    // SEPARATOR_SEMICOLON, in either letter case. The cases with the word in the other field
    // expect 0.
    int replaceBool;
    int semicolon;
    // An absent field 8 enables the task, and so does "TRUE". The lower-case "true", "no" and a
    // present but empty field all give 0 in these cases.
    int enabled;
  };
  // Most lines are disabled (field 8) so that they do not connect.
  const Case cases[] = {
      {{"T", "DSN", "", kMissingDsn}, "localhost", 0, kMissingDsn, "", "", 0,
       0, 1},
      {{"T", "DSN", "dbhost:1433", "d", "u", "p", "", "", "no"}, "dbhost",
       1433, "d", "u", "p", 0, 0, 0},
      {{"T", "DSN", ":1433", "", "", "", "", "", "no"}, "", 1433, "", "", "",
       0, 0, 0},
      {{"T", "DSN", "dbhost:", "", "", "", "", "", "no"}, "dbhost", 0, "", "",
       "", 0, 0, 0},
      {{"T", "DSN", "dbhost:70000", "", "", "", "", "", "no"}, "dbhost",
       70000 & 0xFFFF, "", "", "", 0, 0, 0},
      {{"T", "DSN", "dbhost:12ab", "", "", "", "", "", "no"}, "dbhost", 12, "",
       "", "", 0, 0, 0},
      {{"T", "DSN", "a:1:2", "", "", "", "", "", "no"}, "a", 1, "", "", "", 0,
       0, 0},
      {{"T", "DSN", "dbhost", "", "", "", "", "", "no"}, "dbhost", 0, "", "",
       "", 0, 0, 0},
      {{"T", "DSN", " spaced ", "", "", "", "", "", "no"}, " spaced ", 0, "",
       "", "", 0, 0, 0},
      {{"T", "DSN", "", "", "", "", "replace_bool", "Separator_Semicolon",
        "no"},
       "localhost", 0, "", "", "", 1, 1, 0},
      {{"T", "DSN", "", "", "", "", "", "REPLACE_BOOL", "no"}, "localhost", 0,
       "", "", "", 0, 0, 0},
      {{"T", "DSN", "", "", "", "", "SEPARATOR_SEMICOLON", "", "no"},
       "localhost", 0, "", "", "", 0, 0, 0},
      {{"T", "DSN", "", kDsn, "", "", "REPLACE_BOOL", "SEPARATOR_SEMICOLON",
        "TRUE"},
       "localhost", 0, kDsn, "", "", 1, 1, 1},
      {{"T", "DSN", "", "", "", "", "", "", "true"}, "localhost", 0, "", "",
       "", 0, 0, 0},
      {{"T", "DSN", "", "", "", "", "", "", "", "TRUE"}, "localhost", 0, "",
       "", "", 0, 0, 0},  // an empty but present field 8 disables
      {{"T", "DSN", "", "", "", "", "", "", "no", "ignored"}, "localhost", 0,
       "", "", "", 0, 0, 0},
      {{"T", "DSN", "", "", "", "pa\"ss\"", "", "", "no"}, "localhost", 0, "",
       "", "pass", 0, 0, 0},
      // Seventeen hexadecimal digits are not the enciphered form.
      {{"T", "DSN", "", "", "", "0123456789ABCDEF0", "", "", "no"},
       "localhost", 0, "", "", "0123456789ABCDEF0", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string text = "DB\t" + line(c.fields) + "\n";
    SCOPED_TRACE(text);
    // With a fresh parser, a line that made no task cannot pass by finding the T of the case
    // before it.
    renew();
    parse(text);
    KelCmnRef<ConfigDbTask> t = task("T");
    ASSERT_TRUE(t);
    EXPECT_EQ(WString(OCT_T("T")), t->getName());
    EXPECT_EQ(WString(OCT_T("DSN")), t->getType());
    EXPECT_EQ(w(c.server), t->getServer());
    EXPECT_EQ(c.port, t->getPort());
    EXPECT_EQ(w(c.database), t->getDatabase());
    EXPECT_EQ(w(c.user), t->getUser());
    EXPECT_EQ(w(c.password), t->getPassword());
    EXPECT_EQ(c.replaceBool, t->getReplaceBool());
    EXPECT_EQ(c.semicolon, t->getSemicolonSeparator());
    EXPECT_EQ(c.enabled, t->getEnabled());
    // Being disabled, or failing to connect, does not make a task invalid. That takes an init line
    // for a task without a connection, as a later test shows.
    EXPECT_EQ(1, t->getValidated());
    // Only an enabled task has connections.
    EXPECT_EQ(c.enabled == 1, t->getKind() != ConfigDbTask::Kind::kNone);
  }
}

TEST_F(ConfigDbParserTest, EncipheredPasswordIsDecoded) {
  // Of the enciphered shape: 18 upper-case hexadecimal digits.
  const std::string hex = "0123456789ABCDEF00";
  parse("DB\t" + line({"T", "DSN", "", "", "", hex, "", "", "no"}) + "\n");
  KelCmnRef<ConfigDbTask> t = task("T");
  ASSERT_TRUE(t);
  // The expected value comes from the same helper the tasks rely on, so this test is about whether
  // the parser decodes the field, not about the result of the decoding itself.
  const WString decoded = Helper::decodePassword(w(hex).c_str());
  EXPECT_EQ(decoded, t->getPassword());
  // Without this check the test would also pass if the helper returned its input unchanged and the
  // parser had decoded nothing.
  EXPECT_NE(w(hex), t->getPassword());
}

// Masking goes by position alone: a non-empty field 5 becomes three asterisks whatever its length,
// and the other fields and TABs stay as they are. A line with fewer fields, or with an empty field
// 5, comes back unchanged, even if the name and type before it are empty.
TEST_F(ConfigDbParserTest, MaskPassword) {
  struct Case {
    // The text behind the keyword DB and its TAB, the same part that the reports show in brackets.
    std::string rest;
    std::string shown;
  };
  const Case cases[] = {
      {line({"1", "DSN", "h", "d", "u", "secret"}),
       line({"1", "DSN", "h", "d", "u", "***"})},
      {line({"1", "DSN", "h", "d", "u", "secret", "REPLACE_BOOL", "", "TRUE"}),
       line({"1", "DSN", "h", "d", "u", "***", "REPLACE_BOOL", "", "TRUE"})},
      {line({"", "", "", "", "", "s"}), line({"", "", "", "", "", "***"})},
      {line({"1", "DSN", "h", "d", "u", "", "x"}),
       line({"1", "DSN", "h", "d", "u", "", "x"})},  // no password to hide
      {line({"1", "DSN", "h", "d", "u"}), line({"1", "DSN", "h", "d", "u"})},
      {line({"1", "DSN", "h", "d", "u"}) + "\t",
       line({"1", "DSN", "h", "d", "u"}) + "\t"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(w(c.shown), ConfigDbParser::maskPassword(w(c.rest)));
  }
}

// Whatever becomes of a database line, its password never reaches the host.
TEST_F(ConfigDbParserTest, PasswordNeverReachesTheHostTrace) {
  const std::string secret = "Sup3r-Secret";
  const std::string hex = "0123456789ABCDEF00";
  const WString decoded = Helper::decodePassword(w(hex).c_str());
  // The lines take the password through different outcomes: connected, replaced, unreachable,
  // disabled, rejected for its empty name, quoted and enciphered. The store count comes first, so
  // that enabled tasks open their store connection as well and its reports are covered too.
  const std::string text =
      "SQL_COMMANDSTORE\t3\n"
      "DB\t" + line({"A", "DSN", "", kDsn, "writer", secret}) + "\n" +
      "DB\t" + line({"A", "DSN", "", kDsn, "writer", secret, "", "", "TRUE"}) +
      "\n" +
      "DB\t" + line({"B", "DSN", "", kMissingDsn, "writer", secret}) + "\n" +
      "DB\t" + line({"C", "DSN", "", kDsn, "writer", secret, "", "", "no"}) +
      "\n" +
      "DB\t" + line({"", "DSN", "", kDsn, "writer", secret}) + "\n" +
      "DB\t" + line({"E", "DSN", "", kDsn, "writer", "\"" + secret + "\""}) +
      "\n" +
      "DB\t" + line({"F", "DSN", "", kDsn, "writer", hex}) + "\n" +
      "INIT\tA\tSELECT 1\n";
  parse(text);
  const std::vector<Received> got = traces();
  size_t masked = 0;
  for (const Received& r : got) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(std::string::npos, r.text.find(secret));
    // The first part alone is searched for as well, so a password that is cut short in a trace is
    // still noticed.
    EXPECT_EQ(std::string::npos, r.text.find("Sup3r"));
    EXPECT_EQ(std::string::npos, r.text.find(hex));
    // Searching for an empty string succeeds at position 0 and would fail this check for every
    // trace.
    if (!decoded.empty()) {
      EXPECT_EQ(std::string::npos, r.text.find(port::toUtf8(decoded)));
    }
    // The user name directly before the mask shows that field 5 was replaced in its place, rather
    // than the whole line being left out.
    if (r.text.find("writer\t***") != std::string::npos) ++masked;
  }
  // Every one of the seven database lines is reported, masked.
  EXPECT_EQ(7u, masked) << show(got);
  // Masking touches the reports only: the tasks keep the real password, for E without its double
  // quotes.
  EXPECT_EQ(w(secret), task("A")->getPassword());
  EXPECT_EQ(w(secret), task("E")->getPassword());
}

TEST_F(ConfigDbParserTest, StoreCountValues) {
  struct Case {
    const char* value;
    uint32_t maximum;
  };
  // The number is read with C prefixes: 0x for hexadecimal, a leading 0 for octal. Reading stops
  // at the first character that does not fit, so "010" is 8, "08" stops after the 0 and gives 0,
  // and "25abc" is 25. Values too large for 32 bits end at 0xFFFFFFFF, and "-1" lands there too.
  const Case cases[] = {
      {"100", 100},         {"0x10", 16},          {"0X1f", 31},
      {"010", 8},           {"08", 0},             {"25abc", 25},
      {"abc", 0},           {"0", 0},              {"0x", 0},
      {" 7", 7},            {"+9", 9},             {"-1", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},                 {"4294967296", 0xFFFFFFFFu},
      {"99999999999999999999", 0xFFFFFFFFu},       {"0xFFFFFFFF", 0xFFFFFFFFu},
      {"12 34", 12},        {"\t5", 0},  // an empty first field before a TAB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // 1234 is expected by none of the cases, so a line that left the old maximum in place would be
    // noticed.
    parser_->setStoreMaximum(1234);
    parse(std::string("SQL_COMMANDSTORE\t") + c.value + "\n");
    EXPECT_EQ(c.maximum, parser_->getStoreMaximum());
    // The tasks read the process-wide copy, which must move together with the parser's own value.
    EXPECT_EQ(c.maximum, ConfigDbTask::configuredStoreMaximum());
  }
}

// The second field of the store count line: KEEP in any letter case keeps
// the store across restarts; anything else keeps nothing and is reported;
// a line without it (the last line wins) keeps nothing.
TEST_F(ConfigDbParserTest, StoreKeepField) {
  // Here "rest" is the text behind the keyword, and "warned" tells whether the second field must
  // be reported as an unknown option.
  struct Case {
    const char* rest;
    uint32_t maximum;
    bool keep;
    bool warned;
  };
  // The word must match as a whole: both "KEEPER" and "KEE" are reported. An absent or empty
  // second field just means no keeping, without a warning, and KEEP is accepted even with a count
  // of 0.
  const Case cases[] = {
      {"100\tKEEP", 100, true, false},  {"100\tkeep", 100, true, false},
      {"100\tKeEp", 100, true, false},  {"100\t\"KEEP\"", 100, true, false},
      {"100", 100, false, false},       {"100\t", 100, false, false},
      {"100\tKEEPER", 100, false, true}, {"100\tKEE", 100, false, true},
      {"100\tno", 100, false, true},     {"0\tKEEP", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    // Turns keeping on before the line under test, so that a case expecting false proves that the
    // line switches it off rather than finding it off already.
    parse("SQL_COMMANDSTORE\t100\tKEEP\n");
    // Warnings are counted below, so the traces of the preparing line must not be among them.
    host_.clearTraces();
    parse(std::string("SQL_COMMANDSTORE\t") + c.rest + "\n");
    EXPECT_EQ(c.maximum, parser_->getStoreMaximum());
    EXPECT_EQ(c.keep, parser_->getStoreKeep());
    EXPECT_EQ(c.keep, ConfigDbTask::configuredStoreKeep());
    size_t warnings = 0;
    for (const Received& r : traces()) {
      if (r.level == 1 && r.text.find("SQL_COMMANDSTORE option") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(c.warned ? 1u : 0u, warnings);
  }
  // Destroying the parser takes back the published flag, so the setting does not outlive the
  // parser it came from. The pointer is cleared for the fixture's destructor.
  parser_->release();
  parser_ = nullptr;
  EXPECT_FALSE(ConfigDbTask::configuredStoreKeep());
}

TEST_F(ConfigDbParserTest, StoreMaximumIsPublishedToTheTasks) {
  EXPECT_EQ(0u, parser_->getStoreMaximum());
  EXPECT_EQ(0u, ConfigDbTask::configuredStoreMaximum());
  parse("SQL_COMMANDSTORE\t42\n");
  EXPECT_EQ(42u, ConfigDbTask::configuredStoreMaximum());
  // The maximum of 42 is still published here; destroying the parser must set it back to 0.
  parser_->release();
  parser_ = nullptr;
  EXPECT_EQ(0u, ConfigDbTask::configuredStoreMaximum());
}

TEST_F(ConfigDbParserTest, StoreCountDecidesOnStoreConnectionAtTheDbLine) {
  // Lines take effect in the order they stand in, and a task decides on its store connection while
  // its DB line is read. A count line therefore has to stand above the DB lines it is meant for.
  parse("DB\t" + line({"before", "DSN", "", kDsn}) + "\n" +
        "SQL_COMMANDSTORE\t5\n" +
        "DB\t" + line({"after", "DSN", "", kDsn}) + "\n");
  KelCmnRef<ConfigDbTask> after = task("after");
  ASSERT_TRUE(after);
  EXPECT_NE(nullptr, after->getStoreConnection());
  KelCmnRef<ConfigDbTask> before = task("before");
  ASSERT_TRUE(before);
  // Created while the maximum was 0: it has none, even though the maximum
  // is set now.
  EXPECT_EQ(nullptr, before->getStoreConnection());
}

TEST_F(ConfigDbParserTest, LaterDatabaseLineReplacesTheTask) {
  const std::string text = "DB\t" + line({"R", "DSN", "", kDsn}) + "\n";
  parse(text);
  KelCmnRef<ConfigDbTask> old = task("R");
  ASSERT_TRUE(old);
  EXPECT_EQ(2, old->refCount());  // ours and the map's
  host_.clearTraces();

  parse(text);
  // The new task connects before the replacement is reported, and the old one leaves the map only
  // afterwards. Changing that order in the parser changes this trace.
  expectTraces({
      {2, "ConfigDbTask: Connected to data source: octdb_sqlite"},
      {1, "ConfigDbParser: Database id: R was defined in a previously "
          "definition. It will be replaced with the new one!"},
      {3, "ConfigDbParser: New database task created from line: [" +
              line({"R", "DSN", "", kDsn}) + "]!"},
      {3, "ConfigDbParser: Lines parsed: [2]!"},
  });
  KelCmnRef<ConfigDbTask> now = task("R");
  ASSERT_TRUE(now);
  // The comparison means something because this test still holds the old task: were it freed, the
  // new one could be given the same address.
  EXPECT_NE(old.get(), now.get());
  EXPECT_EQ(1, old->refCount());  // the map let it go
  EXPECT_EQ(1u, parser_->tasks().count());
  // The task now in the map must have a live connection of its own; the old task's connection is
  // not handed on.
  ASSERT_NE(nullptr, now->getConnection());
  EXPECT_EQ(1, now->getConnection()->isAlive());
}

// The change count moves on with every change of the task map (by how many
// changes a line makes) and with nothing else; the size goes with it.
TEST_F(ConfigDbParserTest, ChangeCountFollowsTheTaskMap) {
  // Seven TABs behind the type, which is field 1, put "no" into field 8, the enable field.
  const std::string off = "\t\t\t\t\t\t\tno";  // a disabled task: no connection
  struct Case {
    const char* name;
    std::string text;
    uint64_t changes;
    size_t count;
  };
  // The cases share one parser and build on each other: A and B from the first two are needed by
  // the later ones, so neither the order nor the sizes can be changed on their own. A redefinition
  // counts as one change and leaves the size alone; an init line counts two, because the task is
  // taken out and put back.
  const Case cases[] = {
      {"a new task", "DB\tA\tDSN" + off + "\n", 1, 1},
      {"a second one", "DB\tB\tDSN" + off + "\n", 1, 2},
      {"a task redefined", "DB\tA\tDSN" + off + "\n", 1, 2},
      {"an init line: out and back in", "INIT\tB\tSELECT 1\n", 2, 2},
      {"an init line of no task", "INIT\tX\tSELECT 1\n", 0, 2},
      {"a database line in error", "DB\t\tDSN\n", 0, 2},
      {"settings only", "SQL_COMMANDSTORE\t5\nSQL_TIMESTAMPFORMAT\tYYYY\nLOCALE\t1031\n", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = parser_->tasksVersion();
    parse(c.text);
    // Only the difference is checked, since the count goes on growing from case to case.
    EXPECT_EQ(parser_->tasksVersion() - before, c.changes);
    EXPECT_EQ(parser_->taskCount(), c.count);
    // taskCount() and the map itself must agree at the end of each text.
    EXPECT_EQ(parser_->tasks().count(), c.count);
  }
}

TEST_F(ConfigDbParserTest, TaskNamesAreCaseSensitive) {
  // The names differ only in letter case and must give two tasks, not a replacement. Both are
  // disabled, so no connection is opened.
  parse("DB\t" + line({"n", "DSN", "", "", "", "", "", "", "no"}) + "\n" +
        "DB\t" + line({"N", "DSN", "", "", "", "", "", "", "no"}) + "\n");
  EXPECT_EQ(2u, parser_->tasks().count());
  EXPECT_TRUE(task("n"));
  EXPECT_TRUE(task("N"));
  EXPECT_FALSE(task("x"));
}

TEST_F(ConfigDbParserTest, InitLineRunsOnTheTask) {
  // A temporary table belongs to the connection that created it. It leaves nothing in the
  // database, and a second CREATE fails only if it runs on the same connection, which the second
  // half of this test relies on.
  const std::string create = "CREATE TEMP TABLE cfg_init_probe (x INTEGER)";
  parse("DB\t" + line({"I", "DSN", "", kDsn}) + "\n" +
        "INIT\tI\t" + create + "\n");
  // The task reports the executed statement before the parser reports the init action, because the
  // statement runs while the line is still being read.
  expectTraces({
      {2, "ConfigDbTask: Connected to data source: octdb_sqlite"},
      {3, "ConfigDbParser: New database task created from line: [" +
              line({"I", "DSN", "", kDsn}) + "]!"},
      {2, "ConfigDbTask: Init string executed: " + create + " !"},
      {3, "ConfigDbParser: Created new init action out of line: [I\t" +
              create + "]!"},
      {3, "ConfigDbParser: Lines parsed: [3]!"},
  });
  KelCmnRef<ConfigDbTask> t = task("I");
  ASSERT_TRUE(t);  // back in the map
  EXPECT_EQ(w(create), t->getInitString());
  // The statement was kept and has run, and the task is still valid for action lines.
  EXPECT_EQ(1, t->getValidated());

  // The table exists on the task's connection now: the same statement
  // fails a second time, and only a success is reported by the task.
  host_.clearTraces();
  // The parser reports the init action although the statement fails, so that report alone does not
  // mean success.
  parse("INIT\tI\t" + create + "\n");
  expectTraces({
      {3, "ConfigDbParser: Created new init action out of line: [I\t" +
              create + "]!"},
      {3, "ConfigDbParser: Lines parsed: [2]!"},
  });
  // The failed second run sets the flag back to 0, although the first run had succeeded.
  EXPECT_EQ(0, t->getConnection()->isInitStringExecuted());
}

TEST_F(ConfigDbParserTest, InitLineBeforeItsTaskChangesNothing) {
  // Init lines are not remembered for tasks that come later: no L exists when the first line is
  // read, so its statement is dropped and the task starts without one.
  parse("INIT\tL\tSELECT 1\nDB\t" + line({"L", "DSN", "", kDsn}) + "\n");
  KelCmnRef<ConfigDbTask> t = task("L");
  ASSERT_TRUE(t);
  EXPECT_EQ(WString(), t->getInitString());
  EXPECT_EQ(0, t->getConnection()->isInitStringExecuted());
}

TEST_F(ConfigDbParserTest, InitLineForDisabledTaskInvalidatesIt) {
  parse("DB\t" + line({"OFF", "DSN", "", kDsn, "", "", "", "", "0"}) + "\n" +
        "INIT\tOFF\tSELECT 1\n");
  // A disabled task has no connection to run the statement on. That is reported as an error by the
  // task, while the parser still reports the init action and puts the task back into the map.
  expectTraces({
      {2, "ConfigDbParser: Connection - OFF is DISABLED"},
      {3, "ConfigDbParser: New database task created from line: [" +
              line({"OFF", "DSN", "", kDsn, "", "", "", "", "0"}) + "]!"},
      {0, "ConfigDbTask: Could not init invalid connection to: OFF"},
      {3, "ConfigDbParser: Created new init action out of line: "
          "[OFF\tSELECT 1]!"},
      {3, "ConfigDbParser: Lines parsed: [3]!"},
  });
  KelCmnRef<ConfigDbTask> t = task("OFF");
  ASSERT_TRUE(t);
  // This is what separates the task from one that is merely disabled: an action line for a
  // disabled but valid task is passed over quietly, for an invalid one it is an error.
  EXPECT_EQ(0, t->getValidated());

  // Action lines for it are now rejected.
  KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
  host_.clearTraces();
  parse("SQL\t\tOFF\tSELECT 1\n", item.get());
  // A rejected line produces a warning with the task id and an error with the line. As no other
  // line made an action, the trigger as a whole is warned of too; the item name between the quotes
  // is empty because none was set.
  expectTraces({
      {1, "ConfigDbParser: task associated with current sql action is "
          "invalid. task id: OFF."},
      {0, "ConfigDbParser: Config TEXT line contains error: "
          "[\tOFF\tSELECT 1]!"},
      {1, "ConfigDbParser: The trigger of item '' gets no action from its text: none of its lines made one !"},
      {3, "ConfigDbParser: Lines parsed: [2]!"},
  });
  EXPECT_EQ(0u, item->getActionCount());
}

TEST_F(ConfigDbParserTest, SettingsLines) {
  parse(
      "LOCALE\tsv-SE\n"
      "TIMEFORMAT_STORE\tlocal\n"
      "SQL_TIMESTAMPFORMAT\t\"YYYY-mm-dd\"\n");
  // 1053 is the Windows locale identifier of sv-SE. The name is kept beside it as it was written.
  EXPECT_EQ(1053u, parser_->getLocaleId());
  EXPECT_EQ(WString(OCT_T("sv-SE")), parser_->getLocaleName());
  EXPECT_EQ(WString(OCT_T("local")), parser_->getTimeFormatStore());
  EXPECT_EQ(WString(OCT_T("YYYY-mm-dd")),
            parser_->getTimestampFormatter()->getMask().str());
  // "local" gives 0 and "utc" gives 1 further down. Applying the setting also changes the
  // process-wide mode that timeZoneMode() returns.
  EXPECT_EQ(0, parser_->applyTimeZone());
  EXPECT_EQ(0, timeZoneMode());

  // The last line of a kind wins; a line in error changes nothing.
  parse(
      "LOCALE\t1031\n"
      "LOCALE\t\n"
      "TIMEFORMAT_STORE\tutc\n"
      "SQL_TIMESTAMPFORMAT\tdd.mm.YYYY\n"
      "SQL_TIMESTAMPFORMAT\t\n");
  // A locale can also be given by its number, in which case the name is the number as text. The
  // empty LOCALE line that follows is an error and leaves both values in place.
  EXPECT_EQ(1031u, parser_->getLocaleId());
  EXPECT_EQ(WString(OCT_T("1031")), parser_->getLocaleName());
  EXPECT_EQ(WString(OCT_T("dd.mm.YYYY")),
            parser_->getTimestampFormatter()->getMask().str());
  EXPECT_EQ(1, parser_->applyTimeZone());
  EXPECT_EQ(1, timeZoneMode());
}

TEST_F(ConfigDbParserTest, LocaleLineSetsTheFormatterLanguage) {
#ifdef _WIN32
  // The expected 24-hour clock for German follows glibc's locale data (no
  // AM/PM mark); the Windows run time's has one under Wine.
  GTEST_SKIP() << "the expectations are glibc's locale data";
#endif
  // 2018-04-10 13:45:07 UTC.
  FILETIME time{};
  // A FILETIME counts steps of 100 nanoseconds since 1601 in two 32-bit halves: 30658770 *
  // 4294967296 + 584414080 = 131678415070000000.
  time.dwLowDateTime = 584414080u;
  time.dwHighDateTime = 30658770u;
  // Fetches the parser's formatter on each call, so it shows the effect of the locale line parsed
  // last.
  auto formatted = [&] {
    WString text;
    EXPECT_EQ(1, parser_->getTimestampFormatter()->format(&time, &text, 0, 1));
    return port::toUtf8(text);
  };
  // The default mask shows AM/PM: a 12-hour clock in English.
  parse("LOCALE\ten-US\n");
  EXPECT_EQ("04/10/2018 01:45:07 PM", formatted());
  // German has no AM/PM texts and keeps the 24-hour clock.
  parse("LOCALE\tde-DE\n");
  // Only the beginning is compared, since the AM/PM mark of the mask may leave something behind
  // the time.
  EXPECT_EQ(0u, formatted().find("04/10/2018 13:45:07")) << formatted();
}

TEST_F(ConfigDbParserTest, InitialSettings) {
  // No locale is set until a LOCALE line arrives. This 0 is different from the fallback to en-US
  // that an unlisted name gets.
  EXPECT_EQ(0u, parser_->getLocaleId());
  EXPECT_EQ(0u, parser_->getStoreMaximum());
  EXPECT_EQ(0u, parser_->tasks().count());
  ASSERT_NE(nullptr, parser_->getTimestampFormatter());
  // The timestamp formatter exists with this mask from the start, so timestamps can be formatted
  // even if the text has no SQL_TIMESTAMPFORMAT line.
  EXPECT_EQ(WString(OCT_T("mm/dd/YYYY HH:MM:SS pp")),
            parser_->getTimestampFormatter()->getMask().str());
  // The map needs its lock from the beginning, because other threads read it while a text is being
  // parsed.
  EXPECT_EQ(1, parser_->tasks().hasLock());
}

// Action lines of trigger texts, against the tasks of a task text.
TEST_F(ConfigDbParserTest, ActionLines) {
  // Task 1 has both options on and task 2 neither, so the options found on an action show which
  // task it took them from. OFF is disabled but valid. The tasks stay in the parser for all the
  // cases below.
  parse("DB\t" +
        line({"1", "DSN", "", kDsn, "", "", "replace_bool",
              "SEPARATOR_SEMICOLON"}) +
        "\n" + "DB\t" + line({"2", "DSN", "", kDsn}) + "\n" + "DB\t" +
        line({"OFF", "DSN", "", kDsn, "", "", "", "", "FALSE"}) + "\n");
  const std::string insert = "INSERT INTO t VALUES ('#%-ItemValue-%#')";
  struct Action {
    const char* condition;
    const char* taskId;
    std::string statement;
    // The placeholders expected in the action's list, in the order they stand in the statement.
    std::vector<std::string> placeholders;
    // One number serves for both options, because the tasks here have either both or neither: 1
    // for actions of task 1, 0 for those of task 2.
    int options;  // replaceBool and semicolonSeparator
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<Expected> reports;
    std::vector<Action> actions;
  };
  const std::string created = "ConfigDbParser: New action was created from line: [";
  const std::string error = "ConfigDbParser: Config TEXT line contains error: [";
  // A trigger text whose lines give it no action.
  const Expected noAction{1, "ConfigDbParser: The trigger of item '' gets no action from its text: "
                             "none of its lines made one !"};
  // The fields are condition, task id, statement, one that is passed over, and the enable field.
  // Only "0" there disables in these cases: "00" and an empty field leave the action enabled,
  // unlike field 8 of a DB line. Control placeholders such as #%-TAB-%# become their characters at
  // once, while others, #%-TAB%x-%# included, stay in the statement and are listed. The creation
  // report shows the line as written, but the DISABLED report shows the statement after
  // replacement. Double quotes are kept.
  const Case cases[] = {
      {"plain action", "SQL\t" + line({"", "1", insert, "", "1"}) + "\n",
       {{3, created + line({"", "1", insert, "", "1"}) + "]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {{"", "1", insert, {"#%-ItemValue-%#"}, 1}}},
      {"condition and double quotes kept",
       "sql\tcond1\t2\tUPDATE \"t\" SET v = '#%-ItemValue%a.b-%#'\r\n",
       {{3, created + "cond1\t2\tUPDATE \"t\" SET v = '#%-ItemValue%a.b-%#'" +
                "]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {{"cond1", "2", "UPDATE \"t\" SET v = '#%-ItemValue%a.b-%#'",
         {"#%-ItemValue%a.b-%#"}, 0}}},
      {"control placeholders",
       "SQL\t\t2\tA#%-TAB-%#B#%-CRLF-%#C#%-CR-%#D#%-LF-%#E#%-TAB%x-%#\n",
       {{3, created + "\t2\tA#%-TAB-%#B#%-CRLF-%#C#%-CR-%#D#%-LF-%#E#%-TAB%x-%#"
                      "]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {{"", "2", "A\tB\r\nC\rD\nE#%-TAB%x-%#", {"#%-TAB%x-%#"}, 0}}},
      {"two actions in order",
       "SQL\t\t1\tSELECT 1\nSQL\t\t2\tSELECT 2\t\t00\n",
       {{3, created + "\t1\tSELECT 1]!"},
        {3, created + "\t2\tSELECT 2\t\t00]!"},
        {3, "ConfigDbParser: Lines parsed: [3]!"}},
       {{"", "1", "SELECT 1", {}, 1}, {"", "2", "SELECT 2", {}, 0}}},
      {"empty enable field", "SQL\t\t1\tSELECT 1\t\t\tx\n",
       {{3, created + "\t1\tSELECT 1\t\t\tx]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {{"", "1", "SELECT 1", {}, 1}}},
      {"disabled action", "SQL\t\t1\tSELECT 1\t\t0\n",
       {{2, "ConfigDbParser: The action is DISABLED: SELECT 1"},
        {3, created + "\t1\tSELECT 1\t\t0]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {}},
      {"action of a disabled task", "SQL\t\tOFF\tSELECT #%-TAB-%#1\n",
       {{2, "ConfigDbParser: The action is DISABLED: SELECT \t1"},
        {3, created + "\tOFF\tSELECT #%-TAB-%#1]!"},
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {}},
      {"unknown task", "SQL\t\t9\tSELECT 1\n",
       {{1, "ConfigDbParser: task associated with current sql action is "
            "invalid. task id: 9."},
        {0, error + "\t9\tSELECT 1]!"},
        noAction,
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {}},
      {"task id in another letter case", "SQL\t\toff\tSELECT 1\n",
       {{1, "ConfigDbParser: task associated with current sql action is "
            "invalid. task id: off."},
        {0, error + "\toff\tSELECT 1]!"},
        noAction,
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {}},
      {"no statement", "SQL\tc\t1\n",
       {{0, error + "c\t1]!"}, noAction, {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {}},
      {"no task id", "SQL\tc\t\tSELECT 1\n",
       {{0, error + "c\t\tSELECT 1]!"},
        noAction,
        {3, "ConfigDbParser: Lines parsed: [2]!"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the traces are cleared. renew() would also throw away the tasks that the action lines
    // refer to.
    host_.clearTraces();
    // Actions are added to the item, so each case needs an empty one for its count and order to be
    // checked.
    KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
    parse(c.text, item.get());
    expectTraces(c.reports);
    // Must stop the test on a difference, as the loop below uses the same index for both lists.
    ASSERT_EQ(c.actions.size(), item->getActionCount());
    // The kind 4 appears on the item only once it holds an action. A disabled action is not added
    // at all, so it leaves 0 behind.
    EXPECT_EQ(c.actions.empty() ? 0u : 4u, item->getActionKinds());
    for (size_t i = 0; i < c.actions.size(); ++i) {
      SCOPED_TRACE(i);
      const Action& want = c.actions[i];
      KelCmnRef<ConfigTriggerAction> got(item->getActions().at(i));
      ASSERT_TRUE(got);
      // The item stores its actions by their base type; the two options exist on the database
      // action only.
      auto* db = dynamic_cast<ConfigDbTriggerAction*>(got.get());
      ASSERT_NE(nullptr, db);
      EXPECT_EQ(w(want.condition), got->getConditionName());
      EXPECT_EQ(w(want.taskId), got->getTaskId());
      EXPECT_EQ(w(want.statement), got->getStatement());
      EXPECT_EQ(w(want.statement), got->getConfiguredStatement());
      // The action must point back to the item it was added to.
      EXPECT_EQ(item.get(), got->getTriggerItem());
      EXPECT_EQ(1, got->getEnabled());
      EXPECT_EQ(4u, got->getActionKind());
      EXPECT_EQ(want.options, db->getReplaceBool());
      EXPECT_EQ(want.options, db->getSemicolonSeparator());
      std::vector<WString> placeholders;
      for (size_t k = 0; k < got->getPlaceholders().count(); ++k) {
        placeholders.push_back(got->getPlaceholders().at(k).str());
      }
      std::vector<WString> expected;
      for (const std::string& p : want.placeholders) expected.push_back(w(p));
      // Comparing whole lists checks the number and order of the placeholders as well as their
      // texts.
      EXPECT_EQ(expected, placeholders);
    }
  }
}

// The mistakes a user makes in a text, each warned of at level 1 naming
// its line, and what must stay silent: keywords of other add-ons and of the
// host, comments, and trigger texts that are not meant for this add-on.
TEST_F(ConfigDbParserTest, MistakesAreWarnedOfNamingTheLine) {
  // Gives the correct action lines below a task to refer to; without it they would be reported as
  // errors as well.
  parse("DB\t" + line({"1", "DSN", "", kDsn}) + "\n");
  const std::string action = "SQL\t" + line({"", "1", "INSERT INTO t VALUES (1)"}) + "\n";
  const std::string noAction =
      "ConfigDbParser: The trigger of item 'Tank' gets no action from its text: "
      "none of its lines made one !";
  struct Case {
    const char* what;
    std::string text;
    bool trigger;  // parsed as the text of a trigger of item Tank
    // All traces of levels 0 and 1 in their order, errors as well as warnings. An empty list means
    // that the text must stay silent at these levels.
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      // Misspelt keywords of ours.
      {"store count, one letter missing", "#c\nSQL_COMANDSTORE\t100\n", false,
       {"ConfigDbParser: task text, line 2: unknown keyword SQL_COMANDSTORE, did "
        "you mean SQL_COMMANDSTORE? The line is passed over !"}},
      {"init, letters swapped", "SQL_INTI\t1\tSET x = 1\n", false,
       {"ConfigDbParser: task text, line 1: unknown keyword SQL_INTI, did you mean "
        "SQL_INIT? The line is passed over !"}},
      {"action, letters swapped", "SLQ\t\t1\tINSERT INTO t VALUES (1)\n", true,
       {"ConfigDbParser: trigger text of item 'Tank', line 1: unknown keyword SLQ, "
        "did you mean SQL? The line is passed over !",
        noAction}},
      {"locale in lower case, one letter missing", "locle\tde-DE\n", false,
       {"ConfigDbParser: task text, line 1: unknown keyword locle, did you mean "
        "LOCALE? The line is passed over !"}},
      // Blanks where TABs belong; the rest of the line is not shown.
      {"action typed with blanks", "SQL  cond  1  INSERT INTO t VALUES (1)\n", true,
       {"ConfigDbParser: trigger text of item 'Tank', line 1: the keyword SQL is "
        "followed by blanks, not by a TAB - the fields of a line are separated by "
        "TABs; the line is passed over !",
        noAction}},
      {"database line typed with blanks", "#\nDB 2 DSN x user secret\n", false,
       {"ConfigDbParser: task text, line 2: the keyword DB is followed by blanks, "
        "not by a TAB - the fields of a line are separated by TABs; the line is "
        "passed over !"}},
      {"init behind a blank, then a TAB", " SQL_INIT\t1\tSET x = 1\n", false,
       {"ConfigDbParser: task text, line 1: the keyword SQL_INIT is followed by "
        "blanks, not by a TAB - the fields of a line are separated by TABs; the "
        "line is passed over !"}},
      // Lines ended by CR alone: one warning for the text.
      {"CR-only line ends", "LOCALE\tde-DE\rSQL_COMMANDSTORE\t5\rLOCALE\ten\r", false,
       {"ConfigDbParser: task text, line 1 ends with a CR alone: the text up to "
        "the next LF is read as part of that line and passed over - end the lines "
        "with LF or CR LF !"}},
      {"CR LF and a final CR are fine", "LOCALE\tde-DE\r\nLOCALE\ten\r", false, {}},
      // A trigger text whose lines give no action.
      {"action line in error", "SQL\t\tnope\tINSERT INTO t VALUES (1)\n", true,
       {"ConfigDbParser: task associated with current sql action is invalid. task "
        "id: nope.",
        "ConfigDbParser: Config TEXT line contains error: [\tnope\tINSERT INTO t VALUES (1)]!",
        noAction}},
      {"statement without its keyword", "INSERT INTO t VALUES (1)\n", true, {noAction}},
      {"action keyword alone", "SQL\n", true, {noAction}},
      {"a good action among mistakes", "INSERT\n" + action, true, {}},
      {"disabled action: deliberate",
       "SQL\t" + line({"", "1", "INSERT INTO t VALUES (1)", "", "0"}) + "\n", true, {}},
      // Silent: other add-ons, the host, comments, close words of others.
      {"keywords of others and of the host",
       "FILE\tx\nREST\tx\nNOSQL\tx\nNOSQL_REQ\tx\nSQL2\tx\nDBR\tx\nSUBSCRIPTION\tx\n"
       "ITEM\tx\nVARIABLE\tx\nTIMER\tx\nWILDCARD\tx\nDATACHANGE\tx\nSTORE\tx\n",
       true, {}},
      {"comments and empty lines", "#SLQ\tx\n# DB 1\n\n\t\n", true, {}},
      {"words closer to another add-on's", "FILES\tx\nRESTS\tx\nNOSQL1\tx\n", false, {}},
      {"keyword of another add-on with blanks", "FILE  a.txt\nREST  x\n", false, {}},
      {"empty trigger text", "", true, {}},
      {"unrelated words", "SQL_TIMEFORMAT\tx\nSQL_DATEFORMAT\tx\nitem\tb\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
    // The name appears in the warnings of trigger texts, which is how a user finds the trigger
    // concerned.
    item->setItemName(OCT_T("Tank"));
    host_.clearTraces();
    // Without the item the same parser reads the text as a task text, and the warnings say so
    // instead of naming an item.
    parse(c.text, c.trigger ? item.get() : nullptr);
    std::vector<std::string> warnings;
    for (const Received& r : traces()) {
      // Reports at levels 2 and 3, such as the line count, are left out so that the cases list
      // only what a user is warned of.
      if (r.level <= 1) warnings.push_back(r.text);
    }
    EXPECT_EQ(warnings, c.warnings) << show(traces());
  }
}

TEST_F(ConfigDbParserTest, CreationAndDestructionAreReported) {
  // Copied before the parser is released, because the destruction trace is compared with it
  // afterwards.
  const std::string id = port::toUtf8(parser_->getTraceId());
  EXPECT_EQ(0u, id.find("[OTH|")) << id;
  // "| ConfigDbParser]" has 2 + 14 + 1 = 17 characters, so it must begin 17 before the end of the
  // id.
  EXPECT_EQ(id.size() - 17, id.find("| ConfigDbParser]")) << id;

  parse("DB\t" + line({"K", "DSN", "", kDsn}) + "\n");
  KelCmnRef<ConfigDbTask> kept = task("K");
  ASSERT_TRUE(kept);
  EXPECT_EQ(2, kept->refCount());
  host_.clearTraces();
  parser_->release();
  parser_ = nullptr;
  // The parser's own report is the only one: the task is still held by this test and is not
  // destroyed along with the map.
  expectTraces({{3, "ConfigDbParser: Destroyed [" + id + "]!"}});
  EXPECT_EQ(1, kept->refCount());  // the parser released its task

  host_.clearTraces();
  // Created directly and not through renew(), which would clear the creation trace that is checked
  // here.
  parser_ = new ConfigDbParser;
  const std::string newId = port::toUtf8(parser_->getTraceId());
  expectTraces({{3, "ConfigDbParser: Created " + newId + " !"}});
}

// Other threads use the map under its lock while a text is parsed.
TEST_F(ConfigDbParserTest, TaskMapIsSharedUnderItsLock) {
  std::atomic<bool> done{false};
  // The reader only counts what is wrong; the count is checked once the thread has ended.
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!done.load()) {
      ConfigDbTaskMap& tasks = parser_->tasks();
      // Counting and walking must happen under one lock: the parser adds, replaces and removes
      // tasks meanwhile, so an index from before a change could point to another entry or past the
      // end.
      tasks.lock();
      for (size_t i = 0; i < tasks.count(); ++i) {
        // Used only until unlock(), unlike the task from findTask below, which comes with its own
        // reference and can be used after the lock is gone.
        ConfigDbTask* t = tasks.peekAt(i);
        // The key must equal the name of the task stored under it, so an entry seen half-changed
        // would be counted.
        if (t == nullptr || tasks.keyAt(i).compare(t->getName()) != 0) {
          ++mismatches;
        }
      }
      tasks.unlock();
      KelCmnRef<ConfigDbTask> t(parser_->findTask(OCT_T("t3")));
      // An empty result is no mismatch: the map starts out empty, and t3 cannot be found before
      // its first line has been read.
      if (t && WStringView(t->getName()) != WStringView(OCT_T("t3"))) ++mismatches;
    }
  });
  std::string text;
  // The same ten names come three times, so the later rounds replace tasks instead of adding them.
  // With one change for a DB line and two for an INIT line, the map changes 30 * 1 + 30 * 2 = 90
  // times under the reader. The tasks are disabled, so no time goes into connecting.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = "t" + std::to_string(i);
      text += "DB\t" + line({name, "DSN", "", "", "", "", "", "", "no"}) +
              "\nINIT\t" + name + "\tSELECT 1\n";
    }
  }
  parse(text);
  // The reader loops until this is set, so it has to come before join(). Nothing between the start
  // of the thread and join() may leave the test early, because destroying a thread that is still
  // joinable ends the program.
  done.store(true);
  reader.join();
  EXPECT_EQ(0, mismatches.load());
  // Ten names remain of the thirty DB lines, each in the map once.
  EXPECT_EQ(10u, parser_->tasks().count());
}

}  // namespace
}  // namespace octdb

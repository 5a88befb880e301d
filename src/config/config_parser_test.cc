/*
 * Checks the locale mapping, the setters, the time base and the reports of ConfigParser through a
 * concrete subclass whose parse does nothing. Most tests share a fixture that holds one parser and
 * a capture of the debugger output. Several tables first set the state to a value the case must
 * not end with, so a leftover cannot pass for a result. Tests that expect reports switch on the
 * debug level for the system group first.
 */
#include "config/config_parser.h"

#include <string>
#include <vector>

#include "config/time_zone_mode.h"
#include "gtest/gtest.h"
#include "port/text.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// Runs during static initialisation, before the tests start; googletest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

// The base parser with a parse that reads nothing.
class PlainParser : public ConfigParser {
 public:
  int parse(const Char*, ConfigTriggerItem*) override { return 1; }

 private:
  ~PlainParser() override = default;
};

class ConfigParserTest : public ::testing::Test {
 protected:
  ~ConfigParserTest() override { parser_->release(); }

  // Lines of the debugger output that contain text.
  size_t linesWith(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : capture_.lines()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Declared before parser_ so that it is constructed first and already exists when the parser is
  // created. The fixture's destructor body releases the parser before this member goes away.
  testutil::DebugCapture capture_;
  PlainParser* parser_ = new PlainParser;
};

TEST(LocaleIdFromTextTest, Rows) {
  struct Case {
    const Char* text;
    int listed;
    uint32_t id;
  };
  // The unlisted rows miss for different reasons: "DE-de" by letter case, "e" by length, " de"
  // because its first two characters are a blank and a d, "10310" and "1031 " because a number
  // must match as a whole.
  const Case cases[] = {
      {OCT_T("en-US"), 1, 1033},  {OCT_T("en"), 1, 1033},
      {OCT_T("enXYZ"), 1, 1033},  {OCT_T("de-DE"), 1, 1031},
      {OCT_T("de"), 1, 1031},     {OCT_T("sv-SE"), 1, 1053},
      {OCT_T("fr-FR"), 1, 1036},  {OCT_T("it-IT"), 1, 1040},
      {OCT_T("zh-CN"), 1, 2052},  {OCT_T("ja-JP"), 1, 1041},
      {OCT_T("1033"), 1, 1033},   {OCT_T("1031"), 1, 1031},
      {OCT_T("1053"), 1, 1053},   {OCT_T("1036"), 1, 1036},
      {OCT_T("1040"), 1, 1040},   {OCT_T("2052"), 1, 2052},
      {OCT_T("1041"), 1, 1041},   {OCT_T("DE-de"), 0, 1033},
      {OCT_T("e"), 0, 1033},      {OCT_T(""), 0, 1033},
      {OCT_T("10310"), 0, 1033},  {OCT_T(" de"), 0, 1033},
      {OCT_T("es-ES"), 0, 1033},  {OCT_T("1031 "), 0, 1033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.text));
    // 7 is no identifier in the table, so the check below also proves that an unlisted text writes
    // 1033 instead of leaving the variable alone.
    uint32_t id = 7;
    EXPECT_EQ(c.listed, localeIdFromText(c.text, &id));
    EXPECT_EQ(c.id, id);
  }
}

TEST_F(ConfigParserTest, InitialValues) {
  EXPECT_EQ(0u, parser_->getLocaleId());
  EXPECT_EQ(WString(), parser_->getLocaleName());
  EXPECT_EQ(WString(OCT_T("utc")), parser_->getTimeFormatStore());
  EXPECT_EQ(kObjectTypeOther, parser_->objectType());
  EXPECT_EQ(1, parser_->refCount());
  const std::string id = port::toUtf8(parser_->getTraceId());
  EXPECT_EQ(0u, id.find("[OTH|"));
  // "| ConfigParser]" is 15 characters long, so finding it at size minus 15 puts it at the very
  // end. With the 5 of "[OTH|" and 8 digits the id has 28 characters.
  EXPECT_EQ(id.size() - 15, id.find("| ConfigParser]")) << id;
  EXPECT_EQ(5u + 8u, id.find('|', 5)) << id;  // eight address digits
}

TEST_F(ConfigParserTest, SetLocale) {
  struct Case {
    const Char* rest;  // what the line loop hands over
    int result;
    const Char* name;
    uint32_t id;
  };
  // "english" is listed through its first two letters and keeps its name as written, whereas
  // "DE-de" reaches the same 1033 by the fallback; only the name tells the two apart.
  const Case cases[] = {
      {OCT_T("de-DE"), 1, OCT_T("de-DE"), 1031},
      {OCT_T("1031"), 1, OCT_T("1031"), 1031},
      {OCT_T("fr-FR\tignored\tfields"), 1, OCT_T("fr-FR"), 1036},
      {OCT_T("DE-de"), 1, OCT_T("en-US"), 1033},   // unlisted: fallback
      {OCT_T("english"), 1, OCT_T("english"), 1033},
      {OCT_T("\tde-DE"), 1, OCT_T("en-US"), 1033},  // empty first field
      {OCT_T("ja"), 1, OCT_T("ja"), 1041},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.rest));
    // The first two cases both expect 1031; the reset to 0 makes each show that its own line
    // stored the identifier.
    parser_->setLocaleId(0);
    EXPECT_EQ(c.result, parser_->setLocale(c.rest));
    EXPECT_EQ(WString(c.name), parser_->getLocaleName());
    EXPECT_EQ(c.id, parser_->getLocaleId());
  }
}

TEST_F(ConfigParserTest, LocaleWithoutValueChangesNothing) {
  ASSERT_EQ(1, parser_->setLocale(OCT_T("sv-SE")));
  for (const Char* rest : {OCT_T(""), OCT_T("\r"), OCT_T("\n")}) {
    EXPECT_EQ(0, parser_->setLocale(rest));
    EXPECT_EQ(WString(OCT_T("sv-SE")), parser_->getLocaleName());
    EXPECT_EQ(1053u, parser_->getLocaleId());
  }
  EXPECT_EQ(0, parser_->setLocale(nullptr));
}

TEST_F(ConfigParserTest, LocaleIdSetters) {
  EXPECT_EQ(1, parser_->setLocaleId(2052));
  EXPECT_EQ(2052u, parser_->getLocaleId());
  EXPECT_EQ(1, parser_->parseLocaleId(OCT_T("it")));
  EXPECT_EQ(1040u, parser_->getLocaleId());
  // An unlisted text still overwrites: 1040 becomes 1033 although the result is 0.
  EXPECT_EQ(0, parser_->parseLocaleId(OCT_T("xx")));
  EXPECT_EQ(1033u, parser_->getLocaleId());
  EXPECT_EQ(0, parser_->parseLocaleId(nullptr));
  EXPECT_EQ(1033u, parser_->getLocaleId());
  EXPECT_EQ(WString(), parser_->getLocaleName());  // the name is not touched
}

TEST_F(ConfigParserTest, TimeFormatStoreAndApplyTimeZone) {
  struct Case {
    const Char* rest;
    int result;
    const Char* stored;
    int utc;
  };
  const Case cases[] = {
      {OCT_T("local"), 1, OCT_T("local"), 0},
      {OCT_T("utc"), 1, OCT_T("utc"), 1},
      {OCT_T("UTC"), 1, OCT_T("UTC"), 0},  // letter case counts
      {OCT_T("utc\tlocal"), 1, OCT_T("utc"), 1},
      {OCT_T("\tlocal"), 1, OCT_T("utc"), 1},  // empty first field
      {OCT_T(" utc"), 1, OCT_T(" utc"), 0},
      {OCT_T("whatever"), 1, OCT_T("whatever"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.rest));
    // Presets the opposite mode, so the last check holds only if the new mode was published;
    // setTimeFormatStore alone does not do that.
    setTimeZoneMode(1 - c.utc);
    EXPECT_EQ(c.result, parser_->setTimeFormatStore(c.rest));
    EXPECT_EQ(WString(c.stored), parser_->getTimeFormatStore());
    EXPECT_EQ(c.utc, parser_->applyTimeZone());
    EXPECT_EQ(c.utc, timeZoneMode());
  }
}

TEST_F(ConfigParserTest, TimeFormatStoreWithoutValueChangesNothing) {
  // "local" differs from the "utc" fallback, so a line without a value that stored the fallback
  // would be noticed.
  ASSERT_EQ(1, parser_->setTimeFormatStore(OCT_T("local")));
  EXPECT_EQ(0, parser_->setTimeFormatStore(OCT_T("")));
  EXPECT_EQ(0, parser_->setTimeFormatStore(OCT_T("\r\n")));
  EXPECT_EQ(0, parser_->setTimeFormatStore(nullptr));
  EXPECT_EQ(WString(OCT_T("local")), parser_->getTimeFormatStore());
  EXPECT_EQ(1, parser_->assignTimeFormatStore(OCT_T("utc")));
  EXPECT_EQ(WString(OCT_T("utc")), parser_->getTimeFormatStore());
}

TEST_F(ConfigParserTest, WithoutTimeBaseLineTimestampsAreUtc) {
  // With mode 0 beforehand, the 1 can only come from the "utc" the constructor stored.
  setTimeZoneMode(0);
  EXPECT_EQ(1, parser_->applyTimeZone());
  EXPECT_EQ(1, timeZoneMode());
}

TEST_F(ConfigParserTest, LineTypeReportsOnlyUnlistedKeywords) {
  // The last mask lets the system group through at debug level, where lineType reports.
  testutil::TraceMasks masks(KelCmnTrace::kDefaultErrorMask,
                             KelCmnTrace::kDefaultWarningMask,
                             KelCmnTrace::kDefaultInfoMask,
                             KelCmnTrace::kGroupSystem);
  struct Case {
    const Char* keyword;
    LineType type;
    bool reported;
  };
  // "db" is found regardless of letter case, but the host's keywords are silent only as written:
  // "ITEM" passes quietly while "item" is reported. The leading blank makes " DB" a different,
  // unlisted word.
  const Case cases[] = {
      {OCT_T("db"), kLineDb, false},
      {OCT_T("Sql_CommandStore"), kLineCommandStore, false},
      {OCT_T("ITEM"), kLineUnlisted, false},
      {OCT_T("SUBSCRIPTION"), kLineUnlisted, false},
      {OCT_T("#comment"), kLineUnlisted, false},
      {OCT_T("item"), kLineUnlisted, true},
      {OCT_T("SQL_TIMEFORMAT"), kLineUnlisted, true},
      {OCT_T(" DB"), kLineUnlisted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.keyword));
    capture_.clear();
    EXPECT_EQ(c.type, parser_->lineType(c.keyword));
    const std::string text =
        "Line type: " + port::toUtf8(c.keyword) + " not supported !";
    EXPECT_EQ(c.reported ? 1u : 0u, linesWith(text));
    if (c.reported) {
      EXPECT_EQ(1u, linesWith(port::toUtf8(parser_->getTraceId())));
    }
  }
}

TEST_F(ConfigParserTest, LineTypeIsQuietWithDefaultMasks) {
  // The test above sees a report for this same keyword, so the silence here is due to the masks.
  EXPECT_EQ(kLineUnlisted, parser_->lineType(OCT_T("item")));
  EXPECT_EQ(0u, linesWith("not supported"));
}

TEST_F(ConfigParserTest, SettersReportAtDebugLevel) {
  testutil::TraceMasks masks(KelCmnTrace::kDefaultErrorMask,
                             KelCmnTrace::kDefaultWarningMask,
                             KelCmnTrace::kDefaultInfoMask,
                             KelCmnTrace::kGroupSystem);
  parser_->setLocale(OCT_T("de-DE"));
  parser_->setLocale(OCT_T("xx"));
  parser_->setTimeFormatStore(OCT_T("local"));
  EXPECT_EQ(1u, linesWith("ConfigParser: Locale ID set to: de-DE - 1031 !"));
  EXPECT_EQ(1u, linesWith("ConfigParser: Wrong locale ID specified ! Default "
                          "values considered instead: en-US - 1033 !"));
  EXPECT_EQ(1u, linesWith("ConfigParser: Timeformat set to: local !"));
}

// Uses no fixture because that would create its parser before the test body could change the
// masks, and the creation report would be lost.
TEST(ConfigParserLifeTest, CreationAndDestructionAreReported) {
  testutil::TraceMasks masks(KelCmnTrace::kDefaultErrorMask,
                             KelCmnTrace::kDefaultWarningMask,
                             KelCmnTrace::kDefaultInfoMask,
                             KelCmnTrace::kGroupSystem);
  testutil::DebugCapture capture;
  auto* parser = new PlainParser;
  // Copied while the parser lives: release() drops the only reference and destroys it, yet both
  // comparisons need the id.
  const std::string id = port::toUtf8(parser->getTraceId());
  parser->release();
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("ConfigParser: created " + id));
  EXPECT_NE(std::string::npos, lines[1].find("ConfigParser: destroyed " + id));
}

}  // namespace
}  // namespace octdb

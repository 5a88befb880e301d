/*
 * Exercises placeholder substitution and trigger firing against a scripted host that records
 * traces and placeholder requests and counts the blocks still handed out. The tests go from the
 * outside in: plain helpers first, then substitutePlaceholder on hand-built actions, then whole
 * firings through the connection manager into a SQLite table, where added rows show what was
 * executed. The host table, time zone mode, parser and manager are process-wide, so the fixtures
 * install them in SetUp and put them back in TearDown. Tests of one process therefore have to run
 * one after another.
 */
#include "addon/execute_actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>


#include "actions/config_date_time_formater.h"
#include "actions/config_db_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "actions/placeholder.h"
#include "actions/value_renderer.h"
#include "addon/connection_manager.h"
#include "addon/singletons.h"
#include "config/config_db_parser.h"
#include "config/time_zone_mode.h"
#include "host/host_interface.h"
#include "port/text.h"
#include "port/time.h"
#include "testing/db_servers.h"
#include "testing/odbc_util.h"
#include "testing/test_env.h"
#include "testing/test_host.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// The constant exists for its initialiser: it registers the environment during static
// initialisation, before the tests are run. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const auto* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

using testing::TestHost;

// Test texts are written as UTF-8 and converted at the boundary; comparing std::string values also
// makes a failed expectation print readable text.
WString w(const std::string& utf8) { return port::fromUtf8(utf8); }
std::string u8(const WString& text) { return port::toUtf8(text); }

// The second case pins the empty item part: both percent signs stay, giving "%%", so the request
// keeps its three fields even when one of them is empty.
TEST(PlaceholderRequestTextTest, RebuildsTheMarkedForm) {
  struct Case {
    const char* typeName;
    const char* itemId;
    const char* extraText;
    const char* expected;
  };
  const Case cases[] = {
      {"ItemValue", "Plant.A", "", "#%-ItemValue%Plant.A%-%#"},
      {"ItemValue", "", "", "#%-ItemValue%%-%#"},
      {"TAB", "Plant.A", "x", "#%-TAB%Plant.A%x-%#"},
      {"ItemTimestamp", "A", "extra", "#%-ItemTimestamp%A%extra-%#"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u8(placeholderRequestText(KelCmnString(w(c.typeName)),
                                        KelCmnString(w(c.itemId)),
                                        KelCmnString(w(c.extraText)))),
              c.expected);
  }
}

// The zone is fixed to CET so that the offsets are known: one hour in January and two in July. One
// fixed offset for the whole year would pass the winter check and fail the summer one.
TEST(TimeToWriteTest, UtcKeepsTheTimeAndLocalShiftsIt) {
  octdb::testing::FixedTimeZone zone;
  if (!zone.active()) GTEST_SKIP() << "the local time zone is not CET";
  const FILETIME winter = TestHost::fileTime(2024, 1, 15, 12, 0, 0, 250);
  const FILETIME summer = TestHost::fileTime(2024, 7, 15, 12, 0, 0, 250);
  // FILETIME counts steps of 100 ns, so an hour is 3600 * 10,000,000 = 36,000,000,000 steps.
  const uint64_t hour = 36000000000ULL;

  EXPECT_EQ(port::fileTimeToUint64(timeToWrite(winter, 1)),
            port::fileTimeToUint64(winter));
  EXPECT_EQ(port::fileTimeToUint64(timeToWrite(winter, 0)),
            port::fileTimeToUint64(winter) + hour);
  EXPECT_EQ(port::fileTimeToUint64(timeToWrite(summer, 0)),
            port::fileTimeToUint64(summer) + 2 * hour);
}

TEST(TimeToWriteTest, NoTimestampWritesTheCurrentTime) {
  // The exact result can't be predicted, so the call is bracketed by two clock readings. Passing
  // utc 1 keeps the zone offset out of the comparison.
  const uint64_t before = port::fileTimeToUint64(port::currentFileTime());
  const uint64_t written = port::fileTimeToUint64(timeToWrite({0, 0}, 1));
  const uint64_t after = port::fileTimeToUint64(port::currentFileTime());
  EXPECT_LE(before, written);
  EXPECT_LE(written, after);
}

TEST(LocalMillisecondPartTest, MillisecondsOfTheTimestamp) {
  octdb::testing::FixedTimeZone zone;
  if (!zone.active()) GTEST_SKIP() << "the local time zone is not CET";
  EXPECT_EQ(localMillisecondPart({0, 0}), 0);
  EXPECT_EQ(localMillisecondPart(TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9)),
            9);
  // One hour of shift carries this time into 1 January 2024 local time, yet the milliseconds must
  // come out as 999.
  EXPECT_EQ(
      localMillisecondPart(TestHost::fileTime(2023, 12, 31, 23, 59, 59, 999)),
      999);
}

// substitutePlaceholder on a database action whose statement holds the
// placeholder between two words.
class SubstitutePlaceholderTest : public ::testing::Test {
 protected:
  // The mask ends in a fraction on purpose: the timestamp types without MS in their name must drop
  // it. Mode 1 keeps the times in UTC, so the expected texts equal the literal below whatever zone
  // the machine is in.
  void SetUp() override {
    setHostTable(&host_.table());
    formatter_.reset(new ConfigDateTimeFormater());
    formatter_->setMask(OCT_T("YYYY-mm-dd HH:MM:SS.FFF"));
    setTimeZoneMode(1);
    // The item stores bare pointers into subscription_ and itemId_, so those strings must stay
    // unchanged while item_ is in use.
    item_.subscriptionItemName = subscription_.c_str();
    item_.itemId = itemId_.c_str();
    VariantInit(&variant_);
    variant_ = TestHost::i4(42);
    // The value refers to variant_ by address, so a test that puts another VARIANT into the member
    // changes what value_ delivers without touching value_.
    value_.value = &variant_;
    value_.quality = 0xC0;
    value_.timestamp = TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9);
  }
  // Mode and host table outlast the test. The table belongs to host_, which is destroyed with the
  // fixture, so the global pointer has to be cleared here first.
  void TearDown() override {
    VariantClear(&variant_);
    setTimeZoneMode(0);
    setHostTable(nullptr);
  }

  // The statement after substituting placeholder into "X <placeholder> Y";
  // *result receives substitutePlaceholder's result.
  std::string substitute(const std::string& placeholder,
                         const OCTItem* item, const OCTItemValue* value,
                         int* result = nullptr,
                         const std::string& around = "X %s Y") {
    // The text in around must contain "%s": without it find returns npos and replace throws. Just
    // the first "%s" is filled.
    std::string statement = around;
    statement.replace(statement.find("%s"), 2, placeholder);
    KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction());
    action->setStatement(w(statement).c_str());
    action->setConfiguredStatement(w(statement).c_str());
    KelCmnString typeName, itemId, extraText;
    // The wide copy is kept in a variable because its c_str() is used by both the split and the
    // substitution.
    const WString text = w(placeholder);
    splitPlaceholder(text.c_str(), &typeName, &itemId, &extraText);
    const int r = substitutePlaceholder(item, value, text.c_str(), typeName,
                                        extraText, action.get(),
                                        formatter_.get(), 1033);
    if (result != nullptr) *result = r;
    return u8(action->getStatement());
  }
  // Uses the fixture's item and value as they stand at the time of the call, so a test can change
  // value_, the mask or the time zone mode first.
  std::string substitute(const std::string& placeholder) {
    return substitute(placeholder, &item_, &value_);
  }

  TestHost host_;
  KelCmnRef<ConfigDateTimeFormater> formatter_;
  WString subscription_ = OCT_T("Sub.A");
  WString itemId_ = OCT_T("Id.A");
  OCTItem item_{};
  VARIANT variant_;
  OCTItemValue value_{};
};

TEST_F(SubstitutePlaceholderTest, EveryTypeWritesItsValue) {
  WString quality;
  // The expected quality texts come from the renderer, so the test pins which rendering a type
  // uses and not its wording. Both calls share one buffer; the first result is already copied into
  // a std::string when the second call is made.
  const std::string qualityString = u8(qualityText(quality, 0xC0));
  const std::string qualityEnglish =
      u8(qualityTextLocalized(quality, 0xC0, 2048));
  struct Case {
    const char* placeholder;
    std::string expected;
  };
  // ITEMVALUE in capitals shows that the case of a type name does not matter. TAB writes the text
  // after its percent sign, or a tab when there is none, while CRLF, CR and LF write their own
  // characters even with an "a" behind them.
  const Case cases[] = {
      {"#%-ItemValue%Id.A-%#", "42"},
      {"#%-DataValue%Id.A-%#", "42"},
      {"#%-VariableValue%Id.A-%#", "42"},
      {"#%-ITEMVALUE%Id.A-%#", "42"},
      {"#%-ItemQuality%Id.A-%#", "192"},
      {"#%-DataQuality%Id.A-%#", "192"},
      {"#%-VariableQuality%Id.A-%#", "192"},
      {"#%-ItemQualityString%Id.A-%#", qualityString},
      {"#%-DataQualityString%Id.A-%#", qualityString},
      {"#%-VariableQualityString%Id.A-%#", qualityEnglish},
      {"#%-ItemTimestamp%Id.A-%#", "2024-03-05 06:07:08"},
      {"#%-DataTimestamp%Id.A-%#", "2024-03-05 06:07:08"},
      {"#%-ItemTimestampOCT%Id.A-%#", "2024-03-05 06:07:08"},
      {"#%-DataTimestampOCT%Id.A-%#", "2024-03-05 06:07:08"},
      {"#%-VariableTimestamp%Id.A-%#", "2024-03-05 06:07:08"},
      {"#%-ItemTimestampMS%Id.A-%#", "2024-03-05 06:07:08.009"},
      {"#%-DataTimestampMS%Id.A-%#", "2024-03-05 06:07:08.009"},
      {"#%-ItemTimestampOCTMS%Id.A-%#", "2024-03-05 06:07:08.009"},
      {"#%-DataTimestampOCTMS%Id.A-%#", "2024-03-05 06:07:08.009"},
      {"#%-VariableTimestampMS%Id.A-%#", "2024-03-05 06:07:08.009"},
      {"#%-ItemTimestampMSPart%Id.A-%#", "9"},
      {"#%-DataTimestampMSPart%Id.A-%#", "9"},
      {"#%-ItemTimestampOCTMSPart%Id.A-%#", "9"},
      {"#%-DataTimestampOCTMSPart%Id.A-%#", "9"},
      {"#%-ItemSubscriptionID%Id.A-%#", "Sub.A"},
      {"#%-ItemItemID%Id.A-%#", "Id.A"},
      {"#%-DataItemID%Id.A-%#", "Id.A"},
      {"#%-TAB%x-%#", "x"},
      {"#%-TAB%%-%#", "\t"},
      {"#%-CRLF%a-%#", "\r\n"},
      {"#%-CR%a-%#", "\r"},
      {"#%-LF%a-%#", "\n"},
  };
  for (const Case& c : cases) {
    int result = 0;
    EXPECT_EQ(substitute(c.placeholder, &item_, &value_, &result),
              "X " + c.expected + " Y")
        << c.placeholder;
    EXPECT_EQ(result, 1) << c.placeholder;
  }
  // Successful substitutions must be silent: one trace from any case above fails the test.
  EXPECT_TRUE(host_.traces().empty());
}

TEST_F(SubstitutePlaceholderTest, ItemValueIsQuotedAsAValue) {
  // A VARIANT is a plain struct, so assigning over it frees nothing; the old content is cleared
  // first. TearDown clears the text assigned here.
  VariantClear(&variant_);
  variant_ = TestHost::text(OCT_T("O'Brien"));
  EXPECT_EQ(substitute("#%-ItemValue%Id.A-%#", &item_, &value_, nullptr,
                       "VALUES ('%s')"),
            "VALUES ('O''Brien')");
  // Ids are not values: the mask's own apostrophes stay single.
  formatter_->setMask(OCT_T("'YYYY'"));
  EXPECT_EQ(substitute("#%-ItemTimestamp%Id.A-%#"), "X '2024' Y");
}

TEST_F(SubstitutePlaceholderTest, UnknownTypeIsReportedAndLeftInPlace) {
  // Starts at 1 so that the 0 expected below must come from the call.
  int result = 1;
  EXPECT_EQ(substitute("#%-Bogus%Id.A-%#", &item_, &value_, &result),
            "X #%-Bogus%Id.A-%# Y");
  EXPECT_EQ(result, 0);
  const auto traces = host_.traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].level, 0u);
  EXPECT_EQ(traces[0].task, nullptr);
  EXPECT_EQ(u8(traces[0].text),
            "Wrong placeholder requested ! Placeholder: #%-Bogus%Id.A-%#");
}

// Absent ids and an absent VARIANT give an empty text, but an absent quality is a number and is
// written as 0. The null value in the last check stands for a host that delivers no value at all.
TEST_F(SubstitutePlaceholderTest, MissingFieldsGiveEmptyTexts) {
  OCTItem bare{};
  OCTItemValue noVariant = value_;
  noVariant.value = nullptr;
  EXPECT_EQ(substitute("#%-ItemSubscriptionID%Id.A-%#", &bare, &value_),
            "X  Y");
  EXPECT_EQ(substitute("#%-ItemItemID%Id.A-%#", &bare, &value_), "X  Y");
  EXPECT_EQ(substitute("#%-ItemValue%Id.A-%#", &item_, &noVariant), "X  Y");
  EXPECT_EQ(substitute("#%-ItemQuality%Id.A-%#", &item_, nullptr), "X 0 Y");
}

TEST_F(SubstitutePlaceholderTest, NoTimestampWritesTheTimeOfSubstitution) {
  formatter_->setMask(OCT_T("YYYY-mm-dd HH:MM:SS"));
  OCTItemValue noTime = value_;
  noTime.timestamp = {0, 0};
  // Renders the current time with the same formatter and mask as the substitution, so the texts
  // before and after can be compared with the written one as strings.
  auto now = [&] {
    WString text;
    const FILETIME t = port::currentFileTime();
    formatter_->format(&t, &text, 0, 1);
    return u8(text);
  };
  const std::string before = now();
  // The surrounding text is just "%s", so the resulting statement is the bare timestamp and can be
  // compared directly.
  const std::string written =
      substitute("#%-ItemTimestamp%Id.A-%#", &item_, &noTime, nullptr, "%s");
  const std::string after = now();
  // The mask sorts as the time does.
  EXPECT_LE(before, written);
  EXPECT_LE(written, after);
  // A missing timestamp is treated differently here: the full timestamp falls back to the current
  // time, the millisecond part stays 0.
  EXPECT_EQ(substitute("#%-ItemTimestampMSPart%Id.A-%#", &item_, &noTime),
            "X 0 Y");
}

TEST_F(SubstitutePlaceholderTest, LocalTimeBaseConvertsBeforeFormatting) {
  octdb::testing::FixedTimeZone zone;
  if (!zone.active()) GTEST_SKIP() << "the local time zone is not CET";
  setTimeZoneMode(0);
  // CET is one hour ahead in March: 06:07:08.009 UTC is written as 07:07:08.009.
  EXPECT_EQ(substitute("#%-ItemTimestampMS%Id.A-%#"),
            "X 2024-03-05 07:07:08.009 Y");
  // Summer time adds two hours, so 22:30 on 1 July becomes 00:30 on 2 July. The date has to move
  // too, which shows that the conversion happens before the mask is applied.
  value_.timestamp = TestHost::fileTime(2024, 7, 1, 22, 30, 0, 5);
  EXPECT_EQ(substitute("#%-ItemTimestamp%Id.A-%#"), "X 2024-07-02 00:30:00 Y");
  EXPECT_EQ(substitute("#%-ItemTimestampMSPart%Id.A-%#"), "X 5 Y");
}

// A null formatter must empty the timestamp types alone; the item value does not depend on it and
// is still written.
TEST_F(SubstitutePlaceholderTest, WithoutFormatterTimestampsAreEmpty) {
  formatter_.reset();
  EXPECT_EQ(substitute("#%-ItemTimestamp%Id.A-%#"), "X  Y");
  EXPECT_EQ(substitute("#%-ItemValue%Id.A-%#"), "X 42 Y");
}

// Numbers, ids and control texts are substituted as texts; the statement
// must come out as the action's VARIANT path (replacePlaceholder with
// isValue 0) writes it for a VT_UI2 of the number, a VT_BSTR of the text
// or the empty VARIANT for an absent text: in plain SQL, in literals, in
// comments and quoted names, with apostrophes in the text, on both kinds
// of action, whether the action has read its statement or not.
TEST_F(SubstitutePlaceholderTest, TextsAreSubstitutedAsTheirVariantsWouldBe) {
  // Each form puts the placeholder into another quoting context: plain SQL, a literal, a line or
  // block comment, a quoted name, an unclosed literal, a stray closing quote, after a doubled
  // apostrophe, and two placeholders side by side.
  const char* const kStatements[] = {
      "X %s Y",        "'%s'",         "VALUES ('a%sb', %s)",
      "-- %s\n%s",     "/* %s */ %s",  "\"%s\" %s",
      "'%s",           "%s'",          "'it''s' %s '%s'",
      "%s%s",
  };
  struct Value {
    const char* placeholder;
    uint16_t quality;
    uint16_t milliseconds;
    const char* itemId;  // null: no item
  };
  // The numbers cover both ends of 16 bits (0 and 65535) and of the millisecond range (0 and 999).
  // An empty id and a missing item are separate rows because one travels as an empty text and the
  // other as an empty VARIANT.
  const Value kValues[] = {
      {"#%-ItemQuality%Id.A-%#", 0, 0, "Id.A"},
      {"#%-ItemQuality%Id.A-%#", 65535, 0, "Id.A"},
      {"#%-DataQuality%Id.A-%#", 192, 0, "Id.A"},
      {"#%-VariableQuality%Id.A-%#", 7, 0, "Id.A"},
      {"#%-ItemTimestampMSPart%Id.A-%#", 192, 0, "Id.A"},
      {"#%-ItemTimestampMSPart%Id.A-%#", 192, 999, "Id.A"},
      {"#%-DataTimestampOCTMSPart%Id.A-%#", 192, 40, "Id.A"},
      {"#%-ItemItemID%Id.A-%#", 192, 0, "O'Brien"},
      {"#%-ItemItemID%Id.A-%#", 192, 0, ""},
      {"#%-ItemItemID%Id.A-%#", 192, 0, nullptr},
      {"#%-ItemSubscriptionID%Id.A-%#", 192, 0, "Sub'A"},
      {"#%-ItemSubscriptionID%Id.A-%#", 192, 0, nullptr},
      {"#%-TAB%x'y-%#", 192, 0, "Id.A"},
      {"#%-TAB%%-%#", 192, 0, "Id.A"},
      {"#%-CRLF%%-%#", 192, 0, "Id.A"},
  };
  // Actions as the parser makes them: the base, and database actions with
  // either separator.
  auto makeAction = [](int kind) -> KelCmnRef<ConfigTriggerAction> {
    if (kind == 0) return KelCmnRef<ConfigTriggerAction>(new ConfigTriggerAction(7));
    KelCmnRef<ConfigDbTriggerAction> db(new ConfigDbTriggerAction());
    db->setSemicolonSeparator(kind == 2 ? 1 : 0);
    db->setReplaceBool(kind == 2 ? 1 : 0);
    // take() moves the reference out of db into the base-class handle, so db no longer holds the
    // action when it goes out of scope.
    return KelCmnRef<ConfigTriggerAction>(db.take());
  };
  for (const char* form : kStatements) {
    for (const Value& v : kValues) {
      std::string statement = form;
      // Fills each "%s" of the form. The loop ends because no placeholder text in kValues contains
      // "%s" itself.
      for (size_t at; (at = statement.find("%s")) != std::string::npos;) {
        statement.replace(at, 2, v.placeholder);
      }
      const WString text = w(v.placeholder);
      KelCmnString typeName, itemId, extraText;
      ASSERT_TRUE(splitPlaceholder(text.c_str(), &typeName, &itemId, &extraText));
      // These strings are named variables because item points into them until the end of the
      // iteration.
      const WString id = v.itemId != nullptr ? w(v.itemId) : WString();
      const WString subscription = v.itemId != nullptr ? OCT_T("S") + id : WString();
      OCTItem item{};
      item.itemId = id.c_str();
      item.subscriptionItemName = subscription.c_str();
      OCTItemValue value = value_;
      value.quality = v.quality;
      value.timestamp = TestHost::fileTime(2024, 3, 5, 6, 7, 8, v.milliseconds);
      const PlaceholderType type = placeholderType(typeName.c_str());

      // The VARIANT the number or text used to travel in.
      auto variantOf = [&]() {
        VARIANT variant;
        VariantInit(&variant);
        // An absent text leaves the VARIANT empty, as VariantInit set it. That differs from a BSTR
        // of length 0, which the row with the empty id produces.
        if (type == kPlaceholderItemItemID || type == kPlaceholderItemSubscriptionID) {
          if (v.itemId != nullptr) {
            variant.vt = VT_BSTR;
            variant.bstrVal = SysAllocString(
                (type == kPlaceholderItemItemID ? id : subscription).c_str());
          }
        } else if (type == kPlaceholderTab || type == kPlaceholderCrLf) {
          if (!extraText.isEmpty()) {
            variant.vt = VT_BSTR;
            variant.bstrVal = SysAllocString(extraText.c_str());
          }
        } else {
          variant.vt = VT_UI2;
          variant.uiVal = type == kPlaceholderItemQuality ||
                                  type == kPlaceholderVariableQuality
                              ? v.quality
                              : v.milliseconds;
        }
        return variant;
      };
      // Ten forms, fifteen values, three kinds of action and two reading states give 900
      // comparisons, so the scoped trace names the combination that fails.
      for (int kind = 0; kind < 3; ++kind) {
        for (bool collected : {false, true}) {
          SCOPED_TRACE(statement + ", kind " + std::to_string(kind) +
                       (collected ? ", collected" : ""));
          KelCmnRef<ConfigTriggerAction> expected = makeAction(kind);
          KelCmnRef<ConfigTriggerAction> got = makeAction(kind);
          // Substitution changes a statement in place, so the two paths need separate actions with
          // identical preparation. With collected set, both have already read their placeholders
          // before the replacement.
          for (ConfigTriggerAction* a : {expected.get(), got.get()}) {
            a->setStatement(w(statement).c_str());
            a->setConfiguredStatement(w(statement).c_str());
            a->setPlaceholdersValid(1);
            if (collected) a->collectPlaceholders();
          }
          expected->replacePlaceholder(text.c_str(), variantOf(), extraText,
                                       1033, 0, 0);
          EXPECT_EQ(substitutePlaceholder(v.itemId != nullptr ? &item : nullptr,
                                          &value, text.c_str(), typeName,
                                          extraText, got.get(),
                                          formatter_.get(), 1033),
                    1);
          EXPECT_EQ(u8(got->getStatement()), u8(expected->getStatement()));
        }
      }
    }
  }
}

// executeActions on the process-wide manager and parser, with one database
// task on the SQLite data source; the actions are looked at directly.
class ExecuteActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::DbServers::instance(); }

  void SetUp() override {
    auto& servers = testing::DbServers::instance();
    dsn_ = servers.sqliteDsn();
    // The process id keeps test processes that run side by side on the same data source from
    // dropping each other's table.
    table_ = "exec_" + std::to_string(::getpid());
    ASSERT_TRUE(admin_.connect("DSN=" + dsn_).ok());
    admin_.exec("DROP TABLE IF EXISTS " + table_);
    ASSERT_TRUE(admin_.exec("CREATE TABLE " + table_ +
                            " (k VARCHAR(40), v VARCHAR(100))")
                    .ok());

    setHostTable(&host_.table());
    clearTaskSlots();
    slot_ = takeTaskSlot(kHandle);
    ConfigDbParser* parser = getConfigDbParser();
    // One tab-separated line defines task T on the SQLite source. The actions made by addTrigger
    // refer to it by that name.
    parser->parse(w("DB\tT\tDSN\t\t" + dsn_ + "\n").c_str(), nullptr);
    parser->applyTimeZone();
    manager_ = getConnectionManager();

    host_.setItem(OCT_T("A"), OCT_T("sub.A"), TestHost::i4(7), 0xC0, {0, 0});
    host_.setItem(OCT_T("B"), OCT_T(""), TestHost::text(OCT_T("b")), 0xC0,
                  {0, 0});
    host_.setItem(OCT_T("X1"), OCT_T(""), TestHost::i4(1), 0xC0, {0, 0});
    host_.setItem(OCT_T("X2"), OCT_T(""), TestHost::i4(2), 0xC0, {0, 0});
    // Both groups answer with the entries X1 and X2 and differ in the fan-out flag. The second
    // group bears the name of one of its own entries, so under flag 0 a placeholder naming X1
    // matches the first entry and not the second.
    host_.setGroup(OCT_T("ALL"), {OCT_T("X1"), OCT_T("X2")}, 1);
    host_.setGroup(OCT_T("X1"), {OCT_T("X1"), OCT_T("X2")}, 0);
    changed_ = host_.makeChangedBlock({OCT_T("A")});
    record_.triggerContext = 77;
    record_.dataChanged = changed_;
  }

  // The manager and the parser are released while the host table is still installed. Outstanding
  // blocks are counted after that, so anything these two still held by then would show up as well.
  void TearDown() override {
    releaseConnectionManager();
    releaseConfigDbParser();
    clearTaskSlots();
    setHostTable(nullptr);
    EXPECT_EQ(host_.outstanding(), 0);
    admin_.exec("DROP TABLE IF EXISTS " + table_);
  }

  // A trigger item under key for the item named itemName (none when empty)
  // with one action line per statement, all on task T with condition.
  ConfigTriggerItem* addTrigger(uint32_t key, const WString& itemName,
                                const std::vector<std::string>& statements,
                                const std::string& condition = "") {
    // Builds one tab-separated line per statement, so a statement or condition passed in must not
    // contain a tab or a line break. With no statements the text is empty and the trigger has no
    // actions.
    std::string text;
    for (const std::string& statement : statements) {
      text += "SQL\t" + condition + "\tT\t" + statement + "\n";
    }
    const WString config = w(text);
    OCTItem item{};
    item.itemId = itemName.c_str();
    OCTTriggerDef definition{key, config.c_str(),
                             itemName.empty() ? nullptr : &item};
    EXPECT_EQ(manager_->addTrigger(&definition), 1);
    // The callers put this pointer into a KelCmnRef at once, as they do with a newly created
    // object.
    return manager_->findTriggerItem(key);
  }

  std::string insert(const std::string& values) {
    return "INSERT INTO " + table_ + " (k, v) VALUES (" + values + ")";
  }

  long long rows() { return admin_.countRows("SELECT * FROM " + table_); }

  // Firings share one record and one data-changed block, which holds item A alone.
  int fire(uint32_t key) {
    return manager_->executeActions(slot_, key, &record_);
  }

  // Returns copies, so a list taken before a firing can be compared with the action's list
  // afterwards, even though the firing works on that list.
  static std::vector<std::string> listOf(const ConfigTriggerAction& action) {
    std::vector<std::string> list;
    const KelCmnStringList& placeholders = action.getPlaceholders();
    for (size_t i = 0; i < placeholders.count(); ++i) {
      list.push_back(u8(placeholders.at(i).str()));
    }
    return list;
  }

  // An arbitrary value that marks the traces belonging to this task; the tests just compare it.
  static inline const OCTHANDLE kHandle = reinterpret_cast<OCTHANDLE>(0x5150);

  TestHost host_;
  testing::OdbcConnection admin_;
  std::string dsn_;
  std::string table_;
  uint32_t slot_ = 0;
  ConnectionManager* manager_ = nullptr;
  OCTItemValues* changed_ = nullptr;
  OCTTriggerRecord record_{};
};

TEST_F(ExecuteActionsTest, EveryRoadEndsInTheConfiguredState) {
  host_.setCondition(OCT_T("no"), 0);
  // This condition is false for the data of B alone. It holds for the trigger's own block with A
  // and fails once the answer for a placeholder of B is checked.
  host_.setConditionForItem(OCT_T("notB"), OCT_T("B"), 0);
  struct Case {
    const char* name;
    std::string statement;
    std::string condition;
    long long rowsAdded;
    uint64_t failingAllocation = 0;  // the add-on's hostAlloc call that fails
  };
  // With flag 1 both entries of ALL give a complete statement, hence two rows. With flag 0 the
  // entry X1 fills both placeholders, while for X2 they remain and the statement is refused, hence
  // one row. The last case makes the first allocation fail, which drops the fan-out and again
  // leaves a placeholder.
  const Case cases[] = {
      {"single values", insert("'#%-ItemItemID%A-%#', '#%-ItemValue%A-%#'"),
       "", 1},
      {"trigger item's own name", insert("'#%-ItemItemID-%#', '#%-ItemValue-%#'"),
       "", 1},
      {"fan-out flag 1", insert("'#%-ItemItemID%ALL-%#', '#%-ItemValue%A-%#'"),
       "", 2},
      {"fan-out flag 0", insert("'#%-ItemItemID%X1-%#', '#%-ItemValue%X1-%#'"),
       "", 1},
      {"false condition", insert("'#%-ItemItemID%A-%#', 'x'"), "no", 0},
      {"false for an item's data",
       insert("'#%-ItemItemID%A-%#', '#%-ItemValue%B-%#'"), "notB", 0},
      {"unresolved", insert("'#%-ItemItemID%A-%#', '#%-ItemValue%Nope-%#'"),
       "", 0},
      {"fan-out copy without host memory",
       insert("'#%-ItemItemID%ALL-%#', '#%-ItemValue%A-%#'"), "", 0, 1},
  };
  uint32_t key = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelCmnRef<ConfigTriggerItem> item(
        addTrigger(++key, OCT_T("A"), {c.statement}, c.condition));
    ASSERT_TRUE(item);
    KelCmnRef<ConfigTriggerAction> action(item->getActions().at(0));
    ASSERT_TRUE(action);
    const std::vector<std::string> configured = listOf(*action);
    const long long before = rows();

    // Set after the trigger has been added, so that the failure hits an allocation of the firing
    // and not of the set-up.
    host_.failAllocation(c.failingAllocation);
    EXPECT_EQ(fire(key), 1);
    host_.failAllocation(0);

    // The table is not emptied between the cases, so the rows added are compared and not the
    // total.
    EXPECT_EQ(rows() - before, c.rowsAdded);
    EXPECT_EQ(u8(action->getStatement()), u8(action->getConfiguredStatement()));
    EXPECT_EQ(u8(action->getSavedStatement()), "");
    EXPECT_EQ(listOf(*action), configured);
    // The result kept is that of the last check: "notB" starts out true for A and ends as 0
    // because of B. An unresolved placeholder or a failed copy does not touch it.
    EXPECT_EQ(action->getConditionResult(), c.condition.empty() ? 1 : 0);
  }
  EXPECT_EQ(host_.outstanding(), 0);
}

// Fan-out rows start from the statement with the single-entry values in
// it. Where a single value writes a percent, or the text of the fan-out
// placeholder itself, or the template holds a percent, each row still reads
// as the list collected from that start says; every firing ends in the
// configured state and the next one gives the same rows.
TEST_F(ExecuteActionsTest, FanOutRowsStartFromTheSingleEntryValues) {
  host_.setItem(OCT_T("P"), OCT_T(""), TestHost::text(OCT_T("5%")), 0xC0,
                {0, 0});
  // The value of M is itself the text of a placeholder. Once it is substituted, the statement
  // holds the fan-out placeholder twice, and both must be filled from the same entry.
  host_.setItem(OCT_T("M"), OCT_T(""),
                TestHost::text(OCT_T("#%-ItemValue%ALL-%#")), 0xC0, {0, 0});
  struct Case {
    const char* name;
    std::string values;
    std::string rows;  // k=v of each row, in the order of the rows
  };
  // Two fan-out placeholders advance together, giving X1 and X2 one row each and not four
  // combinations. The percent cases put a percent sign right before a quote or a placeholder mark,
  // where a careless scan would misjudge the start of the mark.
  const Case cases[] = {
      {"single entry, then fan-out",
       "'#%-ItemValue%A-%#', '#%-ItemValue%ALL-%#'", "7=1;7=2"},
      {"fan-out, then single entry",
       "'#%-ItemValue%ALL-%#', '#%-ItemValue%A-%#'", "1=7;2=7"},
      {"two fan-out placeholders",
       "'#%-ItemValue%ALL-%#', '#%-ItemItemID%ALL-%#'", "1=X1;2=X2"},
      {"percent in a single value",
       "'#%-ItemValue%P-%#', '#%-ItemValue%ALL-%#'", "5%=1;5%=2"},
      {"percent in the template",
       "'%#%-ItemValue%A-%#', '#%-ItemValue%ALL-%#'", "%7=1;%7=2"},
      {"a single value writes the fan-out placeholder",
       "'#%-ItemValue%M-%#', '#%-ItemValue%ALL-%#'", "1=1;2=2"},
  };
  uint32_t key = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelCmnRef<ConfigTriggerItem> item(
        addTrigger(++key, OCT_T("A"), {insert(c.values)}));
    ASSERT_TRUE(item);
    KelCmnRef<ConfigTriggerAction> action(item->getActions().at(0));
    const std::vector<std::string> configured = listOf(*action);
    // The second firing proves that the first left the action reusable: the same rows must appear
    // again from the restored statement.
    for (int firing = 0; firing < 2; ++firing) {
      admin_.exec("DELETE FROM " + table_);
      EXPECT_EQ(fire(key), 1);
      // Sorting by rowid gives the order of insertion, which is the order of the entries. Over an
      // empty table group_concat yields NULL, which then reads as "(none)".
      EXPECT_EQ(admin_
                    .queryText("SELECT group_concat(k || '=' || v, ';') FROM "
                               "(SELECT k, v FROM " +
                               table_ + " ORDER BY rowid)")
                    .value_or("(none)"),
                c.rows);
      EXPECT_EQ(u8(action->getStatement()),
                u8(action->getConfiguredStatement()));
      EXPECT_EQ(u8(action->getSavedStatement()), "");
      EXPECT_EQ(listOf(*action), configured);
    }
  }
  EXPECT_EQ(host_.outstanding(), 0);
}

TEST_F(ExecuteActionsTest, UnresolvedPlaceholderAsksTheSameListAgain) {
  KelCmnRef<ConfigTriggerItem> item(addTrigger(
      7, OCT_T("A"), {insert("'#%-ItemValue%A-%#', '#%-ItemValue%Later-%#'")}));
  KelCmnRef<ConfigTriggerAction> action(item->getActions().at(0));
  ASSERT_EQ(action->getPlaceholdersValid(), 1);

  fire(7);
  // An unanswered placeholder clears the flag. The requests of the next firing must still be the
  // same two in the same order, so the list is not lost with it.
  EXPECT_EQ(action->getPlaceholdersValid(), 0);
  const std::vector<WString> first = host_.placeholderRequests();
  ASSERT_EQ(first.size(), 2u);
  host_.clearRecords();
  fire(7);
  EXPECT_EQ(host_.placeholderRequests(), first);
  EXPECT_EQ(rows(), 0);

  // Once the host knows the item the statement runs; the flag stays 0.
  host_.setItem(OCT_T("Later"), OCT_T(""), TestHost::text(OCT_T("now")), 0xC0,
                {0, 0});
  fire(7);
  EXPECT_EQ(action->getPlaceholdersValid(), 0);
  // No row existed before this firing, so the query reads the one just written.
  EXPECT_EQ(admin_.queryText("SELECT v FROM " + table_).value_or("?"), "now");
}

TEST_F(ExecuteActionsTest, ResultsAndTracesOfTheCall) {
  KelCmnRef<ConfigTriggerItem> none(addTrigger(8, OCT_T("A"), {}));
  ASSERT_TRUE(none);
  KelCmnRef<ConfigTriggerItem> one(
      addTrigger(9, OCT_T("A"), {insert("'a', '#%-ItemValue-%#'")}));
  // A count of two digits.
  KelCmnRef<ConfigTriggerItem> twelve(addTrigger(
      10, OCT_T("A"),
      std::vector<std::string>(12, insert("'b', '#%-ItemValue-%#'"))));
  ASSERT_TRUE(twelve);

  struct Case {
    uint32_t key;
    int result;
    std::vector<std::pair<uint32_t, std::string>> traces;  // task handle's
  };
  // An unknown key and a trigger without actions both return 0, but only the unknown key is
  // reported at level 1; the other messages are at level 3.
  const Case cases[] = {
      {0x1234ABCD,
       0,
       {{3, "executeActions"},
        {1, "executeActions: Invalid trigger key: 0x1234ABCD"}}},
      {8,
       0,
       {{3, "executeActions"},
        {3, "  Defined Actions: 0"},
        {3, "executeActions: There are no configured actions"}}},
      {9,
       1,
       {{3, "executeActions"},
        {3, "  Defined Actions: 1"},
        {3, "executeActions: terminated !"}}},
      {10,
       1,
       {{3, "executeActions"},
        {3, "  Defined Actions: 12"},
        {3, "executeActions: terminated !"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    host_.clearRecords();
    EXPECT_EQ(fire(c.key), c.result);
    // Messages about single statements carry no task handle, so filtering by handle leaves the
    // frame of the call itself, in order.
    std::vector<std::pair<uint32_t, std::string>> ofTask;
    for (const auto& t : host_.traces()) {
      if (t.task == kHandle) ofTask.emplace_back(t.level, u8(t.text));
    }
    EXPECT_EQ(ofTask, c.traces);
  }
  // The statement's own messages carry no task handle.
  bool executed = false;
  // The records are cleared at the start of each case, so these traces are those of the last one,
  // the trigger with twelve actions.
  for (const auto& t : host_.traces()) {
    if (u8(t.text).rfind("ConnectionManager: Executed statement: ", 0) == 0) {
      executed = true;
      EXPECT_EQ(t.task, nullptr);
      EXPECT_EQ(t.level, 2u);
    }
  }
  EXPECT_TRUE(executed);
}

// Answers every placeholder with a one-entry block whose arrays are missing.
void* (OCT_CALL* gAllocate)(uint32_t) = nullptr;
int32_t OCT_CALL answerWithoutArrays(uint32_t, OCTTriggerRecord*,
                                     const OCTCHAR*, OCTItemValues** out,
                                     int32_t* fanOut) {
  // The block comes from the host's allocator, as the receiver releases it through the host and
  // the test counts what is outstanding. A plain callback can't capture the fixture, so the
  // allocator is reached through a global that the test sets first.
  auto* block = static_cast<OCTItemValues*>(gAllocate(sizeof(OCTItemValues)));
  *block = OCTItemValues{1, nullptr, nullptr, nullptr};
  *out = block;
  *fanOut = 0;
  return 1;
}

// The task of an action is resolved once and reused until the tasks
// change: a firing after each change below runs where a look-up by name
// would run it, and a redefined task is let go by the manager once it is
// served anew. Each step fires twice (resolved, then reused).
TEST_F(ExecuteActionsTest, ActionsFollowTheirTaskThroughRedefinitions) {
  const std::string dsn2 = testing::DbServers::instance().sqliteDsn2();
  testing::OdbcConnection admin2;
  ASSERT_TRUE(admin2.connect("DSN=" + dsn2).ok());
  admin2.exec("DROP TABLE IF EXISTS " + table_);
  ASSERT_TRUE(admin2.exec("CREATE TABLE " + table_ + " (k VARCHAR(40), v VARCHAR(100))").ok());
  KelCmnRef<ConfigTriggerItem> item(addTrigger(40, OCT_T("A"), {insert("'r', 'x'")}));
  ASSERT_TRUE(item);
  ConfigDbParser* parser = getConfigDbParser();
  auto task = [&] { return KelCmnRef<ConfigDbTask>(parser->findTask(OCT_T("T"))); };

  struct Step {
    const char* name;
    std::string text;  // parsed first (empty: none)
    bool serve;        // then the new tasks are served
    long long rows1;   // rows added to the first database
    long long rows2;   // and to the second
    std::string trace;  // traced by each firing (empty: none expected)
  };
  // Two firings per step make each working step add 2 rows. After the redefinition, T points to
  // the second database but has no timer until it is served, so both firings trace the refusal and
  // neither database gains a row.
  const Step steps[] = {
      {"first firing", "", false, 2, 0, ""},
      {"redefined, not yet served: the new task is refused, the old one not used",
       "DB\tT\tDSN\t\t" + dsn2 + "\n", false, 0, 0,
       "ConnectionManager: Invalid timer associated to: " + dsn2 + " !"},
      {"served", "", true, 0, 2, ""},
      {"an init line takes the task out and puts it back", "INIT\tT\tSELECT 1\n", false, 0, 2,
       ""},
      {"redefined and served", "DB\tT\tDSN\t\t" + dsn_ + "\n", true, 2, 0, ""},
  };
  // Outlives a step because replacing and serving can fall into different ones: the task replaced
  // in the second step is examined in the third.
  KelCmnRef<ConfigDbTask> replaced;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Holding the old task during the parse keeps its address from being reused, so the pointer
    // comparison below reliably tells a new task from the same one.
    KelCmnRef<ConfigDbTask> before = task();
    if (!step.text.empty()) parser->parse(w(step.text).c_str(), nullptr);
    if (step.serve) manager_->serveNewTasks();
    // The reference is moved, not copied: a second one left in before would make the count checked
    // below 2.
    if (task().get() != before.get()) replaced = std::move(before);
    host_.clearRecords();
    const long long rows1 = rows();
    const long long rows2 = admin2.countRows("SELECT * FROM " + table_);
    EXPECT_EQ(fire(40), 1);
    EXPECT_EQ(fire(40), 1);
    EXPECT_EQ(rows() - rows1, step.rows1);
    EXPECT_EQ(admin2.countRows("SELECT * FROM " + table_) - rows2, step.rows2);
    size_t traced = 0;
    // Compares the whole text. Two matches are expected, one per firing; for a step without a
    // trace the count must be 0.
    for (const auto& t : host_.traces()) traced += u8(t.text) == step.trace ? 1 : 0;
    EXPECT_EQ(traced, step.trace.empty() ? 0u : 2u) << step.trace;
    // Once served anew, nothing of the manager holds the task it replaced.
    if (step.serve) {
      ASSERT_TRUE(replaced);
      // A count of 1 means that this test holds the last reference. It is read after the firings,
      // when the action has switched to the new task as well.
      EXPECT_EQ(replaced->refCount(), 1);
      // Emptied so that the next served step has to supply a replaced task of its own to pass the
      // check above.
      replaced.reset();
    }
  }
  admin2.exec("DROP TABLE " + table_);
}

TEST_F(ExecuteActionsTest, IncompleteHostsRunNothing) {
  struct Case {
    const char* name;
    void (*change)(HostCallbackTable*);
    std::string trace;
  };
  // Without a condition callback the condition counts as false, and without a placeholder callback
  // the request fails. In the third case the host does answer, but with nothing usable, so the
  // placeholder stays and the statement is refused.
  const Case cases[] = {
      {"no condition callback",
       [](HostCallbackTable* t) { t->hostEvaluateCondition = nullptr; },
       "ConnectionManager: Condition evaluated as FALSE - could not execute "
       "statement: "},
      {"no placeholder callback",
       [](HostCallbackTable* t) { t->hostResolvePlaceholder = nullptr; },
       "executeActions: Invalid placeholders #%-ItemValue%A-%# requested"},
      {"answer without arrays",
       [](HostCallbackTable* t) {
         t->hostResolvePlaceholder = &answerWithoutArrays;
       },
       "ConnectionManager: Statement contains unreplaced placeholders: "},
  };
  gAllocate = host_.table().hostAlloc;
  KelCmnRef<ConfigTriggerItem> item(
      addTrigger(13, OCT_T("A"), {insert("'a', '#%-ItemValue%A-%#'")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy with one entry changed, so the remaining callbacks still record into host_
    // and the next case starts from a complete table.
    HostCallbackTable table = host_.table();
    c.change(&table);
    setHostTable(&table);
    host_.clearRecords();
    fire(13);
    bool found = false;
    for (const auto& t : host_.traces()) {
      // The traces go on with the statement text, so the start of the text is compared.
      found = found || u8(t.text).rfind(c.trace, 0) == 0;
    }
    EXPECT_TRUE(found) << c.trace;
    EXPECT_EQ(rows(), 0);
    // Checked per case: a block that the firing received must be given back even when its arrays
    // are missing.
    EXPECT_EQ(host_.outstanding(), 0);
  }
  // The complete table goes back in before TearDown releases the manager and the parser, since the
  // one handed over in the loop ended with its iteration.
  setHostTable(&host_.table());
}

}  // namespace
}  // namespace octdb

#include "actions/statement_layout.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "actions/config_db_trigger_action.h"
#include "actions/placeholder.h"
#include "port/text.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

WString w(const std::string& text) { return port::fromUtf8(text); }
std::string u8(WStringView text) { return port::toUtf8(text); }

// The placeholders of the cases: two item values and a timestamp (written
// as it is), one with an apostrophe in its item id.
const char* const kValueA = "#%-ItemValue%A-%#";
const char* const kValueB = "#%-ItemValue%O'B-%#";
const char* const kTime = "#%-ItemTimestamp%C-%#";

bool isValuePlaceholder(const WString& placeholder) {
  return placeholder.find(w("ItemValue")) != WString::npos;
}

// A firing step by step, on an action (which keeps its reading between the
// steps) and by reading the statement in full at every step; both must
// give the same text after every step. values[i] goes to the i-th listed
// placeholder.
class Firing {
 public:
  explicit Firing(const std::string& statement)
      : action_(new ConfigDbTriggerAction) {
    const WString text = w(statement);
    action_->setStatement(text.c_str());
    action_->setConfiguredStatement(text.c_str());
    action_->setPlaceholdersValid(1);
    action_->collectPlaceholders();
  }

  // Fills every listed placeholder with the values in turn; false (with a
  // failure reported) at the first step where the two differ.
  bool fill(const std::vector<std::string>& values) {
    const KelCmnStringList& list = action_->getPlaceholders();
    WString expected = action_->getStatement();
    for (size_t i = 0; i < list.count() && i < values.size(); ++i) {
      const WString placeholder = list.at(i).str();
      const bool isValue = isValuePlaceholder(placeholder);
      WString text = w(values[i]);
      WString result;
      bool replaced = false;
      if (isValue) {
        replaceAllOccurrences(&text, OCT_T("'"), OCT_T("''"));
        const WString quoted = OCT_T("'") + text + OCT_T("'");
        replaced = substituteValueByReading(expected, placeholder, text, quoted,
                                            valueFactsOf(text, true), list,
                                            &result);
      } else {
        result = expected;
        replaced = replaceAllOccurrences(&result, placeholder, text) != 0;
      }
      if (replaced) expected = result;

      VARIANT value;
      VariantInit(&value);
      value.vt = VT_BSTR;
      value.bstrVal = SysAllocString(w(values[i]).c_str());
      action_->replacePlaceholder(placeholder.c_str(), value, KelCmnString(),
                                  1033, 0, isValue ? 1 : 0);
      EXPECT_EQ(u8(action_->getStatement()), u8(expected))
          << "after filling " << u8(placeholder) << " with " << values[i];
      if (WString(action_->getStatement()) != expected) return false;
      // Whether a marker is left, known from the fill where it can be,
      // must be what reading the text says.
      size_t length = 0;
      size_t expectedLength = 0;
      const bool marker = action_->statementHasMarker(&length);
      EXPECT_EQ(marker, containsPlaceholderMarker(expected.c_str(), &expectedLength))
          << "marker left after filling " << u8(placeholder) << " with " << values[i];
      EXPECT_EQ(length, expectedLength);
      if (marker != containsPlaceholderMarker(expected.c_str(), &expectedLength)) return false;
    }
    return true;
  }

  ConfigDbTriggerAction* action() { return action_.get(); }

 private:
  KelCmnRef<ConfigDbTriggerAction> action_;
};

// Substituted texts that change how the rest of the statement reads, or
// that form a listed placeholder with their neighbours: every later
// occurrence still gets the decision of a full reading.
TEST(StatementFillTest, TextsThatChangeTheReadingOfTheRest) {
  struct Case {
    const char* name;
    std::string statement;
    std::vector<std::string> values;  // in the order of the list
  };
  const std::string a = kValueA, b = kValueB, t = kTime;
  const Case cases[] = {
      {"plain", "VALUES (" + a + ", '" + t + "', " + b + ")", {"1", "2024-01-01", "x"}},
      {"mask writes an apostrophe", "VALUES (" + t + ", " + a + ")", {"'2018", "x'y"}},
      {"mask writes both apostrophes", "VALUES (" + t + ", " + a + ")", {"'2018'", "x,y"}},
      {"negative number behind a minus", "SELECT 1 -" + t + ", " + a, {"-5", "x\ny"}},
      {"timestamp ending in a minus", "SELECT " + t + "-" + a + ", " + b, {"5-", "1", "x"}},
      {"line break ends a comment", "-- " + t + "\nSELECT " + a, {"\n", "x"}},
      {"line break into a comment", "SELECT 1 " + t + " " + a, {"--", "\nx"}},
      {"block comment opened", "SELECT " + t + " " + a + " */ " + b, {"/*", "a*/b", "y"}},
      {"quoted name opened", "SELECT " + t + " " + a, {"\"", "a,b"}},
      {"slash before a star", "SELECT 1/" + t + " " + a, {"*x", "y"}},
      {"adjacent placeholders", "SELECT '" + a + t + b + "'", {"a", "-", "-"}},
      {"adjacent, minus then minus", "SELECT " + t + a + ", " + b, {"-", "-1", "z"}},
      {"empty text between marks", "SELECT -" + t + "-" + a, {"", "x"}},
      {"value forms a listed placeholder", "SELECT " + t + ", " + a + ", '" + b + "'",
       {kValueA, "1", "q"}},
      {"neighbours form a listed placeholder", "SELECT #%" + t + "A-%# " + a, {"-ItemValue%", "1"}},
      {"end marker inside a value", "SELECT '#%-X" + t + "', " + a, {"-%#", "1"}},
      {"apostrophe in a pending item id", "SELECT " + t + ", " + b + ", " + a, {"'", "x", "y"}},
      {"marker split over two values", "SELECT " + t + " " + a, {"x#", "%-y"}},
      {"percent in the template", "SELECT '%' || " + t + " || " + a, {"1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firing firing(c.statement);
    ASSERT_TRUE(firing.fill(c.values));
    // The next firing starts from the template again.
    firing.action()->restoreStatement();
    ASSERT_TRUE(firing.fill(c.values));
  }
}

// Random templates and values from the characters that matter to the
// reading; the kept reading must never decide otherwise than a full one.
TEST(StatementFillTest, AgreesWithAFullReadingOnRandomStatements) {
  const std::vector<std::string> pieces = {
      "'", "\"", "--", "/*", "*/", "\n", " ", "x", "-", "/", "*", "#", "%", ",",
      "#%-", "-%#", kValueA, kValueA, kValueB, kTime, kTime};
  const std::vector<std::string> texts = {
      "1", "-5", "a'b", "x,y", "--", "*/", "/*", "'", "\"", "\n", "", "-", "%", "#",
      "#%-", "-%#", kValueA, kValueB, "-ItemValue%A", "2024-01-01 10:00"};
  // Unterminated start markers are reported to the debugger output.
  testutil::DebugCapture quiet;
  std::mt19937 random(20240101);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  for (int round = 0; round < 4000; ++round) {
    std::string statement;
    const int length = std::uniform_int_distribution<int>(1, 14)(random);
    for (int i = 0; i < length; ++i) statement += pick(pieces);
    SCOPED_TRACE(statement);
    Firing firing(statement);
    for (int firingNumber = 0; firingNumber < 2; ++firingNumber) {
      std::vector<std::string> values;
      for (int i = 0; i < 8; ++i) values.push_back(pick(texts));
      ASSERT_TRUE(firing.fill(values));
      firing.action()->restoreStatement();
    }
  }
}

}  // namespace
}  // namespace octdb

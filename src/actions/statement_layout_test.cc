#include "actions/statement_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// One substitution by reading statement in full with list: the expected
// text, as the action must give it.
WString readInFull(const WString& statement, const WString& placeholder,
                   const std::string& value, const KelCmnStringList& list) {
  WString text = w(value);
  WString result;
  bool replaced = false;
  if (isValuePlaceholder(placeholder)) {
    replaceAllOccurrences(&text, OCT_T("'"), OCT_T("''"));
    const WString quoted = OCT_T("'") + text + OCT_T("'");
    replaced = substituteValueByReading(statement, placeholder, text, quoted,
                                        valueFactsOf(text, true), list,
                                        &result);
  } else {
    result = statement;
    replaced = replaceAllOccurrences(&result, placeholder, text) != 0;
  }
  return replaced ? result : statement;
}

// The same substitution on the action (a text value, as the host gives it).
// placeholderText is the placeholder's text itself or, as a firing passes
// it, the text of its entry in the action's list parts.
void substituteOn(ConfigDbTriggerAction* action, const WString& placeholder,
                  const std::string& value,
                  const Char* placeholderText = nullptr) {
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_BSTR;
  variant.bstrVal = SysAllocString(w(value).c_str());
  action->replacePlaceholder(
      placeholderText != nullptr ? placeholderText : placeholder.c_str(),
      variant, KelCmnString(), 1033, 0,
      isValuePlaceholder(placeholder) ? 1 : 0);
}

// Whether the action's statement is expected, and its marker check says
// what reading expected says; failures are reported with what.
bool statementIs(ConfigDbTriggerAction* action, const WString& expected,
                 const std::string& what) {
  EXPECT_EQ(u8(action->getStatement()), u8(expected)) << what;
  if (WString(action->getStatement()) != expected) return false;
  // Whether a marker is left, known from the fill where it can be, must
  // be what reading the text says.
  size_t length = 0;
  size_t expectedLength = 0;
  const bool marker = action->statementHasMarker(&length);
  const bool expectedMarker =
      containsPlaceholderMarker(expected.c_str(), &expectedLength);
  EXPECT_EQ(marker, expectedMarker) << "marker left " << what;
  EXPECT_EQ(length, expectedLength) << what;
  return marker == expectedMarker && length == expectedLength;
}

// A firing step by step, on an action (which keeps its reading between the
// steps) and by reading the statement in full at every step; both must
// give the same text. values[i] goes to the i-th listed placeholder.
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

  // Fills every listed placeholder with the values in turn (those whose
  // take is false are left for rows, see fanOut); false (with a failure
  // reported) at the first step where the two differ. The action's
  // statement is read after the steps that readAfter names (all when
  // empty) and at the end: the fill writes it out only when it is read.
  bool fill(const std::vector<std::string>& values,
            const std::vector<bool>& readAfter = {},
            const std::vector<bool>& take = {}) {
    const KelCmnStringList& list = action_->getPlaceholders();
    const auto parts = action_->placeholderParts();
    expected_ = action_->getStatement();
    const size_t steps = std::min(list.count(), values.size());
    for (size_t i = 0; i < steps; ++i) {
      if (i < take.size() && !take[i]) continue;
      const WString placeholder = list.at(i).str();
      expected_ = readInFull(expected_, placeholder, values[i], list);
      // Every other placeholder by its entry's text, as a firing passes it:
      // both ways must give the same statement.
      substituteOn(action_.get(), placeholder, values[i],
                   i % 2 == 0 ? (*parts)[i].text.c_str() : nullptr);
      const bool read = i + 1 == steps || i >= readAfter.size() || readAfter[i];
      if (read && !statementIs(action_.get(), expected_,
                               "after filling " + u8(placeholder) + " with " +
                                   values[i])) {
        return false;
      }
    }
    return statementIs(action_.get(), expected_, "at the end");
  }

  // After fill(values, {}, take): the rows of a fan-out as a firing runs
  // them, each placeholder left by take filled with rows[r][i] (none where
  // row r has fewer values), every row compared with a full reading of
  // the partly filled statement with the list collected from it. Returns
  // false at the first difference; *kept tells whether the action kept the
  // row start itself.
  bool fanOut(const std::vector<bool>& take,
              const std::vector<std::vector<std::string>>& rows, bool* kept) {
    const WString start = action_->getStatement();
    action_->setSavedStatement(start.c_str());
    // What the firing would collect from the partly filled statement.
    KelCmnRef<ConfigDbTriggerAction> scratch(new ConfigDbTriggerAction);
    scratch->setStatement(start.c_str());
    scratch->setPlaceholdersValid(1);
    scratch->collectPlaceholders();
    const KelCmnStringList& rowList = scratch->getPlaceholders();

    std::vector<WString> left;
    const KelCmnStringList& list = action_->getPlaceholders();
    for (size_t i = 0; i < list.count(); ++i) {
      if (i < take.size() && !take[i]) left.push_back(list.at(i).str());
    }
    *kept = action_->keepRowStart();
    if (!*kept) action_->collectPlaceholders();
    for (size_t r = 0; r < rows.size(); ++r) {
      if (*kept) {
        action_->backToRowStart();
      } else {
        action_->setStatement(action_->getSavedStatement());
      }
      WString expected = start;
      for (size_t i = 0; i < left.size() && i < rows[r].size(); ++i) {
        expected = readInFull(expected, left[i], rows[r][i], rowList);
        substituteOn(action_.get(), left[i], rows[r][i]);
      }
      if (!statementIs(action_.get(), expected,
                       "row " + std::to_string(r) + " of " + u8(start))) {
        return false;
      }
    }
    return true;
  }

  // The end of a firing.
  void restore(bool collect) {
    action_->restoreStatement();
    if (collect) action_->collectPlaceholders();
  }

  ConfigDbTriggerAction* action() { return action_.get(); }

 private:
  KelCmnRef<ConfigDbTriggerAction> action_;
  WString expected_;
};

std::vector<std::string> listOf(const ConfigTriggerAction& action) {
  std::vector<std::string> list;
  for (size_t i = 0; i < action.getPlaceholders().count(); ++i) {
    list.push_back(u8(action.getPlaceholders().at(i).str()));
  }
  return list;
}

// Random templates and values from the characters that matter to the
// reading.
class RandomStatements {
 public:
  explicit RandomStatements(uint32_t seed) : random_(seed) {}

  std::string statement(int most) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(1, most)(random_);
    for (int i = 0; i < length; ++i) text += pick(pieces_);
    return text;
  }
  std::vector<std::string> values(size_t count) {
    std::vector<std::string> values;
    for (size_t i = 0; i < count; ++i) values.push_back(pick(texts_));
    return values;
  }
  std::vector<bool> flags(size_t count, int percent) {
    std::vector<bool> flags;
    for (size_t i = 0; i < count; ++i) {
      flags.push_back(std::uniform_int_distribution<int>(0, 99)(random_) < percent);
    }
    return flags;
  }
  size_t number(size_t most) {
    return std::uniform_int_distribution<size_t>(0, most)(random_);
  }
  // A piece that cannot take in a placeholder behind it.
  const std::string& plainPiece() { return pick(plainPieces_); }
  const std::string& text() { return pick(texts_); }

 private:
  const std::string& pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random_)];
  }

  std::mt19937 random_;
  const std::vector<std::string> pieces_ = {
      "'", "\"", "--", "/*", "*/", "\n", " ", "x", "-", "/", "*", "#", "%", ",",
      "#%-", "-%#", kValueA, kValueA, kValueB, kTime, kTime};
  const std::vector<std::string> plainPieces_ = {
      "'", "\"", "--", "/*", "*/", "\n", " ", "x", "-", "/", "*", "#", "%", ",", "-%#"};
  const std::vector<std::string> texts_ = {
      "1", "-5", "a'b", "x,y", "--", "*/", "/*", "'", "\"", "\n", "", "-", "%", "#",
      "#%-", "-%#", kValueA, kValueB, "-ItemValue%A", "2024-01-01 10:00"};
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
      // Texts that change the reading, right next to other occurrences.
      {"apostrophe before an adjacent occurrence", "SELECT " + t + a + ", " + b,
       {"'", "x,y", "z"}},
      {"apostrophes around an adjacent occurrence", "SELECT " + t + a + t,
       {"'", "x,y"}},
      {"comment mark across adjacent insertions", "SELECT " + t + a + "\n, " + b,
       {"-", "-x", "y"}},
      {"block end behind an adjacent insertion", "SELECT /* " + t + a + " " + b,
       {"*", "/", "q"}},
      {"start marker taking in a pending occurrence", "SELECT " + t + b + " " + a,
       {"#%", "1", "2"}},
      {"value with a start marker before a listed text", "SELECT " + t + " '" + a + "'",
       {"#%-ItemValue%A-%", "x"}},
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
// reading; the kept reading must never decide otherwise than a full one,
// whether the statement is read after every step or only now and then.
TEST(StatementFillTest, AgreesWithAFullReadingOnRandomStatements) {
  // Unterminated start markers are reported to the debugger output.
  testutil::DebugCapture quiet;
  RandomStatements random(20240101);
  for (int round = 0; round < 4000; ++round) {
    const std::string statement = random.statement(14);
    SCOPED_TRACE(statement);
    Firing firing(statement);
    for (int firingNumber = 0; firingNumber < 2; ++firingNumber) {
      const std::vector<std::string> values = random.values(8);
      const std::vector<bool> readAfter =
          random.flags(8, firingNumber == 0 ? 100 : 30);
      ASSERT_TRUE(firing.fill(values, readAfter));
      firing.restore(false);
    }
  }
}

// Sixty-four placeholders in one statement, with random texts between them
// and random values: the occurrences far behind the first insertions still
// get the decisions of a full reading.
TEST(StatementFillTest, SixtyFourPlaceholders) {
  testutil::DebugCapture quiet;
  RandomStatements random(64);
  const std::vector<std::string> types = {"ItemValue", "ItemValue", "ItemTimestamp"};
  for (int round = 0; round < 300; ++round) {
    std::string statement;
    for (int i = 0; i < 64; ++i) {
      for (size_t n = random.number(2); n > 0; --n) statement += random.plainPiece();
      statement += "#%-" + types[random.number(types.size() - 1)] + "%P" +
                   std::to_string(i) + "-%#";
    }
    statement += random.plainPiece();
    SCOPED_TRACE(statement);
    Firing firing(statement);
    ASSERT_EQ(firing.action()->getPlaceholders().count(), 64u);
    ASSERT_TRUE(firing.fill(random.values(64), random.flags(64, 10)));
    firing.restore(false);
    ASSERT_TRUE(firing.fill(random.values(64), random.flags(64, 10)));
  }
}

// Rows whose start holds more than its pending placeholders, or whose
// values bring back the text of a placeholder filled before: each row
// reads as the row start does with the list collected from it.
TEST(StatementFillTest, FanOutRowsReadAsTheListOfTheirStart) {
  struct Case {
    const char* name;
    std::string statement;
    std::vector<std::string> values;  // in the order of the list
    std::vector<bool> take;           // filled once; the others per row
    std::vector<std::vector<std::string>> rows;
    bool kept;                        // the action keeps the row start
  };
  const std::string a = kValueA, b = kValueB, t = kTime;
  const Case cases[] = {
      {"plain", "VALUES (" + a + ", '" + t + "')", {"1"}, {true, false},
       {{"2024"}, {"2025"}}, true},
      {"a value writes a placeholder's markers around an apostrophe",
       "SELECT " + t + "'-%# " + a, {"#%-"}, {true, false}, {{"x"}, {"y"}}, false},
      {"a value writes an unterminated start marker", "SELECT " + t + " " + a,
       {"#%-"}, {true, false}, {{"x"}}, false},
      {"a percent in the template", "SELECT '%' || " + t + " || " + a, {"1"},
       {true, false}, {{"2"}}, false},
      {"a row brings back a placeholder filled at the start",
       "SELECT " + b + " " + t + " " + a, {"1"}, {true, false, false},
       {{b, "x"}, {"2", "y"}}, true},
      {"rows of different lengths", "SELECT " + t + ", " + a + ", '" + b + "'",
       {}, {false, false, false}, {{"1", "2", "3"}, {"4"}, {}}, true},
  };
  testutil::DebugCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firing firing(c.statement);
    const std::vector<std::string> configured = listOf(*firing.action());
    for (int firingNumber = 0; firingNumber < 2; ++firingNumber) {
      ASSERT_TRUE(firing.fill(c.values, {}, c.take));
      bool kept = false;
      ASSERT_TRUE(firing.fanOut(c.take, c.rows, &kept));
      EXPECT_EQ(kept, c.kept);
      firing.restore(!kept);
      EXPECT_EQ(u8(firing.action()->getStatement()), c.statement);
      EXPECT_EQ(listOf(*firing.action()), configured);
    }
  }
}

// The rows of a fan-out: some placeholders filled once, the others per row
// from the row start, with rows that leave some of them. Every row must
// read as the partly filled statement does in full with the list collected
// from it, whether the action keeps the row start itself or the firing
// collects the list and sets the text; afterwards the action is back at
// its template and its list.
TEST(StatementFillTest, FanOutRowsAgreeWithAFullReadingOfTheRowStart) {
  testutil::DebugCapture quiet;
  RandomStatements random(7);
  int kept = 0;
  int collected = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string statement = random.statement(14);
    SCOPED_TRACE(statement);
    Firing firing(statement);
    const std::vector<std::string> configured = listOf(*firing.action());
    for (int firingNumber = 0; firingNumber < 2; ++firingNumber) {
      const std::vector<bool> take = random.flags(8, 50);
      ASSERT_TRUE(firing.fill(random.values(8), random.flags(8, 50), take));
      std::vector<std::vector<std::string>> rows;
      for (size_t r = random.number(3) + 1; r > 0; --r) {
        rows.push_back(random.values(random.number(8)));
      }
      bool rowStartKept = false;
      ASSERT_TRUE(firing.fanOut(take, rows, &rowStartKept));
      ++(rowStartKept ? kept : collected);
      firing.restore(!rowStartKept);
      EXPECT_EQ(u8(firing.action()->getStatement()), statement);
      EXPECT_EQ(listOf(*firing.action()), configured);
    }
    // A firing without rows follows the template again.
    ASSERT_TRUE(firing.fill(random.values(8), random.flags(8, 50)));
  }
  // Both ways were taken.
  EXPECT_GT(kept, 1000);
  EXPECT_GT(collected, 100);
}

}  // namespace
}  // namespace octdb

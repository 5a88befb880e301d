/*
 * Pins down the contract of the placeholder helpers: name look-up, the two type flags, splitting,
 * control characters and plain replacement. Most tests walk a table of cases and name the row with
 * SCOPED_TRACE, so a failure tells which input broke. Results are turned into UTF-8 before they
 * are compared, which lets the tables hold ordinary narrow literals as expected text. The
 * reporting look-up is also judged by what it leaves in the captured debugger output.
 */
#include "actions/placeholder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "port/text.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// Registered while namespace-scope objects are initialized, so it is in place before the tests
// run. Googletest takes ownership of the environment; the pointer is kept only to have something
// to initialize and must not be deleted.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

std::string u8(WStringView text) { return port::toUtf8(text); }

// Lines of the debugger output that carry text.
size_t linesWith(const testutil::DebugCapture& capture,
                 const std::string& text) {
  size_t count = 0;
  for (const std::string& line : capture.lines()) {
    // A line counts once, even if it holds the text twice.
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// Only the message itself: the output line also carries a level and a trace id, so tests search
// for this text inside a line.
constexpr const char* kUndefinedType =
    "ConfigTriggerAction: Undefined placeholder type !";

TEST(PlaceholderTypeTest, EveryNameOfTheTableInAnyLetterCase) {
  struct Case {
    const Char* name;
    PlaceholderType type;
  };
  const Case cases[] = {
      {OCT_T("ItemValue"), kPlaceholderItemValue},
      {OCT_T("DataValue"), kPlaceholderItemValue},
      {OCT_T("ItemQuality"), kPlaceholderItemQuality},
      {OCT_T("DataQuality"), kPlaceholderItemQuality},
      {OCT_T("ItemQualityString"), kPlaceholderItemQualityString},
      {OCT_T("DataQualityString"), kPlaceholderItemQualityString},
      {OCT_T("ItemTimestamp"), kPlaceholderItemTimestamp},
      {OCT_T("DataTimestamp"), kPlaceholderItemTimestamp},
      {OCT_T("ItemTimestampMS"), kPlaceholderItemTimestampMS},
      {OCT_T("DataTimestampMS"), kPlaceholderItemTimestampMS},
      {OCT_T("ItemTimestampMSPart"), kPlaceholderItemTimestampMSPart},
      {OCT_T("DataTimestampMSPart"), kPlaceholderItemTimestampMSPart},
      {OCT_T("ItemTimestampOCT"), kPlaceholderItemTimestampOCT},
      {OCT_T("DataTimestampOCT"), kPlaceholderItemTimestampOCT},
      {OCT_T("ItemTimestampOCTMS"), kPlaceholderItemTimestampOCTMS},
      {OCT_T("DataTimestampOCTMS"), kPlaceholderItemTimestampOCTMS},
      {OCT_T("ItemTimestampOCTMSPart"), kPlaceholderItemTimestampOCTMSPart},
      {OCT_T("DataTimestampOCTMSPart"), kPlaceholderItemTimestampOCTMSPart},
      {OCT_T("ItemSubscriptionID"), kPlaceholderItemSubscriptionID},
      {OCT_T("ItemItemID"), kPlaceholderItemItemID},
      {OCT_T("DataItemID"), kPlaceholderItemItemID},
      {OCT_T("TAB"), kPlaceholderTab},
      {OCT_T("VariableValue"), kPlaceholderVariableValue},
      {OCT_T("VariableQuality"), kPlaceholderVariableQuality},
      {OCT_T("VariableQualityString"), kPlaceholderVariableQualityString},
      {OCT_T("VariableTimestamp"), kPlaceholderVariableTimestamp},
      {OCT_T("VariableTimestampMS"), kPlaceholderVariableTimestampMS},
      {OCT_T("CRLF"), kPlaceholderCrLf},
      {OCT_T("CR"), kPlaceholderCr},
      {OCT_T("LF"), kPlaceholderLf},
  };
  // One capture spans the whole table, so a single report from any row or letter case makes the
  // final count differ from 0.
  testutil::DebugCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(u8(c.name));
    EXPECT_EQ(placeholderType(c.name), c.type);
    // Letter case does not count.
    std::string upper = u8(c.name);
    std::string lower = upper;
    // std::toupper and std::tolower need a value in the unsigned char range; the names here are
    // plain ASCII, so no char is negative. A name outside ASCII would need a cast to unsigned char
    // first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(placeholderType(port::fromUtf8(upper).c_str()), c.type);
    EXPECT_EQ(placeholderType(port::fromUtf8(lower).c_str()), c.type);
    EXPECT_EQ(lookupPlaceholderType(c.name), c.type);
  }
  EXPECT_EQ(linesWith(capture, kUndefinedType), 0u);
}

// The look-up matches whole names only: "Item" is too short, "ItemValueX" too long, and the
// leading space of " ItemValue" is not trimmed. Empty and null names take the same path as any
// unknown one.
TEST(PlaceholderTypeTest, UnknownNamesAreReportedAndGive20) {
  const Char* const names[] = {
      OCT_T("Item"),
      OCT_T("ItemValueX"),
      OCT_T(" ItemValue"),
      // Members that the table does not have.
      OCT_T("DataSubscriptionID"),
      OCT_T("VariableTimestampMSPart"),
      OCT_T("VariableItemID"),
      OCT_T(""),
      nullptr,
  };
  for (const Char* name : names) {
    // A std::string must not be built from a null pointer, so the null row gets a printable label.
    SCOPED_TRACE(name ? u8(name) : std::string("(null)"));
    // A new capture for each name keeps the report of one row out of the count of the next.
    testutil::DebugCapture capture;
    EXPECT_EQ(placeholderType(name), kPlaceholderUndefined);
    EXPECT_EQ(lookupPlaceholderType(textView(name)), kPlaceholderUndefined);
    // One report, at error level, from the fixed trace id; the quiet
    // look-up adds none.
    const std::vector<std::string> lines = capture.lines();
    // ASSERT rather than EXPECT, because lines[0] is read below and would be out of bounds if
    // nothing was reported.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("E     ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("ConfigTriggerAction "), std::string::npos);
    EXPECT_NE(lines[0].find(kUndefinedType), std::string::npos);
  }
}

TEST(PlaceholderTypeTest, ValueAndFractionFlags) {
  // Plain numbers instead of enumerators, so that renumbering a kind fails here too. The range
  // includes 20, the undefined kind, which has neither flag.
  for (int n = 0; n <= 20; ++n) {
    const auto type = static_cast<PlaceholderType>(n);
    SCOPED_TRACE(n);
    const bool value = n == 0 || n == 12;
    // The MSPart kinds 5 and 8 are expected to give 0, although their names also contain MS.
    const bool fraction = n == 4 || n == 7 || n == 16;
    EXPECT_EQ(placeholderIsValue(type), value ? 1 : 0);
    EXPECT_EQ(placeholderWithFraction(type), fraction ? 1 : 0);
  }
}

TEST(SplitPlaceholderTest, Parts) {
  struct Case {
    const Char* placeholder;
    const char* typeName;
    const char* itemId;
    const char* extraText;
  };
  // In the row with inner markers, removal comes before cutting: "#%-Item#%-Value%A-%#B-%#"
  // becomes "ItemValue%AB", hence the item id "AB". In "TAB%abc%def" the third piece "def" loses
  // to the copy of the item id, and in "CR%x%y" the "y" loses to the carriage return. A text of
  // separators alone still returns 1, with three empty parts.
  const Case cases[] = {
      {OCT_T("#%-ItemValue-%#"), "ItemValue", "", ""},
      {OCT_T("#%-ItemValue%Plant.Tank1-%#"), "ItemValue", "Plant.Tank1", ""},
      {OCT_T("#%-ItemValue%A%extra text-%#"), "ItemValue", "A", "extra text"},
      // Separators at the ends and runs of them give no piece.
      {OCT_T("#%-%ItemValue%%A%-%#"), "ItemValue", "A", ""},
      {OCT_T("#%-%%%-%#"), "", "", ""},
      // Pieces behind the third are ignored.
      {OCT_T("#%-ItemValue%A%B%C-%#"), "ItemValue", "A", "B"},
      // Markers anywhere are removed; a text without them splits alike.
      {OCT_T("ItemValue%A"), "ItemValue", "A", ""},
      {OCT_T("#%-Item#%-Value%A-%#B-%#"), "ItemValue", "AB", ""},
      {OCT_T("#%-ItemValue%O'Brien.Temp-%#"), "ItemValue", "O'Brien.Temp",
       ""},
      // Control names: their characters as extra text.
      {OCT_T("#%-TAB-%#"), "TAB", "", "\t"},
      {OCT_T("#%-TAB%abc-%#"), "TAB", "abc", "abc"},
      {OCT_T("#%-TAB%abc%def-%#"), "TAB", "abc", "abc"},
      {OCT_T("#%-CRLF%x-%#"), "CRLF", "x", "\r\n"},
      {OCT_T("#%-CR%x%y-%#"), "CR", "x", "\r"},
      {OCT_T("#%-LF-%#"), "LF", "", "\n"},
      // The control names are matched exactly.
      {OCT_T("#%-tab%abc-%#"), "tab", "abc", ""},
      {OCT_T("#%-Lf%x%y-%#"), "Lf", "x", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u8(c.placeholder));
    // The strings are made anew for each row: a missing piece leaves its output untouched, so
    // reused strings would carry "extra text" into the next row, which expects none.
    KelCmnString typeName;
    KelCmnString itemId;
    KelCmnString extraText;
    EXPECT_EQ(splitPlaceholder(c.placeholder, &typeName, &itemId, &extraText),
              1);
    EXPECT_EQ(u8(typeName), c.typeName);
    EXPECT_EQ(u8(itemId), c.itemId);
    EXPECT_EQ(u8(extraText), c.extraText);
  }
}

TEST(SplitPlaceholderTest, OutputsWithoutAPieceKeepTheirText) {
  KelCmnString typeName(OCT_T("old type"));
  KelCmnString itemId(OCT_T("old item"));
  KelCmnString extraText(OCT_T("old extra"));
  // Only one piece exists, so only typeName is written.
  EXPECT_EQ(splitPlaceholder(OCT_T("#%-ItemValue-%#"), &typeName, &itemId,
                             &extraText),
            1);
  EXPECT_EQ(u8(typeName), "ItemValue");
  EXPECT_EQ(u8(itemId), "old item");
  EXPECT_EQ(u8(extraText), "old extra");
}

TEST(SplitPlaceholderTest, EmptyPlaceholderChangesNothing) {
  const Char* const empties[] = {OCT_T(""), nullptr};
  for (const Char* placeholder : empties) {
    KelCmnString typeName(OCT_T("t"));
    KelCmnString itemId(OCT_T("i"));
    KelCmnString extraText(OCT_T("e"));
    EXPECT_EQ(splitPlaceholder(placeholder, &typeName, &itemId, &extraText),
              0);
    EXPECT_EQ(u8(typeName), "t");
    EXPECT_EQ(u8(itemId), "i");
    EXPECT_EQ(u8(extraText), "e");
  }
}

TEST(SplitPlaceholderTest, NullOutputsAreSkipped) {
  KelCmnString extraText;
  // Skipped outputs do not shift the pieces: "x" is the third piece and still arrives in
  // extraText.
  EXPECT_EQ(splitPlaceholder(OCT_T("#%-ItemValue%A%x-%#"), nullptr, nullptr,
                             &extraText),
            1);
  EXPECT_EQ(u8(extraText), "x");
  KelCmnString typeName;
  // TAB would copy the item id into the extra text; with both outputs null that step has to be
  // passed over as well.
  EXPECT_EQ(
      splitPlaceholder(OCT_T("#%-TAB%A-%#"), &typeName, nullptr, nullptr), 1);
  EXPECT_EQ(u8(typeName), "TAB");
}

TEST(ResolveControlPlaceholdersTest, CompleteFormsBecomeCharacters) {
  struct Case {
    const Char* statement;
    const char* resolved;
  };
  // Only the complete form matches, so even the empty parts of "#%-CR%%-%#" keep it a placeholder.
  // In the nested row the inner TAB form is replaced first, and the tab character left between
  // "#%-" and "TAB-%#" stops the outer text from matching.
  const Case cases[] = {
      {OCT_T("a#%-CRLF-%#b"), "a\r\nb"},
      {OCT_T("a#%-CR-%#b"), "a\rb"},
      {OCT_T("a#%-LF-%#b"), "a\nb"},
      {OCT_T("a#%-TAB-%#b"), "a\tb"},
      {OCT_T("#%-TAB-%#x#%-TAB-%#y#%-TAB-%#"), "\tx\ty\t"},
      {OCT_T("#%-CR-%##%-LF-%##%-CRLF-%#"), "\r\n\r\n"},
      // Other letter cases and further parts stay placeholders.
      {OCT_T("#%-crlf-%# #%-Tab-%#"), "#%-crlf-%# #%-Tab-%#"},
      {OCT_T("#%-TAB%x-%# #%-CR%%-%#"), "#%-TAB%x-%# #%-CR%%-%#"},
      // A replacement does not form new control placeholders.
      {OCT_T("#%-#%-TAB-%#TAB-%#"), "#%-\tTAB-%#"},
      {OCT_T("INSERT INTO t VALUES ('#%-ItemValue-%#')"),
       "INSERT INTO t VALUES ('#%-ItemValue-%#')"},
      {OCT_T(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u8(c.statement));
    EXPECT_EQ(u8(resolveControlPlaceholders(c.statement)), c.resolved);
  }
}

TEST(ReplaceAllOccurrencesTest, EveryOccurrenceWithoutRescanning) {
  struct Case {
    const Char* text;
    const Char* from;
    const Char* to;
    const char* result;
    size_t count;
  };
  // "aaa" with "a" to "aa" gives six letters and a count of 3; rescanning inserted text would
  // never end. "aaaa" with "aa" counts 2, not 3, because matches do not overlap.
  const Case cases[] = {
      {OCT_T("a,b,c"), OCT_T(","), OCT_T("."), "a.b.c", 2},
      {OCT_T("aaa"), OCT_T("a"), OCT_T("aa"), "aaaaaa", 3},
      {OCT_T("aaaa"), OCT_T("aa"), OCT_T("b"), "bb", 2},
      {OCT_T("abc"), OCT_T("x"), OCT_T("y"), "abc", 0},
      {OCT_T("abc"), OCT_T(""), OCT_T("y"), "abc", 0},
      {OCT_T("it's"), OCT_T("'"), OCT_T("''"), "it''s", 1},
      {OCT_T(""), OCT_T("a"), OCT_T("b"), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u8(c.text));
    // The replacement works in place, so each row needs its own modifiable copy.
    WString text(c.text);
    EXPECT_EQ(replaceAllOccurrences(&text, c.from, c.to), c.count);
    EXPECT_EQ(u8(text), c.result);
  }
  // A null text is accepted and counts as no replacements; it stands outside the table because the
  // loop builds a string from each text.
  EXPECT_EQ(replaceAllOccurrences(nullptr, OCT_T("a"), OCT_T("b")), 0u);
}

}  // namespace
}  // namespace octdb

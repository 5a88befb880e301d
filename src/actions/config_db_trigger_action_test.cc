#include "actions/config_db_trigger_action.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "port/text.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

constexpr uint32_t kEnglish = 1033;
constexpr uint32_t kGerman = 1031;

const Char* const kValue = OCT_T("#%-ItemValue-%#");
const Char* const kAttack = OCT_T("x'); DROP TABLE t; --");
const Char* const kCommaAttack = OCT_T("a,b'); DROP TABLE t; --");

std::string u8(WStringView text) { return port::toUtf8(text); }

VARIANT scalar(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT bstr(const Char* text) {
  VARIANT v = scalar(VT_BSTR);
  v.bstrVal = SysAllocString(text);
  return v;
}
VARIANT r8(double x) {
  VARIANT v = scalar(VT_R8);
  v.dblVal = x;
  return v;
}
VARIANT r4(float x) {
  VARIANT v = scalar(VT_R4);
  v.fltVal = x;
  return v;
}
VARIANT cy(int64_t tenThousandths) {
  VARIANT v = scalar(VT_CY);
  v.cyVal.int64 = tenThousandths;
  return v;
}
VARIANT i4(int32_t x) {
  VARIANT v = scalar(VT_I4);
  v.lVal = x;
  return v;
}
VARIANT boolean(bool x) {
  VARIANT v = scalar(VT_BOOL);
  v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
template <typename T>
VARIANT array(VARTYPE elementType, std::initializer_list<T> values) {
  VARIANT v = scalar(static_cast<VARTYPE>(VT_ARRAY | elementType));
  v.parray = SafeArrayCreateVector(elementType, 0,
                                   static_cast<uint32_t>(values.size()));
  octdb::ArrayIndex index = 0;
  for (T value : values) {
    SafeArrayPutElement(v.parray, &index, &value);
    ++index;
  }
  return v;
}
VARIANT bstrArray(std::initializer_list<const Char*> texts) {
  VARIANT v = scalar(VT_ARRAY | VT_BSTR);
  v.parray =
      SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(texts.size()));
  octdb::ArrayIndex index = 0;
  for (const Char* text : texts) {
    BSTR element = SysAllocString(text);
    SafeArrayPutElement(v.parray, &index, element);
    SysFreeString(element);
    ++index;
  }
  return v;
}

// The statement with every '...' literal (with '' inside) taken out: the
// text an SQL parser reads as code. A literal left open ends the text with
// "<open literal>".
std::string codeOf(const std::string& statement) {
  std::string code;
  bool literal = false;
  for (char c : statement) {
    if (c == '\'') {
      literal = !literal;
      continue;
    }
    if (!literal) code.push_back(c);
  }
  if (literal) code.append("<open literal>");
  return code;
}

struct Options {
  uint32_t lcid = kEnglish;
  int32_t semicolonSeparator = 0;
  int32_t replaceBool = 0;
};

// Runs one replacement on a new action holding statement (placeholders
// collected) and returns the resulting statement.
std::string substitute(const Char* statement, const Char* placeholder,
                       const VARIANT& value, int32_t isValue,
                       const Options& options = Options(),
                       int32_t withFraction = 0) {
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction);
  action->setStatement(statement);
  action->setConfiguredStatement(statement);
  action->setPlaceholdersValid(1);
  action->collectPlaceholders();
  action->setReplaceBool(options.replaceBool);
  action->setSemicolonSeparator(options.semicolonSeparator);
  EXPECT_EQ(action->replacePlaceholder(placeholder, value,
                                       KelCmnString(OCT_T("extra")),
                                       options.lcid, withFraction, isValue),
            1);
  return u8(action->getStatement());
}

// ---------------------------------------------------------------------------
// Rendering under the task's options

TEST(ConfigDbTriggerActionTest, DecimalPointsBooleansAndSeparators) {
  struct Case {
    const char* name;
    VARIANT value;
    Options options;
    const char* result;
  };
  const Options germanComma{kGerman, 0, 0};
  const Options germanSemicolon{kGerman, 1, 0};
  const Options boolAsOne{kEnglish, 0, 1};
  const Case cases[] = {
      {"R8 German, decimal point", r8(1.5), germanComma, "VALUES (1.5)"},
      {"R4 German, decimal point", r4(0.25f), germanComma, "VALUES (0.25)"},
      {"R8 with exponent", r8(1.5e-5), germanComma, "VALUES (1.5E-05)"},
      {"R8 English", r8(-2.75), Options(), "VALUES (-2.75)"},
      // With the semicolon option the comma stays, and a value with a comma
      // becomes a quoted literal where the statement does not quote it.
      {"R8 German, semicolon", r8(1.5), germanSemicolon, "VALUES ('1,5')"},
      {"R8 array German", array<double>(VT_R8, {1.5, 2.25}), germanComma,
       "VALUES ('[0,1] (1.5, 2.25)')"},
      {"R4 array German", array<float>(VT_R4, {0.5f, -1.25f, 3.0f}),
       germanComma, "VALUES ('[0,2] (0.5, -1.25, 3)')"},
      {"R8 array German, semicolon", array<double>(VT_R8, {1.5, 2.25}),
       germanSemicolon, "VALUES ('[0,1] (1,5; 2,25)')"},
      // Currency is a decimal number as well.
      {"CY German", cy(125000), germanComma, "VALUES (12.5)"},
      {"CY array German", array<int64_t>(VT_CY, {125000, 10000}), germanComma,
       "VALUES ('[0,1] (12.5, 1)')"},
      {"I2 array", array<int16_t>(VT_I2, {1, 2, 3}), Options(),
       "VALUES ('[0,2] (1, 2, 3)')"},
      {"true, replaceBool 0", boolean(true), Options(), "VALUES (-1)"},
      {"true, replaceBool 1", boolean(true), boolAsOne, "VALUES (1)"},
      {"false, replaceBool 0", boolean(false), Options(), "VALUES (0)"},
      {"false, replaceBool 1", boolean(false), boolAsOne, "VALUES (0)"},
      {"bool array, replaceBool 1", array<VARIANT_BOOL>(VT_BOOL, {-1, 0}),
       boolAsOne, "VALUES ('[0,1] (-1, 0)')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(substitute(OCT_T("VALUES (#%-ItemValue-%#)"), kValue, c.value, 1,
                         c.options),
              c.result);
  }
}

TEST(ConfigDbTriggerActionTest, EveryOccurrenceIsReplaced) {
  EXPECT_EQ(substitute(OCT_T("#%-ItemValue-%# #%-ItemValue-%# "
                             "#%-ItemValue-%# #%-ItemValue%A-%#"),
                       kValue, i4(7), 1),
            "7 7 7 #%-ItemValue%A-%#");
}

TEST(ConfigDbTriggerActionTest, NothingToReplace) {
  const Char* const placeholders[] = {OCT_T("#%-ItemValue%Other-%#"),
                                      OCT_T(""), nullptr};
  for (const Char* placeholder : placeholders) {
    SCOPED_TRACE(placeholder ? u8(placeholder) : std::string("(null)"));
    // The value is released all the same (ASan checks).
    EXPECT_EQ(substitute(OCT_T("VALUES ('#%-ItemValue-%#')"), placeholder,
                         bstr(OCT_T("text")), 1),
              "VALUES ('#%-ItemValue-%#')");
  }
}

// ---------------------------------------------------------------------------
// Quoting

struct QuotingCase {
  const char* name;
  const Char* statement;
  const Char* placeholder;
  VARIANT value;
  int32_t isValue;
  const char* result;
};

void runQuotingCases(const std::vector<QuotingCase>& cases,
                     bool checkCode = true) {
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result =
        substitute(c.statement, c.placeholder, c.value, c.isValue);
    EXPECT_EQ(result, c.result);
    // Nothing of the value reaches the code of the statement.
    if (checkCode) {
      EXPECT_EQ(codeOf(result).find("DROP"), std::string::npos)
          << codeOf(result);
      EXPECT_EQ(codeOf(result).find("<open literal>"), std::string::npos)
          << codeOf(result);
    }
  }
}

TEST(ConfigDbTriggerActionTest, ValuesWithACommaByTheirPosition) {
  runQuotingCases({
      {"not enclosed: quoted", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstr(OCT_T("a,b")), 1, "VALUES ('a,b')"},
      {"enclosed: as it is", OCT_T("VALUES ('#%-ItemValue-%#')"), kValue,
       bstr(OCT_T("a,b")), 1, "VALUES ('a,b')"},
      // The literal opened before the placeholder and closed behind its
      // neighbour takes the value with its comma.
      {"literal opened before, closed later: inside it",
       OCT_T("VALUES ('#%-ItemValue-%# kg')"), kValue, bstr(OCT_T("a,b")), 1,
       "VALUES ('a,b kg')"},
      {"decimal comma inside a literal, German",
       OCT_T("VALUES ('#%-ItemValue%W-%# kg', 2)"), OCT_T("#%-ItemValue%W-%#"),
       bstr(OCT_T("1,5")), 1, "VALUES ('1,5 kg', 2)"},
      {"apostrophe before closes a literal: left in the statement",
       OCT_T("VALUES ('a'#%-ItemValue-%#)"), kValue, bstr(OCT_T("a,b")), 1,
       "VALUES ('a'#%-ItemValue-%#)"},
      {"at the very start", OCT_T("#%-ItemValue-%#"), kValue,
       bstr(OCT_T("a,b")), 1, "'a,b'"},
      // Qualities, timestamps and other kinds are never quoted.
      {"timestamp with a comma",
       OCT_T("VALUES (#%-ItemTimestampMS-%#)"), OCT_T("#%-ItemTimestampMS-%#"),
       bstr(OCT_T("10.04.2018 13:45:07,123000")), 0,
       "VALUES (10.04.2018 13:45:07,123000)"},
      {"quality with a comma", OCT_T("VALUES (#%-ItemQuality-%#)"),
       OCT_T("#%-ItemQuality-%#"), bstr(OCT_T("1,2")), 0, "VALUES (1,2)"},
  });
}

TEST(ConfigDbTriggerActionTest, ApostrophesOfValuesAreDoubled) {
  runQuotingCases({
      {"value enclosed", OCT_T("VALUES ('#%-ItemValue-%#')"), kValue,
       bstr(OCT_T("O'Brien")), 1, "VALUES ('O''Brien')"},
      {"DataValue enclosed", OCT_T("VALUES ('#%-DataValue-%#')"),
       OCT_T("#%-DataValue-%#"), bstr(OCT_T("'quoted'")), 1,
       "VALUES ('''quoted''')"},
      {"array of texts", OCT_T("VALUES ('#%-ItemValue-%#')"), kValue,
       bstrArray({OCT_T("it's"), OCT_T("x")}), 1,
       "VALUES ('[0,1] (it''s, x)')"},
      // A mask that writes apostrophes keeps them single.
      {"timestamp by a quoting mask", OCT_T("VALUES (#%-ItemTimestamp-%#)"),
       OCT_T("#%-ItemTimestamp-%#"), bstr(OCT_T("'2018-04-10 13:45:07'")), 0,
       "VALUES ('2018-04-10 13:45:07')"},
  });
}

TEST(ConfigDbTriggerActionTest, TextValuesInPlainSqlBecomeQuotedLiterals) {
  runQuotingCases({
      {"text", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstr(OCT_T("O'Brien")), 1, "VALUES ('O''Brien')"},
      {"digits as text", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstr(OCT_T("42")), 1, "VALUES ('42')"},
      {"empty text", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstr(OCT_T("")), 1, "VALUES ('')"},
      {"VariableValue", OCT_T("SET v = #%-VariableValue%V-%#"),
       OCT_T("#%-VariableValue%V-%#"), bstr(OCT_T("on")), 1, "SET v = 'on'"},
      {"array of texts", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstrArray({OCT_T("a'b")}), 1, "VALUES ('[0,0] (a''b)')"},
      // Numbers stay numbers.
      {"integer", OCT_T("VALUES (#%-ItemValue-%#)"), kValue, i4(-42), 1,
       "VALUES (-42)"},
      {"real", OCT_T("VALUES (#%-ItemValue-%#)"), kValue, r8(0.5), 1,
       "VALUES (0.5)"},
      // Inside a literal the text is written as it is, wherever it stands.
      {"inside a LIKE pattern", OCT_T("WHERE n LIKE '%#%-ItemValue-%#%'"),
       kValue, bstr(OCT_T("O'Brien")), 1, "WHERE n LIKE '%O''Brien%'"},
      {"at the end of a literal", OCT_T("VALUES ('Name: #%-ItemValue-%#')"),
       kValue, bstr(OCT_T("Al")), 1, "VALUES ('Name: Al')"},
      {"behind an opening apostrophe", OCT_T("VALUES ('#%-ItemValue-%# kg')"),
       kValue, bstr(OCT_T("5")), 1, "VALUES ('5 kg')"},
      {"behind a closed literal", OCT_T("VALUES ('a' || #%-ItemValue-%#)"),
       kValue, bstr(OCT_T("b")), 1, "VALUES ('a' || 'b')"},
  });
}

TEST(ConfigDbTriggerActionTest, ValuesCannotBreakOutOfTheirLiteral) {
  runQuotingCases({
      {"enclosed", OCT_T("VALUES ('#%-ItemValue-%#')"), kValue, bstr(kAttack),
       1, "VALUES ('x''); DROP TABLE t; --')"},
      {"not enclosed", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstr(kAttack), 1, "VALUES ('x''); DROP TABLE t; --')"},
      {"inside a literal", OCT_T("WHERE n LIKE '%#%-ItemValue-%#%'"), kValue,
       bstr(kAttack), 1, "WHERE n LIKE '%x''); DROP TABLE t; --%'"},
      {"with a comma, enclosed", OCT_T("VALUES ('#%-ItemValue-%#')"), kValue,
       bstr(kCommaAttack), 1, "VALUES ('a,b''); DROP TABLE t; --')"},
      {"with a comma, not enclosed", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstr(kCommaAttack), 1, "VALUES ('a,b''); DROP TABLE t; --')"},
      {"with a comma, inside a literal",
       OCT_T("WHERE n LIKE '%#%-ItemValue-%#%'"), kValue, bstr(kCommaAttack),
       1, "WHERE n LIKE '%a,b''); DROP TABLE t; --%'"},
      {"array element", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstrArray({kAttack}), 1, "VALUES ('[0,0] (x''); DROP TABLE t; --)')"},
      // Each occurrence by its own position.
      {"enclosed, then not", OCT_T("SELECT '#%-ItemValue-%#', #%-ItemValue-%#"),
       kValue, bstr(kAttack), 1,
       "SELECT 'x''); DROP TABLE t; --', 'x''); DROP TABLE t; --'"},
      {"with a comma: enclosed, then not",
       OCT_T("SELECT '#%-ItemValue-%#', #%-ItemValue-%#"), kValue,
       bstr(kCommaAttack), 1,
       "SELECT 'a,b''); DROP TABLE t; --', 'a,b''); DROP TABLE t; --'"},
      // A value cannot end the comment it stands in: the placeholder stays
      // and the statement is refused before it runs.
      {"line break in a line comment",
       OCT_T("SELECT 1 -- '#%-ItemValue-%#'"), kValue,
       bstr(OCT_T("x\nDELETE FROM t")), 1,
       "SELECT 1 -- '#%-ItemValue-%#'"},
      {"end of a block comment", OCT_T("SELECT 1 /* #%-ItemValue-%# */"),
       kValue, bstr(OCT_T("*/ DELETE FROM t /*")), 1,
       "SELECT 1 /* #%-ItemValue-%# */"},
  });
}

// Apostrophes that do not open a literal do not make the position look
// enclosed.
TEST(ConfigDbTriggerActionTest, PositionsAreReadLikeSql) {
  runQuotingCases({
      {"block comment", OCT_T("/* it's */ VALUES (#%-ItemValue-%#)"), kValue,
       bstr(kAttack), 1, "/* it's */ VALUES ('x''); DROP TABLE t; --')"},
      {"line comment", OCT_T("-- don't\nVALUES (#%-ItemValue-%#)"), kValue,
       bstr(kAttack), 1, "-- don't\nVALUES ('x''); DROP TABLE t; --')"},
      {"apostrophe in a quoted name", OCT_T("INSERT INTO \"it's\" VALUES (#%-ItemValue-%#)"),
       kValue, bstr(kAttack), 1,
       "INSERT INTO \"it's\" VALUES ('x''); DROP TABLE t; --')"},
      {"doubled apostrophe in a literal",
       OCT_T("VALUES ('it''s', #%-ItemValue-%#)"), kValue, bstr(kAttack), 1,
       "VALUES ('it''s', 'x''); DROP TABLE t; --')"},
      {"comment marks inside a literal",
       OCT_T("VALUES ('--', '/*', #%-ItemValue-%#)"), kValue, bstr(kAttack), 1,
       "VALUES ('--', '/*', 'x''); DROP TABLE t; --')"},
      // A double minus that MySQL reads as two minus signs.
      {"behind a double minus", OCT_T("VALUES (1--3, #%-ItemValue-%#)"),
       kValue, bstr(OCT_T("x); DROP TABLE t; --")), 1,
       "VALUES (1--3, 'x); DROP TABLE t; --')"},
      // In a quoted name the text stands as it is.
      {"inside a quoted name", OCT_T("SELECT \"#%-ItemValue-%#\" FROM t"), kValue,
       bstr(OCT_T("col'1")), 1, "SELECT \"col''1\" FROM t"},
      // Apostrophes right before and behind the placeholder enclose it even
      // where the statement has escapes that standard SQL does not know.
      {"enclosed behind a backslash escape",
       OCT_T("VALUES ('it\\'s', '#%-ItemValue-%#')"), kValue, bstr(kAttack),
       1, "VALUES ('it\\'s', 'x''); DROP TABLE t; --')"},
      // Another placeholder still in the statement whose item id holds an
      // apostrophe.
      {"pending placeholder",
       OCT_T("VALUES (#%-ItemValue%O'B-%#, #%-ItemValue%X-%#)"),
       OCT_T("#%-ItemValue%X-%#"), bstr(OCT_T("x); DROP TABLE t; --")), 1,
       "VALUES (#%-ItemValue%O'B-%#, 'x); DROP TABLE t; --')"},
      {"pending placeholder in a literal",
       OCT_T("VALUES ('#%-ItemValue%O'B-%#', #%-ItemValue%X-%#)"),
       OCT_T("#%-ItemValue%X-%#"), bstr(OCT_T("x); DROP TABLE t; --")), 1,
       "VALUES ('#%-ItemValue%O'B-%#', 'x); DROP TABLE t; --')"},
  }, /*checkCode=*/false);
}

TEST(ConfigDbTriggerActionTest, ItemIdsHaveTheirApostrophesDoubled) {
  runQuotingCases({
      {"ItemItemID", OCT_T("VALUES ('#%-ItemItemID-%#')"),
       OCT_T("#%-ItemItemID-%#"), bstr(OCT_T("O'Brien.Temp")), 0,
       "VALUES ('O''Brien.Temp')"},
      {"DataItemID", OCT_T("VALUES ('#%-DataItemID-%#')"),
       OCT_T("#%-DataItemID-%#"), bstr(OCT_T("O'Brien.Temp")), 0,
       "VALUES ('O''Brien.Temp')"},
      {"ItemSubscriptionID", OCT_T("VALUES ('#%-itemsubscriptionid-%#')"),
       OCT_T("#%-itemsubscriptionid-%#"), bstr(kAttack), 0,
       "VALUES ('x''); DROP TABLE t; --')"},
      {"with an item part naming the item",
       OCT_T("VALUES ('#%-ItemItemID%O'Brien.Temp-%#')"),
       OCT_T("#%-ItemItemID%O'Brien.Temp-%#"), bstr(OCT_T("O'Brien.Temp")), 0,
       "VALUES ('O''Brien.Temp')"},
      {"attack", OCT_T("VALUES ('#%-ItemItemID-%#')"),
       OCT_T("#%-ItemItemID-%#"), bstr(kAttack), 0,
       "VALUES ('x''); DROP TABLE t; --')"},
      // Written where they stand: an id may name a column.
      {"as a name", OCT_T("SELECT #%-ItemItemID-%# FROM t"),
       OCT_T("#%-ItemItemID-%#"), bstr(OCT_T("Tank1")), 0,
       "SELECT Tank1 FROM t"},
  });
}

// replacePlaceholderText gives the statement that replacePlaceholder gives
// for a VT_BSTR holding the same text with isValue 0, for both the database
// action and the base action, through the kept reading of the statement and
// after the statement was set from outside (read in full).
TEST(ConfigDbTriggerActionTest, TextsGoInAsTheirBstrWould) {
  struct Case {
    const char* name;
    const Char* statement;
    const Char* placeholder;
    WStringView text;
    const char* result;  // of the database action
  };
  const Case cases[] = {
      {"quality text in a literal", OCT_T("VALUES ('#%-ItemQualityString-%#')"),
       OCT_T("#%-ItemQualityString-%#"), OCT_T("GOOD"), "VALUES ('GOOD')"},
      {"timestamp with its own apostrophes",
       OCT_T("VALUES (#%-ItemTimestamp-%#, 1)"), OCT_T("#%-ItemTimestamp-%#"),
       OCT_T("'2026-12-25 18:00:30'"), "VALUES ('2026-12-25 18:00:30', 1)"},
      {"every occurrence",
       OCT_T("SELECT '#%-ItemQualityString-%#', '#%-ItemQualityString-%#'"),
       OCT_T("#%-ItemQualityString-%#"), OCT_T("BAD"), "SELECT 'BAD', 'BAD'"},
      {"beside another placeholder",
       OCT_T("VALUES (#%-ItemValue-%#, '#%-ItemQualityString-%#')"),
       OCT_T("#%-ItemQualityString-%#"), OCT_T("UNCERTAIN"),
       "VALUES (#%-ItemValue-%#, 'UNCERTAIN')"},
      {"id with an apostrophe, doubled", OCT_T("VALUES ('#%-ItemItemID-%#')"),
       OCT_T("#%-ItemItemID-%#"), OCT_T("O'Brien.Temp"),
       "VALUES ('O''Brien.Temp')"},
      {"id without an apostrophe", OCT_T("VALUES (#%-ItemItemID-%#)"),
       OCT_T("#%-ItemItemID-%#"), OCT_T("Tank1"), "VALUES (Tank1)"},
      {"id with an apostrophe behind a NUL",
       OCT_T("VALUES ('#%-ItemSubscriptionID-%#')"),
       OCT_T("#%-ItemSubscriptionID-%#"), WStringView(OCT_T("a'b\0c'd"), 7),
       "VALUES ('a''b')"},
      {"the later entry first",
       OCT_T("VALUES ('#%-ItemQualityString-%#', '#%-ItemItemID-%#')"),
       OCT_T("#%-ItemItemID-%#"), OCT_T("it's"),
       "VALUES ('#%-ItemQualityString-%#', 'it''s')"},
      {"empty text", OCT_T("VALUES ('#%-ItemTimestampMS-%#')"),
       OCT_T("#%-ItemTimestampMS-%#"), WStringView(), "VALUES ('')"},
      {"up to the first NUL", OCT_T("VALUES ('#%-ItemQualityString-%#')"),
       OCT_T("#%-ItemQualityString-%#"), WStringView(OCT_T("GOOD\0BAD"), 8),
       "VALUES ('GOOD')"},
      {"placeholder not in the statement", OCT_T("VALUES ('x')"),
       OCT_T("#%-ItemQualityString-%#"), OCT_T("GOOD"), "VALUES ('x')"},
  };
  auto prepared = [](ConfigTriggerAction* action, const Char* statement) {
    action->setStatement(statement);
    action->setConfiguredStatement(statement);
    action->setPlaceholdersValid(1);
    action->collectPlaceholders();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool setFromOutside : {false, true}) {
      SCOPED_TRACE(setFromOutside ? "set from outside" : "kept reading");
      KelCmnRef<ConfigDbTriggerAction> byText(new ConfigDbTriggerAction);
      KelCmnRef<ConfigDbTriggerAction> byBstr(new ConfigDbTriggerAction);
      prepared(byText.get(), c.statement);
      prepared(byBstr.get(), c.statement);
      if (setFromOutside) {
        // A first substitution builds the reading; the statement set
        // afterwards is a text it has not read.
        const WString changed = WString(c.statement) + OCT_T(" ");
        for (ConfigDbTriggerAction* a : {byText.get(), byBstr.get()}) {
          a->replacePlaceholderText(OCT_T("#%-None-%#"), OCT_T("n"));
          a->setStatement(changed.c_str());
        }
      }
      EXPECT_EQ(byText->replacePlaceholderText(c.placeholder, c.text), 1);
      // The caller of a firing passes the text of the list's entry: the
      // entry found by its address, out of list order too, takes the text
      // from the caller's view where it needs no copy.
      KelCmnRef<ConfigDbTriggerAction> byEntry(new ConfigDbTriggerAction);
      prepared(byEntry.get(), c.statement);
      const auto parts = byEntry->placeholderParts();
      const Char* entryText = c.placeholder;
      for (const PlaceholderParts& part : *parts) {
        if (part.text.view() == textView(c.placeholder)) {
          entryText = part.text.c_str();
        }
      }
      if (setFromOutside) {
        byEntry->replacePlaceholderText(OCT_T("#%-None-%#"), OCT_T("n"));
        byEntry->setStatement(
            (WString(c.statement) + OCT_T(" ")).c_str());
      }
      EXPECT_EQ(byEntry->replacePlaceholderText(entryText, c.text), 1);
      EXPECT_EQ(u8(byEntry->getStatement()), u8(byText->getStatement()));
      // The BSTR holds the whole text, a NUL inside included.
      VARIANT value = scalar(VT_BSTR);
      value.bstrVal = SysAllocStringLen(
          c.text.data(), static_cast<uint32_t>(c.text.size()));
      EXPECT_EQ(byBstr->replacePlaceholder(c.placeholder, value,
                                           KelCmnString(), kEnglish, 0, 0),
                1);
      EXPECT_EQ(u8(byText->getStatement()), u8(byBstr->getStatement()));
      const std::string expected =
          std::string(c.result) + (setFromOutside ? " " : "");
      EXPECT_EQ(u8(byText->getStatement()), expected);
    }

    // The base action substitutes the text as it is.
    KelCmnRef<ConfigTriggerAction> base(
        new ConfigTriggerAction(ConfigTriggerAction::kDatabaseActionKind));
    prepared(base.get(), c.statement);
    EXPECT_EQ(base->replacePlaceholderText(c.placeholder, c.text), 1);
    WString expected(c.statement);
    const WString text(c.text.substr(0, c.text.find(Char(0))));
    replaceAllOccurrences(&expected, textView(c.placeholder), text);
    EXPECT_EQ(u8(base->getStatement()), u8(expected));
  }
}

// replacePlaceholderValue reads the value and leaves it to the caller: the
// statement is the one replacePlaceholder gives for a copy of it, and the
// value is as it was afterwards.
TEST(ConfigDbTriggerActionTest, BorrowedValuesGiveTheSameStatement) {
  struct Case {
    const char* name;
    const Char* statement;
    const Char* placeholder;
    VARIANT value;
    int32_t isValue;
    uint32_t lcid;
  };
  const Case cases[] = {
      {"text with an apostrophe, plain SQL", OCT_T("VALUES (#%-ItemValue-%#)"),
       kValue, bstr(OCT_T("O'Brien")), 1, kEnglish},
      {"text in a literal", OCT_T("VALUES ('#%-ItemValue-%#')"), kValue,
       bstr(OCT_T("a,b")), 1, kEnglish},
      {"R8 German", OCT_T("VALUES (#%-ItemValue-%#)"), kValue, r8(1.5), 1,
       kGerman},
      {"array of texts", OCT_T("VALUES (#%-ItemValue-%#)"), kValue,
       bstrArray({OCT_T("x"), OCT_T("y'z")}), 1, kEnglish},
      {"id", OCT_T("VALUES ('#%-ItemItemID-%#')"), OCT_T("#%-ItemItemID-%#"),
       bstr(OCT_T("O'Brien.Temp")), 0, kEnglish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelCmnRef<ConfigDbTriggerAction> borrowing(new ConfigDbTriggerAction);
    borrowing->setStatement(c.statement);
    borrowing->setConfiguredStatement(c.statement);
    borrowing->setPlaceholdersValid(1);
    borrowing->collectPlaceholders();
    VARIANT value = c.value;
    EXPECT_EQ(borrowing->replacePlaceholderValue(c.placeholder, value, c.lcid,
                                                 0, c.isValue),
              1);
    // Still the caller's: the same contents, rendered the same again.
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &value), S_OK);
    const std::string expected = substitute(c.statement, c.placeholder, copy,
                                            c.isValue, Options{c.lcid, 0, 0});
    EXPECT_EQ(u8(borrowing->getStatement()), expected);
    EXPECT_NE(expected, u8(c.statement));
    // The same through the list entry's own text, as a firing passes it.
    KelCmnRef<ConfigDbTriggerAction> byEntry(new ConfigDbTriggerAction);
    byEntry->setStatement(c.statement);
    byEntry->setConfiguredStatement(c.statement);
    byEntry->setPlaceholdersValid(1);
    byEntry->collectPlaceholders();
    const auto parts = byEntry->placeholderParts();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ(byEntry->replacePlaceholderValue((*parts)[0].text.c_str(), value,
                                               c.lcid, 0, c.isValue),
              1);
    EXPECT_EQ(u8(byEntry->getStatement()), expected);
    VariantClear(&value);
  }
}

// The working statement goes back to the configured statement at the end of
// a firing, also once that statement was set anew, or set apart from the
// text the placeholders were collected from; the next firing fills the
// configured text.
TEST(ConfigDbTriggerActionTest, RestoreGivesTheConfiguredStatementAsItIsNow) {
  const Char* const first = OCT_T("INSERT INTO t VALUES (#%-ItemValue-%#, 1)");
  const Char* const second = OCT_T("INSERT INTO u VALUES (#%-ItemValue-%#, 2)");
  struct Step {
    const Char* configured;  // set before the firing (null: left)
    const char* filled;      // the statement after the value went in
  };
  const Step steps[] = {
      {nullptr, "INSERT INTO t VALUES (5, 1)"},
      {nullptr, "INSERT INTO t VALUES (5, 1)"},
      {second, "INSERT INTO u VALUES (5, 2)"},
      {second, "INSERT INTO u VALUES (5, 2)"},
      {first, "INSERT INTO t VALUES (5, 1)"},
  };
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction);
  action->setStatement(first);
  action->setConfiguredStatement(first);
  action->setPlaceholdersValid(1);
  action->collectPlaceholders();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.filled);
    if (step.configured != nullptr) action->setConfiguredStatement(step.configured);
    action->restoreStatement();
    EXPECT_EQ(u8(action->getStatement()), u8(action->getConfiguredStatement()));
    action->replacePlaceholder(kValue, i4(5), KelCmnString(), kEnglish, 0, 1);
    EXPECT_EQ(u8(action->getStatement()), step.filled);
    size_t length = 0;
    EXPECT_FALSE(action->statementHasMarker(&length));
    EXPECT_EQ(length, std::string(step.filled).size());
  }
}


}  // namespace
}  // namespace octdb

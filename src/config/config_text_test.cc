/*
 * Checks the field reader, the keyword lookup and the quote removal, mostly with tables of cases
 * run in a loop. Those loops put the current input into SCOPED_TRACE, so a failure names the text
 * that caused it. The field tests check where the cursor stops as well as what was read, because
 * the next read continues from there. One test walks the real keyword table and compares its
 * numbers with the LineType values.
 */
#include "config/config_text.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "port/text.h"

namespace octdb {
namespace {

// Copies the list into plain strings, so one comparison covers the number, order and content of
// the fields.
std::vector<WString> fieldsOf(const KelCmnStringList& list) {
  std::vector<WString> fields;
  for (size_t i = 0; i < list.count(); ++i) fields.push_back(list.at(i).str());
  return fields;
}

TEST(NextFieldTest, ResultsStartLengthAndCursor) {
  struct Case {
    const Char* text;
    FieldResult result;
    size_t length;     // of the field, when found
    Char stopsOn;      // the character the cursor is left on
  };
  // Each of the four delimiters appears twice: once behind a non-empty field and once at the very
  // start of the text.
  const Case cases[] = {
      {OCT_T("abc\tdef"), kFieldFound, 3, OCT_T('\t')},
      {OCT_T("abc\r\n"), kFieldFound, 3, OCT_T('\r')},
      {OCT_T("abc\n"), kFieldFound, 3, OCT_T('\n')},
      {OCT_T("abc"), kFieldFound, 3, 0},
      {OCT_T(" a b "), kFieldFound, 5, 0},  // spaces belong to the field
      {OCT_T(""), kFieldEndOfText, 0, 0},
      {OCT_T("\tx"), kFieldBeforeTab, 0, OCT_T('\t')},
      {OCT_T("\r\nx"), kFieldEndOfLine, 0, OCT_T('\r')},
      {OCT_T("\nx"), kFieldEndOfLine, 0, OCT_T('\n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.text));
    const Char* cursor = c.text;
    const Char* start = nullptr;
    // 99 is longer than any field in the table and start begins as null, so a write to either
    // output shows up in the else branch.
    size_t length = 99;
    EXPECT_EQ(c.result, nextField(&cursor, &start, &length));
    EXPECT_EQ(c.stopsOn, *cursor);
    if (c.result == kFieldFound) {
      // Compares addresses, not characters: the field has to point into the caller's text and not
      // to a copy.
      EXPECT_EQ(c.text, start);
      EXPECT_EQ(c.length, length);
    } else {
      EXPECT_EQ(nullptr, start);  // untouched
      EXPECT_EQ(99u, length);
      EXPECT_EQ(c.text, cursor);  // nothing consumed
    }
  }
}

TEST(NextFieldTest, NullCursorReadsAsEndOfText) {
  // Tries both levels of null: no cursor at all, then a cursor that holds null.
  EXPECT_EQ(kFieldEndOfText, nextField(nullptr, nullptr, nullptr));
  const Char* cursor = nullptr;
  EXPECT_EQ(kFieldEndOfText, nextField(&cursor, nullptr, nullptr));
}

TEST(SplitFieldsTest, FieldsOfOneLine) {
  struct Case {
    const Char* text;
    std::vector<WString> fields;
    Char stopsOn;
  };
  // "\t\t" gives two fields, not three: each TAB closes one empty field, and the empty rest behind
  // the last TAB is dropped.
  const Case cases[] = {
      {OCT_T("a\t\tb"), {OCT_T("a"), OCT_T(""), OCT_T("b")}, 0},
      {OCT_T("\ta"), {OCT_T(""), OCT_T("a")}, 0},
      {OCT_T("a\tb\t\n"), {OCT_T("a"), OCT_T("b")}, OCT_T('\n')},  // trailing TAB adds nothing
      {OCT_T("a\tb\r\nc\td"), {OCT_T("a"), OCT_T("b")}, OCT_T('\r')},
      {OCT_T("a\rb\tc\nd"), {OCT_T("a")}, OCT_T('\r')},  // a lone CR ends the content
      {OCT_T("\t\t"), {OCT_T(""), OCT_T("")}, 0},
      {OCT_T(""), {}, 0},
      {OCT_T("\n"), {}, OCT_T('\n')},
      {OCT_T("x\t\"q\" y\t"), {OCT_T("x"), OCT_T("\"q\" y")}, 0},  // quotes are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.text));
    KelCmnStringList list;
    const Char* cursor = c.text;
    // The result is 1 even for "" and "\n", which hold no field; 0 is kept for null.
    EXPECT_EQ(1, splitFields(&cursor, &list));
    EXPECT_EQ(c.fields, fieldsOf(list));
    EXPECT_EQ(c.stopsOn, *cursor);
  }
}

TEST(SplitFieldsTest, AppendsToTheListAndRefusesNull) {
  KelCmnStringList list;
  // The entry put in beforehand shows that splitFields adds behind existing entries and does not
  // clear the list.
  list.append(KelCmnString(OCT_T("old")));
  EXPECT_EQ(1, splitFields(OCT_T("n1\tn2"), &list));
  EXPECT_EQ((std::vector<WString>{OCT_T("old"), OCT_T("n1"), OCT_T("n2")}), fieldsOf(list));

  // The cast selects the cursor overload; a bare nullptr would fit both overloads and not compile.
  EXPECT_EQ(0, splitFields(static_cast<const Char**>(nullptr), &list));
  const Char* cursor = nullptr;
  EXPECT_EQ(0, splitFields(&cursor, &list));
  // Still one old and two new entries, so the two refused calls added nothing.
  EXPECT_EQ(3u, list.count());
}

TEST(FieldAtTest, MissingFieldReadsAsEmpty) {
  KelCmnStringList list;
  splitFields(OCT_T("a\t\tc"), &list);
  // The WString on the left makes this a comparison of content; two plain pointers would be
  // compared by address.
  EXPECT_EQ(WString(OCT_T("a")), fieldAt(list, 0));
  // Index 1 exists and is empty, while index 3 is past the end. Both read alike, so fieldAt cannot
  // tell an empty field from a missing one.
  EXPECT_EQ(WString(), fieldAt(list, 1));
  EXPECT_EQ(WString(OCT_T("c")), fieldAt(list, 2));
  EXPECT_EQ(WString(), fieldAt(list, 3));
  EXPECT_EQ(WString(), fieldAt(list, 1000));
}

TEST(KeywordTest, LineTypes) {
  struct Case {
    const Char* keyword;
    LineType type;
  };
  // SQL_TIMEFORMAT and SQL_DATEFORMAT resemble listed keywords but have no entry. ITEM is unlisted
  // here and silent in a later test, because the host's words are kept apart from the table.
  const Case cases[] = {
      {OCT_T("DB"), kLineDb},
      {OCT_T("db"), kLineDb},
      {OCT_T("Db"), kLineDb},
      {OCT_T("DBR"), kLineDbr},
      {OCT_T("SQL"), kLineSql},
      {OCT_T("SQL2"), kLineSql2},
      {OCT_T("INIT"), kLineInit},
      {OCT_T("sql_init"), kLineInit},
      {OCT_T("LOCALE"), kLineLocale},
      {OCT_T("TIMEFORMAT_STORE"), kLineTimeFormatStore},
      {OCT_T("SQL_COMMANDSTORE"), kLineCommandStore},
      {OCT_T("SQL_TIMESTAMPFORMAT"), kLineTimestampFormat},
      {OCT_T("FILE_TIMESTAMPFORMAT"), kLineFileTimestampFormat},
      {OCT_T("REST_REQ"), kLineRestReq},
      {OCT_T("REST_TIMEFORMAT"), kLineRestTimeFormat},
      {OCT_T("NOSQL_REQ"), kLineNoSqlReq},
      {OCT_T("NOSQL_TIMESTAMPFORMAT"), kLineNoSqlTimestampFormat},
      {OCT_T("STORE"), kLineStore},
      {OCT_T("SQL_TIMEFORMAT"), kLineUnlisted},
      {OCT_T("SQL_DATEFORMAT"), kLineUnlisted},
      {OCT_T(" DB"), kLineUnlisted},  // a space is part of the keyword
      {OCT_T("DB "), kLineUnlisted},
      {OCT_T("D"), kLineUnlisted},
      {OCT_T("ITEM"), kLineUnlisted},
      {OCT_T(""), kLineUnlisted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.keyword));
    EXPECT_EQ(c.type, keywordLineType(c.keyword));
  }
}

TEST(KeywordTest, TableNumbersAreUniqueExceptInitAndSkip18And19) {
  size_t count = 0;
  const KeywordEntry* table = keywordTable(&count);
  // The 45 entries are the 43 numbers from 0 to 44 without 18 and 19, a second entry for
  // kLineInit, and kLineStatementTimeout. A new keyword changes this count.
  ASSERT_EQ(45u, count);
  std::vector<int> seen(kLineStatementTimeout + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    // The numbers up to kLineUnlisted are fixed; later keywords come after it.
    ASSERT_TRUE(table[i].type < kLineUnlisted || table[i].type == kLineStatementTimeout);
    // The assertion above limits the type to at most 46, the last index of seen, so this cannot
    // write outside the vector.
    ++seen[table[i].type];
    // Every keyword finds its own entry.
    EXPECT_EQ(table[i].type, keywordLineType(table[i].keyword));
  }
  for (int n = 0; n < kLineUnlisted; ++n) {
    SCOPED_TRACE(n);
    const int expected = n == kLineInit ? 2 : (n == 18 || n == 19) ? 0 : 1;
    EXPECT_EQ(expected, seen[n]);
  }
  EXPECT_EQ(1, seen[kLineStatementTimeout]);
}

TEST(KeywordTest, SilentKeywords) {
  struct Case {
    const Char* keyword;
    bool silent;
  };
  // The "#" counts only as the very first character, so " #" is not silent, and "ITEMS" shows that
  // host words must match in full.
  const Case cases[] = {
      {OCT_T("#"), true},          {OCT_T("#DB"), true},
      {OCT_T("# note"), true},     {OCT_T("SUBSCRIPTION"), true},
      {OCT_T("ITEM"), true},       {OCT_T("VARIABLE"), true},
      {OCT_T("DATACHANGE"), true}, {OCT_T("TIMER"), true},
      {OCT_T("WILDCARD"), true},   {OCT_T("item"), false},
      {OCT_T("Timer"), false},     {OCT_T(" #"), false},
      {OCT_T("ITEMS"), false},     {OCT_T(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(port::toUtf8(c.keyword));
    EXPECT_EQ(c.silent, isSilentKeyword(c.keyword));
  }
}

TEST(RemoveDoubleQuotesTest, RemovesEveryQuote) {
  // Only the quotes go; the TAB and the space between the words stay.
  EXPECT_EQ(WString(OCT_T("a\tb c")), removeDoubleQuotes(OCT_T("\"a\"\t\"b c\"")));
  EXPECT_EQ(WString(OCT_T("pa'ss")), removeDoubleQuotes(OCT_T("pa\"'ss")));
  // An odd number of quotes is removed as well, so they are not matched in pairs.
  EXPECT_EQ(WString(), removeDoubleQuotes(OCT_T("\"\"\"")));
  EXPECT_EQ(WString(OCT_T("plain")), removeDoubleQuotes(OCT_T("plain")));
}

}  // namespace
}  // namespace octdb

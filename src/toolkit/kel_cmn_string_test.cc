/*
 * Checks KelCmnString's promises: null equals empty, arguments are copied, comparison is
 * case-sensitive unless asked otherwise, and hashing agrees with equality. Each test builds its
 * own texts and shares nothing with the others.
 */
#include "toolkit/kel_cmn_string.h"

#include <unordered_set>

#include "gtest/gtest.h"

namespace octdb {
namespace {

TEST(KelCmnStringTest, NullAndEmptyAreTheSameText) {
  const Char* null = nullptr;
  KelCmnString fromNull(null);
  KelCmnString empty(OCT_T(""));
  KelCmnString fresh;
  EXPECT_TRUE(fromNull == empty);
  EXPECT_TRUE(fresh == empty);
  EXPECT_TRUE(fromNull.equals(null));
  EXPECT_EQ(fromNull.compare(OCT_T("")), 0);
  for (const KelCmnString* s : {&fromNull, &empty, &fresh}) {
    ASSERT_NE(s->c_str(), nullptr);
    EXPECT_EQ(s->c_str()[0], 0);
    EXPECT_TRUE(s->isEmpty());
  }
  KelCmnString s(OCT_T("x"));
  s.set(null);
  EXPECT_TRUE(s.isEmpty());
  s.append(null);
  EXPECT_TRUE(s.isEmpty());
}

TEST(KelCmnStringTest, SettersCopyTheirArgument) {
  Char buffer[] = OCT_T("abc");
  KelCmnString s(buffer);
  // Changing the source afterwards exposes a kept pointer, which would now read "zbc".
  buffer[0] = u'z';
  EXPECT_EQ(s.str(), OCT_T("abc"));

  KelCmnString copy = s;
  copy.append(OCT_T("de"));
  copy.append(u'f');
  EXPECT_EQ(s.str(), OCT_T("abc"));
  EXPECT_EQ(copy.str(), OCT_T("abcdef"));
  EXPECT_EQ(copy.length(), 6u);

  // Takes the first 5 of 11 units; the source has no terminator at that point, so the length alone
  // ends the copy.
  s.set(OCT_T("hello world"), 5);
  EXPECT_EQ(s.str(), OCT_T("hello"));
  // The temporary dies at the end of this statement, so the next check holds only because its
  // characters were copied.
  s.set(WString(OCT_T("wide")));
  EXPECT_EQ(s.view(), WStringView(OCT_T("wide")));
  s.clear();
  EXPECT_TRUE(s.isEmpty());
}

TEST(KelCmnStringTest, CompareIsCaseSensitive) {
  KelCmnString s(OCT_T("Name"));
  EXPECT_TRUE(s.equals(OCT_T("Name")));
  EXPECT_FALSE(s.equals(OCT_T("name")));
  EXPECT_LT(s.compare(OCT_T("name")), 0);  // 'N' < 'n'
  EXPECT_GT(s.compare(OCT_T("Nam")), 0);
  EXPECT_FALSE(s == KelCmnString(OCT_T("NAME")));
  // Mixed comparisons with the platform's text types, both ways round.
  EXPECT_TRUE(s == WStringView(OCT_T("Name")));
  EXPECT_TRUE(WString(OCT_T("Name")) == s);
  // The class declares no operator!=; the language derives it from operator==.
  EXPECT_TRUE(s != OCT_T("name"));
  EXPECT_TRUE(KelCmnString() == static_cast<const Char*>(nullptr));
}

TEST(KelCmnStringTest, CompareNoCaseFoldsAsciiLettersOnly) {
  struct Case {
    const Char* a;
    const Char* b;
    int expected;
  };
  // "@" and "`" differ by 32, just like a letter and its other case, so a fold that merely set
  // that bit would wrongly make them equal.
  const Case cases[] = {
      {OCT_T("REPLACE_BOOL"), OCT_T("replace_bool"), 0},
      {OCT_T("True"), OCT_T("tRUE"), 0},
      {OCT_T("abc"), OCT_T("abd"), -1},
      {OCT_T("ab"), OCT_T("ABC"), -1},  // a prefix sorts first
      {OCT_T("abc"), OCT_T("AB"), 1},
      {OCT_T("@"), OCT_T("`"), -1},            // neighbours of the letters
      {OCT_T("\u00C4"), OCT_T("\u00E4"), -1},  // non-ASCII is not folded
      {nullptr, OCT_T(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(compareNoCaseAscii(c.a, c.b), c.expected);
    // Swapping the arguments must flip the sign: "ab" against "ABC" gives -1, the reverse gives 1.
    // Exact values are compared, so the result must stay within -1, 0 and 1.
    EXPECT_EQ(compareNoCaseAscii(c.b, c.a), -c.expected);
    EXPECT_EQ(KelCmnString(c.a).equalsNoCase(c.b), c.expected == 0);
  }
}

TEST(KelCmnStringTest, WorksAsHashKey) {
  std::unordered_set<KelCmnString> set;
  set.insert(KelCmnString(OCT_T("a")));
  set.insert(KelCmnString(OCT_T("A")));
  set.insert(KelCmnString(OCT_T("a")));
  // Three inserts leave two entries: the second "a" is a duplicate, while "A" stays separate
  // because hash and equality both respect case. A case-blind equality would need a matching hash.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(KelCmnString(OCT_T("A"))), 1u);
}

}  // namespace
}  // namespace octdb

/*
 * Checks the UTF-8 and UTF-16 conversions unit by unit as well as by round trip, since a round
 * trip alone would not show an error that both directions share.
 */
#include "utf.h"

#include <gtest/gtest.h>

namespace octhost {
namespace {

TEST(Utf, AsciiAndLatinRoundTrip) {
  const std::string text = "Tank 1 \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC";  // äöü €
  const OctString wide = toUtf16(text);
  // "Tank 1 " fills units 0 to 6, so the a-umlaut is unit 7 and the euro sign, after two more
  // umlauts and a space, unit 11.
  ASSERT_EQ(wide.size(), 12u);
  EXPECT_EQ(static_cast<char16_t>(wide[7]), u'\u00E4');
  EXPECT_EQ(static_cast<char16_t>(wide[11]), u'\u20AC');
  EXPECT_EQ(toUtf8(wide), text);
}

TEST(Utf, SupplementaryCharactersBecomeSurrogatePairs) {
  const std::string text = "\xF0\x9F\x92\xA7";  // U+1F4A7
  const OctString wide = toUtf16(text);
  ASSERT_EQ(wide.size(), 2u);
  // 0x1F4A7 - 0x10000 = 0xF4A7; its upper bits 0x3D go onto 0xD800 and its low ten bits 0xA7 onto
  // 0xDC00.
  EXPECT_EQ(static_cast<char16_t>(wide[0]), 0xD83D);
  EXPECT_EQ(static_cast<char16_t>(wide[1]), 0xDCA7);
  EXPECT_EQ(toUtf8(wide), text);
}

// The literal is split because b, c and d are hex digits and would otherwise join the escape
// before them.
TEST(Utf, MalformedUtf8BecomesReplacementCharacters) {
  // A lone continuation byte, a truncated sequence, an overlong "/" and an
  // encoded surrogate.
  const OctString wide = toUtf16(std::string("a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80", 12));
  std::u16string units(wide.begin(), wide.end());
  EXPECT_EQ(units.substr(0, 2), u"a\uFFFD");
  EXPECT_EQ(units[2], u'b');
  EXPECT_NE(units.find(u'c'), std::u16string::npos);
  EXPECT_NE(units.find(u'd'), std::u16string::npos);
  for (char16_t u : units) EXPECT_FALSE(u >= 0xD800 && u <= 0xDFFF);
}

TEST(Utf, LoneSurrogatesBecomeReplacementCharacters) {
  OctString wide;
  wide.push_back(static_cast<OCTCHAR>(0xD800));
  wide.push_back(static_cast<OCTCHAR>('x'));
  wide.push_back(static_cast<OCTCHAR>(0xDC00));
  EXPECT_EQ(toUtf8(wide), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(Utf, NullTextIsEmpty) {
  EXPECT_EQ(toUtf8(static_cast<const OCTCHAR*>(nullptr)), "");
}

}  // namespace
}  // namespace octhost

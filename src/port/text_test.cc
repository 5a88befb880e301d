/*
 * Checks the text conversions mostly through tables of inputs and expected outputs, with broken
 * sequences next to valid ones. The UTF-8 cases fix how many U+FFFD each kind of damage yields,
 * then a round trip joins both directions. Tests that depend on Windows-1252 bytes are compiled
 * only off Windows, while the ANSI test that runs everywhere keeps to ASCII text.
 */
#include "port/text.h"

#include <gtest/gtest.h>

#include <string>

namespace octdb::port {
namespace {

TEST(TextLengthTest, CountsUnitsBeforeNul) {
  EXPECT_EQ(0u, textLength(nullptr));
  EXPECT_EQ(0u, textLength(OCT_T("")));
  EXPECT_EQ(3u, textLength(OCT_T("abc")));
  // A surrogate pair is two units.
  EXPECT_EQ(2u, textLength(OCT_T("\U0001F600")));
}

struct Utf16ToUtf8Case {
  const char* name;
  WString utf16;
  std::string utf8;
};

TEST(Utf8Test, FromUtf16) {
  // The embedded NUL case needs the explicit length 3, since a plain literal would end the
  // expected string after "a". The input is passed as a view, so its NUL is converted like any
  // other unit.
  const Utf16ToUtf8Case cases[] = {
      {"empty", WString(), ""},
      {"ascii", OCT_T("SELECT 1"), "SELECT 1"},
      {"two bytes", OCT_T("\u00E4\u00DF"), "\xC3\xA4\xC3\x9F"},
      {"three bytes", OCT_T("\u20AC\uFFFF"), "\xE2\x82\xAC\xEF\xBF\xBF"},
      {"pair", OCT_T("\U0001F600"), "\xF0\x9F\x98\x80"},
      {"highest", OCT_T("\U0010FFFF"), "\xF4\x8F\xBF\xBF"},
      {"lone high", WString{0xD83D, 'x'}, "\xEF\xBF\xBDx"},
      {"lone high at end", WString{'x', 0xD83D}, "x\xEF\xBF\xBD"},
      {"lone low", WString{0xDE00, 'x'}, "\xEF\xBF\xBDx"},
      {"swapped pair", WString{0xDE00, 0xD83D},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"embedded nul", WString{'a', 0, 'b'}, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.utf8, toUtf8(WStringView(c.utf16))) << c.name;
  }
}

TEST(Utf8Test, FromNullTerminatedUtf16) {
  EXPECT_EQ("", toUtf8(static_cast<const Char*>(nullptr)));
  EXPECT_EQ("a\xC3\xA4", toUtf8(OCT_T("a\u00E4")));
}

struct Utf8ToUtf16Case {
  const char* name;
  std::string utf8;
  WString utf16;
};

TEST(Utf8Test, ToUtf16) {
  const Char r = 0xFFFD;
  // The number of replacements follows from where a sequence breaks. After E0 the second byte must
  // be at least A0, so in E0 80 AF the lead fails alone and the two other bytes are strays: three
  // replacements. In E2 C3 A4 the byte C3 ends the first sequence and starts a valid one, giving
  // U+FFFD and U+00E4.
  const Utf8ToUtf16Case cases[] = {
      {"empty", "", WString()},
      {"ascii", "abc", OCT_T("abc")},
      {"two bytes", "\xC3\xA4", OCT_T("\u00E4")},
      {"three bytes", "\xE2\x82\xAC", OCT_T("\u20AC")},
      {"four bytes", "\xF0\x9F\x98\x80", OCT_T("\U0001F600")},
      {"highest", "\xF4\x8F\xBF\xBF", OCT_T("\U0010FFFF")},
      {"stray continuation", "a\x80z", WString{'a', r, 'z'}},
      {"overlong two", "\xC0\xAF", WString{r, r}},
      {"overlong three", "\xE0\x80\xAF", WString{r, r, r}},
      {"encoded surrogate", "\xED\xA0\x80", WString{r, r, r}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", WString{r, r, r, r}},
      {"invalid lead", "\xFF" "a", WString{r, 'a'}},
      // A truncated sequence is one replacement; the breaking byte restarts.
      {"truncated three", "\xE2\x82" "a", WString{r, 'a'}},
      {"truncated at end", "a\xF0\x9F\x98", WString{'a', r}},
      {"broken by lead", "\xE2\xC3\xA4", WString{r, 0xE4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.utf16, fromUtf8(c.utf8)) << c.name;
  }
}

TEST(Utf8Test, RoundTripsEveryScalarValueClass) {
  WString text;
  // The values sit on the edges where the UTF-8 length changes (7F to 80, 7FF to 800, FFFD to
  // 10000) and on both sides of the surrogate range.
  for (char32_t c : {U'\x01', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF',
                     U'\xE000', U'\xFFFD', U'\x10000', U'\x10FFFF'}) {
    if (c < 0x10000) {
      text.push_back(static_cast<Char>(c));
    } else {
      // The pair is computed here, independently of the converter. For U+10FFFF the offset is
      // 0xFFFFF, which gives DBFF and DFFF.
      text.push_back(static_cast<Char>(0xD800 + ((c - 0x10000) >> 10)));
      text.push_back(static_cast<Char>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(text, fromUtf8(toUtf8(WStringView(text))));
}

#if !defined(_WIN32)
// Elsewhere than on Windows the ANSI code page is Windows-1252.
TEST(AnsiTest, Windows1252BothWays) {
  const struct {
    Char unit;
    unsigned char byte;
  } cases[] = {
      {'A', 'A'},      {0x7F, 0x7F},    {0x20AC, 0x80},  {0x0081, 0x81},
      {0x201A, 0x82},  {0x0192, 0x83},  {0x02C6, 0x88},  {0x0160, 0x8A},
      {0x008D, 0x8D},  {0x017D, 0x8E},  {0x008F, 0x8F},  {0x0090, 0x90},
      {0x2018, 0x91},  {0x2122, 0x99},  {0x009D, 0x9D},  {0x0178, 0x9F},
      {0x00A0, 0xA0},  {0x00E4, 0xE4},  {0x00FF, 0xFF},
  };
  for (const auto& c : cases) {
    std::string ansi;
    // The unit has no NUL after it, so the view must carry the length 1.
    ASSERT_TRUE(toAnsi(WStringView(&c.unit, 1), &ansi)) << int(c.unit);
    EXPECT_EQ(std::string(1, static_cast<char>(c.byte)), ansi) << int(c.unit);
    EXPECT_EQ(WString(1, c.unit),
              fromAnsi(std::string(1, static_cast<char>(c.byte))))
        << int(c.byte);
  }
}

TEST(AnsiTest, EveryByteRoundTrips) {
  std::string all;
  // Zero is left out because toAnsi refuses a text that holds a NUL.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(toAnsi(fromAnsi(all), &back));
  EXPECT_EQ(all, back);
}

TEST(AnsiTest, UnitsWithoutByteFail) {
  // U+0080 fails because byte 0x80 belongs to U+20AC, and U+0100 is the first unit past the range
  // that maps directly.
  const WString cases[] = {
      // C1 controls that Windows-1252 replaces by printable characters.
      WString{'a', 0x0080}, WString{0x009F}, WString{0x0100}, WString{0x20AD},
      OCT_T("\u3042"), OCT_T("x\U0001F600"), WString{0xD800},
      // A NUL inside the text.
      WString{'a', 0, 'b'},
  };
  for (const auto& text : cases) {
    // The old content shows that a failure empties the output, even when "a" was converted before
    // the bad unit.
    std::string out = "stale";
    EXPECT_FALSE(toAnsi(text, &out)) << toUtf8(WStringView(text));
    EXPECT_TRUE(out.empty());
  }
}
#endif

TEST(AnsiTest, EmptyAndAsciiText) {
  std::string out = "stale";
  EXPECT_TRUE(toAnsi(WStringView(), &out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(toAnsi(OCT_T("0A1B"), &out));
  EXPECT_EQ("0A1B", out);
  // ASCII only, because the ANSI code page on Windows depends on the system.
  EXPECT_EQ(OCT_T("pw"), fromAnsi("pw"));
}

TEST(AsciiTest, WidensAsciiAndReplacesOtherBytes) {
  EXPECT_EQ(OCT_T(""), fromAscii(""));
  EXPECT_EQ(OCT_T("de_DE.UTF-8"), fromAscii("de_DE.UTF-8"));
  // The literal is split because "\xE4b" would be read as one hex escape. The outer parentheses
  // keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((WString{'a', 0xFFFD, 'b'}), fromAscii("a\xE4" "b"));
}

}  // namespace
}  // namespace octdb::port

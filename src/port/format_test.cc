#include "port/format.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "port/text.h"

// Counts the heap allocations of the test program while counting is on.
namespace {
std::atomic<bool> countAllocations{false};
std::atomic<int> allocations{0};
}  // namespace

// GCC pairs the inlined replacement delete with the library's operator new
// and warns; both replacements use malloc and free, so the pair matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (countAllocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace octdb::port {
namespace {

template <typename... A>
std::string format400(const char* format, const A&... args) {
  Char buffer[kMessageCapacity];
  const WString wide = fromAscii(format);
  const size_t n = formatMessage(buffer, wide.c_str(), args...);
  EXPECT_EQ(textLength(buffer), n) << format;
  return toUtf8(WStringView(buffer, n));
}

// The formats the system's messages use, with their exact output.
TEST(FormatMessageTest, SystemFormats) {
  const WString name = OCT_T("ConfigDbTask");
  const WString longText(70, 'x');
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {format400("%8.8lX", 0x1A2Bu), "00001A2B"},
      // A 64-bit value under l: the low 32 bits, as a 32-bit printf.
      {format400("%8.8lX", uint64_t{0x0012345678ABCDEF}), "78ABCDEF"},
      {format400("%4.4X", 0xBEEF), "BEEF"},
      // The precision is the least number of digits, not the most.
      {format400("%4.4X", 0x12345), "12345"},
      {format400("%3.3lu", 7u), "007"},
      {format400("%3.3lu", 1234u), "1234"},
      {format400("%02.2d", 5), "05"},
      {format400("%02.2d", -5), "-05"},
      {format400("%6.6d", 123), "000123"},
      {format400("%-.25s", longText), std::string(25, 'x')},
      {format400("%-.25s", OCT_T("short")), "short"},
      {format400("%-60.60s", OCT_T("abc")), "abc" + std::string(57, ' ')},
      {format400("%-60.60s", longText), std::string(60, 'x')},
      {format400("%-1.400s", OCT_T("")), " "},
      {format400("%-1.400s", OCT_T("msg")), "msg"},
      {format400("%2.2d", 7), "07"},
      {format400("%4.4d", 123456 % 10000), "3456"},
      {format400("%I64d", INT64_MIN), "-9223372036854775808"},
      {format400("%I64d", int64_t{5000000000}), "5000000000"},
      {format400("%I64u", UINT64_MAX), "18446744073709551615"},
      {format400("%li", -42), "-42"},
      // Without ll/I64 a signed conversion takes the value as 32-bit.
      {format400("%li", int64_t{5000000000}), "705032704"},
      {format400("%d", 0xFFFFFFFFu), "-1"},
      {format400("%lu", -1), "4294967295"},
      {format400("%ld,%ld", 1, -2), "1,-2"},
      {format400("VARIANT vt; 0x%8.8X", 0x4003), "VARIANT vt; 0x00004003"},
      {format400("[%s|%8.8lX|]", name, 0xABCDEFu), "[ConfigDbTask|00ABCDEF|]"},
      {format400("  OCTItems: %lu", size_t{3}), "  OCTItems: 3"},
      {format400("    [%3.3lu] ##### OCT Item ID: %s", 2u, OCT_T("a.b")),
       "    [002] ##### OCT Item ID: a.b"},
      {format400("100%% done"), "100% done"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

TEST(FormatMessageTest, TraceLine) {
  const WString format = OCT_T(
      "%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n");
  Char buffer[1024];
  const size_t n = formatMessage(buffer, format.c_str(), Char('E'),
                                 OCT_T("   "), 123456 % 10000, 9, 7, 5, 3, 42,
                                 OCT_T("[ConfigDbTask|00ABCDEF|]"),
                                 OCT_T("ConfigDbTask: error"));
  const std::string want = "E     3456 09-07:05:03.042 [ConfigDbTask|00ABCDEF|]" +
                           std::string(60 - 24, ' ') +
                           " ConfigDbTask: error\r\n";
  EXPECT_EQ(want, toUtf8(WStringView(buffer, n)));
}

// Integer conversions against the C library's own printf: the same flags,
// width and precision, the argument as the 32- or 64-bit type the modifier
// stands for.
TEST(FormatMessageTest, IntegersMatchCPrintf) {
  const char* const flagSets[] = {"",    "5",   "-5",   "05",  ".0",   ".3",
                               "8.3", "-8.3", "+",   " ",   "+05",  "- 6",  "-05", "0-5",
                               "#",   "#8",  "#08",  "#.4", "-#10", "0.0",
                               "1",   "020", "+.0",  " 3.2"};
  const char* const conversions = "diuxX";
  const int64_t values[] = {0,         1,         -1,        7,
                            42,        -42,       255,       4096,
                            INT32_MAX, INT32_MIN, 0xFFFFFFFFLL, 5000000000LL,
                            INT64_MAX, INT64_MIN};
  for (const char* flags : flagSets) {
    for (const char* conv = conversions; *conv != 0; ++conv) {
      const bool isSigned = *conv == 'd' || *conv == 'i';
      for (int wide64 = 0; wide64 < 2; ++wide64) {
        const std::string ours =
            std::string("<%") + flags + (wide64 ? "I64" : "l") + *conv + ">";
        // The space flag belongs to signed conversions only; some C run
        // times (mingw-w64's) still pad unsigned ones with it, so the
        // reference is asked without it there.
        std::string theirFlags = flags;
        if (!isSigned) std::erase(theirFlags, ' ');
        const std::string theirs =
            std::string("<%") + theirFlags + (wide64 ? "ll" : "") + *conv + ">";
        for (int64_t v : values) {
          char expected[128];
          if (wide64) {
            if (isSigned) {
              std::snprintf(expected, sizeof expected, theirs.c_str(),
                            static_cast<long long>(v));
            } else {
              std::snprintf(expected, sizeof expected, theirs.c_str(),
                            static_cast<unsigned long long>(v));
            }
          } else if (isSigned) {
            std::snprintf(expected, sizeof expected, theirs.c_str(),
                          static_cast<int32_t>(v));
          } else {
            std::snprintf(expected, sizeof expected, theirs.c_str(),
                          static_cast<uint32_t>(v));
          }
          EXPECT_EQ(expected, format400(ours.c_str(), v)) << ours << " " << v;
          // The C++ type of the argument does not change the output.
          EXPECT_EQ(expected, format400(ours.c_str(), static_cast<uint64_t>(v)))
              << ours << " unsigned " << v;
        }
      }
    }
  }
}

TEST(FormatMessageTest, ShortModifiers) {
  EXPECT_EQ("-1", format400("%hd", 0xFFFF));
  EXPECT_EQ("65535", format400("%hu", -1));
  EXPECT_EQ("ff", format400("%hhx", 0x1FF));
  EXPECT_EQ("-128", format400("%hhd", 0x80));
}

TEST(FormatMessageTest, StarWidthAndPrecision) {
  EXPECT_EQ("   42", format400("%*d", 5, 42));
  EXPECT_EQ("42   |", format400("%*d|", -5, 42));
  EXPECT_EQ("00042", format400("%.*d", 5, 42));
  EXPECT_EQ("  abc", format400("%*.*s", 5, 3, OCT_T("abcdef")));
  // A negative precision counts as not given.
  EXPECT_EQ("abcdef", format400("%.*s", -1, OCT_T("abcdef")));
  // A '*' without an integer argument counts as not given; the text that
  // stood there is not taken for the conversion.
  EXPECT_EQ("42", format400("%*d", OCT_T("x"), 42));
  EXPECT_EQ("", format400("%*d"));
}

TEST(FormatMessageTest, Characters) {
  EXPECT_EQ("[E]", format400("[%c]", Char('E')));
  EXPECT_EQ("[  W][I  ]", format400("[%3c][%-3c]", Char('W'), Char('I')));
  EXPECT_EQ("A", format400("%c", 65));
  EXPECT_EQ("\xC3\xA4", format400("%c", Char(0xE4)));
  // A character is a number for an integer conversion.
  EXPECT_EQ("65", format400("%d", Char('A')));
}

TEST(FormatMessageTest, TextStopsAtPrecision) {
  // Not terminated within the precision: under ASan a read past the array
  // would fail the test.
  Char raw[3] = {'a', 'b', 'c'};
  EXPECT_EQ("abc", format400("%.3s", static_cast<const Char*>(raw)));
  EXPECT_EQ("ab", format400("%.2s", static_cast<const Char*>(raw)));
  EXPECT_EQ("", format400("%.0s", static_cast<const Char*>(raw)));
}

TEST(FormatMessageTest, NullText) {
  const Char* none = nullptr;
  EXPECT_EQ("(null)", format400("%s", none));
  EXPECT_EQ("[  (null)]", format400("[%8s]", none));
  // The precision cuts "(null)" as any other text.
  EXPECT_EQ("(nu", format400("%.3s", none));
}

TEST(FormatMessageTest, UnusableArguments) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      // Wrong kind: consumed, nothing written.
      {format400("[%d][%s]", OCT_T("text"), OCT_T("next")), "[][next]"},
      {format400("[%s][%d]", 5, 6), "[][6]"},
      {format400("[%d][%s]", 1.5, OCT_T("next")), "[][next]"},
      {format400("[%c]", OCT_T("x")), "[]"},
      // Missing: nothing written, the rest of the format goes on.
      {format400("a%db%sc"), "abc"},
      {format400("[%d|%d]", 1), "[1|]"},
      // Surplus arguments are ignored.
      {format400("plain", 1, 2), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

TEST(FormatMessageTest, UnknownConversionsAreCopied) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {format400("%q", 1), "%q"},
      {format400("%5.2q|%d", 7), "%5.2q|7"},
      {format400("%Id", 7), "%Id"},
      {format400("%f", 1.5), "%f"},
      {format400("100%"), "100%"},
      {format400("%-5"), "%-5"},
      {format400("%l"), "%l"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

TEST(FormatMessageTest, CutToCapacity) {
  const WString longText(500, 'y');
  Char buffer[kMessageCapacity];
  EXPECT_EQ(399u, formatMessage(buffer, OCT_T("%s"), longText));
  EXPECT_EQ(0, buffer[399]);
  EXPECT_EQ(WString(399, 'y'), WString(buffer));

  // Each kind of output is cut exactly at the boundary.
  struct Case {
    const Char* format;
    std::vector<FormatArg> args;
    const char* want;
  };
  const Case cases[] = {
      {OCT_T("abcdef"), {}, "abcd"},
      {OCT_T("%s"), {OCT_T("xyzwv")}, "xyzw"},
      {OCT_T("%8d"), {1234}, "    "},
      {OCT_T("%-8d"), {1234}, "1234"},
      {OCT_T("%.8d"), {1234}, "0000"},
      {OCT_T("%#x"), {0x4D2}, "0x4d"},
      {OCT_T("%c%c%c%c%c"), {Char('z'), Char('z'), Char('z'), Char('z'),
                             Char('z')}, "zzzz"},
      {OCT_T("%5c"), {Char('z')}, "    "},
      {OCT_T("ab%%%%%%"), {}, "ab%%"},
  };
  for (const auto& c : cases) {
    Char small[5];
    EXPECT_EQ(4u, formatMessageArgs(small, 5, c.format, c.args.data(),
                                    c.args.size()))
        << c.want;
    EXPECT_EQ(c.want, toUtf8(small)) << c.want;
  }
}

TEST(FormatMessageTest, TinyCapacities) {
  Char buffer[2] = {'#', '#'};
  EXPECT_EQ(0u, formatMessageArgs(buffer, 0, OCT_T("abc"), nullptr, 0));
  EXPECT_EQ('#', buffer[0]);
  EXPECT_EQ(0u, formatMessageArgs(buffer, 1, OCT_T("abc"), nullptr, 0));
  EXPECT_EQ(0, buffer[0]);
  EXPECT_EQ(1u, formatMessage(buffer, OCT_T("abc")));
  EXPECT_EQ(WString(OCT_T("a")), buffer);
  EXPECT_EQ(0u, formatMessageArgs(buffer, 2, nullptr, nullptr, 0));
  EXPECT_EQ(0, buffer[0]);
}

TEST(FormatMessageTest, HugeWidthIsCut) {
  Char buffer[kMessageCapacity];
  EXPECT_EQ(399u, formatMessage(buffer, OCT_T("%99999999999999999999d"), 1));
  EXPECT_EQ(' ', buffer[0]);
  EXPECT_EQ(' ', buffer[398]);
  EXPECT_EQ(399u, formatMessage(buffer, OCT_T("%.1000d"), 5));
  EXPECT_EQ('0', buffer[398]);
}

TEST(FormatMessageTest, NonAsciiTextPassesUnchanged) {
  const WString text = OCT_T("Gr\u00FC\u00DFe \U0001F600 \u65E5\u672C");
  Char buffer[kMessageCapacity];
  const size_t n = formatMessage(buffer, OCT_T("<%s>"), text);
  EXPECT_EQ(WString(OCT_T("<")) + text + OCT_T(">"), WString(buffer, n));
}

TEST(FormatMessageTest, AllocatesNothing) {
  const WString text(500, 't');
  Char buffer[kMessageCapacity];
  allocations = 0;
  countAllocations = true;
  formatMessage(buffer, OCT_T("%c %s %4.4d %-60.60s %-1.400s %I64u %q %"),
                Char('E'), OCT_T("   "), 3456, text, text, UINT64_MAX);
  countAllocations = false;
  EXPECT_EQ(0, allocations.load());
}

TEST(FormatToStringTest, HasNoLengthLimit) {
  const WString longText(1000, 'z');
  const WString result = formatToString(OCT_T("[%s|%d]"), longText, 12);
  EXPECT_EQ(WString(OCT_T("[")) + longText + OCT_T("|12]"), result);
  EXPECT_EQ(WString(OCT_T("   7")), formatToString(OCT_T("%4d"), 7));
  EXPECT_EQ(WString(OCT_T("%")), formatToString(OCT_T("%")));
  EXPECT_EQ(WString(), formatString(nullptr, nullptr, 0));
  EXPECT_EQ(1200u, formatToString(OCT_T("%1200s"), OCT_T("a")).size());
}

}  // namespace
}  // namespace octdb::port

#include "actions/config_date_time_formater.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "port/text.h"
#include "port/time.h"
#include "testing/test_env.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

constexpr uint32_t kEnglish = 1033;
constexpr uint32_t kGerman = 1031;
constexpr uint32_t kJapanese = 1041;
constexpr uint32_t kChinese = 2052;

constexpr uint32_t kSystem = KelCmnTrace::kGroupSystem;

FILETIME fileTime(int year, int month, int day, int hour, int minute,
                  int second, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(year);
  st.wMonth = static_cast<uint16_t>(month);
  st.wDay = static_cast<uint16_t>(day);
  st.wHour = static_cast<uint16_t>(hour);
  st.wMinute = static_cast<uint16_t>(minute);
  st.wSecond = static_cast<uint16_t>(second);
  st.wMilliseconds = static_cast<uint16_t>(ms);
  FILETIME ft{};
  EXPECT_TRUE(port::systemTimeToFileTime(st, &ft));
  return ft;
}


class ConfigDateTimeFormaterTest : public ::testing::Test {
 protected:
  ConfigDateTimeFormaterTest() : formatter_(new ConfigDateTimeFormater) {
    formatter_->setLanguage(kEnglish);
  }

  // The formatter's text for mask and time, as UTF-8.
  std::string format(const std::string& mask, const FILETIME& ft,
                     int withFraction = 0, int utc = 1) {
    formatter_->setMask(port::fromUtf8(mask).c_str());
    WString out;
    EXPECT_EQ(formatter_->format(&ft, &out, withFraction, utc), 1) << mask;
    return port::toUtf8(out);
  }

  std::string formatMask(const std::string& mask) {
    formatter_->setMask(port::fromUtf8(mask).c_str());
    return port::toUtf8(formatter_->getFormatMask().c_str());
  }

  // 2021-04-10 13:45:07.123 (a Saturday).
  const FILETIME afternoon_ = fileTime(2021, 4, 10, 13, 45, 7, 123);
  KelCmnRef<ConfigDateTimeFormater> formatter_;
};

// The names, AM/PM marks and date forms of the languages come from the C
// library's locale data, and the expectations of the cases that read them
// are glibc's. The Windows run time's data differ (under Wine: "PM" for
// German, "Sa." for Saturday, the CJK names through the wrong code page), so
// those cases run in the native build only.
#ifdef _WIN32
#define OCTDB_GLIBC_LOCALE_DATA_ONLY() GTEST_SKIP() << "the expectations are glibc's locale data"
#else
#define OCTDB_GLIBC_LOCALE_DATA_ONLY() static_cast<void>(0)
#endif

TEST_F(ConfigDateTimeFormaterTest, TokensTranslateToTimeCodes) {
  const struct {
    const char* mask;
    const char* formatMask;
  } kCases[] = {
      // Every token alone.
      {"AAAAAA", "%A"}, {"aaa", "%a"}, {"BBBBBBBB", "%B"}, {"bbb", "%b"},
      {"ccccccccccccccccccc", "%c"}, {"dd", "%d"}, {"HH", "%H"},
      {"II", "%I"}, {"jjj", "%j"}, {"MM", "%M"}, {"mm", "%m"},
      {"pp", "%p"}, {"SS", "%S"}, {"UU", "%U"}, {"ww", "%w"},
      {"xxxxxxxxxx", "%x"}, {"XXXXXXXX", "%X"}, {"YYYY", "%Y"},
      {"yy", "%y"},
      // Neighbours do not disturb each other; longer runs leave the rest.
      {"YYYYyy", "%Y%y"}, {"AAAAAAaaa", "%A%a"}, {"xxxxxxxxxxXXXXXXXX", "%x%X"},
      {"MMmm", "%M%m"}, {"ddd", "%dd"}, {"YYYYYY", "%YYY"},
      // Shorter runs are no tokens.
      {"AAAAA", "AAAAA"}, {"aa", "aa"}, {"BBBBBBB", "BBBBBBB"}, {"ccc", "ccc"},
      {"xxxxxxxxx", "xxxxxxxxx"}, {"XXXXXXX", "XXXXXXX"}, {"YYY", "YYY"},
      // Pairs inside words are translated too.
      {"Hidden", "Hi%den"}, {"Summer", "Su%mer"},
      // The fraction stays for format.
      {"SS.FFF", "%S.FFF"},
      // Codes written directly pass; anything else with '%' is escaped.
      {"%Y-%m-%d", "%Y-%m-%d"}, {"%%", "%%"}, {"100%", "100%%"},
      {"%q %k %", "%%q %%k %%"}, {"%Ec", "%%Ec"}, {"%5Y", "%%5Y"},
      // A token right behind a '%' makes a literal '%' of it.
      {"%dd", "%%d"},
      // Literal text of any script passes.
      {"YYYY年 Zeit ü", "%Y年 Zeit ü"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(formatMask(c.mask), c.formatMask) << c.mask;
    EXPECT_EQ(port::toUtf8(formatter_->getMask().c_str()), c.mask);
  }
}

TEST_F(ConfigDateTimeFormaterTest, DefaultMask) {
  KelCmnRef<ConfigDateTimeFormater> fresh(new ConfigDateTimeFormater);
  EXPECT_EQ(port::toUtf8(fresh->getMask().c_str()), "mm/dd/YYYY HH:MM:SS pp");
  fresh->setLanguage(kEnglish);
  EXPECT_EQ(port::toUtf8(fresh->getFormatMask().c_str()),
            "%m/%d/%Y %I:%M:%S %p");
  const struct {
    FILETIME ft;
    const char* text;
  } kCases[] = {
      {fileTime(2018, 4, 10, 13, 45, 7), "04/10/2018 01:45:07 PM"},
      {fileTime(2018, 4, 10, 0, 5, 0), "04/10/2018 12:05:00 AM"},
      {fileTime(2018, 4, 10, 12, 0, 0), "04/10/2018 12:00:00 PM"},
  };
  for (const auto& c : kCases) {
    WString out;
    ASSERT_EQ(fresh->format(&c.ft, &out, 0, 1), 1);
    EXPECT_EQ(port::toUtf8(out), c.text);
  }
}

// The process locale of a fresh formatter (the C locale here) has AM/PM.
TEST_F(ConfigDateTimeFormaterTest, FreshFormatterUsesTheProcessLocale) {
  KelCmnRef<ConfigDateTimeFormater> fresh(new ConfigDateTimeFormater);
  WString out;
  const FILETIME ft = fileTime(2018, 4, 10, 13, 45, 7);
  ASSERT_EQ(fresh->format(&ft, &out, 0, 1), 1);
  EXPECT_EQ(port::toUtf8(out), "04/10/2018 01:45:07 PM");
}

TEST_F(ConfigDateTimeFormaterTest, TwelveHourClockOnlyWhenAmPmIsShown) {
  OCTDB_GLIBC_LOCALE_DATA_ONLY();
  const struct {
    uint32_t language;
    const char* mask;
    int hour;
    const char* text;
  } kCases[] = {
      {kEnglish, "HH:MM pp", 13, "01:45 PM"},
      {kEnglish, "HH:MM pp", 0, "12:45 AM"},
      {kEnglish, "pp HH HH", 23, "PM 11 11"},
      {kEnglish, "HH:MM", 13, "13:45"},
      {kEnglish, "II:MM", 13, "01:45"},
      {kEnglish, "II:MM", 0, "12:45"},
      // A directly written %p counts as AM/PM too, a literal "%p" not.
      {kEnglish, "HH %p", 13, "01 PM"},
      {kEnglish, "HH %%p", 13, "13 %p"},
      {kEnglish, "%%HH pp", 13, "%01 PM"},
      {kJapanese, "HH:MM pp", 13, "01:45 午後"},
      {kChinese, "pp HH:MM", 9, "上午 09:45"},
      // Without AM/PM texts the hour stays on the 24-hour clock.
      {kGerman, "HH:MM pp", 13, "13:45 "},
      {1036, "HH:MM pp", 13, "13:45 "},
      {1040, "HH:MM pp", 13, "13:45 "},
      {1053, "HH:MM pp", 13, "13:45 "},
      {kGerman, "II:MM", 13, "01:45"},
  };
  for (const auto& c : kCases) {
    formatter_->setLanguage(c.language);
    EXPECT_EQ(format(c.mask, fileTime(2021, 4, 10, c.hour, 45, 7)), c.text)
        << c.language << " " << c.mask << " " << c.hour;
  }
}

// The language may come before or after the mask.
TEST_F(ConfigDateTimeFormaterTest, LanguageAfterMaskRetranslates) {
  OCTDB_GLIBC_LOCALE_DATA_ONLY();
  formatter_->setLanguage(kGerman);
  EXPECT_EQ(formatMask("HH pp"), "%H %p");
  formatter_->setLanguage(kEnglish);
  EXPECT_EQ(port::toUtf8(formatter_->getFormatMask().c_str()), "%I %p");
  formatter_->setLanguage(kGerman);
  EXPECT_EQ(port::toUtf8(formatter_->getFormatMask().c_str()), "%H %p");
}

TEST_F(ConfigDateTimeFormaterTest, Fractions) {
  const struct {
    const char* mask;
    int ms;
    int withFraction;
    const char* text;
  } kCases[] = {
      {"SS.F", 123, 1, "07.1"},
      {"SS.FF", 123, 1, "07.12"},
      {"SS.FFF", 123, 1, "07.123"},
      {"SS.FFFF", 123, 1, "07.1230"},
      {"SS.FFFFF", 123, 1, "07.12300"},
      {"SS.FFFFFF", 123, 1, "07.123000"},
      // Leading zeros; divisions truncate.
      {"SS.F", 7, 1, "07.0"},
      {"SS.FF", 999, 1, "07.99"},
      {"SS.FFF", 7, 1, "07.007"},
      {"SS.FFFFFF", 0, 1, "07.000000"},
      {"YYYY-mm-dd HH:MM:SS.FFF", 123, 1, "2021-04-10 13:45:07.123"},
      // Without fraction the point and the F go.
      {"YYYY-mm-dd HH:MM:SS.FFF", 123, 0, "2021-04-10 13:45:07"},
      {"SS.FFFFFF", 123, 0, "07"},
      {"SS.F end", 123, 0, "07 end"},
      {"SS.FFF", 123, 2, "07"},  // only 1 asks for the fraction
      // Another separator stays, with its F when there is no fraction.
      {"HH:MM:SS,FFF", 123, 0, "13:45:07,FFF"},
      {"HH:MM:SS,FFF", 123, 1, "13:45:07,123"},
      // More than six F, or F in more than one run, stay literally.
      {"SS.FFFFFFF", 123, 1, "07.FFFFFFF"},
      {"SS.FF-FF", 123, 1, "07.FF-FF"},
      {"SS.FF-FF", 123, 0, "07.FF-FF"},
      // Digits behind a '%' print as they are.
      {"%FFF", 123, 1, "%123"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(format(c.mask, fileTime(2021, 4, 10, 13, 45, 7, c.ms),
                     c.withFraction),
              c.text)
        << c.mask << " " << c.ms << " " << c.withFraction;
  }
}

TEST_F(ConfigDateTimeFormaterTest, DirectCodesAndLiteralPercents) {
  const struct {
    const char* mask;
    const char* text;
  } kCases[] = {
      {"%Y-%m-%d %H:%M:%S", "2021-04-10 13:45:07"},
      {"%F %T", "2021-04-10 13:45:07"},
      {"100%", "100%"},
      {"50%-HH", "50%-13"},
      {"%q %k", "%q %k"},
      {"%%", "%"},
      {"%dd", "%d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(format(c.mask, afternoon_), c.text) << c.mask;
  }
}

TEST_F(ConfigDateTimeFormaterTest, WeekdayAndDayOfYear) {
  const struct {
    FILETIME ft;
    const char* text;
  } kCases[] = {
      {fileTime(1601, 1, 1, 0, 0, 0), "1601-01-01 Mon 1 001 00"},
      {fileTime(1969, 12, 31, 23, 59, 59), "1969-12-31 Wed 3 365 52"},
      {fileTime(2020, 12, 31, 12, 0, 0), "2020-12-31 Thu 4 366 52"},
      {fileTime(2021, 3, 28, 2, 30, 0), "2021-03-28 Sun 0 087 13"},
      {fileTime(9999, 12, 31, 23, 59, 59), "9999-12-31 Fri 5 365 52"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(format("YYYY-mm-dd aaa ww jjj UU", c.ft), c.text);
  }
}

// Masks of numbers only are written out by the formatter itself; the C
// runtime, given the translated mask, must agree on every time and in every
// language (the digits never depend on it).
TEST_F(ConfigDateTimeFormaterTest, NumericMasksAgreeWithTheCRuntime) {
  const char* const kMasks[] = {
      "YYYY-mm-dd HH:MM:SS",
      "dd.mm.yy jjj",
      "%Y%m%d%H%M%S %I %%",
      "II:MM (HH) 100%",
      "Zeit: HH\xe6\x99\x82MM\xe5\x88\x86 \xf0\x9f\x95\x92",
      "",
  };
#ifdef _WIN32
  // The C runtime under Wine writes nothing for %y before 1900 (the
  // formatter writes the two digits there too).
  constexpr uint32_t kFirstYear = 1900;
#else
  constexpr uint32_t kFirstYear = 1601;
#endif
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  for (const uint32_t language : {kEnglish, kGerman, kJapanese}) {
    formatter_->setLanguage(language);
    for (const char* mask : kMasks) {
      formatter_->setMask(port::fromUtf8(mask).c_str());
      const WString translated = formatter_->getFormatMask().str();
      for (int i = 0; i < 300; ++i) {
        SYSTEMTIME st{};
        st.wYear = static_cast<uint16_t>(kFirstYear + next(10000 - kFirstYear));
        st.wMonth = static_cast<uint16_t>(1 + next(12));
        st.wDay = static_cast<uint16_t>(1 + next(28));
        st.wHour = static_cast<uint16_t>(i < 24 ? i : next(24));
        st.wMinute = static_cast<uint16_t>(next(60));
        st.wSecond = static_cast<uint16_t>(next(60));
        FILETIME ft{};
        ASSERT_TRUE(port::systemTimeToFileTime(st, &ft));
        // The day of the year from the distance to the first of January.
        SYSTEMTIME first{};
        first.wYear = st.wYear;
        first.wMonth = 1;
        first.wDay = 1;
        FILETIME firstFt{};
        ASSERT_TRUE(port::systemTimeToFileTime(first, &firstFt));
        auto ticks = [](const FILETIME& f) {
          return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
        };
        struct tm tm = {};
        tm.tm_year = st.wYear - 1900;
        tm.tm_mon = st.wMonth - 1;
        tm.tm_mday = st.wDay;
        tm.tm_hour = st.wHour;
        tm.tm_min = st.wMinute;
        tm.tm_sec = st.wSecond;
        tm.tm_yday = static_cast<int>((ticks(ft) - ticks(firstFt)) / 864000000000ull);
        Char expected[ConfigDateTimeFormater::kResultCapacity];
        port::formatTime(expected, ConfigDateTimeFormater::kResultCapacity,
                         translated.c_str(), &tm, nullptr);
        WString out;
        ASSERT_EQ(formatter_->format(&ft, &out, 1, 1), 1);
        ASSERT_EQ(port::toUtf8(out), port::toUtf8(expected))
            << mask << " " << st.wYear << "-" << st.wMonth << "-" << st.wDay
            << " " << st.wHour << " language " << language;
      }
    }
  }
}

TEST_F(ConfigDateTimeFormaterTest, Languages) {
  OCTDB_GLIBC_LOCALE_DATA_ONLY();
  const struct {
    uint32_t language;
    const char* name;
    const char* weekday;
    const char* month;
  } kCases[] = {
      {1033, "English", "Saturday", "April"},
      {1031, "German", "Samstag", "April"},
      {1036, "French", "samedi", "avril"},
      {1040, "Italian", "sabato", "aprile"},
      {1041, "Japanese", "土曜日", "4月"},
      {1053, "Swedish", "lördag", "april"},
      {2052, "Chinese", "星期六", "四月"},
      {0, "English", "Saturday", "April"},
      {2057, "English", "Saturday", "April"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(ConfigDateTimeFormater::languageName(c.language), c.name);
    formatter_->setLanguage(c.language);
    EXPECT_EQ(format("AAAAAA|BBBBBBBB", afternoon_),
              std::string(c.weekday) + "|" + c.month)
        << c.name;
  }
}

// The locale's own date and time forms; only their parts are checked, the
// forms differ between platforms.
TEST_F(ConfigDateTimeFormaterTest, LocaleDateAndTimeForms) {
  OCTDB_GLIBC_LOCALE_DATA_ONLY();
  const struct {
    uint32_t language;
    const char* weekday;
    const char* month;
  } kCases[] = {
      {1033, "Sat", "Apr"},
      {1031, "Sa", "Apr"},
  };
  for (const auto& c : kCases) {
    formatter_->setLanguage(c.language);
    EXPECT_EQ(format("aaa|bbb", afternoon_),
              std::string(c.weekday) + "|" + c.month);
    const std::string both = format("ccccccccccccccccccc", afternoon_);
    EXPECT_NE(both.find(c.weekday), std::string::npos) << both;
    EXPECT_NE(both.find(c.month), std::string::npos) << both;
    EXPECT_NE(both.find("2021"), std::string::npos) << both;
    EXPECT_NE(both.find(":45:07"), std::string::npos) << both;
    EXPECT_NE(format("xxxxxxxxxx", afternoon_).find("10"), std::string::npos);
    EXPECT_NE(format("XXXXXXXX", afternoon_).find("45"), std::string::npos);
  }
}

#if !defined(_WIN32)
// Calendar fields are never moved by daylight-saving rules; utc decides the
// zone only. (TZ names as the C library reads them.)
TEST_F(ConfigDateTimeFormaterTest, TimeZoneDoesNotShiftTheTime) {
  testing::FixedTimeZone zone;  // CET with the EU rules, as Berlin
  const struct {
    FILETIME ft;
    int utc;
    const char* text;
  } kCases[] = {
      // Inside Berlin's spring-forward gap.
      {fileTime(2021, 3, 28, 2, 30, 0), 1, "2021-03-28 02:30:00 Sun 087"},
      {fileTime(2021, 3, 28, 2, 30, 0), 0, "2021-03-28 02:30:00 Sun 087"},
      // The hour that repeats in autumn.
      {fileTime(2021, 10, 31, 2, 30, 0), 1, "2021-10-31 02:30:00 Sun 304"},
      {fileTime(2021, 10, 31, 2, 30, 0), 0, "2021-10-31 02:30:00 Sun 304"},
      // Midnight on the day of the change.
      {fileTime(2021, 3, 28, 0, 0, 0), 0, "2021-03-28 00:00:00 Sun 087"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(format("YYYY-mm-dd HH:MM:SS aaa jjj", c.ft, 0, c.utc), c.text)
        << c.utc;
  }
}

// The C runtime on Windows takes the zone of %z from the process, not from
// the time.
TEST_F(ConfigDateTimeFormaterTest, ZoneOffsetFollowsTheTimeBase) {
  testing::FixedTimeZone zone;  // CET with the EU rules, as Berlin
  EXPECT_EQ(format("%z", fileTime(2021, 7, 1, 12, 0, 0), 0, 1), "+0000");
  EXPECT_EQ(format("%z", fileTime(2021, 7, 1, 12, 0, 0), 0, 0), "+0200");
  EXPECT_EQ(format("%z", fileTime(2021, 1, 15, 12, 0, 0), 0, 0), "+0100");
}
#endif

TEST_F(ConfigDateTimeFormaterTest, RejectedFileTimesLeaveTheOutput) {
  testutil::DebugCapture capture;
  const FILETIME kRejected[] = {
      port::uint64ToFileTime(0x8000000000000000ull),
      port::uint64ToFileTime(0xFFFFFFFFFFFFFFFFull),
      fileTime(10000, 1, 1, 0, 0, 0),
  };
  formatter_->setMask(OCT_T("YYYY"));
  for (const FILETIME& ft : kRejected) {
    WString out = OCT_T("unchanged");
    EXPECT_EQ(formatter_->format(&ft, &out, 1, 1), 0);
    EXPECT_EQ(out, OCT_T("unchanged"));
  }
  WString out = OCT_T("unchanged");
  EXPECT_EQ(formatter_->format(nullptr, &out, 0, 1), 0);
  EXPECT_EQ(out, OCT_T("unchanged"));
  EXPECT_EQ(formatter_->format(&afternoon_, nullptr, 0, 1), 0);

  const auto lines = capture.lines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](auto& l) {
    return l.rfind("W ", 0) == 0 &&
           l.find("ConfigDateTimeFormater: Converison not executed - invalid "
                  "file time") != std::string::npos;
  });
  EXPECT_EQ(warnings, 4);
}

TEST_F(ConfigDateTimeFormaterTest, EmptyMaskFormatsEmptyText) {
  testutil::DebugCapture capture;
  for (const Char* mask : {static_cast<const Char*>(nullptr), OCT_T("")}) {
    capture.clear();
    formatter_->setMask(mask);
    EXPECT_EQ(formatter_->getMask().c_str(), WString());
    WString out = OCT_T("old");
    EXPECT_EQ(formatter_->format(&afternoon_, &out, 1, 1), 1);
    EXPECT_EQ(out, WString());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("W ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(
                  "ConfigDateTimeFormater: Empty date time formater mask !"),
              std::string::npos);
  }
}

// A %p without AM/PM texts is no failure: the text is just empty.
TEST_F(ConfigDateTimeFormaterTest, EmptyResultIsText) {
  OCTDB_GLIBC_LOCALE_DATA_ONLY();
  formatter_->setLanguage(kGerman);
  EXPECT_EQ(format("pp", afternoon_), "");
}

TEST_F(ConfigDateTimeFormaterTest, LongestResult) {
  const size_t kLongest = ConfigDateTimeFormater::kResultCapacity - 1;
  EXPECT_EQ(format(std::string(kLongest, '-'), afternoon_),
            std::string(kLongest, '-'));
  EXPECT_EQ(format(std::string(kLongest - 4, '-') + "YYYY", afternoon_),
            std::string(kLongest - 4, '-') + "2021");
  // One character more does not fit: the empty text.
  EXPECT_EQ(format(std::string(kLongest + 1, '-'), afternoon_), "");
  EXPECT_EQ(format(std::string(kLongest - 3, '-') + "YYYY", afternoon_), "");
}

TEST_F(ConfigDateTimeFormaterTest, Traces) {
  testutil::TraceMasks masks(KelCmnTrace::kDefaultErrorMask,
                             KelCmnTrace::kDefaultWarningMask, kSystem,
                             kSystem);
  testutil::DebugCapture capture;
  const std::string id = port::toUtf8(formatter_->getTraceId());
  formatter_->setMask(OCT_T("SS.FFFFFFF"));
  WString out;
  ASSERT_EQ(formatter_->format(&afternoon_, &out, 1, 1), 1);

  const auto lines = capture.lines();
  const char* kExpected[] = {
      "I ",
      "ConfigDateTimeFormater: Datetime formater mask set to: SS.FFFFFFF",
      "  ",
      "ConfigDateTimeFormater: System time conversion succesful",
      "W ",
      "ConfigDateTimeFormater: Invalid formater mask",
      "I ",
      "ConfigDateTimeFormater: Formated datetime: 07.FFFFFFF",
  };
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(kExpected[2 * i], 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(id), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(std::string(kExpected[2 * i + 1]) + "\r\n"),
              std::string::npos)
        << lines[i];
  }
}

// One formatter shared by several threads: every call gets its own text,
// and so does every trace line.
TEST_F(ConfigDateTimeFormaterTest, ConcurrentFormatting) {
  formatter_->setMask(OCT_T("YYYY-mm-dd HH:MM:SS.FFF AAAAAA BBBBBBBB"));
  constexpr int kThreads = 8;
  constexpr int kTimes = 50;
  constexpr int kRounds = 20;
  std::vector<FILETIME> times;
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads * kTimes; ++i) {
    times.push_back(fileTime(2000 + i % 30, 1 + i % 12, 1 + i % 28, i % 24,
                             i % 60, (i * 7) % 60, (i * 37) % 1000));
    WString text;
    ASSERT_EQ(formatter_->format(&times.back(), &text, 1, 1), 1);
    expected.push_back(port::toUtf8(text));
  }

  testutil::TraceMasks masks(KelCmnTrace::kDefaultErrorMask,
                             KelCmnTrace::kDefaultWarningMask, kSystem,
                             kSystem);
  testutil::DebugCapture capture;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      WString out;
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kTimes; ++k) {
          const int i = t * kTimes + k;
          if (formatter_->format(&times[i], &out, 1, 1) != 1 ||
              port::toUtf8(out) != expected[i]) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;

  const std::string kPrefix = "ConfigDateTimeFormater: Formated datetime: ";
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  int formatted = 0;
  for (const std::string& line : capture.lines()) {
    const size_t at = line.find(kPrefix);
    if (at == std::string::npos) continue;
    ++formatted;
    std::string text = line.substr(at + kPrefix.size());
    ASSERT_GE(text.size(), 2u);
    text.resize(text.size() - 2);  // CR LF
    EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), text))
        << line;
  }
  EXPECT_EQ(formatted, kThreads * kTimes * kRounds);
}

// A later task's configuration may set the mask and the language while
// triggers of other tasks format timestamps: every result is one of the
// complete texts of one setting, never a mix, and nothing is used after it
// was released (run under the sanitizers).
TEST_F(ConfigDateTimeFormaterTest, SettingsChangeWhileOthersFormat) {
  const FILETIME when = fileTime(2021, 4, 10, 13, 45, 7, 123);
  struct Setting {
    const Char* mask;
    uint32_t language;
  } settings[] = {
      {OCT_T("YYYY-mm-dd HH:MM:SS"), 1033},
      {OCT_T("dd.mm.YYYY HH:MM:SS.FFF"), 1031},
      {OCT_T("HH:MM:SS pp"), 1036},
  };
  std::vector<std::string> allowed;
  for (const Setting& setting : settings) {
    formatter_->setLanguage(setting.language);
    formatter_->setMask(setting.mask);
    WString text;
    ASSERT_EQ(formatter_->format(&when, &text, 1, 1), 1);
    allowed.push_back(port::toUtf8(text));
  }
  // Between the two setter calls a mixed setting is legitimately in force:
  // the new language with the old mask, or the new mask with the old
  // language. Collect those texts too.
  for (const Setting& a : settings) {
    for (const Setting& b : settings) {
      formatter_->setLanguage(a.language);
      formatter_->setMask(b.mask);
      WString text;
      ASSERT_EQ(formatter_->format(&when, &text, 1, 1), 1);
      allowed.push_back(port::toUtf8(text));
    }
  }
  std::sort(allowed.begin(), allowed.end());

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      WString out;
      while (!stop.load()) {
        if (formatter_->format(&when, &out, 1, 1) != 1 ||
            !std::binary_search(allowed.begin(), allowed.end(),
                                port::toUtf8(out))) {
          ++unexpected;
        }
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    const Setting& setting = settings[round % 3];
    formatter_->setLanguage(setting.language);
    formatter_->setMask(setting.mask);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace octdb

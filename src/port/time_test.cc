/*
 * Checks the conversions between FILETIME, SYSTEMTIME and struct tm, then locale creation and wide
 * time formatting. Small helpers build fields, convert them and render them as text, so that a
 * failed comparison shows the whole moment. The calendar code is held against fixed dates first
 * and, outside Windows, against the C library's gmtime_r as an independent calendar. Tests of
 * local time run in a fixture that changes the TZ variable of the whole process and puts it back
 * afterwards. The formatting tests share one fixed Saturday afternoon and look at language,
 * capacity limits and text outside the basic plane.
 */
#include "port/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <locale.h>
#endif

#include "port/text.h"

namespace octdb::port {
namespace {

constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kEpochDifference = 11644473600;  // 1601 to 1970, seconds

// Stores the fields unchecked, so that tests can also build impossible dates such as month 13. The
// day of the week stays 0 and has to be set separately where a comparison needs it.
SYSTEMTIME makeSystemTime(int year, int month, int day, int hour = 0,
                          int minute = 0, int second = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(year);
  st.wMonth = static_cast<uint16_t>(month);
  st.wDay = static_cast<uint16_t>(day);
  st.wHour = static_cast<uint16_t>(hour);
  st.wMinute = static_cast<uint16_t>(minute);
  st.wSecond = static_cast<uint16_t>(second);
  st.wMilliseconds = static_cast<uint16_t>(ms);
  return st;
}

std::string describe(const SYSTEMTIME& st) {
  // Even eight fields of five digits with their separators need only 50 bytes including the NUL,
  // so out-of-range fields are not cut off either.
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d wd%d",
                st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return text;
}

// For fields expected to be valid: a refusal is recorded as a test failure. Tests of rejected
// fields call systemTimeToFileTime themselves.
uint64_t ticksOf(const SYSTEMTIME& st) {
  FILETIME ft;
  EXPECT_TRUE(systemTimeToFileTime(st, &ft)) << describe(st);
  return fileTimeToUint64(ft);
}

SYSTEMTIME systemTimeOf(uint64_t ticks) {
  // Zeroed first, so that after a failed conversion the caller compares zeros and not
  // indeterminate values.
  SYSTEMTIME st{};
  EXPECT_TRUE(fileTimeToSystemTime(uint64ToFileTime(ticks), &st)) << ticks;
  return st;
}

TEST(FileTimeTest, SplitsIntoTwoWords) {
  // All sixteen hex digits differ, so swapped halves or a lost digit would show.
  const FILETIME ft = uint64ToFileTime(0x0123456789ABCDEFull);
  EXPECT_EQ(0x89ABCDEFu, ft.dwLowDateTime);
  EXPECT_EQ(0x01234567u, ft.dwHighDateTime);
  EXPECT_EQ(0x0123456789ABCDEFull, fileTimeToUint64(ft));
}

TEST(FileTimeTest, CurrentTimeIsNow) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  // The division drops the fraction of a second, which leaves whole Unix seconds that can be
  // compared with std::time.
  const int64_t now = static_cast<int64_t>(
      fileTimeToUint64(currentFileTime()) / kTicksPerSecond) - kEpochDifference;
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  // std::time reads a coarser clock, which can lag the precise one by a few
  // milliseconds: across a second boundary it may still give the second
  // before.
  EXPECT_LE(before, now);
  EXPECT_GE(after + 1, now);
}

// Dates with a known FILETIME and weekday, in both directions.
TEST(SystemTimeTest, KnownDates) {
  const struct {
    SYSTEMTIME st;
    // Kept apart from the fields because makeSystemTime leaves the weekday 0 and the conversion to
    // ticks does not read it.
    int dayOfWeek;
    uint64_t ticks;
  } cases[] = {
      {makeSystemTime(1601, 1, 1), 1, 0},
      {makeSystemTime(1601, 1, 1, 0, 0, 0, 1), 1, kTicksPerMs},
      {makeSystemTime(1601, 1, 1, 23, 59, 59, 999), 1,
       (86400000ull - 1) * kTicksPerMs},
      {makeSystemTime(1601, 1, 2), 2, 86400 * kTicksPerSecond},
      {makeSystemTime(1970, 1, 1), 4, kEpochDifference * kTicksPerSecond},
      // 2021-04-10 13:45:07.123 UTC = Unix time 1618062307.
      {makeSystemTime(2021, 4, 10, 13, 45, 7, 123), 6,
       (1618062307 + kEpochDifference) * kTicksPerSecond + 123 * kTicksPerMs},
      // The largest FILETIME Windows converts.
      {makeSystemTime(30827, 12, 31, 23, 59, 59, 999), 5,
       0x7FFF35F4F06C58F0ull + 9999},
  };
  for (const auto& c : cases) {
    // SYSTEMTIME holds nothing finer than a millisecond, so the expected ticks are rounded down to
    // a multiple of 10000. This matters for the last case, whose 9999 extra ticks cannot come
    // back.
    EXPECT_EQ(c.ticks / kTicksPerMs * kTicksPerMs, ticksOf(c.st))
        << describe(c.st);
    const SYSTEMTIME back = systemTimeOf(c.ticks);
    SYSTEMTIME want = c.st;
    want.wDayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
    EXPECT_EQ(describe(want), describe(back));
  }
}

TEST(SystemTimeTest, LeapDays) {
  // 1900 is no leap year, 2000 and 2024 are.
  EXPECT_EQ(ticksOf(makeSystemTime(1900, 2, 28)) + 86400 * kTicksPerSecond,
            ticksOf(makeSystemTime(1900, 3, 1)));
  // Two days lie between these dates because 29 February 2000 exists: the rule for years divisible
  // by 400 overrides the one for centuries.
  EXPECT_EQ(ticksOf(makeSystemTime(2000, 2, 28)) + 2 * 86400 * kTicksPerSecond,
            ticksOf(makeSystemTime(2000, 3, 1)));
  // The last millisecond of the leap day; one more millisecond has to carry through the time, the
  // day and the month at once.
  const uint64_t lastMs = ticksOf(makeSystemTime(2024, 2, 29, 23, 59, 59, 999));
  EXPECT_EQ("2024-02-29 23:59:59.999 wd4", describe(systemTimeOf(lastMs)));
  EXPECT_EQ("2024-03-01 00:00:00.000 wd5",
            describe(systemTimeOf(lastMs + kTicksPerMs)));
}

TEST(SystemTimeTest, DropsTicksBelowOneMillisecond) {
  // 19999 ticks divided by 10000 give 1 ms: the remainder is cut off, not rounded up to 2 ms.
  EXPECT_EQ("1601-01-01 00:00:00.001 wd1",
            describe(systemTimeOf(2 * kTicksPerMs - 1)));
}

TEST(SystemTimeTest, FileTimeRange) {
  // This moment converts one way only: systemTimeToFileTime accepts years up to 30827 and would
  // refuse the fields returned here.
  EXPECT_EQ("30828-09-14 02:48:05.477 wd4",
            describe(systemTimeOf(0x7FFFFFFFFFFFFFFFull)));
  SYSTEMTIME st = makeSystemTime(2000, 1, 1);
  // One tick past the largest accepted value, which sets the top bit.
  EXPECT_FALSE(fileTimeToSystemTime(uint64ToFileTime(0x8000000000000000ull), &st));
  EXPECT_EQ(2000, st.wYear);  // untouched
}

TEST(SystemTimeTest, RejectsFieldsOutOfRange) {
  // Each entry breaks a single rule. The day limit depends on both month and year: 29 February
  // fails in 2021 and in 1900, while in 2000 the first bad day is the 30th.
  const SYSTEMTIME cases[] = {
      makeSystemTime(1600, 12, 31),       makeSystemTime(30828, 1, 1),
      makeSystemTime(2021, 0, 1),         makeSystemTime(2021, 13, 1),
      makeSystemTime(2021, 1, 0),         makeSystemTime(2021, 1, 32),
      makeSystemTime(2021, 4, 31),        makeSystemTime(2021, 2, 29),
      makeSystemTime(1900, 2, 29),        makeSystemTime(2000, 2, 30),
      makeSystemTime(2021, 1, 1, 24),     makeSystemTime(2021, 1, 1, 0, 60),
      makeSystemTime(2021, 1, 1, 0, 0, 60),
      makeSystemTime(2021, 1, 1, 0, 0, 0, 1000),
  };
  for (const auto& st : cases) {
    // 42 is a marker: finding it afterwards shows that a failed conversion left the output alone.
    FILETIME ft = uint64ToFileTime(42);
    EXPECT_FALSE(systemTimeToFileTime(st, &ft)) << describe(st);
    EXPECT_EQ(42u, fileTimeToUint64(ft));
  }
}

TEST(SystemTimeTest, IgnoresGivenDayOfWeek) {
  SYSTEMTIME st = makeSystemTime(1970, 1, 1);
  // Not a weekday at all, yet the date must convert as if the field were unset.
  st.wDayOfWeek = 9;
  EXPECT_EQ(kEpochDifference * kTicksPerSecond, ticksOf(st));
}

#if !defined(_WIN32)
// Every day of eight centuries against the C library's own calendar.
TEST(SystemTimeTest, AgreesWithGmtimeEveryDay) {
  // Starts at an odd time of day. Steps of whole days keep it, so the expected milliseconds stay
  // 789 throughout the loop.
  const uint64_t firstDay = ticksOf(makeSystemTime(1601, 1, 1, 12, 34, 56, 789));
  const uint64_t dayTicks = 86400 * kTicksPerSecond;
  // 800 Gregorian years are 2 * 146097 = 292194 days, so 292200 steps cover two full leap-year
  // cycles and run six days into 2401.
  for (uint64_t ticks = firstDay; ticks < firstDay + 292200 * dayTicks;
       ticks += dayTicks) {
    // The ticks become signed before the subtraction because moments before 1970 have negative
    // Unix times.
    const time_t seconds = static_cast<time_t>(
        static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference);
    struct tm tm;
    // ASSERT rather than EXPECT ends the test at the first bad day; otherwise one calendar error
    // could report thousands of failures.
    ASSERT_NE(nullptr, gmtime_r(&seconds, &tm));
    SYSTEMTIME st;
    ASSERT_TRUE(fileTimeToSystemTime(uint64ToFileTime(ticks), &st));
    SYSTEMTIME want = makeSystemTime(tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min,
                                     tm.tm_sec, 789);
    want.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    ASSERT_EQ(describe(want), describe(st));
    FILETIME back;
    // The way back is checked on the same day, so the two day-count formulas must be exact
    // inverses.
    ASSERT_TRUE(systemTimeToFileTime(st, &back));
    ASSERT_EQ(ticks, fileTimeToUint64(back));
  }
}

// Moments anywhere in the FILETIME range, at every time of day, against the
// C library; the last millisecond of a day and the first of the next, and
// the range's ends.
TEST(SystemTimeTest, AgreesWithGmtimeAtAnyMoment) {
  // A fixed seed gives the same moments on each run, so a failure can be repeated.
  std::mt19937_64 random(1601);
  const uint64_t dayTicks = 86400 * kTicksPerSecond;
  std::vector<uint64_t> moments = {0, kTicksPerMs - 1, dayTicks - 1, dayTicks,
                                   0x7FFFFFFFFFFFFFFFull};
  for (int i = 0; i < 200000; ++i) {
    // Clearing the top bit keeps the random value within the range that fileTimeToSystemTime
    // accepts.
    const uint64_t ticks = random() & 0x7FFFFFFFFFFFFFFFull;
    moments.push_back(ticks);
    // Tick 0 is itself a midnight, so the remainder by a day's ticks is the time of day. The
    // random moment and its midnight share a day, which lets the conversion reuse its remembered
    // fields; the tick before midnight makes it compute them again.
    const uint64_t midnight = ticks - ticks % dayTicks;
    moments.push_back(midnight);
    // Without this check a midnight of 0 would wrap round to the largest 64-bit value, which the
    // conversion refuses.
    if (midnight > 0) moments.push_back(midnight - 1);
  }
  for (uint64_t ticks : moments) {
    const time_t seconds = static_cast<time_t>(
        static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference);
    struct tm tm;
    ASSERT_NE(nullptr, gmtime_r(&seconds, &tm));
    SYSTEMTIME st;
    ASSERT_TRUE(fileTimeToSystemTime(uint64ToFileTime(ticks), &st));
    // struct tm has no milliseconds, so they are taken from the ticks: whole milliseconds modulo
    // 1000.
    SYSTEMTIME want = makeSystemTime(
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
        tm.tm_sec, static_cast<int>(ticks / kTicksPerMs % 1000));
    want.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    ASSERT_EQ(describe(want), describe(st)) << ticks;
  }
}

// Threads that convert moments of different days at once, each going back
// and forth between two days of its own and staying within a day: every
// result is that of its own moment, whatever day another thread converted
// last.
TEST(SystemTimeTest, ThreadsConvertTheirOwnDays) {
  constexpr uint64_t dayTicks = 86400 * kTicksPerSecond;
  constexpr uint64_t hourTicks = 3600 * kTicksPerSecond;
  std::vector<std::thread> threads;
  // Threads only count their mismatches here, and the single expectation runs after they have
  // ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because it changes while the thread runs. The counter
    // can be captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&wrong, t] {
      // Two days per thread, far apart and next to each other.
      const uint64_t first = (150000 + 37 * static_cast<uint64_t>(t)) * dayTicks;
      // Thread 1, for example, uses days 150037 and 150038.
      const uint64_t days[] = {first, first + dayTicks};
      for (int i = 0; i < 20000; ++i) {
        // i / 3 % 2 stays on one day for three rounds and then changes: rounds 0 to 2 use the
        // first day, 3 to 5 the second. Both the remembered day and a newly computed one are
        // therefore exercised. The largest time added is 23 hours and 999 ms, which never spills
        // into the next day.
        const uint64_t ticks = days[(i / 3) % 2] + (i % 24) * hourTicks +
                               static_cast<uint64_t>(i % 1000) * kTicksPerMs;
        const time_t seconds = static_cast<time_t>(
            static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference);
        struct tm tm;
        SYSTEMTIME st;
        if (gmtime_r(&seconds, &tm) == nullptr ||
            !fileTimeToSystemTime(uint64ToFileTime(ticks), &st) ||
            st.wYear != tm.tm_year + 1900 || st.wMonth != tm.tm_mon + 1 ||
            st.wDay != tm.tm_mday || st.wDayOfWeek != tm.tm_wday ||
            st.wHour != tm.tm_hour || st.wMilliseconds != i % 1000) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  // Destroying a std::thread that is still joinable ends the process, and the counter is final
  // only once all threads are joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

// Runs each test in a named time zone and restores the process's zone.
class TimeZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one are different settings, so whether it existed is remembered
    // apart from its value.
    hadZone_ = tz != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid after useZone
    // calls setenv.
    if (hadZone_) savedZone_ = tz;
    useZone("Europe/Berlin");
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the restored zone, so that later tests do not go on in the
    // fixture's zone.
    tzset();
  }
  // Changing the variable alone is not enough: localtime_r is not required to read TZ again, so
  // tzset has to follow. Both act on the whole process, so no other thread should be using local
  // time meanwhile.
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string savedZone_;
};

TEST_F(TimeZoneTest, LocalFileTimeFollowsDaylightSaving) {
  // The pairs lie one millisecond apart on either side of a clock change, so the offset has to
  // come from the UTC moment itself and not from the date or from today's setting.
  const struct {
    SYSTEMTIME utc;
    const char* local;
  } cases[] = {
      // Spring 2021: at 01:00 UTC the clocks go from 02:00 CET to 03:00 CEST.
      {makeSystemTime(2021, 3, 28, 0, 59, 59, 999),
       "2021-03-28 01:59:59.999 wd0"},
      {makeSystemTime(2021, 3, 28, 1, 0, 0, 0), "2021-03-28 03:00:00.000 wd0"},
      // Autumn 2021: at 01:00 UTC back from 03:00 CEST to 02:00 CET.
      {makeSystemTime(2021, 10, 31, 0, 59, 59, 999),
       "2021-10-31 02:59:59.999 wd0"},
      {makeSystemTime(2021, 10, 31, 1, 0, 0, 0), "2021-10-31 02:00:00.000 wd0"},
      // Across midnight and the year.
      {makeSystemTime(2021, 12, 31, 23, 30), "2022-01-01 00:30:00.000 wd6"},
  };
  for (const auto& c : cases) {
    // The ticks below one millisecond are kept.
    const uint64_t ticks = ticksOf(c.utc) + 7;
    FILETIME local;
    ASSERT_TRUE(fileTimeToLocalFileTime(uint64ToFileTime(ticks), &local));
    // Zone offsets are whole seconds, so adding one cannot disturb the 7 ticks below the
    // millisecond.
    EXPECT_EQ(7u, fileTimeToUint64(local) % kTicksPerMs);
    EXPECT_EQ(c.local, describe(systemTimeOf(fileTimeToUint64(local))));
  }
}

TEST_F(TimeZoneTest, LocalFileTimeOutsideRangeFails) {
  useZone("America/New_York");  // behind UTC: 1601-01-01 has no local time
  FILETIME local = uint64ToFileTime(42);
  // With a negative offset the result would lie below tick 0, which an unsigned FILETIME cannot
  // express.
  EXPECT_FALSE(fileTimeToLocalFileTime(uint64ToFileTime(0), &local));
  EXPECT_FALSE(
      fileTimeToLocalFileTime(uint64ToFileTime(0x8000000000000000ull), &local));
  EXPECT_EQ(42u, fileTimeToUint64(local));
  useZone("UTC");
  // With an offset of zero the very first tick is still in range, so the lower bound is inclusive.
  ASSERT_TRUE(fileTimeToLocalFileTime(uint64ToFileTime(0), &local));
  EXPECT_EQ(0u, fileTimeToUint64(local));
}

TEST_F(TimeZoneTest, LocalTimeNowMatchesConvertedUtc) {
  FILETIME local;
  // The converted time has to be read first, since the comparison below expects localTimeNow to be
  // the later of the two.
  ASSERT_TRUE(fileTimeToLocalFileTime(currentFileTime(), &local));
  const SYSTEMTIME now = localTimeNow();
  const uint64_t nowTicks = ticksOf(now);
  // Both in whole milliseconds, the local time read second.
  const uint64_t localTicks =
      fileTimeToUint64(local) / kTicksPerMs * kTicksPerMs;
  EXPECT_LE(localTicks, nowTicks);
  // The difference is unsigned, so a local time that was earlier would wrap to a huge number and
  // fail here too. Two seconds leave room for a slow machine, yet a wrong zone offset would exceed
  // them.
  EXPECT_LT(nowTicks - localTicks, 2 * kTicksPerSecond);
  // The two weekdays come by different routes: one is computed from the day count, the other is
  // taken from the C library's tm_wday.
  EXPECT_EQ(systemTimeOf(nowTicks).wDayOfWeek, now.wDayOfWeek);
}

// Takes the year and month as people write them and shifts them to struct tm's years since 1900
// and months from 0. A negative isdst leaves it to mktime to decide whether daylight saving
// applies. Weekday and day of the year stay 0 until a conversion fills them in.
struct tm makeTm(int year, int month, int day, int hour, int minute,
                 int second, int isdst) {
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = isdst;
  return tm;
}

TEST_F(TimeZoneTest, MktimeShiftsOutOfTheGapButTimegmDoesNot) {
  // 2021-03-28 02:30 does not exist in Berlin; it does in UTC.
  const int64_t utc = 1616898600;  // 2021-03-28 02:30:00 UTC
  // Both conversions rewrite their argument with normalised fields, so the struct is built anew
  // before each further call.
  struct tm tm = makeTm(2021, 3, 28, 2, 30, 0, -1);
  EXPECT_EQ(utc, timegm64(&tm));
  EXPECT_EQ(2, tm.tm_hour);
  EXPECT_EQ(0, tm.tm_wday);
  // 31 + 28 + 28 makes this the 87th day of the year, counted from 0.
  EXPECT_EQ(86, tm.tm_yday);
  // timegm knows no daylight saving, whatever the flag says.
  tm = makeTm(2021, 3, 28, 2, 30, 0, 1);
  EXPECT_EQ(utc, timegm64(&tm));
  EXPECT_EQ(0, tm.tm_isdst);

  tm = makeTm(2021, 3, 28, 2, 30, 0, -1);
  // The missing 02:30 is read with the winter offset of one hour, giving 01:30 UTC. By then summer
  // time is in force, so the fields come back as 03:30.
  EXPECT_EQ(utc - 3600, mktime64(&tm));  // 03:30 CEST = 01:30 UTC
  EXPECT_EQ(3, tm.tm_hour);
  EXPECT_EQ(30, tm.tm_min);
  EXPECT_EQ(1, tm.tm_isdst);
}

TEST_F(TimeZoneTest, MktimeUsesTheOffsetOfTheDate) {
  const struct {
    struct tm local;
    // Seconds east of UTC that apply at that date; 3208 is 53 minutes and 28 seconds.
    int64_t offset;
  } cases[] = {
      {makeTm(2021, 1, 15, 12, 0, 0, -1), 3600},
      {makeTm(2021, 7, 15, 12, 0, 0, -1), 7200},
      // Far outside the 32-bit time_t range.
      {makeTm(2500, 7, 15, 12, 0, 0, -1), 7200},
      {makeTm(1700, 1, 15, 12, 0, 0, -1), 3208},  // local mean time
  };
  for (const auto& c : cases) {
    // Separate copies, because each conversion changes the struct it is given and the table entry
    // is still needed for the message.
    struct tm local = c.local;
    struct tm utc = c.local;
    // timegm64 reads the fields as UTC. A zone east of UTC reaches the same clock time earlier, so
    // its offset is subtracted: noon in January at 3600 is 11:00 UTC.
    EXPECT_EQ(timegm64(&utc) - c.offset, mktime64(&local))
        << c.local.tm_year + 1900;
  }
}

TEST(TimegmTest, NormalisesFields) {
  // January 32 carries to February 1, hour 25 to 01:00 on February 2, and minute 61 to 02:01.
  struct tm tm = makeTm(2021, 1, 32, 25, 61, 0, 0);  // Feb 2, 02:01
  EXPECT_EQ(1612231260, timegm64(&tm));
  EXPECT_EQ(1, tm.tm_mon);
  EXPECT_EQ(2, tm.tm_mday);
  EXPECT_EQ(2, tm.tm_hour);
  EXPECT_EQ(1, tm.tm_min);
  EXPECT_EQ(2, tm.tm_wday);  // a Tuesday
}
#endif

// Locales and formatting.

struct tm saturdayAfternoon() {
  // Saturday, 10 April 2021, 13:45:07.
  struct tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 3;
  tm.tm_mday = 10;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 7;
  // Weekday and day of the year are set by hand because formatting prints the fields as they stand
  // and does not derive them from the date. 10 April is day 31 + 28 + 31 + 10 = 100, hence 99 when
  // counted from 0.
  tm.tm_wday = 6;
  tm.tm_yday = 99;
  tm.tm_isdst = 0;
  return tm;
}

WString formatted(const Char* format, const TimeLocale* locale) {
  const struct tm tm = saturdayAfternoon();
  Char buffer[1024];
  const size_t n = formatTime(buffer, 1024, format, &tm, locale);
  // Equal lengths show that the result ends in a NUL exactly at the returned count and has none
  // earlier.
  EXPECT_EQ(textLength(buffer), n);
  return WString(buffer, n);
}

bool contains(const WString& text, const Char* part) {
  return text.find(part) != WString::npos;
}

TEST(TimeLocaleTest, FormatsInEveryLanguage) {
  const struct {
    const char* name;
    const Char* weekday;
    const Char* month;
    const Char* afternoon;  // empty where the locale shows none with %p
    const Char* date;       // %x
  } cases[] = {
      {"German", OCT_T("Samstag"), OCT_T("April"), OCT_T(""),
       OCT_T("10.04.2021")},
      {"French", OCT_T("samedi"), OCT_T("avril"), OCT_T(""),
       OCT_T("10/04/2021")},
      {"Italian", OCT_T("sabato"), OCT_T("aprile"), OCT_T(""),
       OCT_T("10/04/2021")},
      {"Japanese", OCT_T("\u571F\u66DC\u65E5"), OCT_T("4\u6708"),
       OCT_T("\u5348\u5F8C"), OCT_T("2021\u5E7404\u670810\u65E5")},
      {"Swedish", OCT_T("l\u00F6rdag"), OCT_T("april"), OCT_T(""),
       OCT_T("2021-04-10")},
      {"Chinese", OCT_T("\u661F\u671F\u516D"), OCT_T("\u56DB\u6708"),
       OCT_T("\u4E0B\u5348"), OCT_T("2021\u5E7404\u670810\u65E5")},
      {"English", OCT_T("Saturday"), OCT_T("April"), OCT_T("PM"),
       OCT_T("04/10/2021")},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // Under Wine, msvcrt's wide strftime turns the names of the multibyte
    // code pages (932, 936) into UTF-16 through the wrong code page.
    if (std::string(c.name) == "Japanese" || std::string(c.name) == "Chinese") continue;
#endif
    TimeLocale* locale = createTimeLocale(c.name);
    // A null here ends the test, so the platform's locales for all the listed languages have to be
    // installed.
    ASSERT_NE(nullptr, locale) << c.name;
    const WString all = formatted(OCT_T("%A %d %B %Y %p %c %x %X"), locale);
    const std::string shown = toUtf8(WStringView(all));
    EXPECT_TRUE(contains(all, c.weekday)) << c.name << ": " << shown;
    EXPECT_TRUE(contains(all, c.month)) << c.name << ": " << shown;
#if !defined(_WIN32)
    // The date form and the afternoon mark as the C library's locale data
    // give them.
    EXPECT_TRUE(contains(all, c.date)) << c.name << ": " << shown;
    // Compared exactly and on its own because a search for an empty string succeeds in any text.
    // Where the locale has no mark, formatTime returns 0 and the result is an empty string.
    EXPECT_EQ(WString(c.afternoon), formatted(OCT_T("%p"), locale))
        << c.name;
#endif
    EXPECT_TRUE(contains(all, OCT_T("2021"))) << c.name << ": " << shown;
    releaseTimeLocale(locale);
  }
}

TEST(TimeLocaleTest, Names) {
  // Names from the table match in any letter case but only as a whole, so "Germany" is unknown.
  // "xx_XX.UTF-8" has the form of a platform name and is therefore passed on, and it is newlocale
  // that turns it down.
  const struct {
    const char* name;
    bool known;
  } cases[] = {
      {"german", true},  {"GERMAN", true},   {"Swedish", true},
      {"C", true},       {"Klingon", false},
#if !defined(_WIN32)
      // Platform names pass through as given.
      {"de_DE.UTF-8", true}, {"Germany", false}, {"xx_XX.UTF-8", false},
#endif
  };
  for (const auto& c : cases) {
    TimeLocale* locale = createTimeLocale(c.name);
    EXPECT_EQ(c.known, locale != nullptr) << c.name;
    releaseTimeLocale(locale);
  }
  TimeLocale* german = createTimeLocale("german");
  ASSERT_NE(nullptr, german);
  // A non-null result alone would not show that the lower-case name led to the German locale; the
  // weekday does.
  EXPECT_EQ(WString(OCT_T("Samstag")), formatted(OCT_T("%A"), german));
  releaseTimeLocale(german);
  releaseTimeLocale(nullptr);
}

TEST(TimeLocaleTest, ProcessLocale) {
  // The test process runs in the "C" locale.
  EXPECT_EQ(WString(OCT_T("Saturday April PM")),
            formatted(OCT_T("%A %B %p"), nullptr));
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would not let the compiler deduce one element type.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    TimeLocale* current = createTimeLocale(name);
    ASSERT_NE(nullptr, current);
    EXPECT_EQ(WString(OCT_T("Saturday")), formatted(OCT_T("%A"), current));
    releaseTimeLocale(current);
  }
}

#if !defined(_WIN32)
TEST(TimeLocaleTest, ProcessLocaleIsTheThreadsLocale) {
  locale_t german =
      newlocale(LC_TIME_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(nullptr, german);
  // Sets the locale for the calling thread only and returns the one to put back. The copy and the
  // formatted text below must both be made while it is in force.
  const locale_t previous = uselocale(german);
  TimeLocale* copy = createTimeLocale(nullptr);
  const WString current = formatted(OCT_T("%A"), nullptr);
  // The thread has to leave the German locale before that is freed. Doing so ahead of the
  // assertions also means that a failing one cannot leave later tests in German.
  uselocale(previous);
  freelocale(german);
  ASSERT_NE(nullptr, copy);
  // The copy outlives the locale it was taken from.
  EXPECT_EQ(WString(OCT_T("Samstag")), formatted(OCT_T("%A"), copy));
  EXPECT_EQ(WString(OCT_T("Samstag")), current);
  releaseTimeLocale(copy);
}
#endif

TEST(FormatTimeTest, Capacity) {
  const struct tm tm = saturdayAfternoon();
  const struct {
    const Char* format;
    // Counts the terminating NUL: the ten units of the date need 11. The face after "10" makes 2 +
    // 2 + 1 = 5 units. With 4, the wide result of three characters and a NUL still fits, so the
    // refusal comes only when it is turned into UTF-16.
    size_t capacity;
    const Char* want;  // null: does not fit
  } cases[] = {
      {OCT_T("%Y-%m-%d"), 11, OCT_T("2021-04-10")},
      {OCT_T("%Y-%m-%d"), 10, nullptr},
      {OCT_T("%H:%M:%S"), 1, nullptr},
      // A character outside the BMP takes two units.
      {OCT_T("%d\U0001F600"), 5, OCT_T("10\U0001F600")},
      {OCT_T("%d\U0001F600"), 4, nullptr},
      {OCT_T(""), 10, nullptr},
  };
  for (const auto& c : cases) {
    Char buffer[16];
    // The filler makes a write beyond the stated capacity visible. The largest capacity in the
    // table is 11, so the unit checked after it still lies within the 16.
    std::fill(std::begin(buffer), std::end(buffer), Char('#'));
    const size_t n = formatTime(buffer, c.capacity, c.format, &tm, nullptr);
    if (c.want == nullptr) {
      EXPECT_EQ(0u, n) << toUtf8(c.format) << " in " << c.capacity;
      // On failure the buffer holds an empty string, so a caller that ignores the count does not
      // read a partial result.
      EXPECT_EQ(0, buffer[0]);
    } else {
      EXPECT_EQ(WString(c.want), WString(buffer, n));
      EXPECT_EQ(0, buffer[n]);
    }
    EXPECT_EQ('#', buffer[c.capacity]) << "wrote past the capacity";
  }
  Char untouched = '#';
  // With no capacity there is no room even for a NUL, so nothing may be written.
  EXPECT_EQ(0u, formatTime(&untouched, 0, OCT_T("%Y"), &tm, nullptr));
  EXPECT_EQ('#', untouched);
  Char buffer[8];
  EXPECT_EQ(0u, formatTime(buffer, 8, nullptr, &tm, nullptr));
  EXPECT_EQ(0u, formatTime(buffer, 8, OCT_T("%Y"), nullptr, nullptr));
}

TEST(FormatTimeTest, LongFormatsAndResults) {
  const struct tm tm = saturdayAfternoon();
  // Longer than any buffer kept on the stack, in the format and the result.
  const WString text(1500, 'a');
  // The lone high surrogate stands last, with no low one after it to pair with. The format has
  // 1507 units, too many for the 256-unit stack buffer, and the capacity of 2000 exceeds the 1024
  // of the result buffer, so both move to the heap.
  const WString format = text + OCT_T(" %Y \u00E4 ") + Char(0xD800);
  std::vector<Char> buffer(2000);
  const size_t n =
      formatTime(buffer.data(), buffer.size(), format.c_str(), &tm, nullptr);
  // Literal text passes through, an unpaired surrogate included.
  EXPECT_EQ(text + OCT_T(" 2021 \u00E4 ") + Char(0xD800),
            WString(buffer.data(), n));
  // The result has 1509 units, so 1500 are too few.
  EXPECT_EQ(0u, formatTime(buffer.data(), 1500, format.c_str(), &tm, nullptr));
}

TEST(SleepTest, WaitsAtLeastTheTime) {
  // The steady clock is not moved by changes to the system time. Only a lower bound is checked,
  // since a busy machine may wake the thread much later.
  const auto start = std::chrono::steady_clock::now();
  sleepMs(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace octdb::port

// Time on POSIX systems: the Windows calendar types computed by hand, local
// time through the C library's zone data, and time formatting under a
// newlocale() object.
//
// FILETIME ranges as on Windows: a value converts to calendar fields up to
// 0x7FFFFFFFFFFFFFFF (30828-09-14 02:48:05.477); calendar fields convert back
// for the years 1601 to 30827.

#include "port/time.h"

#include "port/time_fields.h"

#include <errno.h>
#include <locale.h>
#include <strings.h>
#include <time.h>
#include <wchar.h>

#include <cstring>
#include <memory>
#include <string>

#include "port/text.h"

namespace octdb::port {

namespace {

constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kMsPerDay = 86400000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Days since 1601-01-01 of a proleptic Gregorian date (month 1-12). The
// count runs over 400-year eras that start on 1 March, so the leap day is
// the last day of its year.
int64_t daysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = year / 400;  // year >= 1600, never negative here
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 +
                            day - 1;
  const int64_t dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 1600-03-01 starts an era; 1601-01-01 is 306 days after it.
  return (era - 4) * 146097 + dayOfEra - 306;
}

// The inverse of daysFromCivil. Every FILETIME's day count is below 2^24,
// so 32 bits hold each step (and cost less than 64 to divide).
void civilFromDays(uint32_t days, uint32_t* year, uint32_t* month,
                   uint32_t* day) {
  days += 306;  // days since 1600-03-01
  const uint32_t era = days / 146097;
  const uint32_t dayOfEra = days - era * 146097;
  const uint32_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const uint32_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const uint32_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
  *day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  *month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  *year = 1600 + era * 400 + yearOfEra + (*month <= 2 ? 1 : 0);
}

FILETIME fromUnix(int64_t seconds, int64_t nanoseconds) {
  return uint64ToFileTime(
      static_cast<uint64_t>(seconds + kEpochDifference) * kTicksPerSecond +
      static_cast<uint64_t>(nanoseconds) / 100);
}

SYSTEMTIME fromTm(const struct tm& tm, int milliseconds) {
  SYSTEMTIME st;
  st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  st.wSecond = static_cast<uint16_t>(tm.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return st;
}

}  // namespace

uint64_t fileTimeToUint64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME uint64ToFileTime(uint64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(value);
  ft.dwHighDateTime = static_cast<uint32_t>(value >> 32);
  return ft;
}

FILETIME currentFileTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return fromUnix(now.tv_sec, now.tv_nsec);
}

namespace {

// The calendar fields of the day the calling thread converted last: the
// times written one after another mostly fall on the same day. Per thread,
// so that no call waits for another or sees its fields half written.
struct LastDay {
  uint32_t days = UINT32_MAX;  // none yet
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t dayOfWeek = 0;
};
#if defined(__GNUC__)
// Read on every conversion: the initial-exec model reads it without a call.
__attribute__((tls_model("initial-exec")))
#endif
thread_local LastDay tLastDay;

}  // namespace

bool fileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME* st) {
  const uint64_t ticks = fileTimeToUint64(ft);
  if (ticks > kMaxFileTime) return false;
  const uint64_t ms = ticks / kTicksPerMs;
  // Below 2^24 days; the milliseconds of the day below 2^27.
  const uint32_t days = static_cast<uint32_t>(ms / kMsPerDay);
  const uint32_t msOfDay =
      static_cast<uint32_t>(ms - static_cast<uint64_t>(days) * kMsPerDay);
  LastDay& last = tLastDay;
  if (last.days != days) {
    uint32_t year = 0;
    uint32_t month = 0;
    uint32_t day = 0;
    civilFromDays(days, &year, &month, &day);
    last.year = static_cast<uint16_t>(year);
    last.month = static_cast<uint16_t>(month);
    last.day = static_cast<uint16_t>(day);
    // 1601-01-01 was a Monday (1).
    last.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);
    last.days = days;
  }
  st->wYear = last.year;
  st->wMonth = last.month;
  st->wDay = last.day;
  st->wDayOfWeek = last.dayOfWeek;
  const uint32_t seconds = msOfDay / 1000;
  const uint32_t minutes = seconds / 60;
  st->wMilliseconds = static_cast<uint16_t>(msOfDay - seconds * 1000);
  st->wSecond = static_cast<uint16_t>(seconds - minutes * 60);
  st->wMinute = static_cast<uint16_t>(minutes % 60);
  st->wHour = static_cast<uint16_t>(minutes / 60);
  return true;
}

bool systemTimeToFileTime(const SYSTEMTIME& st, FILETIME* ft) {
  if (!validSystemTimeFields(st)) return false;
  const int64_t days = daysFromCivil(st.wYear, st.wMonth, st.wDay);
  const int64_t ms =
      days * kMsPerDay +
      ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * 1000 +
      st.wMilliseconds;
  *ft = uint64ToFileTime(static_cast<uint64_t>(ms) * kTicksPerMs);
  return true;
}

bool fileTimeToLocalFileTime(const FILETIME& utc, FILETIME* local) {
  const uint64_t ticks = fileTimeToUint64(utc);
  if (ticks > kMaxFileTime) return false;
  const time_t seconds =
      static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) -
                          kEpochDifference);
  struct tm tm;
  if (localtime_r(&seconds, &tm) == nullptr) return false;
  const int64_t offset = static_cast<int64_t>(tm.tm_gmtoff) *
                         static_cast<int64_t>(kTicksPerSecond);
  // The shift may leave the range near either end.
  const int64_t signedTicks = static_cast<int64_t>(ticks);
  if (offset > 0 ? signedTicks > static_cast<int64_t>(kMaxFileTime) - offset
                 : signedTicks < -offset) {
    return false;
  }
  *local = uint64ToFileTime(static_cast<uint64_t>(signedTicks + offset));
  return true;
}

SYSTEMTIME localTimeNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  localtime_r(&now.tv_sec, &tm);
  return fromTm(tm, static_cast<int>(now.tv_nsec / 1000000));
}

int64_t mktime64(struct tm* tm) { return mktime(tm); }

int64_t timegm64(struct tm* tm) { return timegm(tm); }

class TimeLocale {
 public:
  explicit TimeLocale(locale_t handle) : handle_(handle) {}
  ~TimeLocale() { freelocale(handle_); }
  TimeLocale(const TimeLocale&) = delete;
  TimeLocale& operator=(const TimeLocale&) = delete;

  locale_t handle() const { return handle_; }

 private:
  locale_t handle_;
};

TimeLocale* createTimeLocale(const char* crtName) {
  locale_t handle = nullptr;
  if (crtName == nullptr || *crtName == 0) {
    // uselocale(0) is the calling thread's locale, LC_GLOBAL_LOCALE unless
    // the thread set its own; duplocale accepts both.
    handle = duplocale(uselocale(static_cast<locale_t>(nullptr)));
  } else {
    static constexpr struct {
      const char* crt;
      const char* platform;
    } kNames[] = {
        {"German", "de_DE.UTF-8"},   {"French", "fr_FR.UTF-8"},
        {"Italian", "it_IT.UTF-8"},  {"Japanese", "ja_JP.UTF-8"},
        {"Swedish", "sv_SE.UTF-8"},  {"Chinese", "zh_CN.UTF-8"},
        {"English", "en_US.UTF-8"},
    };
    const char* name = nullptr;
    for (const auto& entry : kNames) {
      if (strcasecmp(entry.crt, crtName) == 0) name = entry.platform;
    }
    // A platform name ("de_DE.UTF-8", "C.UTF-8", "C", "POSIX") is used as
    // given.
    if (name == nullptr &&
        (std::strchr(crtName, '_') != nullptr ||
         std::strchr(crtName, '.') != nullptr ||
         std::strcmp(crtName, "C") == 0 || std::strcmp(crtName, "POSIX") == 0)) {
      name = crtName;
    }
    if (name == nullptr) return nullptr;
    // The other categories come from "C": only the time category matters.
    handle = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(nullptr));
  }
  if (handle == nullptr) return nullptr;
  return new TimeLocale(handle);
}

void releaseTimeLocale(TimeLocale* locale) { delete locale; }

size_t formatTime(Char* buffer, size_t capacity, const Char* format,
                  const struct tm* tm, const TimeLocale* locale) {
  if (buffer == nullptr || capacity == 0) return 0;
  buffer[0] = 0;
  if (format == nullptr || *format == 0 || tm == nullptr) return 0;

  // The format as wchar_t (UTF-32). Surrogate pairs are joined; an unpaired
  // surrogate passes as its own value, so it comes back unchanged.
  constexpr size_t kStackUnits = 256;
  wchar_t stackFormat[kStackUnits];
  std::wstring heapFormat;
  const size_t formatLength = textLength(format);
  wchar_t* wideFormat = stackFormat;
  if (formatLength >= kStackUnits) {
    heapFormat.resize(formatLength + 1);
    wideFormat = heapFormat.data();
  }
  size_t n = 0;
  for (size_t i = 0; i < formatLength; ++i) {
    const uint32_t u = static_cast<uint16_t>(format[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < formatLength &&
        static_cast<uint16_t>(format[i + 1]) >= 0xDC00 &&
        static_cast<uint16_t>(format[i + 1]) <= 0xDFFF) {
      const uint32_t low = static_cast<uint16_t>(format[++i]);
      wideFormat[n++] =
          static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    } else {
      wideFormat[n++] = static_cast<wchar_t>(u);
    }
  }
  wideFormat[n] = 0;

  // Each wchar_t becomes one or two UTF-16 units, so a result that does not
  // fit into capacity wchar_t cannot fit into capacity units either.
  constexpr size_t kStackResult = 1024;
  wchar_t stackResult[kStackResult];
  std::unique_ptr<wchar_t[]> heapResult;
  wchar_t* wideResult = stackResult;
  if (capacity > kStackResult) {
    heapResult.reset(new wchar_t[capacity]);
    wideResult = heapResult.get();
  }
  // Without a locale the plain wcsftime uses the thread's current locale:
  // wcsftime_l does not accept LC_GLOBAL_LOCALE, which uselocale() reports
  // for a thread that never chose its own.
  const size_t produced =
      locale != nullptr
          ? wcsftime_l(wideResult, capacity, wideFormat, tm, locale->handle())
          : wcsftime(wideResult, capacity, wideFormat, tm);
  if (produced == 0) return 0;

  size_t written = 0;
  for (size_t i = 0; i < produced; ++i) {
    const uint32_t c = static_cast<uint32_t>(wideResult[i]);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      if (written + 2 >= capacity) {
        buffer[0] = 0;
        return 0;
      }
      buffer[written++] = static_cast<Char>(0xD800 + ((c - 0x10000) >> 10));
      buffer[written++] = static_cast<Char>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      if (written + 1 >= capacity) {
        buffer[0] = 0;
        return 0;
      }
      buffer[written++] = static_cast<Char>(c > 0x10FFFF ? 0xFFFD : c);
    }
  }
  buffer[written] = 0;
  return written;
}

void sleepMs(uint32_t milliseconds) {
  struct timespec remaining;
  remaining.tv_sec = milliseconds / 1000;
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace octdb::port

// Time on Windows: the system's own calendar conversions and the C
// runtime's 64-bit time functions and locales.

#include "port/time.h"

#include <windows.h>

#include <locale.h>
#include <time.h>
#include <wchar.h>

namespace octdb::port {

namespace {

constexpr uint64_t kTicksPerMs = 10000;

}  // namespace

uint64_t fileTimeToUint64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME uint64ToFileTime(uint64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

FILETIME currentFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ft;
}

bool fileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME* st) {
  return FileTimeToSystemTime(&ft, st) != 0;
}

bool systemTimeToFileTime(const SYSTEMTIME& st, FILETIME* ft) {
  return SystemTimeToFileTime(&st, ft) != 0;
}

bool fileTimeToLocalFileTime(const FILETIME& utc, FILETIME* local) {
  // FileTimeToLocalFileTime would apply today's offset to every date; the
  // zone rules in force at the moment itself are applied instead, through
  // the calendar fields (whole milliseconds), and the ticks below one
  // millisecond are carried over.
  SYSTEMTIME utcFields;
  SYSTEMTIME localFields;
  FILETIME result;
  if (!FileTimeToSystemTime(&utc, &utcFields) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utcFields, &localFields) ||
      !SystemTimeToFileTime(&localFields, &result)) {
    return false;
  }
  *local = uint64ToFileTime(fileTimeToUint64(result) +
                            fileTimeToUint64(utc) % kTicksPerMs);
  return true;
}

SYSTEMTIME localTimeNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return st;
}

int64_t mktime64(struct tm* tm) { return _mktime64(tm); }

int64_t timegm64(struct tm* tm) { return _mkgmtime64(tm); }

class TimeLocale {
 public:
  explicit TimeLocale(_locale_t handle) : handle_(handle) {}
  ~TimeLocale() { _free_locale(handle_); }
  TimeLocale(const TimeLocale&) = delete;
  TimeLocale& operator=(const TimeLocale&) = delete;

  _locale_t handle() const { return handle_; }

 private:
  _locale_t handle_;
};

TimeLocale* createTimeLocale(const char* crtName) {
  // The C runtime knows the language names ("German", ...) itself, in any
  // case.
  _locale_t handle = crtName == nullptr || *crtName == 0
                         ? _get_current_locale()
                         : _create_locale(LC_TIME, crtName);
  if (handle == nullptr) return nullptr;
  return new TimeLocale(handle);
}

void releaseTimeLocale(TimeLocale* locale) { delete locale; }

size_t formatTime(Char* buffer, size_t capacity, const Char* format,
                  const struct tm* tm, const TimeLocale* locale) {
  if (buffer == nullptr || capacity == 0) return 0;
  buffer[0] = 0;
  if (format == nullptr || *format == 0 || tm == nullptr) return 0;
  const size_t n =
      locale != nullptr
          ? _wcsftime_l(buffer, capacity, format, tm, locale->handle())
          : wcsftime(buffer, capacity, format, tm);
  if (n == 0) buffer[0] = 0;
  return n;
}

void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace octdb::port

// Time on Windows: the system's own calendar conversions and the C
// runtime's 64-bit time functions and locales.

#include "port/time.h"

#include "port/time_fields.h"

#include <windows.h>

#include <algorithm>
#include <string>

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
  // Windows refuses fields out of range itself; Wine's SystemTimeToFileTime
  // takes days past the end of a month and the year 30828, so the fields are
  // checked here the same way on both.
  if (!validSystemTimeFields(st)) return false;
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
  // Literal text is copied here and only the conversions go through the C
  // run time, one at a time: msvcrt's wide strftime takes its format
  // through the locale's ANSI code page (characters outside it, lone
  // surrogates and pairs are lost), and it knows only the C89 conversions,
  // so the C99 short forms are written out in full (%F, %T, %D, %R).
  std::wstring out;
  wchar_t piece[256];
  constexpr size_t kPiece = sizeof piece / sizeof piece[0];
  for (const wchar_t* p = format; *p != 0; ++p) {
    if (*p != L'%' || p[1] == 0) {
      out.push_back(*p);
      continue;
    }
    ++p;
    if (*p == L'%') {
      out.push_back(L'%');
      continue;
    }
    // One conversion: "%x", or "%#x" (the run time's alternate forms).
    std::wstring conversion(1, L'%');
    if (*p == L'#' && p[1] != 0) conversion.push_back(*p++);
    conversion.push_back(*p);
    if (conversion == L"%F") conversion = L"%Y-%m-%d";
    if (conversion == L"%T") conversion = L"%H:%M:%S";
    if (conversion == L"%D") conversion = L"%m/%d/%y";
    if (conversion == L"%R") conversion = L"%H:%M";
    const size_t k =
        locale != nullptr
            ? _wcsftime_l(piece, kPiece, conversion.c_str(), tm, locale->handle())
            : wcsftime(piece, kPiece, conversion.c_str(), tm);
    if (k < kPiece) out.append(piece, k);
  }
  // A result that does not fit gives the empty text and 0.
  if (out.size() + 1 > capacity) return 0;
  std::copy(out.begin(), out.end(), buffer);
  buffer[out.size()] = 0;
  return out.size();
}

void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace octdb::port

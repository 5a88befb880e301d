// Time: FILETIME and SYSTEMTIME, conversions between UTC and local time,
// 64-bit mktime, and wide time formatting under a named time locale.

#ifndef OCTDB_PORT_TIME_H_
#define OCTDB_PORT_TIME_H_

#include <cstdint>
#include <ctime>

#include "port/platform.h"

namespace octdb::port {

// 100-nanosecond units since 1601-01-01 UTC.
uint64_t fileTimeToUint64(const FILETIME& ft);
FILETIME uint64ToFileTime(uint64_t value);

// The current time, UTC.
FILETIME currentFileTime();

// FILETIME to calendar fields and back (both UTC, or both local). The
// calendar is the proleptic Gregorian one; the day of the week is filled.
bool fileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME* st);
bool systemTimeToFileTime(const SYSTEMTIME& st, FILETIME* ft);

// A UTC FILETIME to the local time zone's FILETIME (the offset in force at
// that moment, daylight saving included).
bool fileTimeToLocalFileTime(const FILETIME& utc, FILETIME* local);

// The local time now, with milliseconds.
SYSTEMTIME localTimeNow();

// mktime on the local time zone with a 64-bit result; -1 on failure.
int64_t mktime64(struct tm* tm);
// The same normalisation in UTC (no daylight-saving adjustment).
int64_t timegm64(struct tm* tm);

// A time-category locale for formatting. C-runtime names as Windows knows
// them ("German", "French", "Italian", "Japanese", "Swedish", "Chinese",
// "English") map to the platform's locales (de_DE.UTF-8 ...). A null or
// empty name gives the process's current locale.
class TimeLocale;
TimeLocale* createTimeLocale(const char* crtName);  // null when unknown
void releaseTimeLocale(TimeLocale* locale);          // accepts null

// wcsftime under locale (null: the process's current locale). Returns the
// number of units written without the NUL, or 0 when the result does not fit
// into capacity units or the format is empty.
size_t formatTime(Char* buffer, size_t capacity, const Char* format,
                  const struct tm* tm, const TimeLocale* locale);

void sleepMs(uint32_t milliseconds);

}  // namespace octdb::port

#endif  // OCTDB_PORT_TIME_H_

// The calendar rules of SYSTEMTIME fields, shared by the port's time
// conversions on every platform.

#ifndef OCTDB_PORT_TIME_FIELDS_H_
#define OCTDB_PORT_TIME_FIELDS_H_

#include <cstdint>

#include "port/oleauto.h"

namespace octdb::port {

inline bool isLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Whether the fields name a moment a FILETIME can hold: 1601-01-01 to
// 30827-12-31, a real day of the month, 0-23 h, 0-59 min and s, 0-999 ms.
// wDayOfWeek is not read.
inline bool validSystemTimeFields(const SYSTEMTIME& st) {
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
         st.wDay >= 1 && st.wDay <= daysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 &&
         st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
}

}  // namespace octdb::port

#endif  // OCTDB_PORT_TIME_FIELDS_H_

/*
 * Turns configuration texts into values, times, durations and quality codes, and values into the
 * form an item's type demands. A SimValue passes through coerce, which fixes range, rounding and
 * kind, and then through toVariant, which picks the VARIANT member; both read numbers through
 * numberOf, so they agree on what a text means. Times are tick counts since 1601, with OLE dates
 * and Unix milliseconds derived from them by fixed offsets. Parsers report bad text by an empty
 * optional, while coerce and toVariant fall back to zero. The only shared state is constant
 * tables.
 */
#include "values.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "utf.h"

namespace octhost {

namespace {

constexpr SimTime kTicksPerDay = 86400 * kTicksPerSecond;
// 1601-01-01 to 1970-01-01 and to 1899-12-30, in days.
constexpr int64_t kUnixEpochDays = 134774;
// Both epochs are counted from 1601, so their difference, 25569 days, is the OLE date of
// 1970-01-01.
constexpr int64_t kOleEpochDays = 109205;
constexpr SimTime kUnixEpochTicks = kUnixEpochDays * kTicksPerDay;
constexpr SimTime kOleEpochTicks = kOleEpochDays * kTicksPerDay;

// Returns a view into the caller's characters, which must outlive it. Only spaces and tabs are
// removed, not line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a number independently of the locale and accepts it only if the whole text is used: "12,5"
// stops at the comma and gives nullopt. The texts "inf" and "nan" do parse, which is why the
// rounding helpers below test for finite values.
std::optional<double> parseDouble(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  // std::from_chars takes a minus sign but no plus sign.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day is the last day of the year and shifts no month
  // after it.
  y -= m <= 2;
  // An era is 400 years or 146097 days; the adjustment for negative years makes the division round
  // down, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day within the year that starts on 1 March: 1 March is (0 + 2) / 5 + 1 - 1 = 0 and 1
  // April is (153 + 2) / 5 + 1 - 1 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and eras. parseSimTime depends on
// the two matching exactly to detect dates that do not exist.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds halves away from zero: 62.34567 with 2 decimals becomes 6234.567, then 6235, then 62.35.
// Negative decimals mean no rounding.
double roundTo(double v, int decimals) {
  if (decimals < 0 || !std::isfinite(v)) return v;
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// Rounds to the nearest integer, halves away from zero, and limits the result to the range of T:
// 40000 as int16_t gives 32767. Infinity and NaN give 0, because neither could be converted to an
// integer.
template <typename T>
double clampInteger(double v) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (r < lo) return lo;
  if (r > hi) return hi;
  return r;
}

struct QualityWord {
  const char* name;
  uint16_t code;
};

// Searched from the front in both directions, so where two words share a code the first is the one
// written: 0x20 reads from either word but prints as "waiting". The count must match the entries,
// since a surplus element would hold a null name that the comparison can't take.
constexpr std::array<QualityWord, 17> kQualities = {{
    {"good", 0xC0},
    {"local-override", 0xD8},
    {"uncertain", 0x40},
    {"last-usable", 0x44},
    {"sensor-cal", 0x50},
    {"egu-exceeded", 0x54},
    {"sub-normal", 0x58},
    {"bad", 0x00},
    {"config-error", 0x04},
    {"not-connected", 0x08},
    {"device-failure", 0x0C},
    {"sensor-failure", 0x10},
    {"last-known", 0x14},
    {"comm-failure", 0x18},
    {"out-of-service", 0x1C},
    {"waiting", 0x20},
    {"waiting-for-initial-data", 0x20},
}};

}  // namespace

// Keeps the time as an OLE date in a double; ticks below a millisecond are lost once textOf turns
// it back.
SimValue SimValue::ofTime(SimTime t) {
  return {Kind::Time, oleDateOf(t), {}};
}

// Names are matched without case but not trimmed. Note that "long" means 64 bits here, unlike the
// 32-bit LONG of Windows.
std::optional<ValueType> parseValueType(std::string_view name) {
  struct Entry {
    const char* name;
    ValueType type;
  };
  static constexpr Entry kTypes[] = {
      {"bool", ValueType::Bool},   {"boolean", ValueType::Bool},
      {"i1", ValueType::I1},       {"i2", ValueType::I2},
      {"short", ValueType::I2},    {"i4", ValueType::I4},
      {"int", ValueType::I4},      {"i8", ValueType::I8},
      {"long", ValueType::I8},     {"ui1", ValueType::UI1},
      {"byte", ValueType::UI1},    {"ui2", ValueType::UI2},
      {"ui4", ValueType::UI4},     {"ui8", ValueType::UI8},
      {"r4", ValueType::R4},       {"float", ValueType::R4},
      {"r8", ValueType::R8},       {"double", ValueType::R8},
      {"real", ValueType::R8},     {"cy", ValueType::Cy},
      {"currency", ValueType::Cy}, {"date", ValueType::Date},
      {"str", ValueType::Str},     {"string", ValueType::Str},
      {"text", ValueType::Str},
  };
  for (const Entry& e : kTypes) {
    if (equalsIgnoreCase(name, e.name)) return e.type;
  }
  return std::nullopt;
}

// Gives one name for each type, and parseValueType reads every one of them back; "?" appears only
// for a value outside the enumeration.
const char* valueTypeName(ValueType type) {
  switch (type) {
    case ValueType::Bool: return "bool";
    case ValueType::I1: return "i1";
    case ValueType::I2: return "i2";
    case ValueType::I4: return "i4";
    case ValueType::I8: return "i8";
    case ValueType::UI1: return "ui1";
    case ValueType::UI2: return "ui2";
    case ValueType::UI4: return "ui4";
    case ValueType::UI8: return "ui8";
    case ValueType::R4: return "r4";
    case ValueType::R8: return "r8";
    case ValueType::Cy: return "cy";
    case ValueType::Date: return "date";
    case ValueType::Str: return "str";
  }
  return "?";
}

// Must name the same tag that toVariant sets for the type, so a new type has to be added to both.
VARTYPE variantType(ValueType type) {
  switch (type) {
    case ValueType::Bool: return VT_BOOL;
    case ValueType::I1: return VT_I1;
    case ValueType::I2: return VT_I2;
    case ValueType::I4: return VT_I4;
    case ValueType::I8: return VT_I8;
    case ValueType::UI1: return VT_UI1;
    case ValueType::UI2: return VT_UI2;
    case ValueType::UI4: return VT_UI4;
    case ValueType::UI8: return VT_UI8;
    case ValueType::R4: return VT_R4;
    case ValueType::R8: return VT_R8;
    case ValueType::Cy: return VT_CY;
    case ValueType::Date: return VT_DATE;
    case ValueType::Str: return VT_BSTR;
  }
  return VT_EMPTY;
}

// Times give their OLE date, so they compare with numbers in days. A text that holds a date is not
// converted: "2018-04-10" stops after 2018 and gives nullopt.
std::optional<double> numberOf(const SimValue& value) {
  if (value.kind != SimValue::Kind::Text) return value.number;
  const std::string_view t = trim(value.text);
  if (equalsIgnoreCase(t, "true") || equalsIgnoreCase(t, "on") ||
      equalsIgnoreCase(t, "yes")) {
    return 1.0;
  }
  if (equalsIgnoreCase(t, "false") || equalsIgnoreCase(t, "off") ||
      equalsIgnoreCase(t, "no")) {
    return 0.0;
  }
  return parseDouble(t);
}

std::string textOf(const SimValue& value) {
  switch (value.kind) {
    case SimValue::Kind::Text:
      return value.text;
    case SimValue::Kind::Time:
      // The OLE date is rounded to whole milliseconds on the way back, which removes the error of
      // the day fraction before the digits are printed.
      return formatSimTime(simTimeOfOleDate(value.number));
    case SimValue::Kind::Number: {
      char buffer[64];
      const auto [end, ec] =
          std::to_chars(buffer, buffer + sizeof buffer, value.number);
      if (ec != std::errc()) return "0";
      // std::to_chars writes no terminating zero, so the end pointer sets the length.
      return std::string(buffer, end);
    }
  }
  return {};
}

// Produces a value of the kind the type calls for: Time for Date, Text for Str, and Number for the
// rest. The decimals count for reals, currency and numbers written as text; integers and dates
// ignore them.
SimValue coerce(const SimValue& value, ValueType type, int decimals) {
  // A text that is no number becomes 0 here, so numeric types never fail.
  const double n = numberOf(value).value_or(0.0);
  switch (type) {
    case ValueType::Bool:
      return SimValue::ofNumber(n != 0 ? 1 : 0);
    case ValueType::I1: return SimValue::ofNumber(clampInteger<int8_t>(n));
    case ValueType::I2: return SimValue::ofNumber(clampInteger<int16_t>(n));
    case ValueType::I4: return SimValue::ofNumber(clampInteger<int32_t>(n));
    case ValueType::I8: return SimValue::ofNumber(clampInteger<int64_t>(n));
    case ValueType::UI1: return SimValue::ofNumber(clampInteger<uint8_t>(n));
    case ValueType::UI2: return SimValue::ofNumber(clampInteger<uint16_t>(n));
    case ValueType::UI4: return SimValue::ofNumber(clampInteger<uint32_t>(n));
    case ValueType::UI8: return SimValue::ofNumber(clampInteger<uint64_t>(n));
    case ValueType::R4:
      // Rounds in double first and narrows afterwards, so the stored number is exactly what a
      // float can carry and equals the value later put into the VARIANT.
      return SimValue::ofNumber(
          static_cast<double>(static_cast<float>(roundTo(n, decimals))));
    case ValueType::R8:
      return SimValue::ofNumber(roundTo(n, decimals));
    case ValueType::Cy:
      // Currency holds four decimals, so both "no rounding" and a larger count become 4: 1.23456
      // gives 1.2346.
      return SimValue::ofNumber(roundTo(n, decimals < 0 || decimals > 4 ? 4 : decimals));
    case ValueType::Date: {
      // Text must be a written date. Even "43200" is refused and gives 0.0, which is 1899-12-30,
      // while the number 43200 is taken as an OLE date.
      if (value.kind == SimValue::Kind::Text) {
        const auto t = parseSimTime(value.text);
        return SimValue{SimValue::Kind::Time, t ? oleDateOf(*t) : 0.0, {}};
      }
      return SimValue{SimValue::Kind::Time, value.number, {}};
    }
    case ValueType::Str: {
      // Text stays as it is, spaces included.
      if (value.kind == SimValue::Kind::Text) return value;
      // Without decimals a number falls through to textOf and gets its shortest exact form.
      if (value.kind == SimValue::Kind::Number && decimals >= 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value.number);
        return SimValue::ofText(buffer);
      }
      return SimValue::ofText(textOf(value));
    }
  }
  return value;
}

// The integer cases clamp again, so 70000 as I2 still gives 32767 if coerce was not called first.
// Reals are not rounded here, as decimals are known only to coerce. For Str the VARIANT owns a new
// string, and the caller must release it with VariantClear.
void toVariant(const SimValue& value, ValueType type, VARIANT* v) {
  // Sets the tag without releasing anything, so a string that v already owned would leak.
  VariantInit(v);
  const double n = numberOf(value).value_or(0.0);
  switch (type) {
    case ValueType::Bool:
      v->vt = VT_BOOL;
      // VARIANT_TRUE is -1, so the number 1 must not be stored directly.
      v->boolVal = n != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case ValueType::I1:
      v->vt = VT_I1;
      v->cVal = static_cast<char>(static_cast<int8_t>(clampInteger<int8_t>(n)));
      break;
    case ValueType::I2:
      v->vt = VT_I2;
      v->iVal = static_cast<int16_t>(clampInteger<int16_t>(n));
      break;
    case ValueType::I4:
      v->vt = VT_I4;
      v->lVal = static_cast<int32_t>(clampInteger<int32_t>(n));
      break;
    case ValueType::I8:
      v->vt = VT_I8;
      v->llVal = static_cast<int64_t>(clampInteger<int64_t>(n));
      break;
    case ValueType::UI1:
      v->vt = VT_UI1;
      v->bVal = static_cast<uint8_t>(clampInteger<uint8_t>(n));
      break;
    case ValueType::UI2:
      v->vt = VT_UI2;
      v->uiVal = static_cast<uint16_t>(clampInteger<uint16_t>(n));
      break;
    case ValueType::UI4:
      v->vt = VT_UI4;
      v->ulVal = static_cast<uint32_t>(clampInteger<uint32_t>(n));
      break;
    case ValueType::UI8:
      v->vt = VT_UI8;
      v->ullVal = static_cast<uint64_t>(clampInteger<uint64_t>(n));
      break;
    case ValueType::R4:
      v->vt = VT_R4;
      v->fltVal = static_cast<float>(n);
      break;
    case ValueType::R8:
      v->vt = VT_R8;
      v->dblVal = n;
      break;
    case ValueType::Cy:
      v->vt = VT_CY;
      // CY is an integer count of ten-thousandths: 12.3456 is stored as 123456. Rounding matters
      // because the product can land just below the whole number, and a plain cast would then lose
      // one unit.
      v->cyVal.int64 = static_cast<int64_t>(std::llround(n * 10000.0));
      break;
    case ValueType::Date:
      v->vt = VT_DATE;
      // Unreadable text gives the OLE epoch and so 0.0, the same fallback as in coerce.
      v->date = value.kind == SimValue::Kind::Text
                    ? oleDateOf(parseSimTime(value.text).value_or(kOleEpochTicks))
                    : value.number;
      break;
    case ValueType::Str: {
      const OctString text = toUtf16(textOf(value));
      v->vt = VT_BSTR;
      // Copies the text up to its first zero unit, so the string stays valid after the local text
      // is gone.
      v->bstrVal = SysAllocString(text.c_str());
      break;
    }
  }
}

// Splits off whole days in integers, so that only the part below a day goes through a division in
// floating point. Noon on 1899-12-31 gives 1 + 0.5 = 1.5.
double oleDateOf(SimTime t) {
  const SimTime sinceOle = t - kOleEpochTicks;
  const int64_t days = sinceOle / kTicksPerDay;
  const int64_t rest = sinceOle % kTicksPerDay;
  return static_cast<double>(days) +
         static_cast<double>(rest) / static_cast<double>(kTicksPerDay);
}

// Rounds to whole milliseconds. Near day 43200 a double resolves somewhat under a microsecond, so
// a time in whole milliseconds comes back from oleDateOf exactly, where a plain cast could miss it
// by some ticks.
SimTime simTimeOfOleDate(double date) {
  const double whole = std::floor(date);
  const int64_t days = static_cast<int64_t>(whole);
  const SimTime rest = static_cast<SimTime>(
      std::llround((date - whole) * static_cast<double>(kTicksPerDay) /
                   kTicksPerMillisecond) *
      kTicksPerMillisecond);
  // If the fraction rounds up to a full day, the sum simply carries into the next one.
  return kOleEpochTicks + days * kTicksPerDay + rest;
}

SimTime simTimeOfUnixMilliseconds(int64_t ms) {
  return kUnixEpochTicks + ms * kTicksPerMillisecond;
}

// Ticks below a millisecond are dropped, not rounded.
int64_t unixMillisecondsOf(SimTime t) {
  return (t - kUnixEpochTicks) / kTicksPerMillisecond;
}

SimTime simTimeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // One microsecond is ten ticks of 100 ns.
  return kUnixEpochTicks + static_cast<SimTime>(us) * 10;
}

std::string formatSimTime(SimTime t) {
  // Rounds down for times before 1601 too, so the rest is never negative: t = -1 gives day -1 and
  // prints as 1600-12-31 23:59:59.999.
  const int64_t days = (t >= 0 ? t / kTicksPerDay : (t - kTicksPerDay + 1) / kTicksPerDay);
  const int64_t rest = t - days * kTicksPerDay;
  int64_t y;
  unsigned m, d;
  civilFromDays(days - kUnixEpochDays, &y, &m, &d);
  // Cut off rather than rounded, so the last ticks of a day can't print as 24:00:00.000.
  const int64_t ms = rest / kTicksPerMillisecond;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(y), m, d,
                static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buffer;
}

// Reads from left to right with one position i, which the two helpers below share and move. All of
// the text must be used, so an offset such as +02:00 is refused.
std::optional<SimTime> parseSimTime(std::string_view text) {
  text = trim(text);
  size_t i = 0;
  // Takes exactly the given count of digits and moves i only on success, so "2024-5-01" fails at
  // the month.
  const auto number = [&](size_t digits, int* out) {
    if (i + digits > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += digits;
    *out = v;
    return true;
  };
  // Leaves i alone on a mismatch, which lets the optional parts be tried without going back.
  const auto expect = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!number(4, &year) || !expect('-') || !number(2, &month) || !expect('-') ||
      !number(2, &day)) {
    return std::nullopt;
  }
  SimTime fraction = 0;
  if (i < text.size()) {
    if (!expect('T') && !expect(' ')) return std::nullopt;
    // Once a time of day begins, hour and minute are both required.
    if (!number(2, &hour) || !expect(':') || !number(2, &minute)) return std::nullopt;
    if (expect(':')) {
      if (!number(2, &second)) return std::nullopt;
      if (expect('.')) {
        // The first digit is worth a tenth of a second: .125 adds 1000000 + 200000 + 50000 =
        // 1250000 ticks. After seven digits the scale is 0, so further digits are accepted but add
        // nothing.
        SimTime scale = kTicksPerSecond / 10;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          fraction += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
          ++digits;
        }
        if (digits == 0) return std::nullopt;
      }
    }
    // The result is ignored on purpose of the format: a time without Z is read as UTC as well.
    expect('Z');
    if (i != text.size()) return std::nullopt;
  }
  // Has to come before the day count, whose month formula holds only for 1 to 12. A leap second,
  // 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day));
  // Reject days that do not exist (31 April, 30 February).
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  // 29 February 2023 counts as the same day as 1 March, so converting back gives another month and
  // the text is refused.
  if (y != year || static_cast<int>(m) != month || static_cast<int>(d) != day) {
    return std::nullopt;
  }
  return kUnixEpochTicks + days * kTicksPerDay +
         ((hour * 60 + minute) * 60 + second) * kTicksPerSecond + fraction;
}

// Splits the text at the first character that is neither digit nor dot. A sign therefore ends the
// number at once, so "-1s" has no number and fails. Units are matched with case and without a
// space: "5 s" and "5M" give nullopt.
std::optional<SimTime> parseDuration(std::string_view text) {
  text = trim(text);
  size_t split = 0;
  while (split < text.size() &&
         ((text[split] >= '0' && text[split] <= '9') || text[split] == '.')) {
    ++split;
  }
  const auto value = parseDouble(text.substr(0, split));
  if (!value || *value < 0) return std::nullopt;
  const std::string_view unit = text.substr(split);
  double ticks;
  if (unit.empty() || unit == "s") {
    ticks = *value * kTicksPerSecond;
  } else if (unit == "ms") {
    ticks = *value * kTicksPerMillisecond;
  } else if (unit == "m" || unit == "min") {
    ticks = *value * 60 * kTicksPerSecond;
  } else if (unit == "h") {
    ticks = *value * 3600 * kTicksPerSecond;
  } else if (unit == "d") {
    ticks = *value * 86400 * kTicksPerSecond;
  } else {
    return std::nullopt;
  }
  // Rounds because a decimal fraction times the tick count can fall just short of a whole tick.
  return static_cast<SimTime>(std::llround(ticks));
}

// Picks the first form that fits: whole seconds, including "0s", then whole milliseconds below one
// second, else seconds with three decimals, so 1500 ms gives "1.500s".
std::string formatDuration(SimTime d) {
  char buffer[48];
  if (d % kTicksPerSecond == 0) {
    std::snprintf(buffer, sizeof buffer, "%llds", static_cast<long long>(d / kTicksPerSecond));
  } else if (d < kTicksPerSecond && d % kTicksPerMillisecond == 0) {
    std::snprintf(buffer, sizeof buffer, "%lldms",
                  static_cast<long long>(d / kTicksPerMillisecond));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3fs",
                  static_cast<double>(d) / kTicksPerSecond);
  }
  return buffer;
}

// Tries the words first and then a number, decimal unless it starts with 0x.
std::optional<uint16_t> parseQuality(std::string_view text) {
  text = trim(text);
  for (const QualityWord& q : kQualities) {
    if (equalsIgnoreCase(text, q.name)) return q.code;
  }
  unsigned long v = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    // std::from_chars does not accept the prefix even in base 16.
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The range is tested before the cast, which would otherwise turn 0x10000 into 0, the code of
  // "bad".
  if (ec != std::errc() || end != digits.data() + digits.size() || v > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Compares all 16 bits, so a known code with any extra bit set is written in hex.
std::string qualityName(uint16_t quality) {
  for (const QualityWord& q : kQualities) {
    if (q.code == quality) return q.name;
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04X", quality);
  return buffer;
}

}  // namespace octhost

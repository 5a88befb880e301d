/*
 * Checks the text that renderVariant, qualityText and qualityTextLocalized write for VARIANT
 * values and quality words, and how variantDateToSystemTime splits an OLE date. Small builders
 * make the input: scalar() and its wrappers give VARIANTs that own nothing, while Value takes over
 * strings and arrays and frees them. Tables of cases go through render(), which fills in default
 * flags and returns UTF-8 for the comparison. Dates come from oleDate() with calendar arithmetic
 * of its own, so the code under test does not produce its own input. A Value's type code and
 * payload must agree when it is destroyed, so the mismatch test corrects the type first.
 */
#include "actions/value_renderer.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "port/text.h"

namespace octdb {
namespace {

// The locales that ScalarsIndependentOfLocale runs each row through. Tests whose result depends on
// the locale name their ids in their own tables, with some ids outside this list.
constexpr uint32_t kAllLcids[] = {1033, 1031, 1053, 1036, 1040, 2052, 1041};

// A VARIANT that owns what it holds (BSTRs, arrays) and clears it at the end.
class Value {
 public:
  // VariantInit sets the type to VT_EMPTY, so a Value that is never filled can still be cleared by
  // the destructor.
  Value() { VariantInit(&v_); }
  // Sets the type code and no payload. The caller has to assign the matching member before the
  // Value goes out of scope, because the destructor frees by type.
  explicit Value(VARTYPE vt) : Value() { v_.vt = vt; }
  // VariantClear chooses what to free from vt: a BSTR for VT_BSTR, the array for VT_ARRAY codes. A
  // type changed without its payload would free the wrong thing.
  ~Value() { VariantClear(&v_); }
  // A copy would hold the same BSTR or array pointer, and both destructors would free it.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  VARIANT* operator->() { return &v_; }
  VARIANT* get() { return &v_; }
  // A VARIANT copied from this reference shares the string or array with the Value. Such a copy
  // must not be cleared and must not be used after the Value is gone.
  const VARIANT& operator*() const { return v_; }

 private:
  VARIANT v_;
};

// A scalar VARIANT with no owned contents.
VARIANT scalar(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  // Zeroes the eight payload bytes, so a case that sets just a type code, such as VT_DISPATCH or a
  // VT_BYREF code, holds a null pointer and not leftover stack content.
  v.llVal = 0;
  return v;
}
VARIANT i1(int8_t x) {
  VARIANT v = scalar(VT_I1);
  // cVal is a plain char, whose sign depends on the platform; the cast keeps the bits, so -128 is
  // stored as 0x80 either way.
  v.cVal = static_cast<char>(x);
  return v;
}
VARIANT i2(int16_t x) {
  VARIANT v = scalar(VT_I2);
  v.iVal = x;
  return v;
}
VARIANT i4(int32_t x) {
  VARIANT v = scalar(VT_I4);
  v.lVal = x;
  return v;
}
// VT_INT is a type code apart from VT_I4 though both hold 32 bits, so it needs its own builder and
// its own row. The same goes for uintv and ui4.
VARIANT intv(int32_t x) {
  VARIANT v = scalar(VT_INT);
  v.intVal = x;
  return v;
}
VARIANT ui1(uint8_t x) {
  VARIANT v = scalar(VT_UI1);
  v.bVal = x;
  return v;
}
VARIANT ui2(uint16_t x) {
  VARIANT v = scalar(VT_UI2);
  v.uiVal = x;
  return v;
}
VARIANT ui4(uint32_t x) {
  VARIANT v = scalar(VT_UI4);
  v.ulVal = x;
  return v;
}
VARIANT uintv(uint32_t x) {
  VARIANT v = scalar(VT_UINT);
  v.uintVal = x;
  return v;
}
VARIANT i8(int64_t x) {
  VARIANT v = scalar(VT_I8);
  v.llVal = x;
  return v;
}
VARIANT ui8(uint64_t x) {
  VARIANT v = scalar(VT_UI8);
  v.ullVal = x;
  return v;
}
VARIANT r4(float x) {
  VARIANT v = scalar(VT_R4);
  v.fltVal = x;
  return v;
}
VARIANT r8(double x) {
  VARIANT v = scalar(VT_R8);
  v.dblVal = x;
  return v;
}
// A CURRENCY is a 64-bit integer scaled by 10,000: cy(123456789) stands for 12345.6789 and
// cy(-15000) for -1.5.
VARIANT cy(int64_t timesTenThousand) {
  VARIANT v = scalar(VT_CY);
  v.cyVal.int64 = timesTenThousand;
  return v;
}
// Takes the raw 16 bits instead of a bool, so that a case can hold the canonical true, -1, as well
// as the non-canonical 1.
VARIANT boolv(int16_t x) {
  VARIANT v = scalar(VT_BOOL);
  v.boolVal = x;
  return v;
}
VARIANT datev(double x) {
  VARIANT v = scalar(VT_DATE);
  v.date = x;
  return v;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year. January and February
  // belong to the year before: 1970-01-01 is handled as year 1969.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted by 399 first to round
  // down: year -1 gives -400 / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March; the 153-day term yields the 31 and 30 day pattern of five months. For 10
  // April, m - 3 is 1, (153 + 2) / 5 is 31, and 31 + 10 - 1 gives 40.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // One leap day for every fourth year less one for every hundredth. The year divisible by 400
  // needs no term, since its leap day closes the era.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // Check: 1970-01-01 has era 4 and day 135080 of it, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The OLE date of a calendar time: days since 1899-12-30 and the time of
// day as fraction, which counts forward also before that day.
double oleDate(int year, unsigned month, unsigned day, int hour = 0,
               int minute = 0, double second = 0) {
  // Whole days relative to date 0, negative before it: 2018-04-10 gives 43200 and 1899-12-29 gives
  // -1.
  const double days = static_cast<double>(daysFromCivil(year, month, day) -
                                          daysFromCivil(1899, 12, 30));
  const double fraction = (hour * 3600 + minute * 60 + second) / 86400.0;
  // The fraction is added away from zero. 06:00 on 1899-12-29 is -1 - 0.25 = -1.25; adding it
  // instead would give -0.75, which has a whole part of 0 and so names the day of date 0.
  return days >= 0 ? days + fraction : days - fraction;
}

// The defaults are locale 1033 with each flag off, so a test spells out just the arguments it
// varies.
std::string render(const VARIANT& v, uint32_t lcid = 1033,
                   int32_t withFraction = 0, int32_t boolAsOne = 0,
                   int32_t semicolon = 0) {
  // renderVariant returns a pointer into out, so out has to live until toUtf8 has read the text,
  // which happens within the return expression.
  WString out;
  return port::toUtf8(
      renderVariant(out, v, lcid, withFraction, boolAsOne, semicolon));
}

// A vector of type vt with the given lower bound, filled by put(index).
template <typename Put>
SAFEARRAY* makeVector(VARTYPE vt, int32_t lower, uint32_t count, Put put) {
  // Creates a one-dimensional array whose indices run from lower to lower + count - 1. A count of
  // 0 gives a valid array with no elements, and the loop below does not run.
  SAFEARRAY* sa = SafeArrayCreateVector(vt, lower, count);
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns a pointer.
  EXPECT_NE(sa, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    // SafeArrayPutElement wants the real index, not the position: with lower -1 and three items
    // the indices are -1, 0 and 1. The position i is passed on separately to select the source
    // item.
    octdb::ArrayIndex index = lower + static_cast<octdb::ArrayIndex>(i);
    put(sa, &index, i);
  }
  return sa;
}

// T must have the size and layout of an element of type vt, since SafeArrayPutElement copies raw
// bytes from it. Hence int64_t for VT_CY, double for VT_DATE and int16_t for VT_BOOL.
template <typename T>
SAFEARRAY* vectorOf(VARTYPE vt, const std::vector<T>& items,
                    int32_t lower = 0) {
  return makeVector(vt, lower, static_cast<uint32_t>(items.size()),
                    [&](SAFEARRAY* sa, octdb::ArrayIndex* index, uint32_t i) {
                      // A local copy, because SafeArrayPutElement takes a pointer to non-const
                      // data and items is const.
                      T item = items[i];
                      EXPECT_EQ(SafeArrayPutElement(sa, index, &item), S_OK);
                    });
}

// BSTR elements need this separate helper, because the array stores its own copy of each string
// instead of the bytes of a pointer handed in. A null item becomes a null BSTR element.
SAFEARRAY* bstrVector(const std::vector<const Char*>& items) {
  return makeVector(VT_BSTR, 0, static_cast<uint32_t>(items.size()),
                    [&](SAFEARRAY* sa, octdb::ArrayIndex* index, uint32_t i) {
                      BSTR text = items[i] ? SysAllocString(items[i]) : nullptr;
                      // For VT_BSTR the BSTR itself is the argument, not its address as in
                      // vectorOf.
                      EXPECT_EQ(SafeArrayPutElement(sa, index, text), S_OK);
                      // The array holds a copy by now, so the temporary string is released here.
                      // SysFreeString accepts the null of a null item.
                      SysFreeString(text);
                    });
}

// Takes ownership of array into a VARIANT of type VT_ARRAY | elementType.
void setArray(Value& v, VARTYPE elementType, SAFEARRAY* array) {
  // The two codes combine by bits, VT_ARRAY | VT_I2 being 0x2002. The element type is taken as
  // given and not compared with the array, which UnreadableArraysAreEmpty relies on to declare
  // wrong types.
  v->vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
  v->parray = array;
}

// ---------------------------------------------------------------------------
// Scalars

struct ScalarCase {
  const char* name;
  // A plain VARIANT that nobody clears, so rows must use builders that own nothing; a BSTR here
  // would leak.
  VARIANT value;
  // Kept per row because it changes the expected text of true booleans, while the other flags must
  // not matter in this table.
  int32_t boolAsOne;
  const char* expected;
};

// Integers, booleans, VT_EMPTY and unsupported codes do not depend on the
// locale, the fraction flag or the separator.
TEST(RenderVariantTest, ScalarsIndependentOfLocale) {
  // Any nonzero boolVal counts as true, and true turns into "1" for a boolAsOne of exactly 1,
  // otherwise into "-1". An unsupported code prints as eight upper-case hex digits, flags
  // included: VT_ARRAY | VT_BYREF | VT_I4 is 0x2000 + 0x4000 + 3, hence 0x00006003.
  const ScalarCase cases[] = {
      {"empty", scalar(VT_EMPTY), 0, ""},
      {"i1 min", i1(-128), 0, "-128"},
      {"i1 max", i1(127), 0, "127"},
      {"i2 min", i2(-32768), 0, "-32768"},
      {"i2 max", i2(32767), 0, "32767"},
      {"int min", intv(INT32_MIN), 0, "-2147483648"},
      {"i4 min", i4(INT32_MIN), 0, "-2147483648"},
      {"i4 max", i4(INT32_MAX), 0, "2147483647"},
      {"i4 zero", i4(0), 0, "0"},
      {"ui1 max", ui1(255), 0, "255"},
      {"ui2 max", ui2(65535), 0, "65535"},
      {"uint max", uintv(UINT32_MAX), 0, "4294967295"},
      {"ui4 max", ui4(UINT32_MAX), 0, "4294967295"},
      {"i8 min", i8(INT64_MIN), 0, "-9223372036854775808"},
      {"i8 max", i8(INT64_MAX), 0, "9223372036854775807"},
      {"ui8 max", ui8(UINT64_MAX), 0, "18446744073709551615"},
      {"bool false", boolv(0), 0, "0"},
      {"bool false as one", boolv(0), 1, "0"},
      {"bool true", boolv(-1), 0, "-1"},
      {"bool true as one", boolv(-1), 1, "1"},
      {"bool true, flag not exactly 1", boolv(-1), 2, "-1"},
      {"bool non-canonical true", boolv(1), 0, "-1"},
      {"bool non-canonical true as one", boolv(1), 1, "1"},
      {"null", scalar(VT_NULL), 0, "VARIANT vt; 0x00000001"},
      {"dispatch", scalar(VT_DISPATCH), 0, "VARIANT vt; 0x00000009"},
      {"error", scalar(VT_ERROR), 0, "VARIANT vt; 0x0000000A"},
      {"variant alone", scalar(VT_VARIANT), 0, "VARIANT vt; 0x0000000C"},
      {"unknown", scalar(VT_UNKNOWN), 0, "VARIANT vt; 0x0000000D"},
      {"decimal", scalar(VT_DECIMAL), 0, "VARIANT vt; 0x0000000E"},
      {"i4 by reference", scalar(VT_I4 | VT_BYREF), 0,
       "VARIANT vt; 0x00004003"},
      {"bstr by reference", scalar(VT_BSTR | VT_BYREF), 0,
       "VARIANT vt; 0x00004008"},
      {"i4 array by reference", scalar(VT_ARRAY | VT_BYREF | VT_I4), 0,
       "VARIANT vt; 0x00006003"},
      {"array of error", scalar(VT_ARRAY | VT_ERROR), 0,
       "VARIANT vt; 0x0000200A"},
      {"array of empty", scalar(VT_ARRAY | VT_EMPTY), 0,
       "VARIANT vt; 0x00002000"},
      {"array of null", scalar(VT_ARRAY | VT_NULL), 0,
       "VARIANT vt; 0x00002001"},
      {"array of decimal", scalar(VT_ARRAY | VT_DECIMAL), 0,
       "VARIANT vt; 0x0000200E"},
      {"unassigned code", scalar(0x0FFF), 0, "VARIANT vt; 0x00000FFF"},
  };
  for (const ScalarCase& c : cases) {
    for (uint32_t lcid : kAllLcids) {
      // One variable drives both withFraction and semicolon, so each row is rendered with both off
      // and both on: 14 renderings over the seven locales.
      for (int32_t flags = 0; flags < 2; ++flags) {
        EXPECT_EQ(render(c.value, lcid, flags, c.boolAsOne, flags), c.expected)
            << c.name << ", lcid " << lcid << ", flags " << flags;
      }
    }
  }
}

// A string is rendered without quoting or change up to its first NUL, and a null BSTR gives the
// same empty text as an empty one.
TEST(RenderVariantTest, Bstr) {
  struct Case {
    const char* name;
    // Allocated while the table is built and owned by nobody until the loop below puts it into a
    // Value.
    BSTR text;
    const char* expected;
  };
  // SysAllocStringLen is given the count 5, so the BSTR really holds the NUL and the characters
  // after it, and the expected "ab" shows where rendering stops.
  static const Char kEmbedded[] = {'a', 'b', 0, 'c', 'd'};
  const Case cases[] = {
      {"plain", SysAllocString(OCT_T("O'Neil, 1,5")), "O'Neil, 1,5"},
      {"empty", SysAllocString(OCT_T("")), ""},
      {"up to the first NUL", SysAllocStringLen(kEmbedded, 5), "ab"},
      {"null pointer", nullptr, ""},
  };
  for (const Case& c : cases) {
    Value v(VT_BSTR);
    // From here the Value owns the string and frees it at the end of the iteration, so a row can
    // be used once.
    v->bstrVal = c.text;
    EXPECT_EQ(render(*v), c.expected) << c.name;
  }
}

// One conversion with its locale. The value owns nothing, as with ScalarCase, so the table needs
// no cleanup.
struct RealCase {
  VARIANT value;
  uint32_t lcid;
  const char* expected;
};

// The OLE text conversion under each locale: decimal comma for German,
// Swedish, French and Italian, point otherwise; nothing added.
TEST(RenderVariantTest, FloatingPointAndCurrencyByLocale) {
  // VT_R8 keeps 15 significant digits and VT_R4 seven: 1234567.8910111213 becomes 1234567.89101112
  // and 3.14159274f becomes 3.141593. That also hides binary noise, so 0.1 + 0.2 reads 0.3.
  // Currency drops trailing zeros, and INT64_MIN / 10000 gives -922337203685477.5808 without loss.
  const RealCase cases[] = {
      {r8(1.5), 1033, "1.5"},
      {r8(1.5), 1031, "1,5"},
      {r8(1.5), 1053, "1,5"},
      {r8(1.5), 1036, "1,5"},
      {r8(1.5), 1040, "1,5"},
      {r8(1.5), 2052, "1.5"},
      {r8(1.5), 1041, "1.5"},
      {r8(1.5), 3082, "1.5"},  // a locale outside the list: as 1033
      {r8(1234567.8910111213), 1031, "1234567,89101112"},
      {r8(-1234567.8910111213), 1033, "-1234567.89101112"},
      {r8(-1.5e-5), 1031, "-1,5E-05"},
      {r8(1e15), 1033, "1E+15"},
      {r8(-1.7976931348623157e308), 1031, "-1,79769313486232E+308"},
      {r8(0.1 + 0.2), 1040, "0,3"},
      {r8(0), 1031, "0"},
      {r4(3.14159274f), 1031, "3,141593"},
      {r4(3.14159274f), 1041, "3.141593"},
      {r4(-1.17549435e-38f), 1036, "-1,175494E-38"},
      {r4(1e-7f), 1033, "1E-07"},
      {cy(123456789), 1031, "12345,6789"},
      {cy(123456789), 2052, "12345.6789"},
      {cy(-15000), 1036, "-1,5"},
      {cy(INT64_MIN), 1053, "-922337203685477,5808"},
  };
  for (const RealCase& c : cases) {
#ifdef _WIN32
    // The system converts there: a locale outside the list keeps its own
    // separator, and Wine's conversion keeps the point in exponent forms.
    if (c.lcid == 3082 || std::strchr(c.expected, 'E') != nullptr) continue;
#endif
    // The flags stay at their defaults; the locale alone decides between comma and point.
    EXPECT_EQ(render(c.value, c.lcid), c.expected)
        << "vt " << c.value.vt << ", lcid " << c.lcid;
  }
}

// ---------------------------------------------------------------------------
// Dates

struct DateCase {
  uint32_t lcid;
  // A full int32_t and not a bool, so that rows can pass 2 and -1 and show that these do not
  // switch the fraction on.
  int32_t withFraction;
  double date;
  const char* expected;
};

TEST(RenderVariantTest, DateByLocaleWithAndWithoutFraction) {
  // One instant for the whole table, so the rows differ by locale and flag alone. An afternoon
  // hour is used to tell the 12-hour form (01 PM) from the 24-hour forms (13).
  const double april = oleDate(2018, 4, 10, 13, 45, 7.123);
  // The fraction has six digits though the time carries milliseconds: 123 ms prints as 123000. It
  // follows a comma for 1031 and 1053 and a point elsewhere, and in the US form it stands before
  // AM or PM.
  const DateCase cases[] = {
      {1031, 0, april, "10.04.2018 13:45:07"},
      {1031, 1, april, "10.04.2018 13:45:07,123000"},
      {1053, 0, april, "2018-04-10 13:45:07"},
      {1053, 1, april, "2018-04-10 13:45:07,123000"},
      {1036, 0, april, "10/04/2018 13:45:07"},
      {1036, 1, april, "10/04/2018 13:45:07.123000"},
      {1040, 0, april, "10/04/2018 13.45.07"},
      {1040, 1, april, "10/04/2018 13.45.07.123000"},
      {1041, 0, april, "2018/04/10 13:45:07"},
      {1041, 1, april, "2018/04/10 13:45:07.123000"},
      {2052, 0, april, "2018-04-10 13:45:07"},
      {2052, 1, april, "2018-04-10 13:45:07.123000"},
      {1033, 0, april, "04/10/2018 01:45:07 PM"},
      {1033, 1, april, "04/10/2018 01:45:07.123000 PM"},
      // Only exactly 1 asks for the fraction.
      {1031, 2, april, "10.04.2018 13:45:07"},
      {1033, -1, april, "04/10/2018 01:45:07 PM"},
      // Locales outside the list take the US form.
      {3082, 0, april, "04/10/2018 01:45:07 PM"},
      {0, 1, april, "04/10/2018 01:45:07.123000 PM"},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(render(datev(c.date), c.lcid, c.withFraction), c.expected)
        << "lcid " << c.lcid << ", fraction " << c.withFraction;
  }
}

// The US form subtracts 12 from hours above 12 and leaves the rest: 13 prints as 01 PM, noon as 12
// PM, and midnight stays 00 AM instead of turning into 12 AM.
TEST(RenderVariantTest, DateTwelveHourClock) {
  const DateCase cases[] = {
      {1033, 0, oleDate(2018, 1, 2, 0, 0, 0), "01/02/2018 00:00:00 AM"},
      {1033, 0, oleDate(2018, 1, 2, 0, 30, 0), "01/02/2018 00:30:00 AM"},
      {1033, 1, oleDate(2018, 1, 2, 0, 30, 0), "01/02/2018 00:30:00.000000 AM"},
      {1033, 0, oleDate(2018, 1, 2, 9, 5, 3), "01/02/2018 09:05:03 AM"},
      {1033, 0, oleDate(2018, 1, 2, 11, 59, 59), "01/02/2018 11:59:59 AM"},
      {1033, 0, oleDate(2018, 1, 2, 12, 0, 0), "01/02/2018 12:00:00 PM"},
      {1033, 0, oleDate(2018, 1, 2, 12, 5, 0), "01/02/2018 12:05:00 PM"},
      {1033, 1, oleDate(2018, 1, 2, 12, 5, 0.5),
       "01/02/2018 12:05:00.500000 PM"},
      {1033, 0, oleDate(2018, 1, 2, 13, 0, 0), "01/02/2018 01:00:00 PM"},
      {1033, 0, oleDate(2018, 1, 2, 23, 59, 59), "01/02/2018 11:59:59 PM"},
      // The 24-hour locales keep two-digit hours at midnight and noon.
      {1031, 0, oleDate(2018, 1, 2, 0, 30, 0), "02.01.2018 00:30:00"},
      {1036, 1, oleDate(2018, 1, 2, 0, 30, 0), "02/01/2018 00:30:00.000000"},
      {1041, 0, oleDate(2018, 1, 2, 12, 5, 0), "2018/01/02 12:05:00"},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(render(datev(c.date), c.lcid, c.withFraction), c.expected)
        << "lcid " << c.lcid << ", fraction " << c.withFraction;
  }
}

TEST(RenderVariantTest, DateEdges) {
  // Rounding 7.9996 s to whole milliseconds would give 8.000 s. The rows below pin that the second
  // stays 7 and the fraction stops at 999 ms.
  const double nearlyNext = oleDate(2018, 4, 10, 13, 45, 7.9996);
  // The same rounding at the last second of a year, where a carry would change each field up to
  // the year.
  const double yearEnd = oleDate(2018, 12, 31, 23, 59, 59.9996);
  // Year 800 lies before date 0, so this date is negative and its time of day is subtracted by
  // oleDate(). It also has a year of three digits.
  const double medieval = oleDate(800, 3, 5, 1, 2, 3.004);
  // The accepted range runs from 100-01-01 to the end of 9999-12-31. One day beyond either end,
  // NaN and infinity are rendered as empty text and not as an error message.
  const DateCase cases[] = {
      // 0.9996 s past a second keeps the second and gets 999 ms.
      {1031, 0, nearlyNext, "10.04.2018 13:45:07"},
      {1031, 1, nearlyNext, "10.04.2018 13:45:07,999000"},
      {1033, 1, nearlyNext, "04/10/2018 01:45:07.999000 PM"},
      {1053, 1, yearEnd, "2018-12-31 23:59:59,999000"},
      // Years below 1000 print as many digits as they have.
      {1031, 0, medieval, "05.03.800 01:02:03"},
      {1031, 1, medieval, "05.03.800 01:02:03,004000"},
      {1053, 0, medieval, "800-03-05 01:02:03"},
      {1053, 1, medieval, "800-03-05 01:02:03,004000"},
      {1036, 1, medieval, "05/03/800 01:02:03.004000"},
      {1040, 1, medieval, "05/03/800 01.02.03.004000"},
      {1041, 0, medieval, "800/03/05 01:02:03"},
      {2052, 1, medieval, "800-03-05 01:02:03.004000"},
      {1033, 0, medieval, "03/05/800 01:02:03 AM"},
      {1033, 1, medieval, "03/05/800 01:02:03.004000 AM"},
      // The ends of the calendar range, and the day of date 0 and before.
      {1031, 0, oleDate(100, 1, 1), "01.01.100 00:00:00"},
      {1033, 0, oleDate(9999, 12, 31, 23, 59, 59), "12/31/9999 11:59:59 PM"},
      {1031, 1, 0.0, "30.12.1899 00:00:00,000000"},
      {1031, 1, oleDate(1899, 12, 29, 6, 0, 0.25),
       "29.12.1899 06:00:00,250000"},
      {1053, 1, oleDate(1650, 7, 1, 18, 30, 15.5),
       "1650-07-01 18:30:15,500000"},
      // Outside the calendar range, or no number: the empty text.
      {1031, 0, oleDate(9999, 12, 31) + 1, ""},
      {1031, 0, oleDate(100, 1, 1) - 1, ""},
      {1033, 1, std::numeric_limits<double>::quiet_NaN(), ""},
      {1033, 1, std::numeric_limits<double>::infinity(), ""},
  };
  for (const DateCase& c : cases) {
    // The message includes the raw date, because several rows share the same locale and flag.
    EXPECT_EQ(render(datev(c.date), c.lcid, c.withFraction), c.expected)
        << "lcid " << c.lcid << ", fraction " << c.withFraction << ", date "
        << c.date;
  }
}

// ---------------------------------------------------------------------------
// variantDateToSystemTime

struct SplitCase {
  const char* name;
  // The input in OLE form, where a negative value has a time of day that counts away from zero.
  double date;
  SYSTEMTIME
  expected;  // year, month, day of week (unchecked), day, h, m, s, ms
};

TEST(VariantDateToSystemTimeTest, SplitsIntoSecondAndMilliseconds) {
  // Milliseconds are rounded to the nearest but held at 999 so that the second never rolls over:
  // 7.0004 s gives 0 ms, 7.0006 s gives 1 ms, and 7.9996 s gives 999 ms and not 8 s. A microsecond
  // below a whole second still counts as that second, which absorbs the error of a double.
  const SplitCase cases[] = {
      {"milliseconds",
       oleDate(2018, 4, 10, 13, 45, 7.123),
       {2018, 4, 0, 10, 13, 45, 7, 123}},
      {"whole second",
       oleDate(2018, 4, 10, 13, 45, 7),
       {2018, 4, 0, 10, 13, 45, 7, 0}},
      {"a hair below a whole second",
       oleDate(2018, 4, 10, 13, 45, 7) - 1e-6 / 86400,
       {2018, 4, 0, 10, 13, 45, 7, 0}},
      {"0.4 ms past",
       oleDate(2018, 4, 10, 13, 45, 7.0004),
       {2018, 4, 0, 10, 13, 45, 7, 0}},
      {"0.6 ms past",
       oleDate(2018, 4, 10, 13, 45, 7.0006),
       {2018, 4, 0, 10, 13, 45, 7, 1}},
      {"0.9994 s past",
       oleDate(2018, 4, 10, 13, 45, 7.9994),
       {2018, 4, 0, 10, 13, 45, 7, 999}},
      {"0.9996 s past keeps its second",
       oleDate(2018, 4, 10, 13, 45, 7.9996),
       {2018, 4, 0, 10, 13, 45, 7, 999}},
      {"0.9996 s past does not roll the year",
       oleDate(2018, 12, 31, 23, 59, 59.9996),
       {2018, 12, 0, 31, 23, 59, 59, 999}},
      {"date 0", 0.0, {1899, 12, 0, 30, 0, 0, 0, 0}},
      {"negative date with milliseconds",
       oleDate(1899, 12, 29, 6, 0, 0.25),
       {1899, 12, 0, 29, 6, 0, 0, 250}},
      {"negative date 0.9996 s past",
       oleDate(1650, 7, 1, 18, 30, 15.9996),
       {1650, 7, 0, 1, 18, 30, 15, 999}},
      {"between -1 and 0 is the day of date 0",
       -0.5,
       {1899, 12, 0, 30, 12, 0, 0, 0}},
      {"first day of the range",
       oleDate(100, 1, 1),
       {100, 1, 0, 1, 0, 0, 0, 0}},
      {"last second of the range",
       oleDate(9999, 12, 31, 23, 59, 59.5),
       {9999, 12, 0, 31, 23, 59, 59, 500}},
  };
  for (const SplitCase& c : cases) {
    SYSTEMTIME st = {};
    // An ASSERT, since after a failed conversion the fields compared below would hold nothing but
    // the zeros set above. The function reports success as 1.
    ASSERT_EQ(variantDateToSystemTime(c.date, &st), 1) << c.name;
    const SYSTEMTIME& e = c.expected;
    EXPECT_EQ(st.wYear, e.wYear) << c.name;
    EXPECT_EQ(st.wMonth, e.wMonth) << c.name;
    EXPECT_EQ(st.wDay, e.wDay) << c.name;
    EXPECT_EQ(st.wHour, e.wHour) << c.name;
    EXPECT_EQ(st.wMinute, e.wMinute) << c.name;
    EXPECT_EQ(st.wSecond, e.wSecond) << c.name;
    EXPECT_EQ(st.wMilliseconds, e.wMilliseconds) << c.name;
  }
}

// Every millisecond of a second comes back as it went in, on either side of
// date 0 and at the far end of the range, where a double is least precise.
TEST(VariantDateToSystemTimeTest, EveryMillisecondRoundTrips) {
  struct Base {
    int year;
    unsigned month, day;
  };
  // Two bases lie before date 0 or at the start of the range, where dates are negative, and two
  // after it, so both signs of the fraction are covered.
  for (const Base& b : {Base{2018, 4, 10}, Base{1650, 7, 1}, Base{9999, 12, 31},
                        Base{100, 1, 1}}) {
    // Each value from 0 to 999 is tried, as an error of the split may show for a few fractions
    // only.
    for (int ms = 0; ms < 1000; ++ms) {
      SYSTEMTIME st = {};
      // Near 9999-12-31 the date is about 2,958,465, where neighbouring doubles are 2^-31 day or
      // some 0.04 ms apart. That is still well below the half millisecond at which rounding would
      // pick a wrong value.
      const double date =
          oleDate(b.year, b.month, b.day, 23, 59, 58 + ms / 1000.0);
      // ASSERTs stop at the first bad value, which keeps a systematic error from printing
      // thousands of failures.
      ASSERT_EQ(variantDateToSystemTime(date, &st), 1) << b.year << " " << ms;
      ASSERT_EQ(st.wDay, b.day) << b.year << " " << ms;
      ASSERT_EQ(st.wSecond, 58) << b.year << " " << ms;
      ASSERT_EQ(st.wMilliseconds, ms) << b.year;
    }
  }
}

TEST(VariantDateToSystemTimeTest, FailsOutsideTheRangeAndLeavesResult) {
  // The two values of magnitude 1e300 are finite but fit no integer type, so the range has to be
  // checked on the double before any conversion. NaN compares false with everything and needs to
  // be turned away too.
  const double bad[] = {oleDate(9999, 12, 31) + 1,
                        oleDate(100, 1, 1) - 1,
                        1e300,
                        -1e300,
                        std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double date : bad) {
    // Distinct nonzero fields serve as markers. The first and last are compared afterwards to show
    // that a failed call wrote nothing.
    SYSTEMTIME st = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(variantDateToSystemTime(date, &st), 0) << date;
    EXPECT_EQ(st.wYear, 1);
    EXPECT_EQ(st.wMilliseconds, 8);
  }
  // The date is valid here, so the 0 comes from the null result pointer alone.
  EXPECT_EQ(variantDateToSystemTime(0.0, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Arrays

TEST(RenderVariantTest, ArrayOfShortsBySeparator) {
  Value v;
  // The Value owns the array from here on and frees it at the end of the test, after three
  // renderings of the same array.
  setArray(v, VT_I2, vectorOf<int16_t>(VT_I2, {1, 2, 3}));
  EXPECT_EQ(render(*v, 1033, 0, 0, 0), "[0,2] (1, 2, 3)");
  EXPECT_EQ(render(*v, 1033, 0, 0, 1), "[0,2] (1; 2; 3)");
  // Any nonzero value asks for semicolons, -7 as well as 1. That differs from withFraction and
  // boolAsOne, which react to exactly 1.
  EXPECT_EQ(render(*v, 1033, 0, 0, -7), "[0,2] (1; 2; 3)");
}

TEST(RenderVariantTest, ArrayBoundsAndEmptyArrays) {
  struct Case {
    int32_t lower;
    std::vector<int32_t> items;
    const char* expected;
  };
  // The upper bound is lower + count - 1, so an empty array shows one less than its lower bound,
  // as in [5,4]. The row ending at 2147483647 covers a last index that a signed 32-bit counter
  // cannot step past.
  const Case cases[] = {
      {0, {}, "[0,-1] ()"},
      {5, {}, "[5,4] ()"},
      {0, {42}, "[0,0] (42)"},
      {-1, {-1, 0, 1}, "[-1,1] (-1, 0, 1)"},
      {INT32_MAX - 1, {7, 8}, "[2147483646,2147483647] (7, 8)"},
      {INT32_MIN, {3}, "[-2147483648,-2147483648] (3)"},
      // Empty at the lowest index: the upper bound wraps to the highest
      // and the bounds no longer describe the elements; rendered empty
      // instead of walking four billion absent elements.
      {INT32_MIN, {}, ""},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    // Wine's SafeArrayPutElement refuses the indices next to INT32_MAX.
    if (c.lower == INT32_MAX - 1) continue;
#endif
    // Declared inside the loop, so each row's array is freed before the next one is built.
    Value v;
    setArray(v, VT_I4, vectorOf<int32_t>(VT_I4, c.items, c.lower));
    EXPECT_EQ(render(*v), c.expected) << c.lower;
  }
}

// Each element type renders as its scalar does, under the caller's locale
// and fraction flag; booleans are -1 even when the caller asks for 1.
TEST(RenderVariantTest, ArrayPerElementType) {
  struct Case {
    const char* name;
    // Has to be the type the array was created with, as setArray() declares it unchecked and a
    // mismatch would render as empty text.
    VARTYPE type;
    // Created while the table is built and handed to a Value in the loop, which frees it.
    SAFEARRAY* array;
    uint32_t lcid;
    int32_t withFraction;
    const char* expected;
  };
  const double april = oleDate(2018, 4, 10, 13, 45, 7.123);
  // Elements are joined without quoting, so a decimal comma and the separator stand side by side:
  // 1.5 and -2.25 give "1,5, -2,25". A date out of range leaves an empty element but keeps its
  // separator.
  const Case cases[] = {
      {"i1", VT_I1, vectorOf<int8_t>(VT_I1, {-128, 127}), 1033, 0,
       "[0,1] (-128, 127)"},
      {"ui1", VT_UI1, vectorOf<uint8_t>(VT_UI1, {0, 255}), 1033, 0,
       "[0,1] (0, 255)"},
      {"ui2", VT_UI2, vectorOf<uint16_t>(VT_UI2, {65535}), 1033, 0,
       "[0,0] (65535)"},
      {"ui4", VT_UI4, vectorOf<uint32_t>(VT_UI4, {UINT32_MAX}), 1033, 0,
       "[0,0] (4294967295)"},
      {"int", VT_INT, vectorOf<int32_t>(VT_INT, {INT32_MIN}), 1033, 0,
       "[0,0] (-2147483648)"},
      {"uint", VT_UINT, vectorOf<uint32_t>(VT_UINT, {7}), 1033, 0, "[0,0] (7)"},
      {"i8", VT_I8, vectorOf<int64_t>(VT_I8, {INT64_MIN}), 1033, 0,
       "[0,0] (-9223372036854775808)"},
      {"ui8", VT_UI8, vectorOf<uint64_t>(VT_UI8, {UINT64_MAX}), 1033, 0,
       "[0,0] (18446744073709551615)"},
      {"r4 decimal comma", VT_R4, vectorOf<float>(VT_R4, {1.5f, -2.25f}), 1031,
       0, "[0,1] (1,5, -2,25)"},
      {"r8 decimal point", VT_R8, vectorOf<double>(VT_R8, {1.5, 1e15}), 1033, 0,
       "[0,1] (1.5, 1E+15)"},
      {"r8 decimal comma", VT_R8, vectorOf<double>(VT_R8, {0.125}), 1040, 0,
       "[0,0] (0,125)"},
      {"cy", VT_CY, vectorOf<int64_t>(VT_CY, {15000, -123456789}), 1036, 0,
       "[0,1] (1,5, -12345,6789)"},
      {"date without fraction", VT_DATE, vectorOf<double>(VT_DATE, {april}),
       1031, 0, "[0,0] (10.04.2018 13:45:07)"},
      {"date with fraction", VT_DATE, vectorOf<double>(VT_DATE, {april, 0.0}),
       1033, 1,
       "[0,1] (04/10/2018 01:45:07.123000 PM, 12/30/1899 00:00:00.000000 AM)"},
      {"date out of range", VT_DATE, vectorOf<double>(VT_DATE, {-1e9, 0.5}),
       1053, 0, "[0,1] (, 1899-12-30 12:00:00)"},
      {"bool", VT_BOOL, vectorOf<int16_t>(VT_BOOL, {-1, 0, 1}), 1033, 0,
       "[0,2] (-1, 0, -1)"},
  };
  for (const Case& c : cases) {
    Value v;
    setArray(v, c.type, c.array);
    // Both settings must give the same text; the bool row turns the 1 into -1 even with boolAsOne
    // set. Rendering twice also shows that the first pass left the array as it was.
    for (int32_t boolAsOne : {0, 1}) {
      EXPECT_EQ(render(*v, c.lcid, c.withFraction, boolAsOne), c.expected)
          << c.name << ", boolAsOne " << boolAsOne;
    }
  }
}

// An empty and a null string both leave nothing between their separators, so four elements have
// three separators whatever they hold. A comma inside a string is not escaped.
TEST(RenderVariantTest, ArrayOfBstrs) {
  Value v;
  setArray(v, VT_BSTR,
           bstrVector({OCT_T("abc"), OCT_T(""), nullptr, OCT_T("x, y")}));
  EXPECT_EQ(render(*v), "[0,3] (abc, , , x, y)");
  EXPECT_EQ(render(*v, 1031, 0, 0, 1), "[0,3] (abc; ; ; x, y)");
}

// VARIANT elements render as values of their own, with withFraction 0,
// boolAsOne 0 and "; " between the elements of nested arrays.
TEST(RenderVariantTest, ArrayOfVariants) {
  // This array and the next two belong to nobody until setArray() puts each into a Value further
  // down.
  SAFEARRAY* inner = vectorOf<int16_t>(VT_I2, {1, 2});
  SAFEARRAY* innerEmpty = vectorOf<int16_t>(VT_I2, {});
  SAFEARRAY* deepest = vectorOf<int32_t>(VT_I4, {8, 9});
  // The lower bound is 1 here, so the two elements have the indices 1 and 2, and the expected text
  // shows "[1,2]".
  SAFEARRAY* middle = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  {
    // The inner scope clears this Value as soon as middle has its element. That works because
    // SafeArrayPutElement stores a copy of a VARIANT, including the array inside it.
    Value deep;
    setArray(deep, VT_I4, deepest);
    VARIANT seven = i4(7);
    octdb::ArrayIndex index = 1;
    ASSERT_EQ(SafeArrayPutElement(middle, &index, &seven), S_OK);
    index = 2;
    ASSERT_EQ(SafeArrayPutElement(middle, &index, deep.get()), S_OK);
  }

  // Ten sources, one per kind of element. They start as VT_EMPTY and free their own strings and
  // arrays at the end of the test.
  Value e[10];
  *e[0].get() = i4(7);
  e[1]->vt = VT_BSTR;
  e[1]->bstrVal = SysAllocString(OCT_T("text"));
  *e[2].get() = boolv(-1);
  *e[3].get() = datev(oleDate(2018, 4, 10, 13, 45, 7.123));
  setArray(e[4], VT_I2, inner);
  setArray(e[5], VT_I2, innerEmpty);
  setArray(e[6], VT_VARIANT, middle);
  e[7]->vt = VT_NULL;
  e[8]->vt = VT_EMPTY;
  *e[9].get() = r8(2.5);

  Value v;
  // Copies each source into the outer array, so v and the sources in e own separate data and the
  // order of their destruction does not matter.
  setArray(v, VT_VARIANT,
           makeVector(VT_VARIANT, 0, 10,
                      [&](SAFEARRAY* sa, octdb::ArrayIndex* index, uint32_t i) {
                        EXPECT_EQ(SafeArrayPutElement(sa, index, e[i].get()),
                                  S_OK);
                      }));

  // The call asks for fractions and for booleans as 1, yet the date has no fraction and true is
  // -1. The locale does reach the elements (10.04.2018 and 2,5), and the ", " given by the caller
  // joins the outer level alone.
  EXPECT_EQ(render(*v, 1031, 1, 1, 0),
            "[0,9] (7, text, -1, 10.04.2018 13:45:07, [0,1] (1; 2), [0,-1] (), "
            "[1,2] (7; [0,1] (8; 9)), VARIANT vt; 0x00000001, , 2,5)");
  // The outer separator is now "; " as well, while the nested arrays read as before.
  EXPECT_EQ(render(*v, 1033, 0, 0, 1),
            "[0,9] (7; text; -1; 04/10/2018 01:45:07 PM; [0,1] (1; 2); "
            "[0,-1] (); [1,2] (7; [0,1] (8; 9)); VARIANT vt; 0x00000001; ; "
            "2.5)");
}

// Arrays whose descriptor cannot be read, or whose elements are not of the
// declared type, give the empty text instead of reading out of bounds or
// freeing what the array owns.
TEST(RenderVariantTest, UnreadableArraysAreEmpty) {
  struct Case {
    const char* name;
    // What the VARIANT claims its elements are, in contrast to the type the array was created
    // with.
    VARTYPE declared;
    SAFEARRAY* array;
  };
  // Sizes alone do not tell every mismatch: where pointers have 64 bits, a BSTR and a VT_I8 are
  // both eight bytes wide. The integer 1 read as a string pointer would then be followed into
  // invalid memory.
  const Case cases[] = {
      {"no descriptor", VT_I4, nullptr},
      {"elements wider than declared", VT_I2, vectorOf<int32_t>(VT_I4, {1})},
      {"elements narrower than declared", VT_R8, vectorOf<int16_t>(VT_I2, {1})},
      {"strings declared as integers", VT_I8, bstrVector({OCT_T("a")})},
      {"integers declared as strings", VT_BSTR, vectorOf<int64_t>(VT_I8, {1})},
      {"strings declared as VARIANTs", VT_VARIANT, bstrVector({OCT_T("a")})},
  };
  for (const Case& c : cases) {
    Value v;
    setArray(v, c.declared, c.array);
    // Holds text beforehand, so an early return that forgets to empty the output would show up as
    // "stale".
    WString out = OCT_T("stale");
    EXPECT_EQ(port::toUtf8(renderVariant(out, *v, 1033, 0, 0, 0)), "")
        << c.name;
    // The array is fixed up to its real type so that the Value frees it.
    if (c.array != nullptr) {
      VARTYPE real = VT_EMPTY;
      // Asks the array for its own element type instead of keeping it in the table a second time.
      ASSERT_EQ(SafeArrayGetVartype(c.array, &real), S_OK);
      v->vt = static_cast<VARTYPE>(VT_ARRAY | real);
    }
  }

  // A descriptor with no dimension.
  SAFEARRAY none = {};
  // The width matches VT_I4, so the missing dimension is the one reason left to reject this
  // descriptor.
  none.cbElements = 4;
  // A plain VARIANT and not a Value, because the descriptor lives on the stack and must not be
  // freed.
  VARIANT v = scalar(VT_ARRAY | VT_I4);
  v.parray = &none;
  EXPECT_EQ(render(v), "");
}

// ---------------------------------------------------------------------------
// The output string

TEST(RenderVariantTest, OverwritesOutputAndReturnsItsCharacters) {
  // Longer than any result below, so characters left over from it would be visible.
  WString out = OCT_T("previous text that is rather long");
  const Char* text = renderVariant(out, i4(5), 1033, 0, 0, 0);
  // Compares pointers and not text: the return value must be out's own buffer, which callers may
  // use as long as out is unchanged.
  EXPECT_EQ(text, out.c_str());
  EXPECT_EQ(port::toUtf8(out), "5");

  text = renderVariant(out, scalar(VT_EMPTY), 1033, 0, 0, 0);
  // An ASSERT, as the next line reads through the pointer. Empty text is a pointer to a terminator
  // and not null.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], 0);
  EXPECT_TRUE(out.empty());

  out = OCT_T("x");
  // The two quality functions keep the same contract: they replace the content and return the
  // characters of out.
  text = qualityText(out, 0xC0);
  EXPECT_EQ(text, out.c_str());
  EXPECT_EQ(port::toUtf8(out), "GOOD");
  text = qualityTextLocalized(out, 0x00, 2048);
  EXPECT_EQ(text, out.c_str());
  EXPECT_EQ(port::toUtf8(out), "BAD ");
}

// Rendering into a string that already has room does not reallocate it.
TEST(RenderVariantTest, ReusesOutputCapacity) {
  WString out;
  // Room for every text below. Without it the first longer result would allocate and move the
  // buffer.
  out.reserve(256);
  const Char* buffer = out.data();
  Value v;
  setArray(v, VT_R8, vectorOf<double>(VT_R8, {1.25, -3.5, 1e-9}));
  // The last entry is a shallow copy of *v that shares its array. v stays the owner and nothing
  // clears the entries, so the array is freed once.
  const VARIANT values[] = {i8(INT64_MIN), r8(1.0 / 3),
                            datev(oleDate(2018, 4, 10, 13, 45, 7.123)), *v};
  for (const VARIANT& value : values) {
    renderVariant(out, value, 1031, 1, 0, 0);
    EXPECT_FALSE(out.empty());
    // An unchanged address shows that the text was built in place, and not in a second string that
    // was then moved into out.
    EXPECT_EQ(out.data(), buffer);
  }
  qualityText(out, 0x20);
  EXPECT_EQ(out.data(), buffer);
}

// ---------------------------------------------------------------------------
// Qualities

struct QualityCase {
  // The whole 16-bit word: the low byte holds class, detail and limit bits, the high byte belongs
  // to the vendor.
  uint16_t quality;
  const char* text;       // qualityText
  // Differs from text in spacing: the bare class words end in a space here, "BAD (out of service)"
  // has one before the bracket, and an undefined quality has none in front.
  const char* localized;  // qualityTextLocalized
};

// The mask 0xC0 selects the class: 0xC0 good, 0x40 uncertain, 0x00 bad and 0x80 undefined. A
// detail without a text of its own, such as 0xC4 or 0x24, falls back to the class word. For 0xFF1C
// the vendor byte drops out and 0x1C decides, whereas an undefined word is printed with all four
// digits.
constexpr QualityCase kQualityCases[] = {
    {0xC0, "GOOD", "GOOD "},
    {0xD8, "GOOD (local override)", "GOOD (local override)"},
    {0xC4, "GOOD", "GOOD "},
    {0xFC, "GOOD", "GOOD "},
    {0x40, "UNCERTAIN", "UNCERTAIN "},
    {0x44, "UNCERTAIN (last usable)", "UNCERTAIN (last usable)"},
    {0x48, "UNCERTAIN", "UNCERTAIN "},
    {0x50, "UNCERTAIN (sensor cal)", "UNCERTAIN (sensor cal)"},
    {0x54, "UNCERTAIN (egu exceeded)", "UNCERTAIN (egu exceeded)"},
    {0x58, "UNCERTAIN (sub normal)", "UNCERTAIN (sub normal)"},
    {0x5C, "UNCERTAIN", "UNCERTAIN "},
    {0x00, "BAD", "BAD "},
    {0x04, "BAD (config error)", "BAD (config error)"},
    {0x08, "BAD (not connected)", "BAD (not connected)"},
    {0x0C, "BAD (device failure)", "BAD (device failure)"},
    {0x10, "BAD (sensor failure)", "BAD (sensor failure)"},
    {0x14, "BAD (last known)", "BAD (last known)"},
    {0x18, "BAD (comm failure)", "BAD (comm failure)"},
    {0x1C, "BAD(out of service)", "BAD (out of service)"},
    {0x20, "BAD (waiting for initial data)", "BAD (waiting for initial data)"},
    {0x24, "BAD", "BAD "},
    {0x3C, "BAD", "BAD "},
    // The vendor byte does not change the first three classes.
    {0x12C0, "GOOD", "GOOD "},
    {0xFF1C, "BAD(out of service)", "BAD (out of service)"},
    // The undefined class shows the whole word.
    {0x0080, " QUALITY 0x0080", "QUALITY 0x0080"},
    {0x0098, " QUALITY 0x0098", "QUALITY 0x0098"},
    {0x0099, " QUALITY 0x0099", "QUALITY 0x0099"},
    {0xAB9F, " QUALITY 0xAB9F", "QUALITY 0xAB9F"},
    {0xFFBF, " QUALITY 0xFFBF", "QUALITY 0xFFBF"},
};

TEST(QualityTextTest, EnglishText) {
  // Shared by all rows without being cleared, so each text has to replace the one before it,
  // longer or shorter.
  WString out = OCT_T("stale");
  for (const QualityCase& c : kQualityCases) {
    EXPECT_EQ(port::toUtf8(qualityText(out, c.quality)), c.text)
        << std::hex << c.quality;
  }
}

TEST(QualityTextTest, LocalizedEnglishText) {
  WString out = OCT_T("stale");
  for (const QualityCase& c : kQualityCases) {
    // The same English text is expected for each of these languages, 0 included.
    for (uint32_t language : {2048u, 1031u, 0u}) {
      EXPECT_EQ(port::toUtf8(qualityTextLocalized(out, c.quality, language)),
                c.localized)
          << std::hex << c.quality << std::dec << ", language " << language;
    }
  }
}

// The limit bits never change the text of the good, uncertain and bad
// classes.
TEST(QualityTextTest, LimitBitsIgnored) {
  WString plain, limited;
  for (const QualityCase& c : kQualityCases) {
    // Skips the undefined class, whose text shows the whole word and so changes with the limit
    // bits, and rows that already carry limit bits and have no plain form to start from.
    if ((c.quality & 0xC0) == 0x80 || (c.quality & 0x03) != 0) continue;
    for (uint16_t limit = 1; limit <= 3; ++limit) {
      // The OR is computed as int, hence the cast back. 0xD8 becomes 0xD9, 0xDA and 0xDB, and all
      // three must read like 0xD8.
      const uint16_t q = static_cast<uint16_t>(c.quality | limit);
      EXPECT_EQ(port::toUtf8(qualityText(limited, q)), c.text) << std::hex << q;
      EXPECT_EQ(port::toUtf8(qualityTextLocalized(limited, q, 2048)),
                c.localized)
          << std::hex << q;
    }
  }
}

}  // namespace
}  // namespace octdb

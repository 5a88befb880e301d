// Rendering of item values and item qualities as statement text.
//
// Every value is appended straight to the caller's string: scalars through
// small stack buffers, array elements and nested VARIANTs in place, so a
// rendering costs no heap allocation beyond the string's own growth (and, on
// Windows, the BSTR that the system's conversion of a floating-point or
// currency value hands back).

#include "actions/value_renderer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/format.h"

namespace octdb {

namespace {

template <size_t N, typename... A>
void appendFormatted(WString& out, Char (&buffer)[N], const Char* format,
                     const A&... args) {
  const size_t length = port::formatMessage(buffer, format, args...);
  out.append(buffer, length);
}

// Appends a minus sign when negative, then magnitude in decimal digits
// (what "%i" and "%u" print).
void appendDecimal(WString& out, bool negative, uint64_t magnitude) {
  Char digits[24];
  size_t first = sizeof(digits) / sizeof(digits[0]);
  do {
    digits[--first] = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--first] = '-';
  out.append(digits + first, sizeof(digits) / sizeof(digits[0]) - first);
}

void appendDecimal(WString& out, uint64_t value) { appendDecimal(out, false, value); }

void appendDecimal(WString& out, int64_t value) {
  // The magnitude in unsigned arithmetic: -INT64_MIN does not fit.
  const uint64_t bits = static_cast<uint64_t>(value);
  appendDecimal(out, value < 0, value < 0 ? 0 - bits : bits);
}

// ---------------------------------------------------------------------------
// Dates

constexpr double kSecondsPerDay = 86400.0;

// A date this close below a whole second counts as that second: it absorbs
// the representation error of a double date (about 40 microseconds in year
// 9999) while leaving 0.9996 seconds past a second in that second.
constexpr double kSecondNoise = 1e-4;

// OLE dates count days from 1899-12-30 with the time of day as the fraction;
// before that day the integer part is negative but the fraction still counts
// forward from midnight (-1.25 is 1899-12-29 06:00). These two functions map
// that encoding to and from a continuous day count (-1.25 <-> -0.75).
double toContinuousDays(double date) {
  if (date >= 0) return date;
  const double day = std::ceil(date);
  return day + (day - date);
}

double toOleDate(double days) {
  if (days >= 0) return days;
  const double day = std::floor(days);
  return day - (days - day);
}

enum class DateOrder { kDayMonthYear, kYearMonthDay, kMonthDayYear };

// The date and time forms of one locale. The time formats take hour, minute
// and second (and the fraction in microseconds); the join format takes the
// three date fields with the separator between them, then the time part.
// Twelve-hour locales have a second pair of time formats for PM.
struct DateForm {
  uint32_t lcid;
  const Char* time;
  const Char* timeFraction;
  const Char* timePm;          // null for 24-hour locales
  const Char* timeFractionPm;  // null for 24-hour locales
  const Char* join;
  const Char* separator;
  DateOrder order;
};

constexpr DateForm kDateForms[] = {
    {1031, OCT_T("%02.2d:%02.2d:%02.2d"), OCT_T("%02.2d:%02.2d:%02.2d,%6.6d"),
     nullptr, nullptr, OCT_T("%02.2d%s%02.2d%s%2.2d %s"), OCT_T("."),
     DateOrder::kDayMonthYear},
    {1053, OCT_T("%02.2d:%02.2d:%02.2d"), OCT_T("%02.2d:%02.2d:%02.2d,%6.6d"),
     nullptr, nullptr, OCT_T("%02.2d%s%02.2d%s%2.2d %s"), OCT_T("-"),
     DateOrder::kYearMonthDay},
    {1036, OCT_T("%02.2d:%02.2d:%02.2d"), OCT_T("%2.2d:%02.2d:%02.2d.%6.6d"),
     nullptr, nullptr, OCT_T("%2.2d%s%2.2d%s%2.2d %s"), OCT_T("/"),
     DateOrder::kDayMonthYear},
    {1040, OCT_T("%02.2d.%02.2d.%02.2d"), OCT_T("%2.2d.%02.2d.%02.2d.%6.6d"),
     nullptr, nullptr, OCT_T("%2.2d%s%2.2d%s%2.2d %s"), OCT_T("/"),
     DateOrder::kDayMonthYear},
    {1041, OCT_T("%02.2d:%02.2d:%02.2d"), OCT_T("%2.2d:%02.2d:%02.2d.%6.6d"),
     nullptr, nullptr, OCT_T("%2.2d%s%2.2d%s%2.2d %s"), OCT_T("/"),
     DateOrder::kYearMonthDay},
    {2052, OCT_T("%02.2d:%02.2d:%02.2d"), OCT_T("%2.2d:%02.2d:%02.2d.%6.6d"),
     nullptr, nullptr, OCT_T("%2.2d%s%2.2d%s%2.2d %s"), OCT_T("-"),
     DateOrder::kYearMonthDay},
};

// US English, also the form of every locale not listed above.
constexpr DateForm kDefaultDateForm = {1033,
                                       OCT_T("%2.2d:%02.2d:%02.2d AM"),
                                       OCT_T("%2.2d:%02.2d:%02.2d.%6.6d AM"),
                                       OCT_T("%2.2d:%02.2d:%02.2d PM"),
                                       OCT_T("%2.2d:%02.2d:%02.2d.%6.6d PM"),
                                       OCT_T("%2.2d%s%2.2d%s%2.2d %s"),
                                       OCT_T("/"),
                                       DateOrder::kMonthDayYear};

const DateForm& dateFormOf(uint32_t lcid) {
  for (const DateForm& form : kDateForms) {
    if (form.lcid == lcid) return form;
  }
  return kDefaultDateForm;
}

// Appends the locale form of date; appends nothing when the date has no
// calendar form.
void appendDate(WString& out, double date, uint32_t lcid,
                int32_t withFraction) {
  SYSTEMTIME st;
  if (!variantDateToSystemTime(date, &st)) return;
  const DateForm& form = dateFormOf(lcid);
  const bool fraction = withFraction == 1;
  const int microseconds = st.wMilliseconds * 1000;

  // The twelve-hour clock keeps hours 0 to 11 as they are (midnight is 00)
  // and prints 13 to 23 minus 12; hour 12 stays 12 and is PM.
  int hour = st.wHour;
  const Char* timeFormat = fraction ? form.timeFraction : form.time;
  if (form.timePm != nullptr && hour >= 12) {
    timeFormat = fraction ? form.timeFractionPm : form.timePm;
    if (hour > 12) hour -= 12;
  }

  Char time[32];
  if (fraction) {
    port::formatMessage(time, timeFormat, hour, st.wMinute, st.wSecond,
                        microseconds);
  } else {
    port::formatMessage(time, timeFormat, hour, st.wMinute, st.wSecond);
  }

  int first = st.wDay;
  int second = st.wMonth;
  int third = st.wYear;
  if (form.order == DateOrder::kYearMonthDay) {
    first = st.wYear;
    third = st.wDay;
  } else if (form.order == DateOrder::kMonthDayYear) {
    first = st.wMonth;
    second = st.wDay;
  }
  Char buffer[64];
  appendFormatted(out, buffer, form.join, first, form.separator, second,
                  form.separator, third, static_cast<const Char*>(time));
}

// ---------------------------------------------------------------------------
// Values

// No limit for appendConverted.
constexpr size_t kWhole = static_cast<size_t>(-1);

// Appends the OLE text conversion of a floating-point or currency value
// under lcid, at most limit characters of it (up to its first NUL);
// nothing when the conversion fails. The texts of these values are far
// shorter than the buffer (at most about 25 characters), so the whole text
// is one that fits.
void appendConverted(WString& out, const VARIANT& value, uint32_t lcid,
                     size_t limit) {
  Char text[64];
  const size_t capacity = sizeof(text) / sizeof(text[0]);
  size_t length = 0;
  if (SUCCEEDED(port::variantToText(value, lcid, text,
                                    limit < capacity ? limit : capacity,
                                    &length))) {
    out.append(text, length);
  }
}

void appendValue(WString& out, const VARIANT& value, uint32_t lcid,
                 int32_t withFraction, int32_t boolAsOne,
                 int32_t semicolonSeparator);

// The element types an array may have, and the size of one element of each.
size_t arrayElementSize(VARTYPE type) {
  switch (type) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// True when the descriptor holds elements of type: of its size, and owning
// BSTRs or VARIANTs exactly when the type says so. Fetching elements of
// another kind would overrun the element buffer, or free (or leak) what the
// array owns.
bool arrayHolds(const SAFEARRAY& array, VARTYPE type) {
  const bool bstrs = (array.fFeatures & FADF_BSTR) != 0;
  const bool variants = (array.fFeatures & FADF_VARIANT) != 0;
  return array.cbElements == arrayElementSize(type) &&
         bstrs == (type == VT_BSTR) && variants == (type == VT_VARIANT);
}

// Appends the array form of value (whose type has the array bit and an
// element type that arrayElementSize knows). Appends nothing when the array
// cannot be read: no descriptor, no dimension, or elements of another kind
// than the type says.
void appendArray(WString& out, const VARIANT& value, uint32_t lcid,
                 int32_t withFraction, int32_t semicolonSeparator) {
  SAFEARRAY* array = value.parray;
  const VARTYPE elementType = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
  ArrayIndex lower = 0;
  ArrayIndex upper = 0;
  if (array == nullptr || array->cDims == 0 ||
      !arrayHolds(*array, elementType) ||
      FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return;
  }
  // The bounds must describe the elements the array holds: an empty array
  // at the lowest index reports an upper bound that wraps to the highest,
  // which would walk four billion elements that are not there.
  if (static_cast<int64_t>(upper) - lower + 1 !=
      static_cast<int64_t>(array->rgsabound[array->cDims - 1].cElements)) {
    return;
  }

  // One index per dimension: dimension 1 walks, the others stay at their
  // lower bounds.
  ArrayIndex fixedIndices[4];
  std::vector<ArrayIndex> moreIndices;
  ArrayIndex* indices = fixedIndices;
  if (array->cDims > 4) {
    moreIndices.resize(array->cDims);
    indices = moreIndices.data();
  }
  for (uint32_t dim = 2; dim <= array->cDims; ++dim) {
    if (FAILED(SafeArrayGetLBound(array, dim, &indices[dim - 1]))) {
      indices[dim - 1] = 0;
    }
  }

  Char buffer[64];
  appendFormatted(out, buffer, OCT_T("[%ld,%ld] ("), lower, upper);
  const Char* separator = semicolonSeparator != 0 ? OCT_T("; ") : OCT_T(", ");
  // A 64-bit counter, so that an upper bound at the type's maximum ends.
  for (int64_t index = lower; index <= upper; ++index) {
    indices[0] = static_cast<ArrayIndex>(index);
    VARIANT element;
    VariantInit(&element);
    if (elementType == VT_VARIANT) {
      if (SUCCEEDED(SafeArrayGetElement(array, indices, &element))) {
        appendValue(out, element, lcid, 0, 0, 1);
      }
    } else if (SUCCEEDED(SafeArrayGetElement(array, indices, &element.llVal))) {
      // The element lands in the value field of a VARIANT of its type and
      // is rendered as a scalar; boolAsOne does not apply inside arrays.
      element.vt = elementType;
      appendValue(out, element, lcid, withFraction, 0, semicolonSeparator);
    }
    // Frees a fetched BSTR or the fetched VARIANT's contents.
    VariantClear(&element);
    if (index < upper) out.append(separator);
  }
  out.push_back(')');
}

void appendValue(WString& out, const VARIANT& value, uint32_t lcid,
                 int32_t withFraction, int32_t boolAsOne,
                 int32_t semicolonSeparator) {
  Char buffer[64];
  switch (value.vt) {
    case VT_EMPTY:
      return;
    // The integers in decimal digits, as "%i" and "%u" print them (the
    // field types are at most 32 bits wide but for VT_I8 and VT_UI8).
    case VT_I1:
      // char may be unsigned on the platform; the value is a signed byte.
      appendDecimal(out, int64_t{static_cast<signed char>(value.cVal)});
      return;
    case VT_I2:
      appendDecimal(out, int64_t{value.iVal});
      return;
    case VT_INT:
      appendDecimal(out, int64_t{value.intVal});
      return;
    case VT_I4:
      appendDecimal(out, int64_t{value.lVal});
      return;
    case VT_UI1:
      appendDecimal(out, uint64_t{value.bVal});
      return;
    case VT_UI2:
      appendDecimal(out, uint64_t{value.uiVal});
      return;
    case VT_UINT:
      appendDecimal(out, uint64_t{value.uintVal});
      return;
    case VT_UI4:
      appendDecimal(out, uint64_t{value.ulVal});
      return;
    case VT_I8:
      appendDecimal(out, int64_t{value.llVal});
      return;
    case VT_UI8:
      appendDecimal(out, uint64_t{value.ullVal});
      return;
    case VT_R4:
      appendConverted(out, value, lcid, 25);
      return;
    case VT_R8:
      appendConverted(out, value, lcid, 50);
      return;
    case VT_CY:
      appendConverted(out, value, lcid, kWhole);
      return;
    case VT_DATE:
      appendDate(out, value.date, lcid, withFraction);
      return;
    case VT_BSTR:
      // Up to the first NUL, whatever the BSTR's length; null is empty.
      if (value.bstrVal != nullptr) out.append(value.bstrVal);
      return;
    case VT_BOOL:
      out.append(value.boolVal == 0 ? OCT_T("0")
                 : boolAsOne == 1   ? OCT_T("1")
                                    : OCT_T("-1"));
      return;
    default:
      break;
  }
  if ((value.vt & VT_ARRAY) != 0 && (value.vt & VT_BYREF) == 0 &&
      arrayElementSize(static_cast<VARTYPE>(value.vt & ~VT_ARRAY)) != 0) {
    appendArray(out, value, lcid, withFraction, semicolonSeparator);
    return;
  }
  appendFormatted(out, buffer, OCT_T("VARIANT vt; 0x%8.8X"), value.vt);
}

// ---------------------------------------------------------------------------
// Qualities

// The OPC main status in bits 7..6 of the low byte.
constexpr uint8_t kStatusMask = 0xC0;
constexpr uint8_t kStatusGood = 0xC0;
constexpr uint8_t kStatusUncertain = 0x40;
constexpr uint8_t kStatusBad = 0x00;
// The low byte without the two limit bits.
constexpr uint8_t kSubStatusMask = 0xFC;

// The parenthesised name of a sub-status (the low byte without the limit
// bits), without a leading blank; null when it has no name. The sub-status
// keeps the main status bits, so each name belongs to one main status:
// 0xD8 is good, 0x44 to 0x58 uncertain, 0x04 to 0x20 bad.
const Char* subStatusName(uint8_t sub) {
  switch (sub) {
    case 0xD8:
      return OCT_T("(local override)");
    case 0x44:
      return OCT_T("(last usable)");
    case 0x50:
      return OCT_T("(sensor cal)");
    case 0x54:
      return OCT_T("(egu exceeded)");
    case 0x58:
      return OCT_T("(sub normal)");
    case 0x04:
      return OCT_T("(config error)");
    case 0x08:
      return OCT_T("(not connected)");
    case 0x0C:
      return OCT_T("(device failure)");
    case 0x10:
      return OCT_T("(sensor failure)");
    case 0x14:
      return OCT_T("(last known)");
    case 0x18:
      return OCT_T("(comm failure)");
    case 0x1C:
      return OCT_T("(out of service)");
    case 0x20:
      return OCT_T("(waiting for initial data)");
    default:
      return nullptr;
  }
}

}  // namespace

const Char* renderVariant(WString& out, const VARIANT& value, uint32_t lcid,
                          int32_t withFraction, int32_t boolAsOne,
                          int32_t semicolonSeparator) {
  out.clear();
  appendValue(out, value, lcid, withFraction, boolAsOne, semicolonSeparator);
  return out.c_str();
}

int variantDateToSystemTime(double date, SYSTEMTIME* st) {
  if (st == nullptr || !std::isfinite(date)) return 0;
  // The whole second at or before the date, and the milliseconds past it.
  const double seconds = toContinuousDays(date) * kSecondsPerDay;
  const double whole = std::floor(seconds + kSecondNoise);
  double milliseconds = std::floor((seconds - whole) * 1000.0 + 0.5);
  if (milliseconds < 0) milliseconds = 0;
  if (milliseconds > 999) milliseconds = 999;

  // The platform conversion rounds to the nearest second; it is handed a
  // date on the whole second, so its rounding cannot move it.
  SYSTEMTIME result;
  if (!VariantTimeToSystemTime(toOleDate(whole / kSecondsPerDay), &result)) {
    return 0;
  }
  result.wMilliseconds = static_cast<uint16_t>(milliseconds);
  *st = result;
  return 1;
}

const Char* qualityText(WString& out, uint16_t quality) {
  const uint8_t low = static_cast<uint8_t>(quality & 0xFF);
  const uint8_t sub = low & kSubStatusMask;
  out.clear();
  switch (low & kStatusMask) {
    case kStatusGood:
      out.append(OCT_T("GOOD"));
      break;
    case kStatusUncertain:
      out.append(OCT_T("UNCERTAIN"));
      break;
    case kStatusBad:
      out.append(OCT_T("BAD"));
      break;
    default: {
      Char buffer[32];
      appendFormatted(out, buffer, OCT_T(" QUALITY 0x%4.4X"), quality);
      return out.c_str();
    }
  }
  // The name is set off by a blank, except "(out of service)".
  if (const Char* name = subStatusName(sub)) {
    if (sub != 0x1C) out.push_back(' ');
    out.append(name);
  }
  return out.c_str();
}

const Char* qualityTextLocalized(WString& out, uint16_t quality,
                                 uint32_t /*language*/) {
  const uint8_t low = static_cast<uint8_t>(quality & 0xFF);
  const uint8_t sub = low & kSubStatusMask;
  out.clear();
  switch (low & kStatusMask) {
    case kStatusGood:
      out.append(OCT_T("GOOD "));
      break;
    case kStatusUncertain:
      out.append(OCT_T("UNCERTAIN "));
      break;
    case kStatusBad:
      out.append(OCT_T("BAD "));
      break;
    default: {
      Char buffer[32];
      appendFormatted(out, buffer, OCT_T("QUALITY 0x%4.4X"), quality);
      return out.c_str();
    }
  }
  if (const Char* name = subStatusName(sub)) out.append(name);
  return out.c_str();
}

}  // namespace octdb

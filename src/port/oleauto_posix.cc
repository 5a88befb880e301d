// The OLE Automation subset on platforms without OLE: BSTRs, one-dimensional
// SAFEARRAYs, VARIANT lifetime, VariantChangeTypeEx and the OLE date
// conversions.
//
// Every block lives on the C heap (malloc/free), so values made by a host can
// be released by the add-on and the other way round, even when each of them
// links its own copy of this library.
//
// Memory layouts:
//   BSTR       [uint32 byte length][characters][NUL unit]; the BSTR points at
//              the characters.
//   SAFEARRAY  one block: [12 spare bytes][uint32 element vartype][descriptor]
//              [padding to 16][elements]. The vartype sits 4 bytes before the
//              descriptor and FADF_HAVEVARTYPE is set, as on Windows.
//
// The texts VariantChangeTypeEx writes are described in octdb/oleauto.h.
// They are built without the C library's locale (std::to_chars), so a host
// that calls setlocale does not change them.

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "port/oleauto.h"

namespace {

// ---------------------------------------------------------------------------
// BSTR helpers

uint32_t* bstrPrefix(BSTR text) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) -
                                     sizeof(uint32_t));
}

// A new BSTR holding the ASCII characters of text; null when out of memory.
BSTR allocAscii(std::string_view text) {
  BSTR result = SysAllocStringLen(nullptr, static_cast<uint32_t>(text.size()));
  if (result == nullptr) return nullptr;
  for (size_t i = 0; i < text.size(); ++i) {
    result[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
  }
  return result;
}

// A copy of text with the same length (embedded NULs kept). A null text
// copies to null and reports success.
bool copyBstr(BSTR text, BSTR* out) {
  *out = nullptr;
  if (text == nullptr) return true;
  *out = SysAllocStringLen(text, SysStringLen(text));
  return *out != nullptr;
}

// ---------------------------------------------------------------------------
// SAFEARRAY helpers

// The block in front of every descriptor made by SafeArrayCreateVector.
struct ArrayHeader {
  uint32_t spare[3];
  uint32_t vartype;
  SAFEARRAY descriptor;
};
static_assert(offsetof(ArrayHeader, descriptor) == 16,
              "the vartype must sit 4 bytes before the descriptor");

constexpr size_t kDataOffset = (sizeof(ArrayHeader) + 15) / 16 * 16;

ArrayHeader* arrayHeader(SAFEARRAY* sa) {
  return reinterpret_cast<ArrayHeader*>(reinterpret_cast<char*>(sa) -
                                        offsetof(ArrayHeader, descriptor));
}

// Size in bytes of one element of type vt; 0 for types arrays cannot hold.
uint32_t elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// The address of the element at index, or null (with *hr set) when the
// arguments are bad or the index is out of bounds.
void* elementAt(SAFEARRAY* sa, const int32_t* indices, HRESULT* hr) {
  if (sa == nullptr || indices == nullptr || sa->cDims != 1) {
    *hr = E_INVALIDARG;
    return nullptr;
  }
  int64_t offset = static_cast<int64_t>(indices[0]) - sa->rgsabound[0].lLbound;
  if (offset < 0 ||
      offset >= static_cast<int64_t>(sa->rgsabound[0].cElements)) {
    *hr = DISP_E_BADINDEX;
    return nullptr;
  }
  *hr = S_OK;
  return static_cast<char*>(sa->pvData) +
         static_cast<size_t>(offset) * sa->cbElements;
}

// Releases what the elements own (BSTRs, VARIANT contents), leaving the
// elements null or empty.
void releaseElements(SAFEARRAY* sa) {
  uint32_t count = sa->rgsabound[0].cElements;
  if (sa->fFeatures & FADF_BSTR) {
    BSTR* items = static_cast<BSTR*>(sa->pvData);
    for (uint32_t i = 0; i < count; ++i) {
      SysFreeString(items[i]);
      items[i] = nullptr;
    }
  } else if (sa->fFeatures & FADF_VARIANT) {
    VARIANT* items = static_cast<VARIANT*>(sa->pvData);
    for (uint32_t i = 0; i < count; ++i) VariantClear(&items[i]);
  }
}

// A deep copy of source (null copies to null): a new vector of the same
// element type and bounds whose BSTRs and VARIANTs are copies of their own.
HRESULT copyArray(SAFEARRAY* source, SAFEARRAY** out) {
  *out = nullptr;
  if (source == nullptr) return S_OK;
  VARTYPE vt;
  HRESULT hr = SafeArrayGetVartype(source, &vt);
  if (FAILED(hr)) return hr;
  if (source->cDims != 1) return E_INVALIDARG;
  uint32_t count = source->rgsabound[0].cElements;
  SAFEARRAY* copy =
      SafeArrayCreateVector(vt, source->rgsabound[0].lLbound, count);
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (vt == VT_BSTR) {
    const BSTR* from = static_cast<const BSTR*>(source->pvData);
    BSTR* to = static_cast<BSTR*>(copy->pvData);
    for (uint32_t i = 0; i < count; ++i) {
      if (!copyBstr(from[i], &to[i])) {
        SafeArrayDestroy(copy);
        return E_OUTOFMEMORY;
      }
    }
  } else if (vt == VT_VARIANT) {
    const VARIANT* from = static_cast<const VARIANT*>(source->pvData);
    VARIANT* to = static_cast<VARIANT*>(copy->pvData);
    for (uint32_t i = 0; i < count; ++i) {
      hr = VariantCopy(&to[i], &from[i]);
      if (FAILED(hr)) {
        SafeArrayDestroy(copy);
        return hr;
      }
    }
  } else if (count > 0) {
    std::memcpy(copy->pvData, source->pvData,
                static_cast<size_t>(count) * copy->cbElements);
  }
  *out = copy;
  return S_OK;
}

// ---------------------------------------------------------------------------
// VARIANT type codes

// Bit t stands for base type t (all known base types are below 32).
constexpr uint32_t typeBit(VARTYPE t) { return uint32_t{1} << t; }

// The base types that hold a value of their own.
constexpr uint32_t kValueTypes =
    typeBit(VT_I2) | typeBit(VT_I4) | typeBit(VT_R4) | typeBit(VT_R8) |
    typeBit(VT_CY) | typeBit(VT_DATE) | typeBit(VT_BSTR) |
    typeBit(VT_DISPATCH) | typeBit(VT_ERROR) | typeBit(VT_BOOL) |
    typeBit(VT_UNKNOWN) | typeBit(VT_DECIMAL) | typeBit(VT_I1) |
    typeBit(VT_UI1) | typeBit(VT_UI2) | typeBit(VT_UI4) | typeBit(VT_I8) |
    typeBit(VT_UI8) | typeBit(VT_INT) | typeBit(VT_UINT);
// Valid without VT_ARRAY and VT_BYREF, and valid with one of them.
constexpr uint32_t kPlainTypes = kValueTypes | typeBit(VT_EMPTY) | typeBit(VT_NULL);
constexpr uint32_t kModifiedTypes = kValueTypes | typeBit(VT_VARIANT);
// The plain types whose VARIANT owns nothing, so that clearing one only
// empties it: all but VT_BSTR (VT_DISPATCH and VT_UNKNOWN hold no reference
// here, see VariantClear).
constexpr uint32_t kOwnerlessTypes = kPlainTypes & ~typeBit(VT_BSTR);

// True for a type code a VARIANT may carry: a known base type, optionally
// with VT_ARRAY or VT_BYREF. VT_VARIANT needs one of the two; VT_EMPTY and
// VT_NULL take neither.
bool isValidVartype(VARTYPE vt) {
  if (vt < 32) return (kPlainTypes >> vt) & 1;
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  const unsigned base = vt & VT_TYPEMASK;
  return base < 32 && ((kModifiedTypes >> base) & 1);
}

// ---------------------------------------------------------------------------
// Calendar: days counted from 1970-01-01 in the proleptic Gregorian calendar.

constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30
constexpr int kSecondsPerDay = 86400;

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int64_t days, int64_t* year, unsigned* month,
                   unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

bool isLeapYear(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(unsigned year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30,
                                     31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// ---------------------------------------------------------------------------
// Locales

enum class DateStyle {
  kUnitedStates,  // M/D/YYYY h:mm:ss AM
  kGerman,        // DD.MM.YYYY HH:MM:SS
  kDayMonthYear,  // DD/MM/YYYY HH:MM:SS
  kIsoDash,       // YYYY-MM-DD HH:MM:SS
  kYearSlash,     // YYYY/MM/DD HH:MM:SS
};

struct LocaleForm {
  char decimal;
  DateStyle date;
};

// The forms of the language in the low 16 bits of lcid; English (United
// States) for every language not listed.
LocaleForm localeForm(LCID lcid) {
  switch (lcid & 0xFFFF) {
    case 1031:  // German
      return {',', DateStyle::kGerman};
    case 1053:  // Swedish
      return {',', DateStyle::kIsoDash};
    case 1036:  // French
    case 1040:  // Italian
      return {',', DateStyle::kDayMonthYear};
    case 2052:  // Chinese (PRC)
      return {'.', DateStyle::kIsoDash};
    case 1041:  // Japanese
      return {'.', DateStyle::kYearSlash};
    default: return {'.', DateStyle::kUnitedStates};
  }
}

// ---------------------------------------------------------------------------
// Texts of values

template <typename T>
std::string integerText(T value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// value with at most digits significant digits (see octdb/oleauto.h).
// The general form with a precision is printf's "%.*G": it drops trailing
// zeros and chooses the exponent form exactly by the rule above. to_chars
// does not depend on the process's C locale. Writes value (finite, not 0)
// into out, which holds capacity characters (a 15-digit text takes at most
// 22), and returns the end.
char* generalText(double value, int digits, char decimal, char* out,
                  size_t capacity) {
  char* end = std::to_chars(out, out + capacity, value,
                            std::chars_format::general, digits)
                  .ptr;
  for (char* c = out; c != end; ++c) {
    if (*c == 'e') *c = 'E';
    if (*c == '.') *c = decimal;
  }
  return end;
}

std::string realText(double value, int digits, char decimal) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  char buffer[64];
  return std::string(buffer,
                     generalText(value, digits, decimal, buffer, sizeof(buffer)));
}

std::string currencyText(int64_t value, char decimal) {
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value)
                                      : static_cast<uint64_t>(value);
  std::string text = negative ? "-" : "";
  text += integerText(magnitude / 10000);
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction != 0) {
    char digits[5];
    std::snprintf(digits, sizeof(digits), "%04u", fraction);
    size_t length = 4;
    while (digits[length - 1] == '0') --length;
    text += decimal;
    text.append(digits, length);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Texts of numbers into a caller's buffer
//
// The same texts as realText and currencyText, built in a fixed buffer: no
// string, no heap. A real takes one multiplication by a power of ten in the
// common case instead of the exact decimal expansion that to_chars does for
// a precision.

// The longest text written here: "-1.23456789012345E-308" and the currency
// "-922337203685477.5808" fit easily.
constexpr size_t kNumberText = 40;

// The powers of ten a double holds exactly.
constexpr double kExactPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kLastExactPower = 22;

// Writes value's decimal digits backwards, ending at end; returns the first.
char* digitsBackwards(uint64_t value, char* end) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// The digit pairs "00" to "99".
struct DigitPairs {
  char chars[200];
  constexpr DigitPairs() : chars() {
    for (int i = 0; i < 100; ++i) {
      chars[2 * i] = static_cast<char>('0' + i / 10);
      chars[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Writes value as exactly count digits (zeros in front) ending at end.
void fixedDigits(uint32_t value, int count, char* end) {
  for (; count >= 2; count -= 2) {
    end -= 2;
    std::memcpy(end, kDigitPairs.chars + 2 * (value % 100), 2);
    value /= 100;
  }
  if (count == 1) end[-1] = static_cast<char>('0' + value);
}

// Writes the digits (7 or 15) of mantissa, which has exactly that many, into
// d and returns how many of them are left without the zeros at the end (at
// least one). The halves of a 15-digit mantissa are divided in 32 bits.
int writeMantissa(uint64_t mantissa, int digits, char* d) {
  int count = digits;
  if (digits == 15) {
    fixedDigits(static_cast<uint32_t>(mantissa / 100000000), 7, d + 7);
    const uint32_t low = static_cast<uint32_t>(mantissa % 100000000);
    if (low != 0) {
      fixedDigits(low, 8, d + 15);
    } else {
      count = 7;  // a short decimal: the low half is all zeros
    }
  } else {
    fixedDigits(static_cast<uint32_t>(mantissa), digits, d + digits);
  }
  while (d[count - 1] == '0') --count;  // the first digit is never 0
  return count;
}

// The decimal digits of magnitude (finite, above 0) rounded to digits
// significant digits (7 or 15), as printf's "%.*e" rounds the exact value:
// *mantissa has exactly digits digits and magnitude is about *mantissa times
// ten to the power *exponent - digits + 1. False when they cannot be had
// cheaply: a decimal exponent beyond the exact powers of ten (subnormals
// among them), or a value that lies so close to half a unit of the last digit that the
// rounding of the product could decide it (the caller then asks to_chars).
//
// Why one product is enough: y = magnitude * 10^j (or / 10^-j) for the j
// that brings y into [10^(digits-1), 10^digits) is rounded once, so it is
// off the exact product by at most half a unit in its last place, and that
// unit is at most 1/8 (y < 2^50). The fraction of y is a multiple of that
// unit, so unless it is exactly one half, the exact product lies on the same
// side of the half as y does and rounds to the same integer.
bool roundedDigits(double magnitude, int digits, uint64_t* mantissa,
                   int* exponent) {
#if FLT_EVAL_METHOD != 0
  // Products kept in a wider format would be rounded twice.
  (void)magnitude;
  (void)digits;
  (void)mantissa;
  (void)exponent;
  return false;
#else
  uint64_t bits;
  std::memcpy(&bits, &magnitude, sizeof(bits));
  const int biased = static_cast<int>(bits >> 52) & 0x7FF;
  // A first guess of the decimal exponent, within one of floor(e2 *
  // log10(2)); the loop below moves the scale until y is in range.
  const int binaryExponent = biased - 1023;
  int power = (binaryExponent * 78913 >> 18);
  const double lower = kExactPowersOfTen[digits - 1];
  const double upper = kExactPowersOfTen[digits];
  int scale = digits - 1 - power;
  double y = 0;
  for (int attempt = 0;; ++attempt) {
    if (scale > kLastExactPower || scale < -kLastExactPower || attempt == 4) {
      return false;
    }
    y = scale >= 0 ? magnitude * kExactPowersOfTen[scale]
                   : magnitude / kExactPowersOfTen[-scale];
    if (y >= upper) {
      --scale;
    } else if (y < lower) {
      ++scale;
    } else {
      break;
    }
  }
  uint64_t whole = static_cast<uint64_t>(y);
  const double fraction = y - static_cast<double>(whole);  // exact
  if (fraction == 0.5) return false;
  if (fraction > 0.5) ++whole;
  int decimalExponent = digits - 1 - scale;
  if (static_cast<double>(whole) == upper) {  // 9.99...95 rounds up
    whole = static_cast<uint64_t>(lower);
    ++decimalExponent;
  }
  *mantissa = whole;
  *exponent = decimalExponent;
  return true;
#endif
}

// printf's "%.*G" of value with digits significant digits into out (at
// least kNumberText characters), the point written as decimal; returns the
// end. NaN, the infinities and zeros as realText writes them.
char* writeReal(double value, int digits, char decimal, char* out) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, out);
  if (std::isinf(value)) {
    return value > 0 ? std::copy_n("Infinity", 8, out)
                     : std::copy_n("-Infinity", 9, out);
  }
  if (value == 0) {
    *out = '0';
    return out + 1;
  }
  uint64_t mantissa;
  int exponent;
  if (!roundedDigits(std::fabs(value), digits, &mantissa, &exponent)) {
    return generalText(value, digits, decimal, out, kNumberText);
  }
  // The significant digits without the zeros at their end.
  char d[16];
  int count = writeMantissa(mantissa, digits, d);

  char* o = out;
  if (value < 0) *o++ = '-';
  if (exponent < -4 || exponent >= digits) {
    // d.dddE+XX: at least two exponent digits.
    *o++ = d[0];
    if (count > 1) {
      *o++ = decimal;
      o = std::copy(d + 1, d + count, o);
    }
    *o++ = 'E';
    *o++ = exponent < 0 ? '-' : '+';
    const unsigned e = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (e < 10) *o++ = '0';
    char exponentBuffer[4];
    char* ed = digitsBackwards(e, exponentBuffer + sizeof(exponentBuffer));
    return std::copy(ed, exponentBuffer + sizeof(exponentBuffer), o);
  }
  if (exponent >= 0) {
    // The whole part, zeros where the digits end before the point.
    const int wholeDigits = exponent + 1;
    for (int i = 0; i < wholeDigits; ++i) *o++ = i < count ? d[i] : '0';
    if (count > wholeDigits) {
      *o++ = decimal;
      o = std::copy(d + wholeDigits, d + count, o);
    }
    return o;
  }
  *o++ = '0';
  *o++ = decimal;
  for (int i = -1; i > exponent; --i) *o++ = '0';
  return std::copy(d, d + count, o);
}

// currencyText into out (at least kNumberText characters); returns the end.
char* writeCurrency(int64_t value, char decimal, char* out) {
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value)
                                      : static_cast<uint64_t>(value);
  char* o = out;
  if (negative) *o++ = '-';
  char wholeBuffer[20];
  const char* w = digitsBackwards(magnitude / 10000,
                                  wholeBuffer + sizeof(wholeBuffer));
  o = std::copy(w, static_cast<const char*>(wholeBuffer + sizeof(wholeBuffer)), o);
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction != 0) {
    int length = 4;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --length;
    }
    *o++ = decimal;
    char fractionBuffer[4];
    // Zeros in front to length digits.
    for (int i = length - 1; i >= 0; --i) {
      fractionBuffer[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    o = std::copy(fractionBuffer, fractionBuffer + length, o);
  }
  return o;
}

// The locale's text of an OLE date. The date part is left out for dates on
// 1899-12-30 (the day of date 0), the time part for midnight on any other
// day. Fails (false) for dates outside the years 100 to 9999.
bool dateText(DATE date, DateStyle style, std::string* out) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return false;
  const bool showDate = !(st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30);
  const bool showTime =
      !showDate || st.wHour != 0 || st.wMinute != 0 || st.wSecond != 0;
  char datePart[32] = "";
  char timePart[32] = "";
  const unsigned y = st.wYear, m = st.wMonth, d = st.wDay;
  switch (style) {
    case DateStyle::kUnitedStates:
      std::snprintf(datePart, sizeof(datePart), "%u/%u/%04u", m, d, y);
      break;
    case DateStyle::kGerman:
      std::snprintf(datePart, sizeof(datePart), "%02u.%02u.%04u", d, m, y);
      break;
    case DateStyle::kDayMonthYear:
      std::snprintf(datePart, sizeof(datePart), "%02u/%02u/%04u", d, m, y);
      break;
    case DateStyle::kIsoDash:
      std::snprintf(datePart, sizeof(datePart), "%04u-%02u-%02u", y, m, d);
      break;
    case DateStyle::kYearSlash:
      std::snprintf(datePart, sizeof(datePart), "%04u/%02u/%02u", y, m, d);
      break;
  }
  if (style == DateStyle::kUnitedStates) {
    const unsigned hour12 = st.wHour % 12 == 0 ? 12u : st.wHour % 12u;
    std::snprintf(timePart, sizeof(timePart), "%u:%02u:%02u %s", hour12,
                  unsigned{st.wMinute}, unsigned{st.wSecond},
                  st.wHour < 12 ? "AM" : "PM");
  } else {
    std::snprintf(timePart, sizeof(timePart), "%02u:%02u:%02u",
                  unsigned{st.wHour}, unsigned{st.wMinute},
                  unsigned{st.wSecond});
  }
  out->clear();
  if (showDate) *out += datePart;
  if (showDate && showTime) *out += ' ';
  if (showTime) *out += timePart;
  return true;
}

// The text of a scalar of any type VariantChangeTypeEx turns into VT_BSTR
// (VT_BSTR itself is copied by the caller).
HRESULT valueText(const VARIANT& v, LCID lcid, uint16_t flags,
                  std::string* out) {
  const LocaleForm form = localeForm(lcid);
  switch (v.vt) {
    case VT_EMPTY: out->clear(); return S_OK;
    case VT_I1:
      *out = integerText(static_cast<int>(static_cast<signed char>(v.cVal)));
      return S_OK;
    case VT_I2: *out = integerText(v.iVal); return S_OK;
    case VT_I4: *out = integerText(v.lVal); return S_OK;
    case VT_INT: *out = integerText(v.intVal); return S_OK;
    case VT_I8: *out = integerText(v.llVal); return S_OK;
    case VT_UI1: *out = integerText(unsigned{v.bVal}); return S_OK;
    case VT_UI2: *out = integerText(unsigned{v.uiVal}); return S_OK;
    case VT_UI4: *out = integerText(v.ulVal); return S_OK;
    case VT_UINT: *out = integerText(v.uintVal); return S_OK;
    case VT_UI8: *out = integerText(v.ullVal); return S_OK;
    case VT_R4: *out = realText(v.fltVal, 7, form.decimal); return S_OK;
    case VT_R8: *out = realText(v.dblVal, 15, form.decimal); return S_OK;
    case VT_CY: *out = currencyText(v.cyVal.int64, form.decimal); return S_OK;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        *out = v.boolVal != 0 ? "True" : "False";
      } else {
        *out = v.boolVal != 0 ? "-1" : "0";
      }
      return S_OK;
    case VT_DATE: return dateText(v.date, form.date, out) ? S_OK : E_INVALIDARG;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// ---------------------------------------------------------------------------
// Numeric conversions

struct Number {
  enum class Kind { kSigned, kUnsigned, kReal, kCurrency };
  Kind kind = Kind::kSigned;
  int64_t integer = 0;   // kSigned, and kCurrency (value times 10000)
  uint64_t natural = 0;  // kUnsigned
  double real = 0;       // kReal

  static Number Signed(int64_t v) { return {Kind::kSigned, v, 0, 0}; }
  static Number Unsigned(uint64_t v) { return {Kind::kUnsigned, 0, v, 0}; }
  static Number Real(double v) { return {Kind::kReal, 0, 0, v}; }
  static Number Currency(int64_t v) { return {Kind::kCurrency, v, 0, 0}; }
};

// The value of a numeric scalar (VT_EMPTY counts as 0, VT_BOOL as -1 or 0,
// VT_DATE as its day number); false for every other type.
bool loadNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY: *n = Number::Signed(0); return true;
    case VT_I1:
      *n = Number::Signed(static_cast<signed char>(v.cVal));
      return true;
    case VT_I2: *n = Number::Signed(v.iVal); return true;
    case VT_I4: *n = Number::Signed(v.lVal); return true;
    case VT_INT: *n = Number::Signed(v.intVal); return true;
    case VT_I8: *n = Number::Signed(v.llVal); return true;
    case VT_BOOL: *n = Number::Signed(v.boolVal); return true;
    case VT_UI1: *n = Number::Unsigned(v.bVal); return true;
    case VT_UI2: *n = Number::Unsigned(v.uiVal); return true;
    case VT_UI4: *n = Number::Unsigned(v.ulVal); return true;
    case VT_UINT: *n = Number::Unsigned(v.uintVal); return true;
    case VT_UI8: *n = Number::Unsigned(v.ullVal); return true;
    case VT_R4: *n = Number::Real(v.fltVal); return true;
    case VT_R8: *n = Number::Real(v.dblVal); return true;
    case VT_DATE: *n = Number::Real(v.date); return true;
    case VT_CY: *n = Number::Currency(v.cyVal.int64); return true;
    default: return false;
  }
}

// Rounds to the nearest integer, halves to the even neighbour (as OLE
// rounds when it turns reals into integers).
double roundHalfEven(double x) {
  const double below = std::floor(x);
  const double diff = x - below;
  if (diff > 0.5) return below + 1;
  if (diff < 0.5) return below;
  return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

// The currency value (times 10000) as a whole number, halves to even.
int64_t currencyToInteger(int64_t cy) {
  int64_t whole = cy / 10000;
  const int64_t rest = cy % 10000;
  const int64_t absRest = rest < 0 ? -rest : rest;
  if (absRest > 5000 || (absRest == 5000 && whole % 2 != 0)) {
    whole += rest < 0 ? -1 : 1;
  }
  return whole;
}

double toReal(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kSigned: return static_cast<double>(n.integer);
    case Number::Kind::kUnsigned: return static_cast<double>(n.natural);
    case Number::Kind::kCurrency: return static_cast<double>(n.integer) / 10000;
    case Number::Kind::kReal: break;
  }
  return n.real;
}

// n as a signed or unsigned 64-bit integer, or DISP_E_OVERFLOW.
HRESULT toSigned(const Number& n, int64_t* out) {
  switch (n.kind) {
    case Number::Kind::kSigned: *out = n.integer; return S_OK;
    case Number::Kind::kUnsigned:
      if (n.natural > static_cast<uint64_t>(INT64_MAX)) return DISP_E_OVERFLOW;
      *out = static_cast<int64_t>(n.natural);
      return S_OK;
    case Number::Kind::kCurrency:
      *out = currencyToInteger(n.integer);
      return S_OK;
    case Number::Kind::kReal: {
      const double r = roundHalfEven(n.real);
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) {
        return DISP_E_OVERFLOW;  // NaN fails here too
      }
      *out = static_cast<int64_t>(r);
      return S_OK;
    }
  }
  return DISP_E_OVERFLOW;
}

HRESULT toUnsigned(const Number& n, uint64_t* out) {
  if (n.kind == Number::Kind::kUnsigned) {
    *out = n.natural;
    return S_OK;
  }
  if (n.kind == Number::Kind::kReal) {
    const double r = roundHalfEven(n.real);
    if (!(r >= 0 && r < 18446744073709551616.0)) return DISP_E_OVERFLOW;
    *out = static_cast<uint64_t>(r);
    return S_OK;
  }
  int64_t value;
  HRESULT hr = toSigned(n, &value);
  if (FAILED(hr)) return hr;
  if (value < 0) return DISP_E_OVERFLOW;
  *out = static_cast<uint64_t>(value);
  return S_OK;
}

HRESULT toCurrency(const Number& n, int64_t* out) {
  constexpr int64_t kLimit = INT64_MAX / 10000;
  switch (n.kind) {
    case Number::Kind::kCurrency: *out = n.integer; return S_OK;
    case Number::Kind::kSigned:
      if (n.integer > kLimit || n.integer < -kLimit) return DISP_E_OVERFLOW;
      *out = n.integer * 10000;
      return S_OK;
    case Number::Kind::kUnsigned:
      if (n.natural > static_cast<uint64_t>(kLimit)) return DISP_E_OVERFLOW;
      *out = static_cast<int64_t>(n.natural) * 10000;
      return S_OK;
    case Number::Kind::kReal: {
      const double r = roundHalfEven(n.real * 10000);
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) {
        return DISP_E_OVERFLOW;
      }
      *out = static_cast<int64_t>(r);
      return S_OK;
    }
  }
  return DISP_E_OVERFLOW;
}

bool isNonZero(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kSigned:
    case Number::Kind::kCurrency: return n.integer != 0;
    case Number::Kind::kUnsigned: return n.natural != 0;
    case Number::Kind::kReal: break;
  }
  return n.real != 0;
}

// Stores n as a scalar of type vt into out (an empty VARIANT).
HRESULT storeNumber(const Number& n, VARTYPE vt, VARIANT* out) {
  int64_t s = 0;
  uint64_t u = 0;
  HRESULT hr = S_OK;
  auto signedIn = [&](int64_t low, int64_t high) {
    hr = toSigned(n, &s);
    if (SUCCEEDED(hr) && (s < low || s > high)) hr = DISP_E_OVERFLOW;
    return SUCCEEDED(hr);
  };
  auto unsignedUpTo = [&](uint64_t high) {
    hr = toUnsigned(n, &u);
    if (SUCCEEDED(hr) && u > high) hr = DISP_E_OVERFLOW;
    return SUCCEEDED(hr);
  };
  switch (vt) {
    case VT_I1:
      if (signedIn(INT8_MIN, INT8_MAX)) out->cVal = static_cast<char>(s);
      break;
    case VT_I2:
      if (signedIn(INT16_MIN, INT16_MAX)) out->iVal = static_cast<int16_t>(s);
      break;
    case VT_I4:
      if (signedIn(INT32_MIN, INT32_MAX)) out->lVal = static_cast<int32_t>(s);
      break;
    case VT_INT:
      if (signedIn(INT32_MIN, INT32_MAX)) out->intVal = static_cast<int32_t>(s);
      break;
    case VT_I8:
      if (signedIn(INT64_MIN, INT64_MAX)) out->llVal = s;
      break;
    case VT_UI1:
      if (unsignedUpTo(UINT8_MAX)) out->bVal = static_cast<uint8_t>(u);
      break;
    case VT_UI2:
      if (unsignedUpTo(UINT16_MAX)) out->uiVal = static_cast<uint16_t>(u);
      break;
    case VT_UI4:
      if (unsignedUpTo(UINT32_MAX)) out->ulVal = static_cast<uint32_t>(u);
      break;
    case VT_UINT:
      if (unsignedUpTo(UINT32_MAX)) out->uintVal = static_cast<uint32_t>(u);
      break;
    case VT_UI8:
      if (unsignedUpTo(UINT64_MAX)) out->ullVal = u;
      break;
    case VT_R4: {
      const double r = toReal(n);
      if (std::isfinite(r) && std::fabs(r) > FLT_MAX) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(r);
      break;
    }
    case VT_R8: out->dblVal = toReal(n); break;
    case VT_DATE: {
      const double r = toReal(n);
      if (!(r > -657435.0 && r < 2958466.0)) return DISP_E_OVERFLOW;
      out->date = r;
      break;
    }
    case VT_CY:
      hr = toCurrency(n, &s);
      if (SUCCEEDED(hr)) out->cyVal.int64 = s;
      break;
    case VT_BOOL:
      out->boolVal = isNonZero(n) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) return hr;
  out->vt = vt;
  return S_OK;
}

// The conversion of src (a valid, different type) to vt into result, an
// empty VARIANT that is left empty on failure.
HRESULT convert(const VARIANT& src, LCID lcid, uint16_t flags, VARTYPE vt,
                VARIANT* result) {
  if (vt == VT_EMPTY) return S_OK;
  if (src.vt == VT_NULL || (src.vt & (VT_ARRAY | VT_BYREF)) ||
      (vt & (VT_ARRAY | VT_BYREF))) {
    return DISP_E_TYPEMISMATCH;
  }
  if (vt == VT_BSTR) {
    std::string text;
    HRESULT hr = valueText(src, lcid, flags, &text);
    if (FAILED(hr)) return hr;
    BSTR bstr = allocAscii(text);
    if (bstr == nullptr) return E_OUTOFMEMORY;
    result->vt = VT_BSTR;
    result->bstrVal = bstr;
    return S_OK;
  }
  Number n;
  if (!loadNumber(src, &n)) return DISP_E_TYPEMISMATCH;
  return storeNumber(n, vt, result);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// BSTR

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  size_t length = 0;
  while (text[length] != 0) ++length;
  if (length > UINT32_MAX) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // The byte length must fit the 32-bit prefix.
  if (length >
      (UINT32_MAX - sizeof(uint32_t) - sizeof(OLECHAR)) / sizeof(OLECHAR)) {
    return nullptr;
  }
  const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  char* block = static_cast<char*>(
      std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t byteLength = static_cast<uint32_t>(bytes);
  std::memcpy(block, &byteLength, sizeof(byteLength));
  BSTR result = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
  if (text != nullptr) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[length] = 0;
  return result;
}

uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t byteLength;
  std::memcpy(&byteLength, bstrPrefix(text), sizeof(byteLength));
  return byteLength / sizeof(OLECHAR);
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(bstrPrefix(text));
}

// ---------------------------------------------------------------------------
// SAFEARRAY

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound,
                                 uint32_t elements) {
  const uint32_t size = elementSize(vt);
  if (size == 0) return nullptr;
  // The upper bound must stay representable.
  if (static_cast<int64_t>(lowerBound) + elements - 1 > INT32_MAX) {
    return nullptr;
  }
  if (elements > (SIZE_MAX - kDataOffset) / size) return nullptr;
  const size_t dataBytes = static_cast<size_t>(elements) * size;
  char* block = static_cast<char*>(std::calloc(1, kDataOffset + dataBytes));
  if (block == nullptr) return nullptr;
  ArrayHeader* header = reinterpret_cast<ArrayHeader*>(block);
  header->vartype = vt;
  SAFEARRAY* sa = &header->descriptor;
  sa->cDims = 1;
  sa->fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) sa->fFeatures |= FADF_BSTR;
  if (vt == VT_VARIANT) sa->fFeatures |= FADF_VARIANT;
  sa->cbElements = size;
  sa->cLocks = 0;
  sa->pvData = block + kDataOffset;
  sa->rgsabound[0].cElements = elements;
  sa->rgsabound[0].lLbound = lowerBound;
  return sa;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* sa, uint32_t dim, int32_t* bound) {
  if (sa == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1 || sa->cDims != 1) return DISP_E_BADINDEX;
  *bound = sa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* sa, uint32_t dim, int32_t* bound) {
  if (sa == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1 || sa->cDims != 1) return DISP_E_BADINDEX;
  *bound = static_cast<int32_t>(static_cast<int64_t>(sa->rgsabound[0].lLbound) +
                                sa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* sa, int32_t* indices, void* out) {
  if (out == nullptr) return E_INVALIDARG;
  HRESULT hr;
  void* element = elementAt(sa, indices, &hr);
  if (element == nullptr) return hr;
  if (sa->fFeatures & FADF_BSTR) {
    BSTR copy;
    if (!copyBstr(*static_cast<BSTR*>(element), &copy)) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(out) = copy;
  } else if (sa->fFeatures & FADF_VARIANT) {
    // The caller's VARIANT is taken as uninitialised and overwritten.
    VARIANT* target = static_cast<VARIANT*>(out);
    VariantInit(target);
    return VariantCopy(target, static_cast<VARIANT*>(element));
  } else {
    std::memcpy(out, element, sa->cbElements);
  }
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* sa, int32_t* indices, void* in) {
  HRESULT hr;
  void* element = elementAt(sa, indices, &hr);
  if (element == nullptr) return hr;
  if (sa->fFeatures & FADF_BSTR) {
    // As on Windows, in is the BSTR itself (null is a valid BSTR).
    BSTR copy;
    if (!copyBstr(static_cast<BSTR>(in), &copy)) return E_OUTOFMEMORY;
    BSTR* slot = static_cast<BSTR*>(element);
    SysFreeString(*slot);
    *slot = copy;
    return S_OK;
  }
  if (in == nullptr) return E_INVALIDARG;
  if (sa->fFeatures & FADF_VARIANT) {
    // Copy first, so that a failing copy leaves the element as it was.
    VARIANT copy;
    VariantInit(&copy);
    hr = VariantCopy(&copy, static_cast<VARIANT*>(in));
    if (FAILED(hr)) return hr;
    VARIANT* slot = static_cast<VARIANT*>(element);
    VariantClear(slot);
    *slot = copy;
    return S_OK;
  }
  std::memcpy(element, in, sa->cbElements);
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* sa) {
  if (sa == nullptr) return S_OK;
  if (sa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  releaseElements(sa);
  std::free(arrayHeader(sa));
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt) {
  if (sa == nullptr || vt == nullptr) return E_INVALIDARG;
  if (sa->fFeatures & FADF_HAVEVARTYPE) {
    *vt = static_cast<VARTYPE>(arrayHeader(sa)->vartype);
  } else if (sa->fFeatures & FADF_BSTR) {
    *vt = VT_BSTR;
  } else if (sa->fFeatures & FADF_VARIANT) {
    *vt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// VARIANT

void VariantInit(VARIANTARG* v) {
  v->vt = VT_EMPTY;
  v->wReserved1 = 0;
  v->wReserved2 = 0;
  v->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  // The plain scalars first: nothing to release.
  if (v->vt < 32 && ((kOwnerlessTypes >> v->vt) & 1)) {
    v->vt = VT_EMPTY;
    std::memset(&v->brecVal, 0, sizeof(v->brecVal));
    return S_OK;
  }
  if (!isValidVartype(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    }
    // VT_DISPATCH and VT_UNKNOWN hold no reference here: there is no COM
    // to release it with.
  }
  v->vt = VT_EMPTY;
  std::memset(&v->brecVal, 0, sizeof(v->brecVal));
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  if (dst == src) return S_OK;
  if (!isValidVartype(src->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) return hr;
  if (src->vt & VT_BYREF) {
    *dst = *src;  // by-reference values share the referenced storage
  } else if (src->vt & VT_ARRAY) {
    SAFEARRAY* copy;
    hr = copyArray(src->parray, &copy);
    if (FAILED(hr)) return hr;
    *dst = *src;
    dst->parray = copy;
  } else if (src->vt == VT_BSTR) {
    BSTR copy;
    if (!copyBstr(src->bstrVal, &copy)) return E_OUTOFMEMORY;
    *dst = *src;
    dst->bstrVal = copy;
  } else {
    *dst = *src;
  }
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID lcid,
                            uint16_t flags, VARTYPE vt) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  if (!isValidVartype(src->vt) || !isValidVartype(vt)) {
    return DISP_E_BADVARTYPE;
  }
  // Build the result aside: dst may be src, and a failure leaves dst as it
  // was.
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = src->vt == vt ? VariantCopy(&result, src)
                             : convert(*src, lcid, flags, vt, &result);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dst = result;
  return S_OK;
}

// ---------------------------------------------------------------------------
// OLE dates: days since 1899-12-30, the fraction is the time of day. For
// negative dates the whole part counts days backwards while the fraction
// still runs forwards: -1.25 is 1899-12-29 06:00.

int VariantTimeToSystemTime(double vtime, SYSTEMTIME* st) {
  if (st == nullptr || !(vtime > -657435.0 && vtime < 2958466.0)) return 0;
  const double whole = std::trunc(vtime);
  const double fraction = std::fabs(vtime - whole);
  int64_t day = static_cast<int64_t>(whole);
  // Rounded to the nearest whole second; 24:00:00 is the next day's
  // midnight.
  int64_t seconds =
      static_cast<int64_t>(std::floor(fraction * kSecondsPerDay + 0.5));
  if (seconds >= kSecondsPerDay) {
    seconds -= kSecondsPerDay;
    day += 1;
  }
  int64_t year;
  unsigned month, dayOfMonth;
  civilFromDays(day + kOleEpochDays, &year, &month, &dayOfMonth);
  if (year < 100 || year > 9999) return 0;
  st->wYear = static_cast<uint16_t>(year);
  st->wMonth = static_cast<uint16_t>(month);
  st->wDay = static_cast<uint16_t>(dayOfMonth);
  // 1899-12-30 was a Saturday (6; Sunday is 0).
  st->wDayOfWeek = static_cast<uint16_t>(((day % 7) + 7 + 6) % 7);
  st->wHour = static_cast<uint16_t>(seconds / 3600);
  st->wMinute = static_cast<uint16_t>(seconds / 60 % 60);
  st->wSecond = static_cast<uint16_t>(seconds % 60);
  st->wMilliseconds = 0;
  return 1;
}

int SystemTimeToVariantTime(SYSTEMTIME* st, double* vtime) {
  if (st == nullptr || vtime == nullptr) return 0;
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > daysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59) {
    return 0;
  }
  // Milliseconds and the day of the week are ignored.
  const int64_t day =
      daysFromCivil(st->wYear, st->wMonth, st->wDay) - kOleEpochDays;
  const double time =
      (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / kSecondsPerDay;
  *vtime = day >= 0 ? static_cast<double>(day) + time
                    : static_cast<double>(day) - time;
  return 1;
}

}  // extern "C"

namespace octdb::port {

HRESULT variantToText(const VARIANT& value, LCID lcid, OLECHAR* buffer,
                      size_t capacity, size_t* length) {
  *length = 0;
  char text[kNumberText];
  const char* end = text;
  switch (value.vt) {
    case VT_EMPTY: return S_OK;
    case VT_R4:
      end = writeReal(value.fltVal, 7, localeForm(lcid).decimal, text);
      break;
    case VT_R8:
      end = writeReal(value.dblVal, 15, localeForm(lcid).decimal, text);
      break;
    case VT_CY:
      end = writeCurrency(value.cyVal.int64, localeForm(lcid).decimal, text);
      break;
    default: {
      // Everything else as the conversion hands it over.
      VARIANT converted;
      VariantInit(&converted);
      const HRESULT hr =
          VariantChangeTypeEx(&converted, &value, lcid, 0, VT_BSTR);
      if (FAILED(hr)) return hr;
      size_t n = 0;
      if (converted.vt == VT_BSTR && converted.bstrVal != nullptr) {
        while (n < capacity && converted.bstrVal[n] != 0) {
          buffer[n] = converted.bstrVal[n];
          ++n;
        }
      }
      VariantClear(&converted);
      *length = n;
      return S_OK;
    }
  }
  const size_t n = std::min(static_cast<size_t>(end - text), capacity);
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
  }
  *length = n;
  return S_OK;
}

}  // namespace octdb::port

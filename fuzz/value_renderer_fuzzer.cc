// Fuzzes the rendering of item values and qualities as statement text.
//
// Input: the rendering options (locale, fraction, boolean and separator
// flags), a quality word, then one VARIANT built by variant_builder.h:
// scalars of every type code, BSTRs, vectors of every element type, nested
// VARIANT vectors, misnamed arrays.
//
// Checked besides the sanitizers (use after free, overruns of the element
// buffers, leaks of fetched strings and elements): the text equals the one
// the rendering rules give, worked out here independently for integers,
// booleans, texts, dates, unsupported codes and the array form (only the
// OLE text conversion of floating-point and currency values is taken from
// OLE Automation itself, cut to its length limit); the date split keeps the
// date to the millisecond; the quality texts have their fixed forms.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "actions/value_renderer.h"
#include "fuzz_support.h"
#include "host/item_values.h"
#include "port/format.h"
#include "variant_builder.h"

namespace octdb::fuzz {
namespace {

constexpr uint32_t kLocales[] = {1033, 1031, 1053, 1036, 1040, 2052, 1041};

WString ascii(const std::string& s) { return port::fromAscii(s); }

std::string twoDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// The locale form of a date, from its calendar fields.
WString expectedDate(const SYSTEMTIME& st, uint32_t lcid, int32_t withFraction) {
  const bool fraction = withFraction == 1;
  char micro[16];
  std::snprintf(micro, sizeof micro, "%06d", st.wMilliseconds * 1000);
  const std::string h = twoDigits(st.wHour);
  const std::string m = twoDigits(st.wMinute);
  const std::string s = twoDigits(st.wSecond);
  const std::string day = twoDigits(st.wDay);
  const std::string month = twoDigits(st.wMonth);
  const std::string year = twoDigits(st.wYear);
  std::string time;
  std::string date;
  switch (lcid) {
    case 1031:
      time = h + ":" + m + ":" + s + (fraction ? std::string(",") + micro : "");
      date = day + "." + month + "." + year;
      break;
    case 1053:
      time = h + ":" + m + ":" + s + (fraction ? std::string(",") + micro : "");
      date = year + "-" + month + "-" + day;
      break;
    case 1036:
      time = h + ":" + m + ":" + s + (fraction ? std::string(".") + micro : "");
      date = day + "/" + month + "/" + year;
      break;
    case 1040:
      time = h + "." + m + "." + s + (fraction ? std::string(".") + micro : "");
      date = day + "/" + month + "/" + year;
      break;
    case 1041:
      time = h + ":" + m + ":" + s + (fraction ? std::string(".") + micro : "");
      date = year + "/" + month + "/" + day;
      break;
    case 2052:
      time = h + ":" + m + ":" + s + (fraction ? std::string(".") + micro : "");
      date = year + "-" + month + "-" + day;
      break;
    default: {
      // Twelve hours: 0 to 11 AM as they are, 12 PM, 13 to 23 minus 12 PM.
      const int hour = st.wHour > 12 ? st.wHour - 12 : st.wHour;
      time = twoDigits(hour) + ":" + m + ":" + s +
             (fraction ? std::string(".") + micro : "") + (st.wHour >= 12 ? " PM" : " AM");
      date = month + "/" + day + "/" + year;
      break;
    }
  }
  return ascii(date + " " + time);
}

// The OLE text of a floating-point or currency value, cut to limit units
// (0: whole); empty when the conversion fails.
WString expectedConverted(const VARIANT& value, uint32_t lcid, size_t limit) {
  VARIANT text;
  VariantInit(&text);
  WString result;
  if (SUCCEEDED(VariantChangeTypeEx(&text, &value, lcid, 0, VT_BSTR)) &&
      text.vt == VT_BSTR && text.bstrVal != nullptr) {
    result = text.bstrVal;  // up to its first NUL
    if (limit != 0 && result.size() > limit) result.resize(limit);
  }
  VariantClear(&text);
  return result;
}

size_t elementSize(VARTYPE type) {
  switch (type) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

WString expected(const VARIANT& value, uint32_t lcid, int32_t withFraction,
                 int32_t boolAsOne, int32_t semicolonSeparator);

WString expectedArray(const VARIANT& value, uint32_t lcid, int32_t withFraction,
                      int32_t semicolonSeparator) {
  const VARTYPE type = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
  const SAFEARRAY* array = value.parray;
  if (array == nullptr || array->cDims != 1) return WString();
  // Elements of another size or ownership than the code names: nothing.
  if (array->cbElements != elementSize(type) ||
      ((array->fFeatures & FADF_BSTR) != 0) != (type == VT_BSTR) ||
      ((array->fFeatures & FADF_VARIANT) != 0) != (type == VT_VARIANT)) {
    return WString();
  }
  const int64_t lower = array->rgsabound[0].lLbound;
  const int64_t upper = lower + static_cast<int64_t>(array->rgsabound[0].cElements) - 1;
  // An empty vector at the lowest index has no upper bound that fits.
  if (upper < std::numeric_limits<int32_t>::min()) return WString();
  WString text = ascii("[" + std::to_string(lower) + "," + std::to_string(upper) + "] (");
  const WString separator = ascii(semicolonSeparator != 0 ? "; " : ", ");
  for (int64_t i = 0; i < static_cast<int64_t>(array->rgsabound[0].cElements); ++i) {
    const unsigned char* at =
        static_cast<const unsigned char*>(array->pvData) + i * array->cbElements;
    VARIANT element;
    VariantInit(&element);
    if (type == VT_VARIANT) {
      std::memcpy(&element, at, sizeof element);  // borrowed, not owned
      text += expected(element, lcid, 0, 0, 1);
    } else {
      std::memcpy(&element.llVal, at, array->cbElements);
      element.vt = type;
      if (type == VT_BOOL) {
        text += ascii(element.boolVal == 0 ? "0" : "-1");  // never 1 in arrays
      } else {
        text += expected(element, lcid, withFraction, 0, semicolonSeparator);
      }
    }
    if (i + 1 < static_cast<int64_t>(array->rgsabound[0].cElements)) text += separator;
  }
  text.push_back(u')');
  return text;
}

WString expected(const VARIANT& value, uint32_t lcid, int32_t withFraction,
                 int32_t boolAsOne, int32_t semicolonSeparator) {
  switch (value.vt) {
    case VT_EMPTY: return WString();
    case VT_I1: return ascii(std::to_string(static_cast<signed char>(value.cVal)));
    case VT_I2: return ascii(std::to_string(value.iVal));
    case VT_I4: return ascii(std::to_string(value.lVal));
    case VT_INT: return ascii(std::to_string(value.intVal));
    case VT_UI1: return ascii(std::to_string(value.bVal));
    case VT_UI2: return ascii(std::to_string(value.uiVal));
    case VT_UI4: return ascii(std::to_string(value.ulVal));
    case VT_UINT: return ascii(std::to_string(value.uintVal));
    case VT_I8: return ascii(std::to_string(value.llVal));
    case VT_UI8: return ascii(std::to_string(value.ullVal));
    case VT_R4: return expectedConverted(value, lcid, 25);
    case VT_R8: return expectedConverted(value, lcid, 50);
    case VT_CY: return expectedConverted(value, lcid, 0);
    case VT_DATE: {
      SYSTEMTIME st;
      if (variantDateToSystemTime(value.date, &st) != 1) return WString();
      return expectedDate(st, lcid, withFraction);
    }
    case VT_BSTR: return value.bstrVal != nullptr ? WString(value.bstrVal) : WString();
    case VT_BOOL:
      return ascii(value.boolVal == 0 ? "0" : boolAsOne == 1 ? "1" : "-1");
    default: break;
  }
  if ((value.vt & VT_ARRAY) != 0 && (value.vt & VT_BYREF) == 0 &&
      elementSize(static_cast<VARTYPE>(value.vt & ~VT_ARRAY)) != 0) {
    return expectedArray(value, lcid, withFraction, semicolonSeparator);
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "VARIANT vt; 0x%08X", value.vt);
  return ascii(buffer);
}

// Days since 1899-12-30 on a continuous scale (OLE dates before that day
// count their fraction forwards).
double continuousDays(double date) {
  if (date >= 0) return date;
  const double day = std::ceil(date);
  return day + (day - date);
}

void checkDateSplit(double date) {
  SYSTEMTIME st;
  std::memset(&st, 0xAB, sizeof st);
  const int ok = variantDateToSystemTime(date, &st);
  // Inside the years 100 to 9999 every finite date has a calendar form.
  if (std::isfinite(date) && date > -657434.0 && date < 2958465.0) {
    FUZZ_CHECK(ok == 1, "no calendar form for the date " + std::to_string(date));
  }
  if (ok != 1) return;
  FUZZ_CHECK(st.wYear >= 100 && st.wYear <= 9999 && st.wMonth >= 1 && st.wMonth <= 12 &&
                 st.wDay >= 1 && st.wDay <= 31 && st.wHour <= 23 && st.wMinute <= 59 &&
                 st.wSecond <= 59 && st.wMilliseconds <= 999,
             "calendar fields out of range for " + std::to_string(date));
  SYSTEMTIME whole = st;
  whole.wMilliseconds = 0;
  double back = 0;
  FUZZ_CHECK(SystemTimeToVariantTime(&whole, &back) == 1, "fields do not convert back");
  const double seconds = continuousDays(date) * 86400.0;
  const double split = continuousDays(back) * 86400.0 + st.wMilliseconds / 1000.0;
  // The whole second at or before the date, and the milliseconds rounded
  // (999 at most): within a millisecond, plus the precision of the double.
  const double tolerance = 1.0e-3 + std::fabs(seconds) * 1e-15 * 8;
  FUZZ_CHECK(std::fabs(seconds - split) <= tolerance,
             "the split of " + std::to_string(date) + " is off by " +
                 std::to_string(seconds - split) + " s");
}

void checkQuality(uint16_t quality) {
  WString out = ascii("garbage");
  const Char* text = qualityText(out, quality);
  FUZZ_CHECK(text == out.c_str(), "qualityText returns another text");
  const uint8_t low = quality & 0xFF;
  const uint8_t status = low & 0xC0;
  const WStringView t(out);
  if (status == 0x80) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " QUALITY 0x%04X", quality);
    FUZZ_CHECK(t == WStringView(ascii(buffer)), "quality text " + show(t));
  } else {
    const char* main = status == 0xC0 ? "GOOD" : status == 0x40 ? "UNCERTAIN" : "BAD";
    FUZZ_CHECK(t.substr(0, std::strlen(main)) == WStringView(ascii(main)),
               "quality text " + show(t));
    // The limit bits and the vendor byte never change the text.
    WString other;
    qualityText(other, static_cast<uint16_t>((low & 0xFC) | ((~quality) & 0x03)));
    FUZZ_CHECK(other == out, "the limit bits changed the quality text");
  }
  WString localized;
  qualityTextLocalized(localized, quality, 2048);
  FUZZ_CHECK(!localized.empty(), "an empty localized quality text");
}

}  // namespace
}  // namespace octdb::fuzz

using namespace octdb;
using namespace octdb::fuzz;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  initializeToolkit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  const uint8_t options = in.byte();
  const uint32_t lcid = (options & 0x08) != 0 ? in.u32() : kLocales[(options & 0x07) % 7];
  const int32_t withFraction = (options & 0x10) != 0 ? 1 : ((options & 0x40) != 0 ? 2 : 0);
  const int32_t boolAsOne = (options & 0x20) != 0 ? 1 : ((options & 0x40) != 0 ? -1 : 0);
  const int32_t semicolon = (options & 0x80) != 0 ? 1 : 0;
  checkQuality(in.u16());

  VARIANT value;
  buildVariant(in, &value, 3);

  WString out = ascii("previous text");
  const Char* text = renderVariant(out, value, lcid, withFraction, boolAsOne, semicolon);
  FUZZ_CHECK(text == out.c_str(), "renderVariant returns another text");
  const WString want = expected(value, lcid, withFraction, boolAsOne, semicolon);
  FUZZ_CHECK(out == want, "vt 0x" + std::to_string(value.vt) + " lcid " +
                              std::to_string(lcid) + ": " + show(out) +
                              " instead of " + show(want));
  FUZZ_CHECK(out.find(u'\0') == WString::npos, "NUL in a rendered value");

  if (value.vt == VT_DATE) checkDateSplit(value.date);

  // A second rendering into the same text gives the same: it is replaced,
  // not appended to.
  WString again = out;
  renderVariant(again, value, lcid, withFraction, boolAsOne, semicolon);
  FUZZ_CHECK(again == out, "a second rendering differs");

  // Releases the value's BSTR or array (an unknown type code owns nothing).
  clearItemVariant(&value);
  return 0;
}

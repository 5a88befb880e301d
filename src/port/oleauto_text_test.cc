// port::variantToText against the conversion it stands for: the text of
// VariantChangeTypeEx to VT_BSTR, byte for byte, for every kind of value.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "port/oleauto.h"

namespace octdb {
namespace {

using Text = std::basic_string<OLECHAR>;

// The locales with a decimal point and with a decimal comma, one with a sort
// id in its upper bits, and locales the conversion does not list.
const LCID kLocales[] = {1033, 1031, 1053, 1036, 1040, 2052,
                         1041, 0x10407, 0, 3082};
constexpr size_t kLocaleCount = sizeof(kLocales) / sizeof(kLocales[0]);

struct Converted {
  HRESULT hr;
  Text text;
  bool operator==(const Converted& other) const {
    return hr == other.hr && text == other.text;
  }
};

std::string show(const Converted& c) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(c.hr));
  std::string text;
  for (OLECHAR u : c.text) text += u < 128 ? static_cast<char>(u) : '?';
  return std::string(code) + " \"" + text + "\"";
}

// The conversion's text, up to its first NUL.
Converted reference(const VARIANT& value, LCID lcid) {
  VARIANT source = value;  // shallow: the conversion only reads it
  VARIANT out;
  VariantInit(&out);
  const HRESULT hr = VariantChangeTypeEx(&out, &source, lcid, 0, VT_BSTR);
  Converted result{hr, Text()};
  if (SUCCEEDED(hr) && out.vt == VT_BSTR && out.bstrVal != nullptr) {
    for (const OLECHAR* c = out.bstrVal; *c != 0; ++c) result.text += *c;
  }
  VariantClear(&out);
  return result;
}

// variantToText's text; units behind *length must stay as they were.
Converted written(const VARIANT& value, LCID lcid, size_t capacity = 64) {
  OLECHAR buffer[80];
  for (OLECHAR& c : buffer) c = '#';
  size_t length = 99;
  const HRESULT hr = port::variantToText(value, lcid, buffer, capacity, &length);
  EXPECT_LE(length, capacity);
  for (size_t i = length; i < 80; ++i) {
    if (buffer[i] != '#') {
      ADD_FAILURE() << "written behind the text at " << i;
      break;
    }
  }
  return Converted{hr, Text(buffer, length < 80 ? length : 80)};
}

VARIANT r8(double x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}

VARIANT r4(float x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R4;
  v.fltVal = x;
  return v;
}

VARIANT cy(int64_t x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_CY;
  v.cyVal.int64 = x;
  return v;
}

// Compares every value under one locale each (taken in turn), and the
// first ones under every locale; reports the first few differences.
class Comparison {
 public:
  void check(const VARIANT& value, size_t index, const char* what) {
    for (size_t k = 0; k < kLocaleCount; ++k) {
      if (index >= 64 && k != index % kLocaleCount) continue;
      const Converted expected = reference(value, kLocales[k]);
      const Converted got = written(value, kLocales[k]);
      ++compared_;
      if (expected == got) continue;
      if (++differences_ <= 10) {
        char bits[64];
        if (value.vt == VT_R8) {
          std::snprintf(bits, sizeof(bits), "%a", value.dblVal);
        } else if (value.vt == VT_R4) {
          std::snprintf(bits, sizeof(bits), "%a", static_cast<double>(value.fltVal));
        } else {
          std::snprintf(bits, sizeof(bits), "%lld",
                        static_cast<long long>(value.cyVal.int64));
        }
        ADD_FAILURE() << what << " " << bits << " under " << kLocales[k]
                      << ": conversion " << show(expected) << ", written "
                      << show(got);
      }
    }
  }
  ~Comparison() { EXPECT_GT(compared_, 0u); }

 private:
  size_t compared_ = 0;
  size_t differences_ = 0;
};

TEST(VariantToTextTest, RealsAsTheConversionWritesThem) {
  const double kMin = std::numeric_limits<double>::min();
  const double kMax = std::numeric_limits<double>::max();
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Where the form changes (exponent from 1e15 and below 1e-4), where the
  // rounding to 15 digits carries into a new decade, the edges of the
  // range and the values without digits.
  const std::vector<double> edges = {
      0.0, -0.0, kNaN, -kNaN, kInf, -kInf, 1, -1, 0.1, 0.2, 0.3, 1.0 / 3,
      2.0 / 3, 21.5, 999.75, -999.75, 1e15, std::nextafter(1e15, 0),
      999999999999999.0, 999999999999999.4, 999999999999999.5,
      999999999999999.6, 9999999999999994.0, 9999999999999996.0, 1e14,
      std::nextafter(1e14, 0), std::nextafter(1e14, 1e15), 1e16, 1e17, 1e21,
      1e22, 1e23, 1e36, 1e37, 1e38, 1e100, 1e300, 1e-4, 1e-5,
      std::nextafter(1e-4, 0), std::nextafter(1e-5, 1), 9.99999999999999e-5,
      9.999999999999995e-5, 1.5e-5, 1e-7, 1e-8, 1e-9, 1.2345678901234567e-8,
      1e-300, kMin, -kMin, std::nextafter(kMin, 0), std::nextafter(kMin, 1),
      std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
      kMax, -kMax, 4503599627370496.0, 9007199254740992.0, 9007199254740993.0,
      123456789012345678.0, 0.5, 100000000000000.5, 100000000000001.5,
      999999999999998.5, 0.30000000000000004, 1.0000000000000002,
      0.9999999999999999, 5e-324, 2.2250738585072011e-308, 1.7976931348623157e308,
  };
  Comparison comparison;
  size_t index = 0;
  for (double x : edges) comparison.check(r8(x), index++, "edge");

  std::mt19937_64 random(20240601);
  // Every bit pattern: NaNs with payloads, subnormals, all exponents.
  for (int i = 0; i < 100000; ++i) {
    const uint64_t bits = random();
    double x;
    std::memcpy(&x, &bits, sizeof(x));
    comparison.check(r8(x), index++, "bits");
  }
  // Decimals of up to 17 digits at every scale from 1e-25 to 1e25: the
  // values items mostly hold, where the digits end early.
  std::uniform_int_distribution<int> digitCount(1, 17);
  std::uniform_int_distribution<int> power(-25, 25);
  for (int i = 0; i < 100000; ++i) {
    uint64_t limit = 1;
    for (int d = digitCount(random); d > 0; --d) limit *= 10;
    const double k = static_cast<double>(random() % limit);
    const int p = power(random);
    double x = p >= 0 ? k * std::pow(10.0, p) : k / std::pow(10.0, -p);
    if (random() & 1) x = -x;
    comparison.check(r8(x), index++, "decimal");
  }
  // Values exactly half way between two 15-digit texts, and their
  // neighbours: the rounding of ties.
  for (int i = 0; i < 20000; ++i) {
    const double tie =
        static_cast<double>(100000000000000ULL + random() % 900000000000000ULL) + 0.5;
    const double x = tie / static_cast<double>(uint64_t{1} << (random() % 8));
    comparison.check(r8(x), index++, "tie");
    comparison.check(r8(std::nextafter(x, 0)), index++, "below a tie");
    comparison.check(r8(std::nextafter(x, 2e15)), index++, "above a tie");
  }
}

TEST(VariantToTextTest, SinglePrecisionRealsAsTheConversionWritesThem) {
  const float kInf = std::numeric_limits<float>::infinity();
  const std::vector<float> edges = {
      0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), kInf, -kInf,
      1.0f, 0.1f, 0.2f, 1.0f / 3, 21.5f, 1e7f, 9999999.0f, 999999.5f,
      9999999.5f, 1e6f, std::nextafter(1e6f, 0.0f), 1e-4f, 1e-5f,
      std::nextafter(1e-4f, 0.0f), 3e38f, FLT_MAX, FLT_MIN,
      std::nextafter(FLT_MIN, 0.0f), std::numeric_limits<float>::denorm_min(),
      16777216.0f, 16777217.0f, 1e10f, 1e-10f, 1e28f, 1e29f, 1e-16f, 1e-17f,
  };
  Comparison comparison;
  size_t index = 0;
  for (float x : edges) {
    comparison.check(r4(x), index++, "edge");
    comparison.check(r4(-x), index++, "edge");
  }
  std::mt19937 random(7);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t bits = random();
    float x;
    std::memcpy(&x, &bits, sizeof(x));
    comparison.check(r4(x), index++, "bits");
  }
  std::uniform_int_distribution<int> digitCount(1, 9);
  std::uniform_int_distribution<int> power(-20, 20);
  for (int i = 0; i < 100000; ++i) {
    uint32_t limit = 1;
    for (int d = digitCount(random); d > 0; --d) limit *= 10;
    const double k = static_cast<double>(random() % limit);
    const int p = power(random);
    const float x =
        static_cast<float>(p >= 0 ? k * std::pow(10.0, p) : k / std::pow(10.0, -p));
    comparison.check(r4(x), index++, "decimal");
  }
  // Seven-digit ties (exact in a float below 2^23) and their neighbours.
  for (int i = 0; i < 20000; ++i) {
    const float x = static_cast<float>(1000000 + random() % 7388608) + 0.5f;
    comparison.check(r4(x), index++, "tie");
    comparison.check(r4(std::nextafter(x, 0.0f)), index++, "below a tie");
    comparison.check(r4(std::nextafter(x, 1e8f)), index++, "above a tie");
  }
}

TEST(VariantToTextTest, CurrencyAsTheConversionWritesIt) {
  const std::vector<int64_t> edges = {
      0, 1, -1, 9, 10, 100, 1000, 9999, 10000, -10000, 10001, 12345, -12345,
      15000, 100000, 123450000, 5, 50, 500, 5000, 50000,
      std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::min() + 1,
  };
  Comparison comparison;
  size_t index = 0;
  for (int64_t x : edges) comparison.check(cy(x), index++, "edge");
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    // Magnitudes of every length, and of every length of fraction.
    const uint64_t bits = random() >> (random() % 64);
    int64_t x = static_cast<int64_t>(bits);
    if (random() & 1) x = -x;
    comparison.check(cy(x), index++, "random");
  }
}

TEST(VariantToTextTest, OtherTypesAsTheConversionWritesThem) {
  std::vector<VARIANT> values;
  VARIANT v;
  VariantInit(&v);
  values.push_back(v);  // VT_EMPTY: the empty text
  v.vt = VT_NULL;  // fails as the conversion does
  values.push_back(v);
  v.vt = VT_I4;
  v.lVal = -2147483647 - 1;
  values.push_back(v);
  v.vt = VT_UI2;
  v.uiVal = 65535;
  values.push_back(v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  values.push_back(v);
  v.vt = VT_DATE;
  v.date = 45292.75;
  values.push_back(v);
  v.vt = VT_DATE;
  v.date = 1e9;  // outside the calendar: fails
  values.push_back(v);
  const OLECHAR withNul[] = {'a', 'b', 0, 'c'};
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(withNul, 4);  // up to its NUL
  values.push_back(v);
  for (const VARIANT& value : values) {
    for (LCID lcid : kLocales) {
      EXPECT_EQ(show(reference(value, lcid)), show(written(value, lcid)))
          << "vt " << value.vt << " under " << lcid;
    }
  }
  SysFreeString(values.back().bstrVal);
}

TEST(VariantToTextTest, CapacityCutsTheText) {
  const OLECHAR text[] = {'t', 'e', 'x', 't', 0};
  VARIANT bstr;
  VariantInit(&bstr);
  bstr.vt = VT_BSTR;
  bstr.bstrVal = SysAllocString(text);
  const struct {
    VARIANT value;
    LCID lcid;
  } cases[] = {
      {r8(-1.25), 1031}, {r4(0.5f), 1033}, {cy(-15000), 1036}, {bstr, 1033},
  };
  for (const auto& c : cases) {
    const Converted whole = reference(c.value, c.lcid);
    ASSERT_TRUE(SUCCEEDED(whole.hr));
    for (size_t capacity = 0; capacity <= whole.text.size() + 1; ++capacity) {
      const Converted cut = written(c.value, c.lcid, capacity);
      EXPECT_EQ(S_OK, cut.hr);
      EXPECT_EQ(show(Converted{S_OK, whole.text.substr(0, capacity)}), show(cut))
          << "vt " << c.value.vt << ", capacity " << capacity;
    }
  }
  SysFreeString(bstr.bstrVal);
}

}  // namespace
}  // namespace octdb

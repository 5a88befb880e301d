/*
 * Checks the parsing, formatting, coercion and VARIANT building of simulated values with fixed
 * inputs and exact results where doubles allow it. Times and durations are tested as tick counts
 * and texts, coercion through the number or text it leaves, and variants through the union member
 * that belongs to their type. Refused inputs are part of each parser's test, because callers tell
 * a bad text only by the empty optional.
 */
#include "values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "utf.h"

namespace octhost {
namespace {

TEST(Values, Durations) {
  EXPECT_EQ(parseDuration("250ms"), 250 * kTicksPerMillisecond);
  // Written as 15 / 10 so that the expected tick count stays in integer arithmetic.
  EXPECT_EQ(parseDuration("1.5s"), 15 * kTicksPerSecond / 10);
  EXPECT_EQ(parseDuration("2"), 2 * kTicksPerSecond);
  EXPECT_EQ(parseDuration("5m"), 300 * kTicksPerSecond);
  EXPECT_EQ(parseDuration("1h"), 3600 * kTicksPerSecond);
  EXPECT_EQ(parseDuration("1d"), 86400 * kTicksPerSecond);
  // The unit starts right after the digits, so this one is " parsecs" with its space, which
  // matches no known unit.
  EXPECT_FALSE(parseDuration("5 parsecs"));
  EXPECT_FALSE(parseDuration("-1s"));
  EXPECT_FALSE(parseDuration(""));
  // Whole seconds are never turned into minutes: 90 s stays "90s".
  EXPECT_EQ(formatDuration(90 * kTicksPerSecond), "90s");
  EXPECT_EQ(formatDuration(250 * kTicksPerMillisecond), "250ms");
}

TEST(Values, TimesReadAsUtcAndWrittenBack) {
  const auto t = parseSimTime("2024-05-01T06:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatSimTime(*t), "2024-05-01 06:00:00.000");
  EXPECT_EQ(unixMillisecondsOf(*t), 1714543200000LL);
  EXPECT_EQ(simTimeOfUnixMilliseconds(1714543200000LL), *t);
  const auto f = parseSimTime("2024-02-29 23:59:59.125");
  ASSERT_TRUE(f);
  EXPECT_EQ(formatSimTime(*f), "2024-02-29 23:59:59.125");
  // One second past 23:59:59.125 crosses midnight after a leap day, so the day, the month and the
  // kept fraction are all checked at once.
  EXPECT_EQ(formatSimTime(*f + kTicksPerSecond), "2024-03-01 00:00:00.125");
  // A date without a time of day means midnight.
  EXPECT_EQ(parseSimTime("2024-05-01"), parseSimTime("2024-05-01 00:00"));
  EXPECT_FALSE(parseSimTime("2023-02-29 00:00"));  // no such day
  EXPECT_FALSE(parseSimTime("2024-04-31"));
  EXPECT_FALSE(parseSimTime("2024-05-01 24:00"));
  EXPECT_FALSE(parseSimTime("yesterday"));
}

TEST(Values, OleDates) {
  // 10 April 2018 13:45:07 is day 43200 after 1899-12-30.
  const auto t = parseSimTime("2018-04-10 13:45:07");
  ASSERT_TRUE(t);
  // The tolerance of 1e-9 days is about 0.09 ms, finer than the millisecond to which the way back
  // rounds.
  EXPECT_NEAR(oleDateOf(*t), 43200.0 + (13 * 3600 + 45 * 60 + 7) / 86400.0, 1e-9);
  EXPECT_EQ(simTimeOfOleDate(oleDateOf(*t)), *t);
  EXPECT_EQ(oleDateOf(*parseSimTime("1899-12-30")), 0.0);
}

// Halves round away from zero, values beyond the range stop at its nearest end, and a text that is
// no number counts as 0.
TEST(Values, CoerceIntegersRoundAndClamp) {
  EXPECT_EQ(coerce(SimValue::ofNumber(2.5), ValueType::I4, -1).number, 3);
  EXPECT_EQ(coerce(SimValue::ofNumber(-2.5), ValueType::I4, -1).number, -3);
  EXPECT_EQ(coerce(SimValue::ofNumber(40000), ValueType::I2, -1).number, 32767);
  EXPECT_EQ(coerce(SimValue::ofNumber(-1), ValueType::UI2, -1).number, 0);
  EXPECT_EQ(coerce(SimValue::ofText("300"), ValueType::UI1, -1).number, 255);
  EXPECT_EQ(coerce(SimValue::ofText("not a number"), ValueType::I4, -1).number, 0);
}

TEST(Values, CoerceBooleansRealsAndTexts) {
  EXPECT_EQ(coerce(SimValue::ofText("true"), ValueType::Bool, -1).number, 1);
  EXPECT_EQ(coerce(SimValue::ofText("off"), ValueType::Bool, -1).number, 0);
  EXPECT_EQ(coerce(SimValue::ofNumber(0.25), ValueType::Bool, -1).number, 1);
  EXPECT_EQ(coerce(SimValue::ofNumber(62.34567), ValueType::R8, 2).number, 62.35);
  // A real of four bytes comes back as the double nearest to what a float can hold, which is not
  // the double 0.1.
  EXPECT_EQ(coerce(SimValue::ofNumber(0.1), ValueType::R4, -1).number,
            static_cast<double>(0.1f));
  // Without a given number of decimals a currency value still rounds to its four.
  EXPECT_EQ(coerce(SimValue::ofNumber(1.23456), ValueType::Cy, -1).number, 1.2346);
  EXPECT_EQ(coerce(SimValue::ofNumber(3.14159), ValueType::Str, 2).text, "3.14");
  EXPECT_EQ(coerce(SimValue::ofNumber(0.1), ValueType::Str, -1).text, "0.1");
  EXPECT_EQ(coerce(SimValue::ofText("Batch, A"), ValueType::Str, -1).text, "Batch, A");
  const SimValue date = coerce(SimValue::ofText("2018-04-10 13:45:07"), ValueType::Date, -1);
  EXPECT_EQ(date.kind, SimValue::Kind::Time);
  // 13:45:07 is 49507 of 86400 seconds, or 0.573 of a day.
  EXPECT_NEAR(date.number, 43200.573, 1e-3);
  EXPECT_EQ(coerce(date, ValueType::Str, -1).text, "2018-04-10 13:45:07.000");
}

// One VARIANT is reused without clearing between the calls. That works because the numeric results
// own nothing; the string comes last and is the one that must be cleared.
TEST(Values, Variants) {
  VARIANT v;
  toVariant(SimValue::ofNumber(1), ValueType::Bool, &v);
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  toVariant(SimValue::ofNumber(-7), ValueType::I2, &v);
  EXPECT_EQ(v.vt, VT_I2);
  EXPECT_EQ(v.iVal, -7);
  // 4000000000 is above the largest signed 32-bit value, so it shows that the unsigned path is
  // taken.
  toVariant(SimValue::ofNumber(4000000000.0), ValueType::UI4, &v);
  EXPECT_EQ(v.vt, VT_UI4);
  EXPECT_EQ(v.ulVal, 4000000000u);
  toVariant(SimValue::ofNumber(1.5), ValueType::R8, &v);
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 1.5);
  toVariant(SimValue::ofNumber(12.3456), ValueType::Cy, &v);
  EXPECT_EQ(v.vt, VT_CY);
  EXPECT_EQ(v.cyVal.int64, 123456);
  toVariant(SimValue::ofText("Gr\xC3\xBC" "n"), ValueType::Str, &v);
  ASSERT_EQ(v.vt, VT_BSTR);
  // The length counts UTF-16 units, so the two UTF-8 bytes of the u-umlaut count once.
  ASSERT_EQ(SysStringLen(v.bstrVal), 4u);
  EXPECT_EQ(static_cast<char16_t>(v.bstrVal[2]), u'\u00FC');
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(Values, Qualities) {
  EXPECT_EQ(parseQuality("good"), 0xC0);
  EXPECT_EQ(parseQuality("Comm-Failure"), 0x18);
  EXPECT_EQ(parseQuality("local-override"), 0xD8);
  EXPECT_EQ(parseQuality("0x1C"), 0x1C);
  // Digits without 0x are decimal: 68 is 0x44.
  EXPECT_EQ(parseQuality("68"), 0x44);
  EXPECT_FALSE(parseQuality("splendid"));
  EXPECT_FALSE(parseQuality("0x10000"));
  EXPECT_EQ(qualityName(0x18), "comm-failure");
  // A code without a word is written as four hex digits, a form that parseQuality reads back.
  EXPECT_EQ(qualityName(0x98), "0x0098");
}

}  // namespace
}  // namespace octhost

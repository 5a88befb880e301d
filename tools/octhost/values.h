// Simulated values, their types and their VARIANT form.
//
// A signal produces a SimValue (a number, a text or a point in time); the
// item's type then fixes what the value is: coerce() rounds integers, clamps
// them to their range, turns texts into numbers and back, and toVariant()
// builds the VARIANT the host hands to the add-on.

#ifndef OCTHOST_VALUES_H_
#define OCTHOST_VALUES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "octdb/octdb.h"

namespace octhost {

// Simulated time: FILETIME ticks, 100 ns since 1601-01-01 UTC.
using SimTime = int64_t;
constexpr SimTime kTicksPerSecond = 10'000'000;
constexpr SimTime kTicksPerMillisecond = 10'000;

enum class ValueType { Bool, I1, I2, I4, I8, UI1, UI2, UI4, UI8, R4, R8, Cy, Date, Str };

struct SimValue {
  enum class Kind { Number, Text, Time };
  Kind kind = Kind::Number;
  double number = 0;  // Number; Time: an OLE date (days since 1899-12-30)
  std::string text;   // Text

  static SimValue ofNumber(double n) { return {Kind::Number, n, {}}; }
  static SimValue ofText(std::string t) { return {Kind::Text, 0, std::move(t)}; }
  static SimValue ofTime(SimTime t);
  bool operator==(const SimValue& other) const = default;
};

// "bool", "i4", "r8", "str", ... and a few aliases; nullopt when unknown.
std::optional<ValueType> parseValueType(std::string_view name);
const char* valueTypeName(ValueType type);
VARTYPE variantType(ValueType type);

// The value as the item's type holds it. decimals >= 0 rounds reals.
SimValue coerce(const SimValue& value, ValueType type, int decimals);

// A number for comparisons: numbers and times as they are, texts parsed
// ("true"/"false" count 1/0); nullopt for a text that is no number.
std::optional<double> numberOf(const SimValue& value);
// The value as text: numbers in the shortest form that reads back, times as
// "YYYY-MM-DD HH:MM:SS.fff" (UTC).
std::string textOf(const SimValue& value);

// Fills v (taken as uninitialised) with a value already coerced to type.
void toVariant(const SimValue& value, ValueType type, VARIANT* v);

// Time conversions (UTC throughout).
double oleDateOf(SimTime t);
SimTime simTimeOfOleDate(double date);
SimTime simTimeOfUnixMilliseconds(int64_t ms);
int64_t unixMillisecondsOf(SimTime t);
SimTime simTimeNow();
// "YYYY-MM-DD HH:MM:SS.fff".
std::string formatSimTime(SimTime t);
// "YYYY-MM-DD[T| ]HH:MM[:SS[.f...]][Z]", read as UTC.
std::optional<SimTime> parseSimTime(std::string_view text);
// "250ms", "1.5s", "2m", "1h", "1d"; a bare number counts seconds.
std::optional<SimTime> parseDuration(std::string_view text);
std::string formatDuration(SimTime d);

// Quality words: "good", "bad", "comm-failure", ..., or a number (0x18, 24).
std::optional<uint16_t> parseQuality(std::string_view text);
std::string qualityName(uint16_t quality);

}  // namespace octhost

#endif  // OCTHOST_VALUES_H_

// How octhost answers the add-on's questions: the values behind a
// placeholder and the truth of a named condition.
//
// A placeholder request is "#%-TYPE%ITEM%EXTRA-%#" (the add-on fills in the
// trigger's item when the statement gives none). ITEM names
//   - an item or variable (subscription name or id): one entry;
//   - a group: one entry per member, with the group's fan-out flag;
//   - an item the trigger buffers: every sample since the trigger's
//     previous firing, fan-out flag 0 (several values of one item);
//   - "@data": the firing's data-changed items, fan-out flag 1.
// The control types TAB, CRLF, CR and LF answer one entry (the trigger's
// item, or an empty one), since the add-on takes their text from the
// placeholder itself. Every answer describes the world at the instant of
// the firing.

#ifndef OCTHOST_RESOLVER_H_
#define OCTHOST_RESOLVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"
#include "simulation.h"

namespace octhost {

struct PlaceholderParts {
  std::string type, item, extra;
};

// Splits like the add-on: the markers are removed, the rest is split at
// "%" with empty pieces skipped.
PlaceholderParts splitPlaceholder(std::string_view text);

enum class PlaceholderFamily { Value, Control, Unknown };
// The family of a type name (letter case does not matter).
PlaceholderFamily familyOf(std::string_view type);

struct Entry {
  std::optional<size_t> item;  // none: an empty entry (control types)
  SamplePtr sample;            // null for an empty entry
};

struct Answer {
  bool resolved = false;
  std::vector<Entry> entries;
  bool fanOutAll = true;  // the fan-out flag when entries.size() > 1
  std::string reason;     // why it was not resolved
};

Answer resolvePlaceholder(const Scenario& scenario, const Firing& firing,
                          std::string_view request);

// Compares value (or quality) with the condition's operand.
bool compareCondition(const ConditionDecl& condition, const SimValue& value,
                      uint16_t quality);

// The value of a VARIANT for comparisons (VT_BYREF is not followed).
SimValue simValueOfVariant(const VARIANT* v);

}  // namespace octhost

#endif  // OCTHOST_RESOLVER_H_

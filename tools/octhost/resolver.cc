/*
 * Works out which samples a placeholder stands for when a trigger fires, and holds the value
 * helpers for comparing conditions and reading VARIANTs. A request is split into type, item and
 * extra; the type's family then decides whether an item is needed at all, and the item name is
 * tried as the trigger's own data, an item and a group, in that order. Samples come from the
 * Firing passed in, whose snapshot is indexed by item and whose buffers run parallel to the
 * trigger's buffer list. A request that cannot be answered carries a reason instead of entries.
 */
#include "resolver.h"

#include <cmath>

#include "utf.h"

namespace octhost {

namespace {

constexpr const char* kValueTypes[] = {
    "ItemValue", "DataValue", "ItemQuality", "DataQuality", "ItemQualityString",
    "DataQualityString", "ItemTimestamp", "DataTimestamp", "ItemTimestampMS",
    "DataTimestampMS", "ItemTimestampMSPart", "DataTimestampMSPart", "ItemTimestampOCT",
    "DataTimestampOCT", "ItemTimestampOCTMS", "DataTimestampOCTMS",
    "ItemTimestampOCTMSPart", "DataTimestampOCTMSPart", "ItemSubscriptionID",
    "ItemItemID", "DataItemID", "VariableValue", "VariableQuality",
    "VariableQualityString", "VariableTimestamp", "VariableTimestampMS",
};
constexpr const char* kControlTypes[] = {"TAB", "CRLF", "CR", "LF"};

// Erases each occurrence rather than putting something in its place. The search restarts at the
// front, so a marker formed by an erasure goes too. The marker must not be empty, or the loop
// would never end.
void replaceAll(std::string& s, std::string_view from) {
  size_t at;
  while ((at = s.find(from)) != std::string::npos) s.erase(at, from.size());
}

}  // namespace

PlaceholderParts splitPlaceholder(std::string_view text) {
  std::string rest(text);
  replaceAll(rest, "#%-");
  replaceAll(rest, "-%#");
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (begin <= rest.size()) {
    size_t end = rest.find('%', begin);
    if (end == std::string::npos) end = rest.size();
    // Empty pieces are dropped and do not hold a position: "#%-ItemValue%Temp-%#" gives type
    // ItemValue and item Temp, and so does the same text with a doubled percent sign. Pieces after
    // the third are ignored.
    if (end > begin) pieces.push_back(rest.substr(begin, end - begin));
    begin = end + 1;
  }
  PlaceholderParts parts;
  if (pieces.size() > 0) parts.type = pieces[0];
  if (pieces.size() > 1) parts.item = pieces[1];
  if (pieces.size() > 2) parts.extra = pieces[2];
  return parts;
}

PlaceholderFamily familyOf(std::string_view type) {
  for (const char* name : kValueTypes) {
    if (equalsIgnoreCase(type, name)) return PlaceholderFamily::Value;
  }
  for (const char* name : kControlTypes) {
    if (equalsIgnoreCase(type, name)) return PlaceholderFamily::Control;
  }
  return PlaceholderFamily::Unknown;
}

Answer resolvePlaceholder(const Scenario& scenario, const Firing& firing,
                          std::string_view request) {
  Answer answer;
  const PlaceholderParts parts = splitPlaceholder(request);
  const TriggerDecl& trigger = scenario.triggers[firing.trigger];
  switch (familyOf(parts.type)) {
    case PlaceholderFamily::Unknown:
      answer.reason = "unknown placeholder type \"" + parts.type + "\"";
      return answer;
    case PlaceholderFamily::Control: {
      // A control placeholder needs no sample, but one entry is added even when the trigger has no
      // item or the item has no value, so the answer is never an empty list.
      Entry entry;
      if (trigger.item && firing.snapshot[*trigger.item]) {
        entry.item = trigger.item;
        entry.sample = firing.snapshot[*trigger.item];
      }
      answer.entries.push_back(entry);
      answer.resolved = true;
      return answer;
    }
    case PlaceholderFamily::Value:
      break;
  }
  if (parts.item.empty()) {
    answer.reason = "no item named (the trigger has no item)";
    return answer;
  }
  // This name is matched before any lookup, so an item or group called "@data" cannot be reached
  // here.
  if (parts.item == "@data") {
    for (const SamplePtr& s : firing.data) answer.entries.push_back({s->item, s});
    answer.fanOutAll = true;
    answer.resolved = true;
    return answer;
  }
  const auto item = scenario.findItem(parts.item);
  if (item) {
    // Buffered items are looked for before the snapshot, so that such an item yields its whole run
    // of samples and not just one. An empty buffer still counts as resolved, with no entries.
    for (size_t b = 0; b < trigger.buffer.size(); ++b) {
      if (trigger.buffer[b] != *item) continue;
      for (const SamplePtr& s : firing.buffers[b]) answer.entries.push_back({*item, s});
      answer.fanOutAll = false;
      answer.resolved = true;
      return answer;
    }
    if (!firing.snapshot[*item]) {
      answer.reason = "\"" + parts.item + "\" has no value yet";
      return answer;
    }
    answer.entries.push_back({*item, firing.snapshot[*item]});
    answer.resolved = true;
    return answer;
  }
  // Reached only when no item has the name, so an item hides a group of the same name. Members
  // without a value are skipped, and the group resolves even if none has one.
  if (const auto group = scenario.findGroup(parts.item)) {
    const GroupDecl& g = scenario.groups[*group];
    for (size_t m : g.members) {
      if (firing.snapshot[m]) answer.entries.push_back({m, firing.snapshot[m]});
    }
    answer.fanOutAll = g.fanOutAll;
    answer.resolved = true;
    return answer;
  }
  answer.reason = "no item, variable or group \"" + parts.item + "\"";
  return answer;
}

// Reduces the comparison to an order of -1, 0 or 1 first, so that the operators are handled in one
// place for quality, numbers and text. A quality condition ignores the value and takes a missing
// operand number as 0.
bool compareCondition(const ConditionDecl& condition, const SimValue& value,
                      uint16_t quality) {
  int order;  // -1, 0, 1: value against operand
  if (condition.onQuality) {
    const double q = quality, o = condition.number.value_or(0);
    order = q < o ? -1 : (q > o ? 1 : 0);
  } else {
    const auto n = numberOf(value);
    if (n && condition.number) {
      order = *n < *condition.number ? -1 : (*n > *condition.number ? 1 : 0);
    } else {
      // Used when either side has no number. Text order is by character, not by size: "10" sorts
      // before "9", while the numbers 10 and 9 compare as greater.
      const std::string text = textOf(value);
      const int c = text.compare(condition.operand);
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  switch (condition.op) {
    case CompareOp::Less: return order < 0;
    case CompareOp::LessEqual: return order <= 0;
    case CompareOp::Greater: return order > 0;
    case CompareOp::GreaterEqual: return order >= 0;
    case CompareOp::Equal: return order == 0;
    case CompareOp::NotEqual: return order != 0;
  }
  return false;
}

SimValue simValueOfVariant(const VARIANT* v) {
  if (v == nullptr) return SimValue::ofText("");
  switch (v->vt) {
    // VARIANT_TRUE is -1, so the flag is mapped to 1 to compare as expected with an operand of 1.
    case VT_BOOL: return SimValue::ofNumber(v->boolVal != 0 ? 1 : 0);
    case VT_I1: return SimValue::ofNumber(static_cast<int8_t>(v->cVal));
    case VT_I2: return SimValue::ofNumber(v->iVal);
    case VT_I4: return SimValue::ofNumber(v->lVal);
    case VT_INT: return SimValue::ofNumber(v->intVal);
    // A double holds whole numbers exactly up to 2^53; larger 64-bit values are rounded.
    case VT_I8: return SimValue::ofNumber(static_cast<double>(v->llVal));
    case VT_UI1: return SimValue::ofNumber(v->bVal);
    case VT_UI2: return SimValue::ofNumber(v->uiVal);
    case VT_UI4: return SimValue::ofNumber(v->ulVal);
    case VT_UINT: return SimValue::ofNumber(v->uintVal);
    case VT_UI8: return SimValue::ofNumber(static_cast<double>(v->ullVal));
    case VT_R4: return SimValue::ofNumber(v->fltVal);
    case VT_R8: return SimValue::ofNumber(v->dblVal);
    // Currency is an integer scaled by 10000: 12345 becomes 1.2345.
    case VT_CY: return SimValue::ofNumber(static_cast<double>(v->cyVal.int64) / 10000.0);
    case VT_DATE: return SimValue{SimValue::Kind::Time, v->date, {}};
    case VT_BSTR:
      // A null BSTR is a valid empty string. The length comes from the BSTR itself, so embedded
      // zero characters do not end the text.
      return SimValue::ofText(v->bstrVal == nullptr ? std::string()
                                                    : toUtf8(OctStringView(v->bstrVal, SysStringLen(v->bstrVal))));
    // Types not listed, among them VT_EMPTY, VT_NULL, arrays and by-reference values, become empty
    // text, as a null pointer does.
    default: return SimValue::ofText("");
  }
}

}  // namespace octhost

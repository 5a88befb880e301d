// Marked placeholders: the type table and the text helpers.

#include "actions/placeholder.h"

#include "toolkit/kel_cmn_trace.h"

namespace octdb {

namespace {

// One name of the type table with the flags of its type.
struct TypeEntry {
  const Char* name;
  PlaceholderType type;
  // 1 for the ItemValue and VariableValue types, 0 for the others.
  int isValue;
  // 1 for the timestamp types whose names end in MS; the MSPart types have 0.
  int withFraction;
};

// Each pair of names gives the same type. There is no Data twin of
// ItemSubscriptionID, and the Variable family has no MSPart, OCT, item id or
// subscription id member.
constexpr TypeEntry kTypes[] = {
    {OCT_T("ItemValue"), kPlaceholderItemValue, 1, 0},
    {OCT_T("DataValue"), kPlaceholderItemValue, 1, 0},
    {OCT_T("ItemQuality"), kPlaceholderItemQuality, 0, 0},
    {OCT_T("DataQuality"), kPlaceholderItemQuality, 0, 0},
    {OCT_T("ItemQualityString"), kPlaceholderItemQualityString, 0, 0},
    {OCT_T("DataQualityString"), kPlaceholderItemQualityString, 0, 0},
    {OCT_T("ItemTimestamp"), kPlaceholderItemTimestamp, 0, 0},
    {OCT_T("DataTimestamp"), kPlaceholderItemTimestamp, 0, 0},
    {OCT_T("ItemTimestampMS"), kPlaceholderItemTimestampMS, 0, 1},
    {OCT_T("DataTimestampMS"), kPlaceholderItemTimestampMS, 0, 1},
    {OCT_T("ItemTimestampMSPart"), kPlaceholderItemTimestampMSPart, 0, 0},
    {OCT_T("DataTimestampMSPart"), kPlaceholderItemTimestampMSPart, 0, 0},
    {OCT_T("ItemTimestampOCT"), kPlaceholderItemTimestampOCT, 0, 0},
    {OCT_T("DataTimestampOCT"), kPlaceholderItemTimestampOCT, 0, 0},
    {OCT_T("ItemTimestampOCTMS"), kPlaceholderItemTimestampOCTMS, 0, 1},
    {OCT_T("DataTimestampOCTMS"), kPlaceholderItemTimestampOCTMS, 0, 1},
    {OCT_T("ItemTimestampOCTMSPart"), kPlaceholderItemTimestampOCTMSPart, 0,
     0},
    {OCT_T("DataTimestampOCTMSPart"), kPlaceholderItemTimestampOCTMSPart, 0,
     0},
    {OCT_T("ItemSubscriptionID"), kPlaceholderItemSubscriptionID, 0, 0},
    {OCT_T("ItemItemID"), kPlaceholderItemItemID, 0, 0},
    {OCT_T("DataItemID"), kPlaceholderItemItemID, 0, 0},
    {OCT_T("TAB"), kPlaceholderTab, 0, 0},
    {OCT_T("VariableValue"), kPlaceholderVariableValue, 1, 0},
    {OCT_T("VariableQuality"), kPlaceholderVariableQuality, 0, 0},
    {OCT_T("VariableQualityString"), kPlaceholderVariableQualityString, 0, 0},
    {OCT_T("VariableTimestamp"), kPlaceholderVariableTimestamp, 0, 0},
    {OCT_T("VariableTimestampMS"), kPlaceholderVariableTimestampMS, 0, 1},
    {OCT_T("CRLF"), kPlaceholderCrLf, 0, 0},
    {OCT_T("CR"), kPlaceholderCr, 0, 0},
    {OCT_T("LF"), kPlaceholderLf, 0, 0},
};

// Returns the first row of the type. Twin names carry equal flags, so it does not matter which of
// them is found; a type without a row gives null.
const TypeEntry* entryOf(PlaceholderType type) {
  for (const TypeEntry& entry : kTypes) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

// The control names and their characters, in the order in which
// resolveControlPlaceholders replaces them.
struct ControlText {
  // Stored without markers; resolveControlPlaceholders adds them, so CR does not match inside
  // "#%-CRLF-%#".
  const Char* name;
  const Char* text;
};
constexpr ControlText kControlTexts[] = {
    {OCT_T("CRLF"), OCT_T("\r\n")},
    {OCT_T("CR"), OCT_T("\r")},
    {OCT_T("LF"), OCT_T("\n")},
    {OCT_T("TAB"), OCT_T("\t")},
};

}  // namespace

// The whole name must match, ignoring ASCII case. "itemvalue" and "ItemValue" thus share a type,
// although collecting keeps them as separate placeholders. Unknown names are not traced here.
PlaceholderType lookupPlaceholderType(WStringView typeName) {
  for (const TypeEntry& entry : kTypes) {
    if (compareNoCaseAscii(typeName, WStringView(entry.name)) == 0) {
      return entry.type;
    }
  }
  return kPlaceholderUndefined;
}

// Adds an error trace to the lookup but still returns kPlaceholderUndefined, so the caller has to
// check the result.
PlaceholderType placeholderType(const Char* typeName) {
  const PlaceholderType type = lookupPlaceholderType(textView(typeName));
  if (type == kPlaceholderUndefined) {
    toolkitTrace(KelCmnTrace::kLevelError, KelCmnTrace::kGroupSystem,
                 OCT_T("ConfigTriggerAction"),
                 OCT_T("ConfigTriggerAction: Undefined placeholder type !"));
  }
  return type;
}

// A type without a table row, such as kPlaceholderUndefined, counts as no value.
int placeholderIsValue(PlaceholderType type) {
  const TypeEntry* entry = entryOf(type);
  return entry != nullptr ? entry->isValue : 0;
}

int placeholderWithFraction(PlaceholderType type) {
  const TypeEntry* entry = entryOf(type);
  return entry != nullptr ? entry->withFraction : 0;
}

// Returns 0 only for null or empty input. An output without a matching piece keeps what the caller
// had in it, so pass empty strings. "#%-ItemValue-%#" sets typeName alone.
int splitPlaceholder(const Char* placeholder, KelCmnString* typeName,
                     KelCmnString* itemId, KelCmnString* extraText) {
  if (placeholder == nullptr || placeholder[0] == 0) return 0;

  WString rest(placeholder);
  // Markers are removed wherever they stand and are not required: "ItemValue%A" splits just like
  // its marked form.
  replaceAllOccurrences(&rest, kPlaceholderStart, WStringView());
  replaceAllOccurrences(&rest, kPlaceholderEnd, WStringView());

  // The non-empty pieces between separators, at most the three used.
  KelCmnString* outputs[] = {typeName, itemId, extraText};
  size_t piece = 0;
  size_t begin = 0;
  // begin may equal the size after a trailing separator; that pass finds an empty piece, moves
  // begin past the end and stops the loop.
  while (begin <= rest.size() && piece < 3) {
    size_t end = rest.find(kPlaceholderSeparator, begin);
    if (end == WString::npos) end = rest.size();
    // Empty pieces are skipped without using up an output, so "ItemValue%%A" still gives the item
    // id "A". A fourth piece is dropped.
    if (end > begin) {
      // A null output discards its piece, but the position still advances so that later pieces
      // reach their own output.
      if (outputs[piece] != nullptr) {
        outputs[piece]->set(WStringView(rest).substr(begin, end - begin));
      }
      ++piece;
    }
    begin = end + 1;
  }

  // For the control names the extra text becomes the character itself and overwrites a third piece
  // if there was one.
  if (typeName != nullptr && extraText != nullptr) {
    if (typeName->equals(OCT_T("TAB"))) {
      // The second piece of a TAB placeholder replaces the tab: "#%-TAB%;-%#" gives ";" as the
      // extra text.
      if (itemId == nullptr || itemId->isEmpty()) {
        extraText->set(OCT_T("\t"));
      } else {
        extraText->set(itemId->view());
      }
    } else if (typeName->equals(OCT_T("CRLF"))) {
      extraText->set(OCT_T("\r\n"));
    } else if (typeName->equals(OCT_T("CR"))) {
      extraText->set(OCT_T("\r"));
    } else if (typeName->equals(OCT_T("LF"))) {
      extraText->set(OCT_T("\n"));
    }
  }
  return 1;
}

// Replaces only the exact, complete forms. "#%-TAB%;-%#" or a lower-case name passes through
// unchanged and is left to splitPlaceholder.
WString resolveControlPlaceholders(WStringView statement) {
  WString result(statement);
  for (const ControlText& control : kControlTexts) {
    WString placeholder(kPlaceholderStart);
    placeholder.append(control.name);
    placeholder.append(kPlaceholderEnd);
    replaceAllOccurrences(&result, placeholder, control.text);
  }
  return result;
}

size_t replaceAllOccurrences(WString* text, WStringView from, WStringView to) {
  // An empty search text would match at every position without advancing, so the loop below would
  // never end.
  if (text == nullptr || from.empty()) return 0;
  size_t position = text->find(from);
  if (position == WString::npos) return 0;
  // Built into a new string so that the cost stays linear however many
  // occurrences there are.
  WString result;
  result.reserve(text->size());
  size_t copied = 0;
  size_t count = 0;
  while (position != WString::npos) {
    result.append(*text, copied, position - copied);
    result.append(to);
    copied = position + from.size();
    ++count;
    // The search goes on behind the match in the original text, so inserted text is not examined
    // again. Replacing "aa" by "b" in "aaa" gives "ba" and a count of 1.
    position = text->find(from, copied);
  }
  result.append(*text, copied, WString::npos);
  text->swap(result);
  return count;
}

// Looks for a start or end marker, paired or not, in one pass. Only a false result delivers the
// text's length, for example 3 for "abc"; when a marker is found, length stays 0.
bool containsPlaceholderMarker(const Char* text, size_t* length) {
  static_assert(kPlaceholderStart[1] == '%' && kPlaceholderEnd[1] == '%',
                "the markers' middle");
  *length = 0;
  if (text == nullptr || *text == 0) return false;
  // Starts at the second character because a marker's '%' needs one before it; this also keeps
  // p[-1] inside the text.
  const Char* p = text + 1;
  for (; *p != 0; ++p) {
    if (*p != '%') continue;
    const Char before = p[-1];
    const Char after = p[1];  // the terminator at the end
    // Both neighbours must belong to the same marker, so "#%#" is not taken for one.
    if ((before == kPlaceholderStart[0] && after == kPlaceholderStart[2]) ||
        (before == kPlaceholderEnd[0] && after == kPlaceholderEnd[2])) {
      return true;
    }
  }
  *length = static_cast<size_t>(p - text);
  return false;
}

}  // namespace octdb

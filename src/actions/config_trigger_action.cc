// ConfigTriggerAction: the statement template of one action and its
// placeholder list.

#include "actions/config_trigger_action.h"

#include "actions/placeholder.h"
#include "actions/value_renderer.h"
#include "host/item_values.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb {

// A new action starts with placeholdersValid_ at 0, so collectPlaceholders does nothing until the
// creator sets the flag.
ConfigTriggerAction::ConfigTriggerAction(uint32_t actionKind)
    : KelCmnObject(kObjectTypeOther), actionKind_(actionKind) {}

ConfigTriggerAction::~ConfigTriggerAction() = default;

int ConfigTriggerAction::replacePlaceholder(const Char* placeholder,
                                            VARIANT value,
                                            const KelCmnString& /*extraText*/,
                                            uint32_t lcid,
                                            int32_t withFraction,
                                            int32_t isValue) {
  // Virtual call: a derived class that overrides only replacePlaceholderValue also changes what
  // this method substitutes.
  replacePlaceholderValue(placeholder, value, lcid, withFraction, isValue);
  clearItemVariant(&value);
  return 1;
}

int ConfigTriggerAction::replacePlaceholderValue(const Char* placeholder,
                                                 const VARIANT& value,
                                                 uint32_t lcid,
                                                 int32_t withFraction,
                                                 int32_t /*isValue*/) {
  WString text;
  renderVariant(text, value, lcid, withFraction, 0, 1);
  WString statement(statementText());
  // The work is done on a copy that is put back only after a hit. Without one, the statement
  // version stays the same and the cached marker answer remains valid.
  if (replaceAllOccurrences(&statement, textView(placeholder), text) != 0) {
    replaceStatement(std::move(statement));
  }
  return 1;
}

int ConfigTriggerAction::replacePlaceholderText(const Char* placeholder,
                                                WStringView text) {
  WString statement(statementText());
  // Without a NUL, find gives npos and substr takes the whole text.
  if (replaceAllOccurrences(&statement, textView(placeholder),
                            text.substr(0, text.find(Char(0)))) != 0) {
    replaceStatement(std::move(statement));
  }
  return 1;
}

int ConfigTriggerAction::collectPlaceholders() {
  // Leaves before the clear, so the old list, its parts and its version all survive.
  if (placeholdersValid_ == 0) return 0;
  placeholders_.clear();
  ++placeholdersVersion_;
  bool reported = false;
  const int found = listPlaceholders(&reported);
  // Also runs after an unterminated marker, so that the parts match the placeholders that stayed
  // listed.
  splitPlaceholders();
  // Reads statement_ directly. This must follow listPlaceholders, whose statementText call has
  // written out a deferred statement.
  listOfConfigured_ = !reported && statement_ == configuredStatement_;
  return found;
}

int ConfigTriggerAction::listPlaceholders(bool* reported) {
  const WStringView statement(statementText());
  const WStringView start(kPlaceholderStart);
  const WStringView end(kPlaceholderEnd);
  size_t position = 0;
  while (true) {
    const size_t first = statement.find(start, position);
    if (first == WStringView::npos) break;
    // The end marker is searched from the start marker on, not behind it.
    const size_t last = statement.find(end, first);
    if (last == WStringView::npos) {
      toolkitTrace(KelCmnTrace::kLevelError, KelCmnTrace::kGroupSystem,
                   getTraceId(),
                   OCT_T("ConfigTriggerAction: There are no marked placeholder "
                         "end character sets !"));
      *reported = true;
      return 0;
    }
    // Example: with a start marker at 10, an end marker at 25 and an end marker length of 2,
    // position becomes 27 and the placeholder is the 17 characters from 10 to 26.
    position = last + end.size();
    const WStringView placeholder = statement.substr(first, position - first);
    // One entry per text is enough, because a substitution replaces all its occurrences at once.
    if (placeholders_.indexOf(placeholder) == KelCmnListBase::kNotFound) {
      placeholders_.append(KelCmnString(placeholder));
    }
  }
  return placeholders_.count() > 0 ? 1 : 0;
}

void ConfigTriggerAction::splitPlaceholders() {
  auto parts = std::make_shared<PlaceholderPartsList>();
  const size_t count = placeholders_.count();
  parts->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    PlaceholderParts entry;
    // A null entry still yields a part with empty text, which keeps index i the same in both
    // lists.
    if (const KelCmnString* text = placeholders_.peek(i)) entry.text = *text;
    splitPlaceholder(entry.text.c_str(), &entry.typeName, &entry.itemId,
                     &entry.extraText);
    entry.type = lookupPlaceholderType(entry.typeName.view());
    parts->push_back(std::move(entry));
  }
  // Swaps in a new list instead of editing the old one. Holders of the shared pointer keep their
  // snapshot, while a raw pointer from currentParts may dangle from here on.
  parts_ = std::move(parts);
}

void ConfigTriggerAction::copyPlaceholders(KelCmnStringList* list) const {
  if (list == nullptr) return;
  const size_t count = placeholders_.count();
  for (size_t i = 0; i < count; ++i) list->append(placeholders_.at(i));
}

bool ConfigTriggerAction::statementHasMarker(size_t* length) {
  // markerVersion_ starts at the largest uint64_t value and statementVersion_ at 0, so the first
  // call computes the answer.
  if (markerVersion_ != statementVersion_) {
    // Needed before statement_ is read directly below. Writing out does not change the version, as
    // the text counts as changed when it was deferred.
    if (deferred_) writeOutStatement();
    if (statementKnownComplete()) {
      hasMarker_ = false;
      markerFreeLength_ = statement_.length();
    } else {
      hasMarker_ = containsPlaceholderMarker(statement_.c_str(), &markerFreeLength_);
    }
    markerVersion_ = statementVersion_;
  }
  *length = markerFreeLength_;
  return hasMarker_;
}

void ConfigTriggerAction::restoreStatement() {
  // Raised before restoreDeferred, so that a derived class recording the version there sees the
  // new one.
  ++statementVersion_;
  savedStatement_.clear();
  if (restoreDeferred()) {
    // statement_ still holds the old text here; the next reader overwrites it through
    // writeOutStatement.
    deferred_ = true;
    return;
  }
  // If the flag stayed set, the next read would overwrite the text copied below.
  deferred_ = false;
  statement_ = configuredStatement_;
}

}  // namespace octdb

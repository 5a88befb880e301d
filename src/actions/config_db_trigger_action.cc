// ConfigDbTriggerAction: substitution of rendered values into SQL text.

#include "actions/config_db_trigger_action.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "actions/placeholder.h"
#include "actions/statement_layout.h"
#include "actions/value_renderer.h"
#include "host/item_values.h"

namespace octdb {

namespace {

constexpr Char kApostrophe = '\'';

// ---------------------------------------------------------------------------
// Value texts

bool isDecimal(VARTYPE vt) {
  return vt == VT_R4 || vt == VT_R8 || vt == VT_CY;
}

// Turns the decimal commas of a floating-point or currency value, or of the
// elements of an array of them, into points. In an array only the commas
// behind the opening "(" are touched, and of those only the ones not followed
// by a blank: ", " separates elements and the "[lower,upper]" header keeps its
// comma.
void toDecimalPoints(WString* text, VARTYPE vt) {
  if (isDecimal(vt)) {
    for (Char& c : *text) {
      if (c == ',') c = '.';
    }
    return;
  }
  if ((vt & VT_BYREF) != 0 || (vt & VT_ARRAY) == 0 ||
      !isDecimal(static_cast<VARTYPE>(vt & ~VT_ARRAY))) {
    return;
  }
  const size_t open = text->find('(');
  if (open == WString::npos) return;
  for (size_t i = open; i < text->size(); ++i) {
    if ((*text)[i] == ',' && (i + 1 == text->size() || (*text)[i + 1] != ' ')) {
      (*text)[i] = '.';
    }
  }
}

// Values whose text is a text of the host's: these are quoted when the
// statement does not enclose them. Arrays of VARIANTs may hold texts.
bool isTextValue(VARTYPE vt) {
  return vt == VT_BSTR || vt == (VT_ARRAY | VT_BSTR) ||
         vt == (VT_ARRAY | VT_VARIANT);
}

// The same texts, compared as memory.
bool sameText(WStringView a, WStringView b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Char)) == 0;
}

void doubleApostrophes(WString* text) {
  replaceAllOccurrences(text, WStringView(&kApostrophe, 1), OCT_T("''"));
}

}  // namespace

ConfigDbTriggerAction::ConfigDbTriggerAction()
    : ConfigTriggerAction(kDatabaseActionKind) {}

ConfigDbTriggerAction::~ConfigDbTriggerAction() = default;

int ConfigDbTriggerAction::replacePlaceholderValue(const Char* placeholder,
                                                   const VARIANT& value,
                                                   uint32_t lcid,
                                                   int32_t withFraction,
                                                   int32_t isValue) {
  const Listed listed = listedEntry(placeholder);
  const WStringView target =
      listed.index != StatementFill::kNotListed ? listed.text
                                                : textView(placeholder);
  if (!target.empty()) {
    // The rendered and quoted texts go to buffers kept between the calls.
    WString& text = rendered_;
    renderVariant(text, value, lcid, withFraction, replaceBool_,
                  semicolonSeparator_);
    if (semicolonSeparator_ == 0) toDecimalPoints(&text, value.vt);

    if (isValue == 1) {
      const size_t index = listed.index != StatementFill::kNotListed
                               ? listed.index
                               : followStatement(target);
      const bool followed = index != StatementFill::kNotListed;
      WString result;
      bool replaced = false;
      // Doubling the apostrophes changes none of the facts but that one.
      ValueFacts facts = valueFactsOf(text, isTextValue(value.vt));
      if (facts.apostrophe) doubleApostrophes(&text);
      WString& quoted = quoted_;
      quoted.clear();
      if (facts.hasComma || facts.textValue) {
        quoted.reserve(text.size() + 2);
        quoted.push_back(kApostrophe);
        quoted.append(text);
        quoted.push_back(kApostrophe);
      }
      replaced = followed ? fill_.substitute(index, text, quoted, &facts)
                          : substituteValueByReading(statementText(), target,
                                                     text, quoted, facts,
                                                     readingList(), &result);
      if (replaced) {
        if (followed) {
          filled();
        } else {
          replaceStatement(std::move(result));
          ownVersion_ = statementVersion();
        }
      }
    } else {
      substituteRendered(target, listed, rendered_, false);
    }
  }
  return 1;
}

int ConfigDbTriggerAction::replacePlaceholderText(const Char* placeholder,
                                                  WStringView text) {
  const Listed listed = listedEntry(placeholder);
  const WStringView target =
      listed.index != StatementFill::kNotListed ? listed.text
                                                : textView(placeholder);
  if (!target.empty()) substituteRendered(target, listed, text, true);
  return 1;
}

ConfigDbTriggerAction::Listed ConfigDbTriggerAction::listedEntry(
    const Char* placeholder) {
  Listed listed;
  // An empty placeholder substitutes nothing: the fill is not touched.
  if (placeholder == nullptr || placeholder[0] == 0) return listed;
  syncFill();
  const PlaceholderPartsList* parts = currentParts();
  if (parts == nullptr || !fill_.following() ||
      !fill_.listedWithoutNul()) {
    return listed;
  }
  // The caller passes the text of an entry of the list's parts (the fill is
  // built for the same list): its address tells the entry, and the
  // placeholders come in the order of the list.
  const size_t count = parts->size();
  size_t index = fill_.nextIndex();
  if (index >= count || (*parts)[index].text.c_str() != placeholder) {
    index = 0;
    while (index < count && (*parts)[index].text.c_str() != placeholder) {
      ++index;
    }
    if (index == count) return listed;
  }
  const PlaceholderParts& entry = (*parts)[index];
  if (entry.text.isEmpty()) return listed;
  fill_.tookIndex(index);
  listed.index = index;
  listed.text = entry.text.view();
  listed.type = entry.type;
  return listed;
}

void ConfigDbTriggerAction::substituteRendered(WStringView target,
                                               const Listed& listed,
                                               WStringView text,
                                               bool upToNul) {
  size_t index = listed.index;
  bool isId = false;
  if (index != StatementFill::kNotListed) {
    isId = isIdType(listed.type);
  } else {
    index = followStatement(target);
    isId = isIdPlaceholder(target, index);
  }
  // A text is copied only where its apostrophes are doubled; otherwise it
  // goes from the caller's view into the statement.
  if (isId) {
    const WStringView whole = upToNul ? text.substr(0, text.find(Char(0)))
                                      : text;
    if (whole.find(kApostrophe) != WStringView::npos) {
      if (whole.data() != rendered_.data()) rendered_.assign(whole);
      doubleApostrophes(&rendered_);
      text = rendered_;
    } else {
      text = whole;
    }
    upToNul = false;
  }
  if (index != StatementFill::kNotListed) {
    if (fill_.substitute(index, text, WStringView(), nullptr, upToNul)) {
      filled();
    }
    return;
  }
  WString result(statementText());
  if (replaceAllOccurrences(&result, target,
                            upToNul ? text.substr(0, text.find(Char(0)))
                                    : text) != 0) {
    replaceStatement(std::move(result));
    ownVersion_ = statementVersion();
  }
}

void ConfigDbTriggerAction::syncFillChanged() {
  if (!fill_.builtFor(placeholdersVersion())) {
    inRows_ = false;
    fill_.build(statementText(), getPlaceholders(), placeholdersVersion());
  } else if (followedVersion_ != statementVersion()) {
    // Set from outside: followed again when it is the text read before.
    if (ownVersion_ != statementVersion()) inRows_ = false;
    fill_.restart(statementText());
  }
  followedVersion_ = statementVersion();
}

size_t ConfigDbTriggerAction::followStatement(WStringView placeholder) {
  syncFill();
  if (!fill_.following()) return StatementFill::kNotListed;
  return fill_.indexOf(placeholder);
}

void ConfigDbTriggerAction::filled() {
  statementDeferred();
  followedVersion_ = statementVersion();
  ownVersion_ = statementVersion();
}

const KelCmnStringList& ConfigDbTriggerAction::readingList() {
  if (!inRows_ || !rowListReduced_) return getPlaceholders();
  if (!rowListBuilt_) {
    // The entries with an occurrence left at the row start: what a list
    // collected from it holds (keepCheckpoint makes sure of that).
    rowList_.clear();
    const KelCmnStringList& list = getPlaceholders();
    for (size_t i = 0; i < list.count(); ++i) {
      if (fill_.pendingAtCheckpoint(i)) rowList_.append(list.at(i));
    }
    rowListBuilt_ = true;
  }
  return rowList_;
}

bool ConfigDbTriggerAction::keepRowStart() {
  inRows_ = false;
  // The list must be the one the end of the rows would collect again.
  if (!listOfConfiguredStatement()) return false;
  syncFill();
  if (!fill_.keepCheckpoint()) return false;
  inRows_ = true;
  // A list that is not rebuilt (getPlaceholdersValid 0) stays whole.
  rowListReduced_ = getPlaceholdersValid() != 0;
  rowListBuilt_ = false;
  ownVersion_ = statementVersion();
  return true;
}

void ConfigDbTriggerAction::backToRowStart() {
  if (inRows_ && ownVersion_ == statementVersion() &&
      fill_.backToCheckpoint()) {
    filled();
    return;
  }
  // Not kept (or changed from outside since): the saved text.
  inRows_ = false;
  if (getSavedStatement()[0] != 0) setStatement(getSavedStatement());
}

bool ConfigDbTriggerAction::statementKnownComplete() const {
  return followedVersion_ == statementVersion() &&
         fill_.builtFor(placeholdersVersion()) && fill_.knownComplete();
}

bool ConfigDbTriggerAction::restoreDeferred() {
  if (!fill_.builtFor(placeholdersVersion())) return false;
  if (configuredCheckedFor_[0] != placeholdersVersion() ||
      configuredCheckedFor_[1] != configuredVersion()) {
    builtFromConfigured_ = fill_.builtFrom(getConfiguredStatement());
    configuredCheckedFor_[0] = placeholdersVersion();
    configuredCheckedFor_[1] = configuredVersion();
  }
  if (!builtFromConfigured_ || !fill_.restartAtBuiltText()) return false;
  // A change from outside: the rows end.
  inRows_ = false;
  followedVersion_ = statementVersion();
  ownVersion_ = statementVersion();
  return true;
}

void ConfigDbTriggerAction::writeDeferredStatement(WString* text) const {
  fill_.assemble(text);
}

bool ConfigDbTriggerAction::isIdType(PlaceholderType type) {
  return type == kPlaceholderItemItemID ||
         type == kPlaceholderItemSubscriptionID;
}

bool ConfigDbTriggerAction::isIdPlaceholder(WStringView placeholder,
                                            size_t index) const {
  PlaceholderType type = kPlaceholderUndefined;
  const PlaceholderParts* entry = nullptr;
  const PlaceholderPartsList* parts = currentParts();
  if (parts != nullptr && index < parts->size()) entry = &(*parts)[index];
  if (entry != nullptr && sameText(entry->text.view(), placeholder)) {
    type = entry->type;
  } else {
    KelCmnString typeName;
    KelCmnString itemId;
    KelCmnString extraText;
    const WString text(placeholder);
    if (!splitPlaceholder(text.c_str(), &typeName, &itemId, &extraText)) {
      return false;
    }
    type = lookupPlaceholderType(typeName.view());
  }
  return isIdType(type);
}

}  // namespace octdb

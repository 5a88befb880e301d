// ConfigDbTriggerAction: substitution of rendered values into SQL text.

#include "actions/config_db_trigger_action.h"

#include <cstddef>
#include <utility>

#include "actions/placeholder.h"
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

void doubleApostrophes(WString* text) {
  replaceAllOccurrences(text, WStringView(&kApostrophe, 1), OCT_T("''"));
}

// True for the placeholders of item ids and subscription ids.
bool isIdPlaceholder(const Char* placeholder) {
  KelCmnString typeName;
  KelCmnString itemId;
  KelCmnString extraText;
  if (!splitPlaceholder(placeholder, &typeName, &itemId, &extraText)) {
    return false;
  }
  const PlaceholderType type = lookupPlaceholderType(typeName.view());
  return type == kPlaceholderItemItemID ||
         type == kPlaceholderItemSubscriptionID;
}

// ---------------------------------------------------------------------------
// Positions in the statement

// Where a position of the statement lies, by the standard SQL lexical rules.
enum class Context {
  kCode,          // plain SQL
  kLiteral,       // inside '...'
  kQuotedName,    // inside "..."
  kLineComment,   // behind -- up to the end of the line
  kBlockComment,  // inside /* ... */
};

// Reads the statement from left to right and tells the context of each
// position asked for; positions must be asked for in ascending order. The
// texts of the action's placeholders are passed over whole: an item id in a
// placeholder may hold an apostrophe, and such a placeholder may still stand
// in the statement (one that will be filled later, or one that could not be
// served).
class ContextScanner {
 public:
  ContextScanner(WStringView statement, const KelCmnStringList& placeholders)
      : statement_(statement), placeholders_(placeholders) {}

  // The context at position, having read everything before it.
  Context advanceTo(size_t position) {
    while (next_ < position) step(position);
    return context_;
  }

  // Continues at position without reading what lies before it (the
  // placeholder occurrence that was just handled).
  void jumpTo(size_t position) {
    if (position > next_) next_ = position;
  }

 private:
  // Reads one character, or one whole placeholder that ends at or before
  // limit.
  void step(size_t limit) {
    const size_t skip = placeholderAt(next_, limit);
    if (skip != 0) {
      next_ += skip;
      return;
    }
    const Char c = statement_[next_];
    const Char following =
        next_ + 1 < statement_.size() ? statement_[next_ + 1] : Char(0);
    ++next_;
    switch (context_) {
      case Context::kCode:
        if (c == kApostrophe) {
          context_ = Context::kLiteral;
        } else if (c == '"') {
          context_ = Context::kQuotedName;
        } else if (c == '-' && following == '-') {
          context_ = Context::kLineComment;
          ++next_;
        } else if (c == '/' && following == '*') {
          context_ = Context::kBlockComment;
          ++next_;
        }
        break;
      case Context::kLiteral:
        // A doubled apostrophe leaves and enters again.
        if (c == kApostrophe) context_ = Context::kCode;
        break;
      case Context::kQuotedName:
        if (c == '"') context_ = Context::kCode;
        break;
      case Context::kLineComment:
        if (c == '\r' || c == '\n') context_ = Context::kCode;
        break;
      case Context::kBlockComment:
        if (c == '*' && following == '/') {
          context_ = Context::kCode;
          ++next_;
        }
        break;
    }
  }

  // The length of a listed placeholder standing at position and ending at
  // or before limit; 0 when there is none.
  size_t placeholderAt(size_t position, size_t limit) const {
    const WStringView rest = statement_.substr(position);
    if (rest.substr(0, WStringView(kPlaceholderStart).size()) !=
        kPlaceholderStart) {
      return 0;
    }
    // A listed placeholder runs from its start marker to the first end
    // marker at or after it (that is how the list is built), so only the
    // text up to that end marker can be one of them.
    const size_t end = rest.find(kPlaceholderEnd);
    if (end == WStringView::npos) return 0;
    const WStringView candidate =
        rest.substr(0, end + WStringView(kPlaceholderEnd).size());
    if (position + candidate.size() > limit) return 0;
    const size_t count = placeholders_.count();
    for (size_t i = 0; i < count; ++i) {
      const KelCmnString* text = placeholders_.peek(i);
      if (text != nullptr && text->view() == candidate) return candidate.size();
    }
    return 0;
  }

  WStringView statement_;
  const KelCmnStringList& placeholders_;
  size_t next_ = 0;
  Context context_ = Context::kCode;
};

// Substitutes the (apostrophe-doubled) text of an item value for every
// occurrence of placeholder in statement, each by its own position; see the
// header for the rules. Returns true when anything was replaced.
bool substituteValue(const WString& statement, WStringView placeholder,
                     const WString& text, bool textValue,
                     const KelCmnStringList& placeholders, WString* result) {
  const bool hasComma = text.find(',') != WString::npos;
  WString quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back(kApostrophe);
  quoted.append(text);
  quoted.push_back(kApostrophe);

  ContextScanner scanner(statement, placeholders);
  result->clear();
  size_t copied = 0;
  bool replaced = false;
  for (size_t at = statement.find(placeholder); at != WString::npos;
       at = statement.find(placeholder, at + placeholder.size())) {
    const size_t behind = at + placeholder.size();
    const Context context = scanner.advanceTo(at);
    scanner.jumpTo(behind);
    const bool opened = at > 0 && statement[at - 1] == kApostrophe;
    const bool closed =
        behind < statement.size() && statement[behind] == kApostrophe;

    // Inside a comment the value must not end the comment: a line break
    // ends a "--" comment and "*/" a block comment, and whatever followed
    // would run as SQL. The placeholder stays, and the statement is refused
    // before it runs.
    if ((context == Context::kLineComment &&
         text.find_first_of(OCT_T("\r\n")) != WString::npos) ||
        (context == Context::kBlockComment &&
         text.find(OCT_T("*/")) != WString::npos)) {
      continue;
    }

    const WString* replacement = &text;
    if (opened && closed) {
      // '#%-ItemValue-%#': the statement encloses the value.
    } else if (hasComma && opened) {
      // Only an opening apostrophe: the placeholder stays, and the
      // statement is refused before it runs.
      continue;
    } else if (context == Context::kLiteral) {
      // Inside a literal, e.g. '%#%-ItemValue-%#%': an apostrophe of ours
      // would end the literal.
    } else if (context == Context::kQuotedName) {
      if (hasComma) replacement = &quoted;
    } else if (hasComma || textValue) {
      // Plain SQL. A comment counts alike: quotes do no harm in a real one,
      // and a "--" that the database reads otherwise (MySQL's 1--3) must
      // not expose the value.
      replacement = &quoted;
    }
    result->append(statement, copied, at - copied);
    result->append(*replacement);
    copied = behind;
    replaced = true;
  }
  if (!replaced) return false;
  result->append(statement, copied, WString::npos);
  return true;
}

}  // namespace

ConfigDbTriggerAction::ConfigDbTriggerAction()
    : ConfigTriggerAction(kDatabaseActionKind) {}

ConfigDbTriggerAction::~ConfigDbTriggerAction() = default;

int ConfigDbTriggerAction::replacePlaceholder(const Char* placeholder,
                                              VARIANT value,
                                              KelCmnString /*extraText*/,
                                              uint32_t lcid,
                                              int32_t withFraction,
                                              int32_t isValue) {
  const WStringView target = textView(placeholder);
  if (!target.empty()) {
    WString text;
    renderVariant(text, value, lcid, withFraction, replaceBool_,
                  semicolonSeparator_);
    if (semicolonSeparator_ == 0) toDecimalPoints(&text, value.vt);

    const WString statement(getStatement());
    WString result;
    bool replaced = false;
    if (isValue == 1) {
      doubleApostrophes(&text);
      replaced = substituteValue(statement, target, text,
                                 isTextValue(value.vt), getPlaceholders(),
                                 &result);
    } else {
      if (isIdPlaceholder(placeholder)) doubleApostrophes(&text);
      result = statement;
      replaced = replaceAllOccurrences(&result, target, text) != 0;
    }
    if (replaced) replaceStatement(std::move(result));
  }
  clearItemVariant(&value);
  return 1;
}

}  // namespace octdb

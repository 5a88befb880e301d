// Fuzzes placeholder collection, splitting and substitution: arbitrary
// statement templates and arbitrary values.
//
// Input: an options byte (task options, locale, which substitution), the
// statement template (UTF-16LE, length-prefixed), then steps: each names a
// placeholder of the action (or an arbitrary text) and brings a value, either
// a VARIANT of variant_builder.h or a text value.
//
// Checked besides the sanitizers:
//   - the control placeholders are resolved and none is left;
//   - collectPlaceholders lists exactly the distinct placeholders of the
//     statement, in order (worked out here from the marker rules);
//   - splitPlaceholder gives the pieces between the separators;
//   - kinds other than item values are substituted as the rendered text,
//     decimal points and (for ids) doubled apostrophes applied, at every
//     occurrence;
//   - an item value cannot change how the rest of the statement reads: the
//     same steps run on a twin action whose text values are inert ("a", or
//     "," when the real one holds a comma, with a line end or "*/" when the
//     real one holds one, so that both take the same quoting decisions);
//     with the values taken out, both statements must be
//     equal, and every character of the template, and both ends of every
//     value, must lie in the same lexical context (code, '...' literal,
//     "..." name, -- or /* */ comment) in both. Between its ends the value
//     stands with its apostrophes doubled. Not checked where the rules leave
//     the statement to the template: a placeholder inside "..." and one with
//     an apostrophe right before and right behind it outside a literal.
//   - restoreStatement brings back the configured statement.

#include <cstdint>
#include <string>
#include <vector>

#include "actions/config_db_trigger_action.h"
#include "actions/config_trigger_action.h"
#include "actions/placeholder.h"
#include "actions/value_renderer.h"
#include "fuzz_support.h"
#include "host/item_values.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"
#include "variant_builder.h"

namespace octdb::fuzz {
namespace {

constexpr uint32_t kLocales[] = {1033, 1031, 1053, 1036, 1040, 2052, 1041};
// Marks both ends of a text value; taken out of templates and values.
constexpr Char kEdge = 0xE000;

WString without(WStringView text, Char unwanted) {
  WString out;
  for (Char c : text) {
    if (c != unwanted) out.push_back(c);
  }
  return out;
}

WString replaceAll(WString text, WStringView from, WStringView to) {
  replaceAllOccurrences(&text, from, to);
  return text;
}

// --- Lexical contexts by the standard SQL rules ----------------------------

enum class Context : uint8_t { kCode, kLiteral, kQuotedName, kLineComment, kBlockComment };

const char* name(Context c) {
  switch (c) {
    case Context::kCode: return "code";
    case Context::kLiteral: return "literal";
    case Context::kQuotedName: return "quoted name";
    case Context::kLineComment: return "line comment";
    case Context::kBlockComment: return "block comment";
  }
  return "?";
}

// The context in which each character of text is read (the state before
// it); the listed placeholders are read as one piece in the state they
// start in.
std::vector<Context> contexts(WStringView text, const std::vector<WString>& placeholders) {
  std::vector<Context> result(text.size(), Context::kCode);
  Context state = Context::kCode;
  size_t i = 0;
  while (i < text.size()) {
    size_t skip = 0;
    if (text.substr(i, 3) == WStringView(kPlaceholderStart)) {
      for (const WString& p : placeholders) {
        if (!p.empty() && text.substr(i, p.size()) == WStringView(p)) {
          skip = p.size();
          break;
        }
      }
    }
    if (skip != 0) {
      for (size_t k = 0; k < skip; ++k) result[i + k] = state;
      i += skip;
      continue;
    }
    const Char c = text[i];
    const Char next = i + 1 < text.size() ? text[i + 1] : Char(0);
    result[i] = state;
    ++i;
    switch (state) {
      case Context::kCode:
        if (c == u'\'') {
          state = Context::kLiteral;
        } else if (c == u'"') {
          state = Context::kQuotedName;
        } else if (c == u'-' && next == u'-') {
          state = Context::kLineComment;
          result[i] = Context::kCode;
          ++i;
        } else if (c == u'/' && next == u'*') {
          state = Context::kBlockComment;
          result[i] = Context::kCode;
          ++i;
        }
        break;
      case Context::kLiteral:
        if (c == u'\'') state = Context::kCode;
        break;
      case Context::kQuotedName:
        if (c == u'"') state = Context::kCode;
        break;
      case Context::kLineComment:
        if (c == u'\r' || c == u'\n') state = Context::kCode;
        break;
      case Context::kBlockComment:
        if (c == u'*' && next == u'/') {
          result[i] = Context::kBlockComment;
          ++i;
          state = Context::kCode;
        }
        break;
    }
  }
  return result;
}

// --- Placeholders ------------------------------------------------------------

// The distinct placeholders of a statement in the order of their first
// occurrence; *open tells whether a start marker without an end marker
// ended the search.
std::vector<WString> placeholdersOf(WStringView statement, bool* open) {
  const WStringView start(kPlaceholderStart);
  const WStringView end(kPlaceholderEnd);
  std::vector<WString> found;
  size_t position = 0;
  *open = false;
  for (;;) {
    const size_t first = statement.find(start, position);
    if (first == WStringView::npos) break;
    const size_t last = statement.find(end, first);
    if (last == WStringView::npos) {
      *open = true;
      break;
    }
    position = last + end.size();
    WString p(statement.substr(first, position - first));
    bool listed = false;
    for (const WString& q : found) listed = listed || q == p;
    if (!listed) found.push_back(std::move(p));
  }
  return found;
}

// True when every run of apostrophes in text has an even length.
bool apostrophesDoubled(WStringView text) {
  size_t run = 0;
  for (Char c : text) {
    if (c == u'\'') {
      ++run;
    } else {
      if (run % 2 != 0) return false;
      run = 0;
    }
  }
  return run % 2 == 0;
}

std::vector<WString> listed(const ConfigTriggerAction& action) {
  std::vector<WString> result;
  const KelCmnStringList& list = action.getPlaceholders();
  for (size_t i = 0; i < list.count(); ++i) {
    const KelCmnString* p = list.peek(i);
    result.push_back(p != nullptr ? WString(p->view()) : WString());
  }
  return result;
}

void checkSplit(const WString& placeholder) {
  KelCmnString typeName, itemId, extraText;
  const int ok = splitPlaceholder(placeholder.c_str(), &typeName, &itemId, &extraText);
  FUZZ_CHECK(ok == (placeholder.empty() ? 0 : 1), "splitPlaceholder result");
  // The pieces: markers removed, cut at '%', empty pieces skipped.
  WString rest = replaceAll(replaceAll(placeholder, kPlaceholderStart, WStringView()),
                            kPlaceholderEnd, WStringView());
  std::vector<WString> pieces;
  size_t begin = 0;
  while (begin <= rest.size()) {
    size_t end = rest.find(kPlaceholderSeparator, begin);
    if (end == WString::npos) end = rest.size();
    if (end > begin) pieces.push_back(rest.substr(begin, end - begin));
    begin = end + 1;
  }
  const WString type = pieces.size() > 0 ? pieces[0] : WString();
  const WString item = pieces.size() > 1 ? pieces[1] : WString();
  WString extra = pieces.size() > 2 ? pieces[2] : WString();
  if (type == u"TAB") {
    extra = item.empty() ? WString(u"\t") : item;
  } else if (type == u"CRLF") {
    extra = u"\r\n";
  } else if (type == u"CR") {
    extra = u"\r";
  } else if (type == u"LF") {
    extra = u"\n";
  }
  FUZZ_CHECK(typeName.view() == WStringView(type) && itemId.view() == WStringView(item) &&
                 extraText.view() == WStringView(extra),
             "split of " + show(placeholder) + " gave " + show(typeName.view()) + " " +
                 show(itemId.view()) + " " + show(extraText.view()));
  const PlaceholderType t = placeholderType(typeName.c_str());
  FUZZ_CHECK(t >= kPlaceholderItemValue && t <= kPlaceholderUndefined, "type out of range");
  FUZZ_CHECK(lookupPlaceholderType(typeName.view()) == t, "the two look-ups differ");
}

// The text the substitution writes for a value that is not an item value.
WString expectedText(const VARIANT& value, const WString& placeholder, uint32_t lcid,
                     int32_t withFraction, int32_t boolAsOne, int32_t semicolon, bool base) {
  WString text;
  if (base) {
    renderVariant(text, value, lcid, withFraction, 0, 1);
    return text;
  }
  renderVariant(text, value, lcid, withFraction, boolAsOne, semicolon);
  if (semicolon == 0) {
    const VARTYPE vt = value.vt;
    const bool decimal = vt == VT_R4 || vt == VT_R8 || vt == VT_CY;
    const VARTYPE element = static_cast<VARTYPE>(vt & ~VT_ARRAY);
    if (decimal) {
      for (Char& c : text) {
        if (c == u',') c = u'.';
      }
    } else if ((vt & VT_ARRAY) != 0 && (vt & VT_BYREF) == 0 &&
               (element == VT_R4 || element == VT_R8 || element == VT_CY)) {
      // Inside the parentheses: element separators ", " stay, other
      // commas become points.
      const size_t open = text.find(u'(');
      if (open != WString::npos) {
        for (size_t i = open; i < text.size(); ++i) {
          if (text[i] == u',' && (i + 1 == text.size() || text[i + 1] != u' ')) text[i] = u'.';
        }
      }
    }
  }
  KelCmnString typeName, itemId, extraText;
  splitPlaceholder(placeholder.c_str(), &typeName, &itemId, &extraText);
  const PlaceholderType type = lookupPlaceholderType(typeName.view());
  if (type == kPlaceholderItemItemID || type == kPlaceholderItemSubscriptionID) {
    text = replaceAll(text, u"'", u"''");
  }
  return text;
}

// Takes the marked values out of a statement: what stays, the contexts of
// what stays, and the contexts of the value ends.
struct Reading {
  WString rest;
  std::vector<Context> restContexts;
  std::vector<Context> edgeContexts;
  std::vector<WString> values;  // the text between each pair of ends
  // Whether every character of each value but its apostrophes lies in the
  // context of its first end (a doubled apostrophe leaves a literal and
  // enters it again).
  std::vector<bool> whole;
};

Reading read(const WString& statement, const std::vector<WString>& placeholders) {
  Reading r;
  const std::vector<Context> all = contexts(statement, placeholders);
  bool inside = false;
  bool whole = true;
  Context first = Context::kCode;
  WString value;
  for (size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] == kEdge) {
      r.edgeContexts.push_back(all[i]);
      if (inside) {
        r.values.push_back(value);
        r.whole.push_back(whole);
      }
      value.clear();
      whole = true;
      first = all[i];
      inside = !inside;
      continue;
    }
    if (inside) {
      value.push_back(statement[i]);
      if (statement[i] != u'\'' && all[i] != first) whole = false;
    } else {
      r.rest.push_back(statement[i]);
      r.restContexts.push_back(all[i]);
    }
  }
  return r;
}

// Whether the rules leave an occurrence of placeholder to the template: in a
// "..." name, or enclosed by apostrophes outside a literal.
bool leftToTemplate(const WString& statement, const WString& placeholder,
                    const std::vector<WString>& placeholders) {
  if (placeholder.empty()) return false;  // replaces nothing
  const std::vector<Context> all = contexts(statement, placeholders);
  for (size_t at = statement.find(placeholder); at != WString::npos;
       at = statement.find(placeholder, at + placeholder.size())) {
    const size_t behind = at + placeholder.size();
    const bool opened = at > 0 && statement[at - 1] == u'\'';
    const bool closed = behind < statement.size() && statement[behind] == u'\'';
    if (all[at] == Context::kQuotedName) return true;
    if (opened && closed && all[at] != Context::kLiteral) return true;
  }
  return false;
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
  const int32_t replaceBool = (options & 0x01) != 0;
  const int32_t semicolon = (options & 0x02) != 0;
  const bool base = (options & 0x04) != 0;  // the base class's substitution
  const uint32_t lcid = kLocales[(options >> 3) % 7];

  // A statement is a text: it ends at its first NUL.
  const WString configured(without(in.text(255), kEdge).c_str());
  const WString statement = resolveControlPlaceholders(configured);
  for (const Char* control : {OCT_T("#%-CRLF-%#"), OCT_T("#%-CR-%#"), OCT_T("#%-LF-%#"),
                              OCT_T("#%-TAB-%#")}) {
    FUZZ_CHECK(statement.find(control) == WString::npos,
               "a control placeholder left in " + show(statement));
  }

  auto make = [&]() {
    KelCmnRef<ConfigTriggerAction> action;
    if (base) {
      action.reset(new ConfigTriggerAction(ConfigTriggerAction::kDatabaseActionKind));
    } else {
      auto* db = new ConfigDbTriggerAction;
      db->setReplaceBool(replaceBool);
      db->setSemicolonSeparator(semicolon);
      action.reset(db);
    }
    action->setStatement(statement.c_str());
    action->setConfiguredStatement(statement.c_str());
    return action;
  };
  KelCmnRef<ConfigTriggerAction> action = make();
  KelCmnRef<ConfigTriggerAction> twin = make();  // inert text values

  FUZZ_CHECK(action->collectPlaceholders() == 0, "collected while not valid");
  action->setPlaceholdersValid(1);
  twin->setPlaceholdersValid(1);
  const int found = action->collectPlaceholders();
  twin->collectPlaceholders();
  bool open = false;
  const std::vector<WString> expected = placeholdersOf(statement, &open);
  const std::vector<WString> placeholders = listed(*action);
  FUZZ_CHECK(placeholders == expected, "placeholders of " + show(statement));
  FUZZ_CHECK(found == (!open && !expected.empty() ? 1 : 0),
             "collectPlaceholders gave " + std::to_string(found) + " for " + show(statement));
  for (const WString& p : placeholders) checkSplit(p);

  bool tainted = false;
  for (int step = 0; step < 8 && in.left() > 0; ++step) {
    const uint8_t how = in.byte();
    WString placeholder;
    if (!placeholders.empty() && (how & 0x80) == 0) {
      placeholder = placeholders[in.byte() % placeholders.size()];
    } else {
      placeholder = without(in.text(32), kEdge).c_str();  // any text, listed or not
      checkSplit(placeholder);
    }
    KelCmnString typeName, itemId, extraText;
    splitPlaceholder(placeholder.c_str(), &typeName, &itemId, &extraText);
    const PlaceholderType type = lookupPlaceholderType(typeName.view());
    int32_t isValue = placeholderIsValue(type);
    int32_t withFraction = placeholderWithFraction(type);
    if ((how & 0x40) != 0) {  // flags as a caller might get them wrong
      isValue = (how >> 4) & 1;
      withFraction = (how >> 5) & 1;
    }
    const WString before = action->getStatement();
    const WString twinBefore = twin->getStatement();
    const std::vector<WString> remaining = listed(*action);

    if ((how & 0x07) < 3) {
      // A text value with marked ends, and its inert twin.
      const WString text(without(without(in.text(48), kEdge), u'#').c_str());
      const bool comma = text.find(u',') != WString::npos;
      WString real(1, kEdge);
      real += text;
      real.push_back(kEdge);
      // The inert twin shares what the quoting decides on: a comma, and a
      // line end or "*/" that could end a comment.
      WString inert(1, kEdge);
      inert += comma ? u"," : u"a";
      if (text.find_first_of(u"\r\n") != WString::npos) inert += u"\n";
      if (text.find(u"*/") != WString::npos) inert += u"*/";
      inert.push_back(kEdge);
      VARIANT a, b;
      VariantInit(&a);
      VariantInit(&b);
      a.vt = b.vt = VT_BSTR;
      a.bstrVal = SysAllocStringLen(real.data(), static_cast<uint32_t>(real.size()));
      b.bstrVal = SysAllocStringLen(inert.data(), static_cast<uint32_t>(inert.size()));
      const bool unchecked = leftToTemplate(before, placeholder, remaining) ||
                             leftToTemplate(twinBefore, placeholder, remaining);
      FUZZ_CHECK(action->replacePlaceholder(placeholder.c_str(), a, extraText, lcid,
                                            withFraction, isValue) == 1,
                 "replacePlaceholder gave 0");
      twin->replacePlaceholder(placeholder.c_str(), b, extraText, lcid, withFraction, isValue);
      // A value the rules leave to the template, or one written as it is
      // (not an item value), may change how everything behind it reads:
      // the twin no longer tells anything from there on.
      if (isValue != 1 || base || unchecked) tainted = true;
      if (!tainted) {
        const std::vector<WString> now = listed(*action);
        const Reading r = read(action->getStatement(), now);
        const Reading t = read(twin->getStatement(), now);
        FUZZ_CHECK(r.rest == t.rest,
                   "the value changed the statement around it: " + show(action->getStatement()) +
                       " against " + show(twin->getStatement()));
        FUZZ_CHECK(r.edgeContexts.size() == t.edgeContexts.size(), "values lost");
        for (size_t i = 0; i < r.restContexts.size(); ++i) {
          FUZZ_CHECK(r.restContexts[i] == t.restContexts[i],
                     std::string("a value moved the template into ") + name(r.restContexts[i]) +
                         " from " + name(t.restContexts[i]) + ": " +
                         show(action->getStatement()));
        }
        for (size_t i = 0; i < r.edgeContexts.size(); ++i) {
          FUZZ_CHECK(r.edgeContexts[i] == t.edgeContexts[i],
                     std::string("a value ends in ") + name(r.edgeContexts[i]) +
                         " instead of " + name(t.edgeContexts[i]) + ": " +
                         show(action->getStatement()));
        }
        for (size_t i = 0; i < r.values.size(); ++i) {
          FUZZ_CHECK(apostrophesDoubled(r.values[i]),
                     "a value with single apostrophes: " + show(r.values[i]));
          FUZZ_CHECK(r.whole[i], "a value breaks out of where it stands: " +
                                     show(action->getStatement()));
        }
      }
    } else {
      VARIANT value;
      buildVariant(in, &value, 2);
      VARIANT copy;
      VariantInit(&copy);
      // A value that cannot be copied (a type code OLE does not know) leaves
      // the twin without it: from here on the two differ anyway.
      if (FAILED(copyItemVariant(&copy, &value))) tainted = true;
      const WString text = expectedText(value, placeholder, lcid, withFraction, replaceBool,
                                        semicolon, base);
      // The value goes to the action, which releases it; the copy to the
      // twin.
      FUZZ_CHECK(action->replacePlaceholder(placeholder.c_str(), value, extraText, lcid,
                                            withFraction, isValue) == 1,
                 "replacePlaceholder gave 0");
      twin->replacePlaceholder(placeholder.c_str(), copy, extraText, lcid, withFraction,
                               isValue);
      if (isValue != 1 || base) {
        const WString want = replaceAll(before, placeholder, text);
        FUZZ_CHECK(WStringView(action->getStatement()) == WStringView(want),
                   "substituting " + show(placeholder) + " by " + show(text) + " in " +
                       show(before) + " gave " + show(action->getStatement()));
      }
    }
    FUZZ_CHECK(WStringView(action->getConfiguredStatement()) == WStringView(statement),
               "the configured statement changed");
  }

  action->setSavedStatement(OCT_T("saved"));
  action->restoreStatement();
  FUZZ_CHECK(WStringView(action->getStatement()) == WStringView(statement),
             "restoreStatement did not restore");
  FUZZ_CHECK(WStringView(action->getSavedStatement()).empty(), "saved statement kept");
  KelCmnStringList copies;
  action->copyPlaceholders(&copies);
  FUZZ_CHECK(copies.count() == placeholders.size(), "copyPlaceholders count");
  return 0;
}

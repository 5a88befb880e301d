// The reading of statements for the substitution of item values.

#include "actions/statement_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "actions/placeholder.h"

namespace octdb {

namespace {

constexpr Char kApostrophe = '\'';

const WStringView kStart(kPlaceholderStart);
const WStringView kEnd(kPlaceholderEnd);

// Reads the character at position in *context and returns the position of
// the next one to read: two further for the two-character marks.
size_t readCharacter(WStringView statement, size_t position,
                     SqlContext* context) {
  const Char c = statement[position];
  const Char following =
      position + 1 < statement.size() ? statement[position + 1] : Char(0);
  ++position;
  switch (*context) {
    case SqlContext::kCode:
      if (c == kApostrophe) {
        *context = SqlContext::kLiteral;
      } else if (c == '"') {
        *context = SqlContext::kQuotedName;
      } else if (c == '-' && following == '-') {
        *context = SqlContext::kLineComment;
        ++position;
      } else if (c == '/' && following == '*') {
        *context = SqlContext::kBlockComment;
        ++position;
      }
      break;
    case SqlContext::kLiteral:
      // A doubled apostrophe leaves and enters again.
      if (c == kApostrophe) *context = SqlContext::kCode;
      break;
    case SqlContext::kQuotedName:
      if (c == '"') *context = SqlContext::kCode;
      break;
    case SqlContext::kLineComment:
      if (c == '\r' || c == '\n') *context = SqlContext::kCode;
      break;
    case SqlContext::kBlockComment:
      if (c == '*' && following == '/') {
        *context = SqlContext::kCode;
        ++position;
      }
      break;
  }
  return position;
}

// Whether text, read from context, leaves it at no point: it holds none of
// the characters that can end the context or begin a mark in it, so each
// character reads as one and the reading ends at its end in context. False
// does not say the contrary (the text is then read character by character).
bool staysIn(SqlContext context, WStringView text) {
  auto none = [text](auto leaves) {
    for (const Char c : text) {
      if (leaves(c)) return false;
    }
    return true;
  };
  switch (context) {
    case SqlContext::kCode:
      return none([](Char c) {
        return c == kApostrophe || c == '"' || c == '-' || c == '/';
      });
    case SqlContext::kLiteral:
      return none([](Char c) { return c == kApostrophe; });
    case SqlContext::kQuotedName:
      return none([](Char c) { return c == '"'; });
    case SqlContext::kLineComment:
      return none([](Char c) { return c == '\r' || c == '\n'; });
    case SqlContext::kBlockComment:
      return none([](Char c) { return c == '*'; });
  }
  return false;
}

// The characters that begin ("-", "/", "*") and end ("-", "*", "/") the
// two-character marks: only between two of them does the character behind
// change how a character reads.
bool beginsMark(Char c) { return c == '-' || c == '/' || c == '*'; }
bool endsMark(Char c) { return c == '-' || c == '*' || c == '/'; }

// The text from a start marker at position to the first end marker at or
// after it, markers included; empty when there is no end marker. A listed
// placeholder runs exactly so (that is how the list is built), so only this
// text can be one of them.
WStringView candidateAt(WStringView statement, size_t position) {
  const size_t end = statement.find(kEnd, position);
  if (end == WStringView::npos) return WStringView();
  return statement.substr(position, end + kEnd.size() - position);
}

// The same texts, compared as memory (the character traits of the text unit
// compare one unit at a time).
bool sameText(WStringView a, WStringView b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Char)) == 0;
}

bool startsPlaceholder(WStringView statement, size_t position) {
  return statement.compare(position, kStart.size(), kStart) == 0;
}

// Reads the statement from left to right and tells the context of each
// position asked for; positions must be asked for in ascending order. The
// texts of the listed placeholders are passed over whole: an item id in a
// placeholder may hold an apostrophe, and such a placeholder may still stand
// in the statement (one that will be filled later, or one that could not be
// served).
class ContextScanner {
 public:
  ContextScanner(WStringView statement, const KelCmnStringList& placeholders)
      : statement_(statement), placeholders_(placeholders) {}

  // The context at position, having read everything before it.
  SqlContext advanceTo(size_t position) {
    while (next_ < position) {
      const size_t skip = placeholderAt(next_, position);
      next_ = skip != 0 ? next_ + skip
                        : readCharacter(statement_, next_, &context_);
    }
    return context_;
  }

  // Continues at position without reading what lies before it (the
  // placeholder occurrence that was just handled).
  void jumpTo(size_t position) {
    if (position > next_) next_ = position;
  }

 private:
  // The length of a listed placeholder standing at position and ending at
  // or before limit; 0 when there is none.
  size_t placeholderAt(size_t position, size_t limit) const {
    if (!startsPlaceholder(statement_, position)) return 0;
    const WStringView candidate = candidateAt(statement_, position);
    if (candidate.empty() || position + candidate.size() > limit) return 0;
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
  SqlContext context_ = SqlContext::kCode;
};

}  // namespace

ValueFacts valueFactsOf(WStringView text, bool textValue) {
  ValueFacts facts;
  facts.textValue = textValue;
  for (size_t i = 0; i < text.size(); ++i) {
    const Char c = text[i];
    if (c == ',') {
      facts.hasComma = true;
    } else if (c == '\r' || c == '\n') {
      facts.lineBreak = true;
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
      facts.blockEnd = true;
    }
  }
  return facts;
}

Fill fillFor(SqlContext context, bool opened, bool closed,
             const ValueFacts& value) {
  // Inside a comment the value must not end the comment: a line break
  // ends a "--" comment and "*/" a block comment, and whatever followed
  // would run as SQL.
  if ((context == SqlContext::kLineComment && value.lineBreak) ||
      (context == SqlContext::kBlockComment && value.blockEnd)) {
    return Fill::kKeep;
  }
  if (opened && closed) {
    // '#%-ItemValue-%#': the statement encloses the value.
    return Fill::kAsIs;
  }
  // Inside a literal, e.g. '%#%-ItemValue-%#%' or '#%-ItemValue-%# kg': an
  // apostrophe of ours would end the literal, and a comma in the value is
  // just a character of it.
  if (context == SqlContext::kLiteral) return Fill::kAsIs;
  // An apostrophe right before that closes a literal ('a'#%-ItemValue-%#):
  // quoting would join the value to that literal, and as it is the comma
  // would split the value. The placeholder stays and the statement is
  // reported as not completed.
  if (value.hasComma && opened) return Fill::kKeep;
  if (context == SqlContext::kQuotedName) {
    return value.hasComma ? Fill::kQuoted : Fill::kAsIs;
  }
  // Plain SQL. A comment counts alike: quotes do no harm in a real one, and
  // a "--" that the database reads otherwise (MySQL's 1--3) must not expose
  // the value.
  return value.hasComma || value.textValue ? Fill::kQuoted : Fill::kAsIs;
}

bool substituteValueByReading(const WString& statement,
                              WStringView placeholder, WStringView text,
                              WStringView quoted, const ValueFacts& value,
                              const KelCmnStringList& placeholders,
                              WString* result) {
  ContextScanner scanner(statement, placeholders);
  result->clear();
  size_t copied = 0;
  bool replaced = false;
  for (size_t at = statement.find(placeholder); at != WString::npos;
       at = statement.find(placeholder, at + placeholder.size())) {
    const size_t behind = at + placeholder.size();
    const SqlContext context = scanner.advanceTo(at);
    scanner.jumpTo(behind);
    const bool opened = at > 0 && statement[at - 1] == kApostrophe;
    const bool closed =
        behind < statement.size() && statement[behind] == kApostrophe;
    const Fill fill = fillFor(context, opened, closed, value);
    if (fill == Fill::kKeep) continue;
    if (!replaced) result->reserve(statement.size() + quoted.size());
    result->append(statement, copied, at - copied);
    result->append(fill == Fill::kQuoted ? quoted : text);
    copied = behind;
    replaced = true;
  }
  if (!replaced) return false;
  result->append(statement, copied, WString::npos);
  return true;
}

// ---------------------------------------------------------------------------
// StatementFill

void StatementFill::build(WStringView statement,
                          const KelCmnStringList& placeholders,
                          uint64_t listVersion) {
  base_.assign(statement);
  listVersion_ = listVersion;
  built_ = true;
  usable_ = false;
  following_ = false;
  hint_ = 0;
  spans_.clear();
  listed_.clear();
  longest_ = 0;
  for (size_t i = 0; i < placeholders.count(); ++i) {
    const KelCmnString* text = placeholders.peek(i);
    listed_.emplace_back(text != nullptr ? text->view() : WStringView());
    longest_ = std::max(longest_, listed_.back().size());
  }
  spansOf_.assign(listed_.size(), {});

  // The occurrences, found as the list was built: each start marker with
  // the first end marker from its position on.
  const WStringView text(base_);
  for (size_t position = text.find(kStart); position != WStringView::npos;) {
    const WStringView candidate = candidateAt(text, position);
    if (candidate.empty()) break;  // no end marker: nothing listed behind
    const auto listed = std::find(listed_.begin(), listed_.end(), candidate);
    if (listed == listed_.end()) return;  // a list of another text
    const size_t index = static_cast<size_t>(listed - listed_.begin());
    spansOf_[index].push_back(spans_.size());
    spans_.push_back(Span{position, candidate.size(), index, SqlContext::kCode});
    position = text.find(kStart, position + candidate.size());
  }
  // Any other start marker that begins a listed text (one placeholder
  // inside another, or overlapping the end of one) would be an occurrence
  // of its own for the substitution: such templates are read in full.
  size_t next = 0;
  for (size_t position = text.find(kStart); position != WStringView::npos;
       position = text.find(kStart, position + 1)) {
    while (next < spans_.size() && spans_[next].start < position) ++next;
    if (next < spans_.size() && spans_[next].start == position) continue;
    if (listedAt(text, position)) return;
  }
  // The context of each occurrence; the occurrences themselves read as
  // nothing.
  SqlContext context = SqlContext::kCode;
  size_t position = 0;
  for (Span& span : spans_) {
    while (position < span.start) {
      position = readCharacter(text, position, &context);
    }
    // A mark cannot end with the '#' of a start marker; kept for safety.
    if (position != span.start) return;
    span.context = context;
    position = span.start + span.length;
  }
  usable_ = true;
  restart(statement);
}

bool StatementFill::restart(WStringView statement) {
  following_ = false;
  if (!usable_ || !sameText(statement, base_)) return false;
  at_.resize(spans_.size());
  length_.resize(spans_.size());
  filled_.assign(spans_.size(), kPending);
  for (size_t k = 0; k < spans_.size(); ++k) {
    at_[k] = spans_[k].start;
    length_[k] = spans_[k].length;
  }
  hint_ = 0;
  following_ = true;
  return true;
}

size_t StatementFill::indexOf(WStringView placeholder) {
  // The placeholders come in the order of the list, one after the other.
  if (hint_ < listed_.size() && sameText(listed_[hint_], placeholder)) {
    return hint_++;
  }
  const auto listed = std::find(listed_.begin(), listed_.end(), placeholder);
  if (listed == listed_.end()) return kNotListed;
  hint_ = static_cast<size_t>(listed - listed_.begin()) + 1;
  return hint_ - 1;
}

bool StatementFill::listedAt(WStringView statement, size_t position) const {
  if (!startsPlaceholder(statement, position)) return false;
  const WStringView candidate = candidateAt(statement, position);
  return !candidate.empty() && candidate.size() <= longest_ &&
         std::find(listed_.begin(), listed_.end(), candidate) != listed_.end();
}

bool StatementFill::pendingSpanAt(size_t position) const {
  // at_ never decreases along the spans (filled ones may be empty).
  auto it = std::lower_bound(at_.begin(), at_.end(), position);
  for (; it != at_.end() && *it == position; ++it) {
    if (filled_[static_cast<size_t>(it - at_.begin())] == kPending) return true;
  }
  return false;
}

// Whether statement, in which span k was just filled, still reads as the
// kept reading says: the inserted text, read from the context of its
// occurrence, ends there again exactly at its end, no two-character mark
// forms across its ends, and no listed placeholder text begins near it
// other than the pending occurrences.
bool StatementFill::insertionReadsAlike(WStringView statement,
                                        size_t k) const {
  const size_t begin = at_[k];
  const size_t end = begin + length_[k];
  if (begin > 0) {
    // The character before was followed by the '#' of the placeholder.
    const Char first = begin < statement.size() ? statement[begin] : Char(0);
    if (beginsMark(statement[begin - 1]) && endsMark(first)) return false;
  }
  if (!staysIn(spans_[k].context, statement.substr(begin, end - begin))) {
    SqlContext context = spans_[k].context;
    size_t position = begin;
    while (position < end) {
      position = readCharacter(statement, position, &context);
    }
    if (position != end || context != spans_[k].context) return false;
  }

  // A listed text that takes in part of the insertion starts at most the
  // longest listed length before it, and before its end.
  const size_t from = begin + 1 >= longest_ ? begin + 1 - longest_ : 0;
  const WStringView window =
      statement.substr(0, std::min(statement.size(), end + kStart.size() - 1));
  for (size_t q = window.find(kStart, from); q != WStringView::npos;
       q = window.find(kStart, q + 1)) {
    if (!pendingSpanAt(q) && listedAt(statement, q)) return false;
  }
  return true;
}

bool StatementFill::substitute(WString* statement, size_t index,
                               WStringView text, WStringView quoted,
                               const ValueFacts* value) {
  if (!following_ || index >= spansOf_.size()) return false;
  // Every pending occurrence is decided on the statement as it stands
  // before any of them is filled: the apostrophe next to one occurrence may
  // be the neighbour of another.
  size_t firstFilled = spans_.size();
  size_t fillCount = 0;
  for (const size_t k : spansOf_[index]) {
    if (filled_[k] != kPending) continue;
    Fill fill = Fill::kAsIs;
    if (value != nullptr) {
      const size_t at = at_[k];
      const size_t behind = at + length_[k];
      const bool opened = at > 0 && (*statement)[at - 1] == kApostrophe;
      const bool closed =
          behind < statement->size() && (*statement)[behind] == kApostrophe;
      fill = fillFor(spans_[k].context, opened, closed, *value);
      if (fill == Fill::kKeep) continue;
    }
    filled_[k] = fill == Fill::kQuoted ? kFillingQuoted : kFillingAsIs;
    if (firstFilled == spans_.size()) firstFilled = k;
    ++fillCount;
  }
  if (fillCount == 0) return false;

  // Each filled span shifts the ones behind it by the change of its length.
  ptrdiff_t shift = 0;
  if (fillCount == 1) {
    // One occurrence: replaced where it stands.
    const WStringView inserted =
        filled_[firstFilled] == kFillingQuoted ? quoted : text;
    statement->replace(at_[firstFilled], length_[firstFilled], inserted.data(),
                       inserted.size());
    shift = static_cast<ptrdiff_t>(inserted.size()) -
            static_cast<ptrdiff_t>(length_[firstFilled]);
    length_[firstFilled] = inserted.size();
    for (size_t k = firstFilled + 1; k < spans_.size(); ++k) {
      at_[k] = static_cast<size_t>(static_cast<ptrdiff_t>(at_[k]) + shift);
    }
  } else {
    // Several: the statement is built anew into the spare text, which then
    // takes its place (the old text becomes the spare), so that the cost
    // stays one copy however many occurrences there are.
    spare_.clear();
    spare_.reserve(statement->size() +
                   fillCount * std::max(text.size(), quoted.size()));
    size_t copied = 0;
    for (size_t k = firstFilled; k < spans_.size(); ++k) {
      if (filled_[k] == kFillingAsIs || filled_[k] == kFillingQuoted) {
        const WStringView inserted =
            filled_[k] == kFillingQuoted ? quoted : text;
        const size_t at = at_[k];
        spare_.append(*statement, copied, at - copied);
        copied = at + length_[k];
        at_[k] = spare_.size();
        shift += static_cast<ptrdiff_t>(inserted.size()) -
                 static_cast<ptrdiff_t>(length_[k]);
        length_[k] = inserted.size();
        spare_.append(inserted);
      } else {
        at_[k] = static_cast<size_t>(static_cast<ptrdiff_t>(at_[k]) + shift);
      }
    }
    spare_.append(*statement, copied, WString::npos);
    statement->swap(spare_);
  }

  for (size_t k = firstFilled; k < spans_.size(); ++k) {
    if (filled_[k] == kFillingAsIs || filled_[k] == kFillingQuoted) {
      filled_[k] = kFilled;
      if (!insertionReadsAlike(*statement, k)) following_ = false;
    }
  }
  return true;
}

}  // namespace octdb

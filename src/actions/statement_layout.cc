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

// Reads the character c, followed by following (0 at the end), in *context
// and returns how many characters it takes: two for the two-character marks.
size_t readStep(Char c, Char following, SqlContext* context) {
  switch (*context) {
    case SqlContext::kCode:
      if (c == kApostrophe) {
        *context = SqlContext::kLiteral;
      } else if (c == '"') {
        *context = SqlContext::kQuotedName;
      } else if (c == '-' && following == '-') {
        *context = SqlContext::kLineComment;
        return 2;
      } else if (c == '/' && following == '*') {
        *context = SqlContext::kBlockComment;
        return 2;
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
        return 2;
      }
      break;
  }
  return 1;
}

// Reads the character at position in *context and returns the position of
// the next one to read.
size_t readCharacter(WStringView statement, size_t position,
                     SqlContext* context) {
  const Char following =
      position + 1 < statement.size() ? statement[position + 1] : Char(0);
  return position + readStep(statement[position], following, context);
}

// The characters of a text that matter to its reading and to the markers,
// as bits: found in one pass over the text.
constexpr unsigned kHasApostrophe = 1u << 0;
constexpr unsigned kHasQuote = 1u << 1;
constexpr unsigned kHasMinus = 1u << 2;
constexpr unsigned kHasSlash = 1u << 3;
constexpr unsigned kHasStar = 1u << 4;
constexpr unsigned kHasLineBreak = 1u << 5;
constexpr unsigned kHasPercent = 1u << 6;
constexpr unsigned kHasNul = 1u << 7;

struct CharacterTable {
  unsigned char bits[128] = {};
  constexpr CharacterTable() {
    bits[static_cast<unsigned char>('\'')] = kHasApostrophe;
    bits[static_cast<unsigned char>('"')] = kHasQuote;
    bits[static_cast<unsigned char>('-')] = kHasMinus;
    bits[static_cast<unsigned char>('/')] = kHasSlash;
    bits[static_cast<unsigned char>('*')] = kHasStar;
    bits[static_cast<unsigned char>('\r')] = kHasLineBreak;
    bits[static_cast<unsigned char>('\n')] = kHasLineBreak;
    bits[static_cast<unsigned char>('%')] = kHasPercent;
    bits[0] = kHasNul;
  }
};
constexpr CharacterTable kCharacterTable;

unsigned charactersOf(WStringView text) {
  unsigned found = 0;
  for (const Char c : text) {
    if (c < 128) found |= kCharacterTable.bits[c];
  }
  return found;
}

// The characters that can end context or begin a mark in it: a text
// without any of them, read from context, ends there again at its end
// (each of its characters reads as one).
unsigned leavingCharacters(SqlContext context) {
  switch (context) {
    case SqlContext::kCode:
      return kHasApostrophe | kHasQuote | kHasMinus | kHasSlash;
    case SqlContext::kLiteral:
      return kHasApostrophe;
    case SqlContext::kQuotedName:
      return kHasQuote;
    case SqlContext::kLineComment:
      return kHasLineBreak;
    case SqlContext::kBlockComment:
      return kHasStar;
  }
  return ~0u;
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
    } else if (c == kApostrophe) {
      facts.apostrophe = true;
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
  current_ = false;
  checkpointKept_ = false;
  spans_.clear();
  listed_.clear();
  longest_ = 0;
  listedWithoutNul_ = true;
  for (size_t i = 0; i < placeholders.count(); ++i) {
    const KelCmnString* text = placeholders.peek(i);
    listed_.emplace_back(text != nullptr ? text->view() : WStringView());
    longest_ = std::max(longest_, listed_.back().size());
    if (listed_.back().find(Char(0)) != WString::npos) {
      listedWithoutNul_ = false;
    }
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
    spans_.push_back(Span{position, candidate.size(), index, SqlContext::kCode,
                          false, false, Char(0), Char(0)});
    position = text.find(kStart, position + candidate.size());
  }
  // Any other start marker that begins a listed text (one placeholder
  // inside another, or overlapping the end of one) would be an occurrence
  // of its own for the substitution: such templates are read in full.
  // Other start markers are only noted.
  bool otherStarts = false;
  size_t next = 0;
  for (size_t position = text.find(kStart); position != WStringView::npos;
       position = text.find(kStart, position + 1)) {
    while (next < spans_.size() && spans_[next].start < position) ++next;
    if (next < spans_.size() && spans_[next].start == position) continue;
    if (listedAt(text, position)) return;
    otherStarts = true;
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
  // The text between the occurrences, whose characters the fill never
  // changes: a marker needs a '%'.
  segmentsWithoutPercent_ = true;
  for (size_t k = 0; k <= spans_.size() && segmentsWithoutPercent_; ++k) {
    segmentsWithoutPercent_ =
        text.substr(segmentStart(k), segmentEnd(k) - segmentStart(k))
            .find('%') == WStringView::npos;
  }
  // The neighbours that the template fixes.
  for (size_t k = 0; k < spans_.size(); ++k) {
    Span& span = spans_[k];
    const size_t before = segmentStart(k);
    span.beforeFixed = before < span.start || k == 0;
    if (before < span.start) span.before = text[span.start - 1];
    const size_t behind = segmentEnd(k + 1);
    const size_t end = span.start + span.length;
    span.behindFixed = end < behind || k + 1 == spans_.size();
    if (end < behind) span.behind = text[end];
  }
  // Then every '%' stands inside a span, and one that is the middle of a
  // start marker there is the span's own, or another start marker of the
  // template.
  templateMarkersPlain_ = segmentsWithoutPercent_ && !otherStarts;
  usable_ = true;
  resetState();
}

void StatementFill::resetState() {
  pool_.clear();
  if (now_.slots.size() == spans_.size()) {
    // Back at the template of the same build: only the states go back.
    for (Slot& slot : now_.slots) slot = Slot{};
  } else {
    now_.slots.assign(spans_.size(), Slot{});
  }
  now_.poolSize = 0;
  now_.length = base_.size();
  now_.pending = spans_.size();
  now_.hint = 0;
  now_.markersPlain = templateMarkersPlain_;
  now_.insertedPercentOrNul = false;
  following_ = true;
  current_ = true;
}

bool StatementFill::restart(WStringView statement) {
  following_ = false;
  current_ = false;
  if (!usable_ || !sameText(statement, base_)) return false;
  resetState();
  return true;
}

bool StatementFill::restartAtBuiltText() {
  following_ = false;
  current_ = false;
  if (!usable_) return false;
  resetState();
  return true;
}

bool StatementFill::builtFrom(WStringView text) const {
  return usable_ && sameText(text, base_);
}

size_t StatementFill::indexOf(WStringView placeholder) {
  // The placeholders come in the order of the list, one after the other.
  size_t& hint = now_.hint;
  if (hint < listed_.size() && sameText(listed_[hint], placeholder)) {
    return hint++;
  }
  const auto listed = std::find(listed_.begin(), listed_.end(), placeholder);
  if (listed == listed_.end()) return kNotListed;
  hint = static_cast<size_t>(listed - listed_.begin()) + 1;
  return hint - 1;
}

WStringView StatementFill::spanText(size_t k) const {
  const Slot& slot = now_.slots[k];
  if (slot.state != kFilled) {
    return WStringView(base_.data() + spans_[k].start, spans_[k].length);
  }
  return WStringView(pool_.data() + slot.at, slot.length);
}

Char StatementFill::charBeforeFrom(size_t k) const {
  for (size_t j = k;; --j) {
    // Segment j, then what stands at span j - 1.
    const size_t start = segmentStart(j);
    const size_t end = segmentEnd(j);
    if (end > start) return base_[end - 1];
    if (j == 0) return Char(0);
    const WStringView at = spanText(j - 1);
    if (!at.empty()) return at.back();
  }
}

Char StatementFill::charBehindFrom(size_t k) const {
  for (size_t j = k + 1;; ++j) {
    // Segment j, then what stands at span j.
    const size_t start = segmentStart(j);
    const size_t end = segmentEnd(j);
    if (end > start) return base_[start];
    if (j == spans_.size()) return Char(0);
    const WStringView at = spanText(j);
    if (!at.empty()) return at.front();
  }
}

bool StatementFill::listedAt(WStringView statement, size_t position) const {
  if (!startsPlaceholder(statement, position)) return false;
  const WStringView candidate = candidateAt(statement, position);
  return !candidate.empty() && candidate.size() <= longest_ &&
         std::find(listed_.begin(), listed_.end(), candidate) != listed_.end();
}

// Whether the statement, in which span k was just filled, still reads as
// the kept reading says: the inserted text, read from the context of its
// occurrence, ends there again exactly at its end, no two-character mark
// forms across its ends, and no listed placeholder text begins near it
// other than the pending occurrences. inserted is what stands there now,
// characters tells what it holds (charactersOf).
bool StatementFill::insertionReadsAlike(size_t k, WStringView inserted,
                                        unsigned characters) {
  // The character before was followed by the '#' of the placeholder.
  const Char first = inserted.empty() ? charBehind(k) : inserted.front();
  if (endsMark(first) && beginsMark(charBefore(k))) return false;
  const SqlContext context = spans_[k].context;
  if ((characters & leavingCharacters(context)) != 0) {
    // Read character by character, the last one with the character behind.
    const Char behind = charBehind(k);
    SqlContext now = context;
    size_t position = 0;
    while (position < inserted.size()) {
      const Char following =
          position + 1 < inserted.size() ? inserted[position + 1] : behind;
      position += readStep(inserted[position], following, &now);
    }
    if (position != inserted.size() || now != context) return false;
  }
  return now_.markersPlain || !formsListedText(k);
}

// Whether a listed text begins, other than at a pending span, where it
// takes in part of what stands at span k: from the longest listed length
// before it to its end. The text around the span is gathered into window_.
bool StatementFill::formsListedText(size_t k) {
  window_.clear();
  pendingStarts_.clear();
  // The pieces of the statement: even ones are segments, odd ones spans.
  const size_t last = 2 * spans_.size();
  auto piece = [this](size_t p) {
    if (p % 2 == 1) return spanText(p / 2);
    const size_t start = segmentStart(p / 2);
    return WStringView(base_.data() + start, segmentEnd(p / 2) - start);
  };
  auto pendingSpan = [this](size_t p) {
    return p % 2 == 1 && now_.slots[p / 2].state == kPending;
  };
  const size_t own = 2 * k + 1;
  const size_t before = longest_ > 0 ? longest_ - 1 : 0;
  size_t first = own;
  size_t gathered = 0;
  while (first > 0 && gathered < before) {
    --first;
    gathered += piece(first).size();
  }
  for (size_t p = first; p < own; ++p) {
    WStringView text = piece(p);
    const size_t skip = p == first && gathered > before ? gathered - before : 0;
    if (skip == 0 && pendingSpan(p)) pendingStarts_.push_back(window_.size());
    text.remove_prefix(skip);
    window_.append(text);
  }
  window_.append(piece(own));
  const size_t end = window_.size();
  // A listed text that begins before end ends at most the longest listed
  // length behind its start.
  const size_t limit = end + longest_ + kStart.size();
  for (size_t p = own + 1; p <= last && window_.size() < limit; ++p) {
    if (pendingSpan(p)) pendingStarts_.push_back(window_.size());
    window_.append(piece(p).substr(0, limit - window_.size()));
  }

  const WStringView text(window_);
  const WStringView starts =
      text.substr(0, std::min(text.size(), end + kStart.size() - 1));
  size_t next = 0;
  for (size_t q = starts.find(kStart); q != WStringView::npos;
       q = starts.find(kStart, q + 1)) {
    while (next < pendingStarts_.size() && pendingStarts_[next] < q) ++next;
    if (next < pendingStarts_.size() && pendingStarts_[next] == q) continue;
    if (listedAt(text, q)) return true;
  }
  return false;
}

// substitute for an entry with one occurrence, span k: the same decision,
// record and check without the bookkeeping of several occurrences.
inline bool StatementFill::substituteOne(size_t k, WStringView text,
                                  WStringView quoted, const ValueFacts* value,
                                  bool textUpToNul) {
  Slot& slot = now_.slots[k];
  if (slot.state != kPending) return false;
  bool isQuoted = false;
  if (value != nullptr) {
    const bool opened = charBefore(k) == kApostrophe;
    const bool closed = charBehind(k) == kApostrophe;
    const Fill fill = fillFor(spans_[k].context, opened, closed, *value);
    if (fill == Fill::kKeep) return false;
    isQuoted = fill == Fill::kQuoted;
  }
  WStringView inserted = isQuoted ? quoted : text;
  unsigned characters = charactersOf(inserted);
  if ((characters & kHasNul) != 0 && textUpToNul && !isQuoted) {
    inserted = inserted.substr(0, inserted.find(Char(0)));
    characters = charactersOf(inserted);
  }
  if ((characters & kHasPercent) != 0) now_.markersPlain = false;
  if ((characters & (kHasPercent | kHasNul)) != 0) {
    now_.insertedPercentOrNul = true;
  }
  slot.at = pool_.size();
  pool_.append(inserted);
  slot.length = inserted.size();
  slot.state = kFilled;
  now_.length = now_.length + slot.length - spans_[k].length;
  --now_.pending;
  if (!insertionReadsAlike(k, inserted, characters)) following_ = false;
  return true;
}

bool StatementFill::substitute(size_t index, WStringView text,
                               WStringView quoted, const ValueFacts* value,
                               bool textUpToNul) {
  if (!following_ || index >= spansOf_.size()) return false;
  const std::vector<size_t>& spans = spansOf_[index];
  if (spans.size() == 1) {
    return substituteOne(spans.front(), text, quoted, value, textUpToNul);
  }
  return substituteEach(spans, text, quoted, value, textUpToNul);
}

bool StatementFill::substituteEach(const std::vector<size_t>& spans,
                                   WStringView text, WStringView quoted,
                                   const ValueFacts* value, bool textUpToNul) {
  // Every pending occurrence is decided on the statement as it stands
  // before any of them is filled: the apostrophe next to one occurrence may
  // be the neighbour of another (an occurrence being decided still counts
  // as its placeholder).
  bool anyAsIs = false;
  bool anyQuoted = false;
  for (const size_t k : spans) {
    Slot& slot = now_.slots[k];
    if (slot.state != kPending) continue;
    Fill fill = Fill::kAsIs;
    if (value != nullptr) {
      const bool opened = charBefore(k) == kApostrophe;
      const bool closed = charBehind(k) == kApostrophe;
      fill = fillFor(spans_[k].context, opened, closed, *value);
      if (fill == Fill::kKeep) continue;
    }
    if (fill == Fill::kQuoted) {
      slot.state = kFillingQuoted;
      anyQuoted = true;
    } else {
      slot.state = kFillingAsIs;
      anyAsIs = true;
    }
  }
  if (!anyAsIs && !anyQuoted) return false;

  // Each text is recorded once, however many occurrences take it.
  unsigned textCharacters = anyAsIs ? charactersOf(text) : 0;
  if ((textCharacters & kHasNul) != 0 && textUpToNul) {
    // Found in the same pass that every text needs: only a text with a NUL
    // is searched for it.
    text = text.substr(0, text.find(Char(0)));
    textCharacters = charactersOf(text);
  }
  const unsigned quotedCharacters = anyQuoted ? charactersOf(quoted) : 0;
  const unsigned characters = textCharacters | quotedCharacters;
  if ((characters & kHasPercent) != 0) now_.markersPlain = false;
  if ((characters & (kHasPercent | kHasNul)) != 0) {
    now_.insertedPercentOrNul = true;
  }
  const size_t textAt = pool_.size();
  if (anyAsIs) pool_.append(text);
  const size_t quotedAt = pool_.size();
  if (anyQuoted) pool_.append(quoted);
  filledNow_.clear();
  for (const size_t k : spans) {
    Slot& slot = now_.slots[k];
    if (slot.state != kFillingAsIs && slot.state != kFillingQuoted) continue;
    const bool isQuoted = slot.state == kFillingQuoted;
    slot.at = isQuoted ? quotedAt : textAt;
    slot.length = isQuoted ? quoted.size() : text.size();
    slot.state = kFilled;
    now_.length = now_.length + slot.length - spans_[k].length;
    --now_.pending;
    filledNow_.push_back(2 * k + (isQuoted ? 1 : 0));
  }
  // Then each insertion is checked in the new statement.
  for (const size_t filled : filledNow_) {
    const bool isQuoted = filled % 2 == 1;
    if (!insertionReadsAlike(filled / 2, isQuoted ? quoted : text,
                             isQuoted ? quotedCharacters : textCharacters)) {
      following_ = false;
      break;
    }
  }
  return true;
}

void StatementFill::assemble(WString* out) const {
  out->resize(now_.length);
  Char* to = out->data();
  auto copy = [&to](const Char* from, size_t length) {
    std::memcpy(to, from, length * sizeof(Char));
    to += length;
  };
  const Char* template_ = base_.data();
  const Char* pool = pool_.data();
  size_t start = 0;  // of the segment before span k
  for (size_t k = 0; k < spans_.size(); ++k) {
    const Span& span = spans_[k];
    copy(template_ + start, span.start - start);
    const Slot& slot = now_.slots[k];
    if (slot.state == kFilled) {
      copy(pool + slot.at, slot.length);
    } else {
      copy(template_ + span.start, span.length);
    }
    start = span.start + span.length;
  }
  copy(template_ + start, base_.size() - start);
}

bool StatementFill::keepCheckpoint() {
  if (!current_ || !markersOnlyPending()) return false;
  kept_ = now_;
  kept_.poolSize = pool_.size();
  checkpointKept_ = true;
  return true;
}

bool StatementFill::backToCheckpoint() {
  if (!checkpointKept_) return false;
  now_ = kept_;
  pool_.resize(kept_.poolSize);
  following_ = true;
  current_ = true;
  return true;
}

bool StatementFill::pendingAtCheckpoint(size_t index) const {
  if (!checkpointKept_ || index >= spansOf_.size()) return false;
  for (const size_t k : spansOf_[index]) {
    if (kept_.slots[k].state == kPending) return true;
  }
  return false;
}

}  // namespace octdb

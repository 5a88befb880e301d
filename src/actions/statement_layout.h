// How the substitution of item values reads a statement: the lexical context
// of each placeholder occurrence, the quoting decision taken there, and a
// cache of that reading for one statement text (see
// config_db_trigger_action.h for the rules themselves).
//
// Reading a statement means going through it from the start by the standard
// SQL lexical rules ('...' literals with '' inside, "..." quoted names, -- and
// /* */ comments), passing over the text of every placeholder listed for it
// as a whole. substituteValueByReading does that for one placeholder on any
// statement; it costs a reading of the statement per placeholder.
//
// StatementFill reads a statement once, when it is first filled, and keeps
// it as the template's segments (the text between the occurrences) and the
// context of every occurrence. As long as it follows the working statement
// (every change made through it), a substitution only records, for each
// occurrence of its placeholder, the text it chooses there; the statement
// is written out once, from the segments and the recorded texts, when it is
// read (assemble). The decision for an occurrence takes the characters next
// to it from the neighbouring segment or occurrence.
//
// A substituted text can change how the rest of the statement reads (a
// timestamp mask that writes an apostrophe, a value that forms "--" with the
// character before it) or form the text of a listed placeholder with its
// neighbours; after each substitution every inserted text is checked for
// that, and where it cannot be excluded the fill stops following, so that
// the next substitutions read the statement in full again. Only a text with
// such a character is read again: one without any character that can end
// its context or begin a mark there is passed as a whole, and the listed
// texts are looked for around it only once a '%' (the middle of both
// markers) stands outside the pending occurrences. Either way every
// occurrence gets the decision that a full reading of the statement as it
// stands gives.
//
// A fill can keep its state as a checkpoint (keepCheckpoint) and go back to
// it (backToCheckpoint): the rows of a fan-out start from the statement with
// its single-entry placeholders filled, without reading it again.
//
// Nothing here takes a lock; a StatementFill belongs to one action.

#ifndef OCTDB_ACTIONS_STATEMENT_LAYOUT_H_
#define OCTDB_ACTIONS_STATEMENT_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/platform.h"
#include "toolkit/kel_cmn_list.h"

namespace octdb {

// Where a position of the statement lies.
enum class SqlContext {
  kCode,          // plain SQL
  kLiteral,       // inside '...'
  kQuotedName,    // inside "..."
  kLineComment,   // behind -- up to the end of the line
  kBlockComment,  // inside /* ... */
};

// What the quoting decision needs to know of an item value's text (its
// apostrophes already doubled).
struct ValueFacts {
  bool hasComma = false;
  bool textValue = false;   // a text of the host's (see isTextValue)
  bool lineBreak = false;   // holds CR or LF
  bool blockEnd = false;    // holds "*/"
  // Holds an apostrophe (not read by fillFor: valueFactsOf of a text tells
  // whether its apostrophes need doubling, which changes none of the facts
  // above).
  bool apostrophe = false;
};

ValueFacts valueFactsOf(WStringView text, bool textValue);

// What one occurrence of a value placeholder becomes.
enum class Fill {
  kKeep,    // the placeholder stays (the statement is refused later)
  kAsIs,    // the text as it is
  kQuoted,  // the text as a quoted literal
};

// The decision for an occurrence in context, with an apostrophe right
// before it (opened) and right behind it (closed).
Fill fillFor(SqlContext context, bool opened, bool closed,
             const ValueFacts& value);

// Reads statement (with placeholders listed for it) and substitutes text or
// quoted at every occurrence of placeholder by fillFor; result receives the
// new statement. Returns true when anything was replaced (result is then
// complete).
bool substituteValueByReading(const WString& statement,
                              WStringView placeholder, WStringView text,
                              WStringView quoted, const ValueFacts& value,
                              const KelCmnStringList& placeholders,
                              WString* result);

class StatementFill {
 public:
  static constexpr size_t kNotListed = static_cast<size_t>(-1);

  // Reads statement with placeholders (listVersion names that list) and
  // starts following it. Templates whose placeholder texts also stand at
  // other places than their own occurrences (one placeholder inside
  // another) are left to the full reading: the fill then never follows.
  void build(WStringView statement, const KelCmnStringList& placeholders,
             uint64_t listVersion);

  // The list version of the last build (none before the first).
  bool builtFor(uint64_t listVersion) const {
    return built_ && listVersion_ == listVersion;
  }

  // Starts following statement again when it is the text of the last build
  // (an action back at its template); false otherwise.
  bool restart(WStringView statement);
  // The same for a statement known to be that text.
  bool restartAtBuiltText();
  // Whether text is the text of the last build, the fill usable on it.
  bool builtFrom(WStringView text) const;

  // Whether the next substitution may rely on the reading.
  bool following() const { return following_; }

  // The index of placeholder in the list of the last build, or kNotListed.
  size_t indexOf(WStringView placeholder);
  // Where indexOf looks first: the entry behind the last one asked for.
  size_t nextIndex() const { return now_.hint; }
  // The caller found list entry index itself (by the address of its text):
  // indexOf's next look goes behind it.
  void tookIndex(size_t index) { now_.hint = index + 1; }
  // Whether no listed text holds a NUL, so that a listed text read up to
  // its first NUL is the whole entry.
  bool listedWithoutNul() const { return listedWithoutNul_; }

  // Substitutes at every pending occurrence of list entry index in the
  // followed statement: for a value (value not null) text or quoted by
  // fillFor, otherwise text everywhere (up to its first NUL when
  // textUpToNul). The texts are copied. Returns true
  // when anything was replaced; the statement is then the one assemble
  // writes. The fill goes on following the new text unless it could read
  // differently from what the kept reading says.
  bool substitute(size_t index, WStringView text, WStringView quoted,
                  const ValueFacts* value, bool textUpToNul = false);

  // Writes the statement as the substitutions since the last build,
  // restart or checkpoint left it into *out (replacing its contents). Valid
  // also after the fill stopped following: the recorded texts stay what
  // the statement is until the next build, restart or backToCheckpoint.
  void assemble(WString* out) const;

  // Whether the statement that assemble writes is known to be complete
  // without reading it: every occurrence filled, no '%' in the template's
  // text between the occurrences, and none and no NUL in the inserted texts
  // (a marker could only form around such a character). False only says
  // that it is not known.
  bool knownComplete() const {
    return current_ && now_.pending == 0 && segmentsWithoutPercent_ &&
           !now_.insertedPercentOrNul;
  }

  // Whether the statement holds no start marker but those of its pending
  // occurrences (no '%' outside them): the placeholders that a collection
  // of the statement would list are then exactly the entries with a pending
  // occurrence.
  bool markersOnlyPending() const { return following_ && now_.markersPlain; }

  // Keeps the present state (following, with markersOnlyPending) for
  // backToCheckpoint; false, keeping nothing, when it is not so.
  bool keepCheckpoint();
  // Back to the kept state: following again, the statement as it was then;
  // false when no checkpoint was kept since the last build.
  bool backToCheckpoint();
  // Whether list entry index had a pending occurrence at the checkpoint.
  bool pendingAtCheckpoint(size_t index) const;

 private:
  struct Span {
    size_t start;   // in the built statement
    size_t length;  // of the placeholder
    size_t index;   // in the list
    SqlContext context;
    // The characters right before and behind it when the template fixes
    // them (a segment between it and its neighbour, or the statement's
    // end): 0 at the ends.
    bool beforeFixed;
    bool behindFixed;
    Char before;
    Char behind;
  };

  // The states of an occurrence: pending, filled, and chosen for filling
  // (as it is, or quoted) by the substitution in progress.
  static constexpr uint8_t kPending = 0;
  static constexpr uint8_t kFilled = 1;
  static constexpr uint8_t kFillingAsIs = 2;
  static constexpr uint8_t kFillingQuoted = 3;

  // What stands at an occurrence now: its placeholder (pending), or the
  // text at pool_[at, at + length).
  struct Slot {
    size_t at = 0;
    size_t length = 0;
    uint8_t state = kPending;
  };

  // Everything a substitution changes, kept whole for the checkpoint.
  struct State {
    std::vector<Slot> slots;  // per span
    size_t poolSize = 0;      // the recorded texts in use
    size_t length = 0;        // of the assembled statement
    size_t pending = 0;       // occurrences not filled
    size_t hint = 0;          // where indexOf looks first
    // While true the statement's start markers are those of its pending
    // spans: no '%' outside them (see markersOnlyPending).
    bool markersPlain = false;
    bool insertedPercentOrNul = false;
  };

  // The template's text between span k - 1 and span k (k == spans_.size():
  // behind the last).
  size_t segmentStart(size_t k) const {
    return k == 0 ? 0 : spans_[k - 1].start + spans_[k - 1].length;
  }
  size_t segmentEnd(size_t k) const {
    return k < spans_.size() ? spans_[k].start : base_.size();
  }
  // What stands at span k now.
  WStringView spanText(size_t k) const;
  // The characters right before and right behind span k in the statement
  // as it stands; 0 at its ends.
  Char charBefore(size_t k) const {
    return spans_[k].beforeFixed ? spans_[k].before : charBeforeFrom(k);
  }
  Char charBehind(size_t k) const {
    return spans_[k].behindFixed ? spans_[k].behind : charBehindFrom(k);
  }
  // The same, from the neighbouring spans.
  Char charBeforeFrom(size_t k) const;
  Char charBehindFrom(size_t k) const;

  // substitute for the occurrences spans of an entry: substituteOne for
  // the only one, substituteEach for several.
  bool substituteOne(size_t k, WStringView text, WStringView quoted,
                     const ValueFacts* value, bool textUpToNul);
  bool substituteEach(const std::vector<size_t>& spans, WStringView text,
                      WStringView quoted, const ValueFacts* value,
                      bool textUpToNul);
  bool listedAt(WStringView statement, size_t position) const;
  bool insertionReadsAlike(size_t span, WStringView inserted,
                           unsigned characters);
  bool formsListedText(size_t span);
  void resetState();

  // The reading, for the text and list of the last build.
  WString base_;
  std::vector<WString> listed_;
  size_t longest_ = 0;
  bool listedWithoutNul_ = true;
  std::vector<Span> spans_;
  std::vector<std::vector<size_t>> spansOf_;  // per list entry
  uint64_t listVersion_ = 0;
  bool built_ = false;
  bool usable_ = false;
  bool segmentsWithoutPercent_ = false;  // the text between the spans
  // No '%' in the segments and no start marker in the template but those of
  // the spans: every marker stands at a pending span.
  bool templateMarkersPlain_ = false;

  // The followed statement: the recorded texts (appended, one copy per
  // substitution and text) and what the substitutions left.
  WString pool_;
  State now_;
  bool following_ = false;
  // Whether now_ is the statement (since a build, restart or checkpoint
  // that succeeded; it stays so when the fill stops following).
  bool current_ = false;

  State kept_;  // the checkpoint
  bool checkpointKept_ = false;

  // Scratch of substitute and formsListedText, kept for its capacity.
  std::vector<size_t> filledNow_;
  WString window_;
  std::vector<size_t> pendingStarts_;
};

}  // namespace octdb

#endif  // OCTDB_ACTIONS_STATEMENT_LAYOUT_H_

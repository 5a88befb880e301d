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
// the context of every occurrence and where the occurrences stand. As long
// as it follows the working statement (every change made through it), each
// substitution costs only the copy of the statement and the occurrences of
// its own placeholder. A substituted text can change how the rest of the
// statement reads (a timestamp mask that writes an apostrophe, a value that
// forms "--" with the character before it) or form the text of a listed
// placeholder with its neighbours; after each substitution the new text is
// checked for that around every inserted text, and where it cannot be
// excluded the fill stops following, so that the next substitutions read
// the statement in full again. Either way every occurrence gets the
// decision that a full reading of the statement as it stands gives.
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

  // Whether the next substitution may rely on the reading.
  bool following() const { return following_; }
  void stopFollowing() { following_ = false; }

  // The index of placeholder in the list of the last build, or kNotListed.
  size_t indexOf(WStringView placeholder);

  // Substitutes at every pending occurrence of list entry index in
  // *statement (the followed working statement, changed in place; text and
  // quoted must not point into it): for a value (value not null) text or
  // quoted by fillFor, otherwise text everywhere. Returns true when
  // anything was replaced. The fill then follows the new text, unless it
  // could read differently from what the kept reading says.
  bool substitute(WString* statement, size_t index, WStringView text,
                  WStringView quoted, const ValueFacts* value);

  // Whether statement, the followed working statement, is known to be
  // complete without reading it: every occurrence filled, no '%' in the
  // template's text between the occurrences, and none and no NUL in the
  // inserted texts (a marker could only form around such a character).
  // False only says that it is not known.
  bool knownComplete(WStringView statement) const;

 private:
  struct Span {
    size_t start;   // in the built statement
    size_t length;  // of the placeholder
    size_t index;   // in the list
    SqlContext context;
  };

  bool listedAt(WStringView statement, size_t position) const;
  bool pendingSpanAt(size_t position) const;
  bool insertionReadsAlike(WStringView statement, size_t span) const;

  // The reading, for the text and list of the last build.
  WString base_;
  std::vector<WString> listed_;
  size_t longest_ = 0;
  std::vector<Span> spans_;
  std::vector<std::vector<size_t>> spansOf_;  // per list entry
  uint64_t listVersion_ = 0;
  bool built_ = false;
  bool usable_ = false;
  bool segmentsWithoutPercent_ = false;  // the text between the spans

  // The states of a span in filled_: pending, filled, and chosen for
  // filling (as it is, or quoted) by the substitution in progress.
  static constexpr uint8_t kPending = 0;
  static constexpr uint8_t kFilled = 1;
  static constexpr uint8_t kFillingAsIs = 2;
  static constexpr uint8_t kFillingQuoted = 3;

  // The followed statement: where each span stands now and how long it is,
  // and whether it was filled.
  std::vector<size_t> at_;
  std::vector<size_t> length_;
  std::vector<uint8_t> filled_;
  // The text a substitution builds the new statement in; it then holds the
  // statement before.
  WString spare_;
  size_t hint_ = 0;
  bool following_ = false;
};

}  // namespace octdb

#endif  // OCTDB_ACTIONS_STATEMENT_LAYOUT_H_

// Recognising the mistakes a user makes in a configuration text: a keyword
// of this add-on misspelt, or one typed with blanks where TABs belong. The
// parser turns what these find into warnings naming the line; the line
// itself is passed over as before.
//
// Only the add-on's own keywords (those whose lines it handles) are looked
// for. A keyword of the table that belongs to another add-on or the host,
// and the host's own line keywords, are never taken for a mistake, and a
// word that lies as close to one of those as to one of ours is left alone.
//
// Pure functions over the caller's texts; safe on any thread.

#ifndef OCTDB_CONFIG_CONFIG_LINT_H_
#define OCTDB_CONFIG_CONFIG_LINT_H_

#include "port/platform.h"

namespace octdb {

// The keyword of this add-on that an unlisted keyword is most likely a
// misspelling of (one edit away for keywords up to four letters, two for
// longer ones; a swap of two neighbouring letters is one edit; letter case
// does not count), or null when there is none.
const Char* nearMissKeyword(WStringView keyword);

// The keyword of this add-on that an unlisted first field begins with
// (after any blanks) when blanks follow it or nothing does: a line typed
// with blanks instead of TABs. Null otherwise.
const Char* keywordTypedWithBlanks(WStringView field);

// The edit distance of a and b without regard to letter case (ASCII),
// counting insertions, deletions, substitutions and swaps of neighbours.
size_t keywordDistance(WStringView a, WStringView b);

}  // namespace octdb

#endif  // OCTDB_CONFIG_CONFIG_LINT_H_

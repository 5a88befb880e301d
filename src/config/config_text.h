// The configuration text: its field reader and its keyword table.
//
// A configuration text is a zero-terminated UTF-16 text of lines; each line
// is a run of fields separated by TAB, and its first non-empty field is the
// keyword that selects the line type. Only four code units have a role:
//
//   TAB (9)   ends a field; the next field begins behind it
//   CR (13)   ends a field and the content of the line
//   LF (10)   ends a field, the content of the line and the line itself
//   NUL (0)   ends the text
//
// Every other character, spaces included, is part of a field: nothing is
// trimmed or escaped. A line runs up to and including its LF; its content
// ends at the first CR or LF, so CR LF and LF both end a line, and anything
// between a lone CR and the next LF is passed over.
//
// The functions here only read: they work on a cursor into the caller's
// text and never change it. They keep no state and are safe on any thread.

#ifndef OCTDB_CONFIG_CONFIG_TEXT_H_
#define OCTDB_CONFIG_CONFIG_TEXT_H_

#include <cstddef>

#include "port/platform.h"
#include "toolkit/kel_cmn_list.h"

namespace octdb {

// What nextField found.
enum FieldResult : int {
  kFieldFound = 0,       // a non-empty field
  kFieldEndOfLine = 1,   // empty field ending at a CR or LF
  kFieldEndOfText = 2,   // empty field ending at the end of the text
  kFieldBeforeTab = 3,   // empty field ending at a TAB
};

// The line type a keyword selects. The numbers are fixed: 18 and 19 are
// not used; kLineUnlisted stands for every keyword outside the table.
enum LineType : int {
  kLineDb = 0,
  kLineDbr = 1,
  kLineSql = 2,
  kLineSql2 = 3,
  kLineInit = 4,  // INIT and SQL_INIT
  kLineCondition = 5,
  kLineFileTimeFormat = 6,
  kLineFile = 7,
  kLineText = 8,
  kLineFileHeader = 9,
  kLineFileFooter = 10,
  kLineProc = 11,
  kLineProcData = 12,
  kLineLocale = 13,
  kLineCopy = 14,
  kLineTimeFormatStore = 15,
  kLineCommandStore = 16,
  kLineTimestampFormat = 17,
  kLineStoreAndForward = 20,
  kLineStoreMaxItemChanges = 21,
  kLineStoreMaxFileSize = 22,
  kLineStoreFolder = 23,
  kLineStoreFileBaseName = 24,
  kLineStoreRolloverValues = 25,
  kLineForward = 26,
  kLineForwardMaxChanges = 27,
  kLineForwardPackedDataChanges = 28,
  kLineForwardCycleTime = 29,
  kLineStore = 30,
  kLineModifier = 31,
  kLineRest = 32,
  kLineRestProxy = 33,
  kLineRestReqProc = 34,
  kLineRestReq = 35,
  kLineRestTimeFormat = 36,
  kLineRestTimestampFormat = 37,
  kLineNoSql = 38,
  kLineNoSqlProxy = 39,
  kLineNoSqlReqProc = 40,
  kLineNoSqlReq = 41,
  kLineNoSqlTimeFormat = 42,
  kLineNoSqlTimestampFormat = 43,
  kLineFileTimestampFormat = 44,
  kLineUnlisted = 45,
  kLineStatementTimeout = 46,
};

// One entry of the keyword table.
struct KeywordEntry {
  const Char* keyword;
  LineType type;
};

// The keyword table in the order of comparison (the first match wins).
// Constant data: it exists from the moment the library is loaded.
const KeywordEntry* keywordTable(size_t* count);

// The line type of keyword by the table, letters compared without regard to
// case; kLineUnlisted when no entry matches. Reports nothing (the parser's
// lineType adds the report of unlisted keywords).
LineType keywordLineType(WStringView keyword);

// True for an unlisted keyword that is passed over without a report: a
// comment (first character "#") or one of the host's own line keywords
// SUBSCRIPTION, ITEM, VARIABLE, DATACHANGE, TIMER and WILDCARD, compared
// exactly (letter case counts).
bool isSilentKeyword(WStringView keyword);

// True for the characters that end a field: TAB, CR, LF and NUL.
inline bool endsField(Char c) {
  return c == u'\t' || c == u'\r' || c == u'\n' || c == 0;
}
// True for the characters that end the content of a line: CR, LF and NUL.
inline bool endsContent(Char c) { return c == u'\r' || c == u'\n' || c == 0; }

// Reads the field at *cursor. Advances *cursor over the field's characters
// and leaves it on the character that ended the field (TAB, CR, LF or the
// NUL), which is not consumed. With kFieldFound, *start and *length (either
// may be null) receive the field; they are not touched otherwise. A null
// cursor, or one designating null, reads as the end of the text.
FieldResult nextField(const Char** cursor, const Char** start, size_t* length);

// Appends every field from *cursor up to the end of the line's content to
// list, each as a copy; an empty field between two TABs is appended as an
// empty text, a TAB right before the end of the content adds nothing.
// Leaves *cursor on the CR, LF or NUL that ended the content. Returns 0 only
// when cursor (or *cursor) is null, else 1.
int splitFields(const Char** cursor, KelCmnStringList* list);

// splitFields over a whole text from its beginning (its first line).
int splitFields(const Char* text, KelCmnStringList* list);

// The field at index of list, or the empty text when the list is shorter:
// a missing field reads as empty.
const Char* fieldAt(const KelCmnStringList& list, size_t index);

// A copy of text without any double-quote character.
WString removeDoubleQuotes(WStringView text);

}  // namespace octdb

#endif  // OCTDB_CONFIG_CONFIG_TEXT_H_

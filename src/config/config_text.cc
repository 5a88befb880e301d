/*
 * Splits configuration text into TAB-separated fields and maps a line's keyword to its line type.
 * nextField is the scanner under both splitFields overloads: it moves the caller's cursor to a
 * delimiter and leaves it there, so splitFields steps over the TABs itself. The caller has to step
 * past the line end before it can read the next line. Keywords get two separate lookups: one
 * searches the table without regard to case, the other compares the host's words exactly.
 */
#include "config/config_text.h"

#include <iterator>

namespace octdb {

namespace {

// Comparison order; every keyword occurs once, so the order decides nothing
// today, but a new keyword that is a case variant of another would rely on
// it.
constexpr KeywordEntry kKeywords[] = {
    {OCT_T("DB"), kLineDb},
    {OCT_T("DBR"), kLineDbr},
    {OCT_T("SQL"), kLineSql},
    {OCT_T("SQL2"), kLineSql2},
    {OCT_T("INIT"), kLineInit},
    {OCT_T("SQL_INIT"), kLineInit},
    {OCT_T("CONDITION"), kLineCondition},
    {OCT_T("FILE_TIMEFORMAT"), kLineFileTimeFormat},
    {OCT_T("FILE"), kLineFile},
    {OCT_T("TEXT"), kLineText},
    {OCT_T("FILEHEADER"), kLineFileHeader},
    {OCT_T("FILEFOOTER"), kLineFileFooter},
    {OCT_T("PROC"), kLineProc},
    {OCT_T("PROCDATA"), kLineProcData},
    {OCT_T("LOCALE"), kLineLocale},
    {OCT_T("COPY"), kLineCopy},
    {OCT_T("TIMEFORMAT_STORE"), kLineTimeFormatStore},
    {OCT_T("SQL_COMMANDSTORE"), kLineCommandStore},
    {OCT_T("SQL_TIMESTAMPFORMAT"), kLineTimestampFormat},
    {OCT_T("SQL_STATEMENT_TIMEOUT"), kLineStatementTimeout},
    {OCT_T("STOREANDFORWARD"), kLineStoreAndForward},
    {OCT_T("STORE_MAXITEMCHANGES"), kLineStoreMaxItemChanges},
    {OCT_T("STORE_MAXFILESIZE"), kLineStoreMaxFileSize},
    {OCT_T("STORE_FOLDER"), kLineStoreFolder},
    {OCT_T("STORE_FILEBASENAME"), kLineStoreFileBaseName},
    {OCT_T("STORE_ROLLOVERVALUES"), kLineStoreRolloverValues},
    {OCT_T("FORWARD"), kLineForward},
    {OCT_T("FORWARD_MAXCHANGES"), kLineForwardMaxChanges},
    {OCT_T("FORWARD_PACKED_DATA_CHANGES"), kLineForwardPackedDataChanges},
    {OCT_T("FORWARD_CYCLE_TIME"), kLineForwardCycleTime},
    {OCT_T("STORE"), kLineStore},
    {OCT_T("MODIFIER"), kLineModifier},
    {OCT_T("FILE_TIMESTAMPFORMAT"), kLineFileTimestampFormat},
    {OCT_T("REST"), kLineRest},
    {OCT_T("REST_PROXY"), kLineRestProxy},
    {OCT_T("REST_REQ_PROC"), kLineRestReqProc},
    {OCT_T("REST_TIMEFORMAT"), kLineRestTimeFormat},
    {OCT_T("REST_TIMESTAMPFORMAT"), kLineRestTimestampFormat},
    {OCT_T("REST_REQ"), kLineRestReq},
    {OCT_T("NOSQL"), kLineNoSql},
    {OCT_T("NOSQL_PROXY"), kLineNoSqlProxy},
    {OCT_T("NOSQL_REQ_PROC"), kLineNoSqlReqProc},
    {OCT_T("NOSQL_TIMEFORMAT"), kLineNoSqlTimeFormat},
    {OCT_T("NOSQL_TIMESTAMPFORMAT"), kLineNoSqlTimestampFormat},
    {OCT_T("NOSQL_REQ"), kLineNoSqlReq},
};

// Lines of the host's own configuration; the host hands their content over
// as item and trigger records, so the add-on passes them over silently.
constexpr const Char* kHostKeywords[] = {
    OCT_T("SUBSCRIPTION"), OCT_T("ITEM"),  OCT_T("VARIABLE"),
    OCT_T("DATACHANGE"),   OCT_T("TIMER"), OCT_T("WILDCARD"),
};

}  // namespace

const KeywordEntry* keywordTable(size_t* count) {
  // The table has no end mark, so a caller that passes null here must learn the number of entries
  // some other way.
  if (count != nullptr) *count = std::size(kKeywords);
  return kKeywords;
}

LineType keywordLineType(WStringView keyword) {
  for (const KeywordEntry& entry : kKeywords) {
    // The whole keyword is compared, not a prefix, so "FILEHEADER" passes the earlier FILE entry
    // by and "DB " with a trailing space matches nothing.
    if (compareNoCaseAscii(keyword, WStringView(entry.keyword)) == 0) {
      return entry.type;
    }
  }
  return kLineUnlisted;
}

bool isSilentKeyword(WStringView keyword) {
  // The test for empty has to come first, since front() on an empty view is undefined.
  if (!keyword.empty() && keyword.front() == u'#') return true;
  for (const Char* host : kHostKeywords) {
    if (keyword == WStringView(host)) return true;
  }
  return false;
}

FieldResult nextField(const Char** cursor, const Char** start,
                      size_t* length) {
  if (cursor == nullptr || *cursor == nullptr) return kFieldEndOfText;
  const Char* begin = *cursor;
  // p runs to the first delimiter. NUL is one of them, so the scan stays inside a terminated text.
  // For "abc\tdef" it stops 3 characters on, and that distance becomes the length.
  const Char* p = begin;
  while (!endsField(*p)) ++p;
  *cursor = p;
  if (p != begin) {
    if (start != nullptr) *start = begin;
    if (length != nullptr) *length = static_cast<size_t>(p - begin);
    return kFieldFound;
  }
  // The field is empty here and the cursor has not moved. A caller that reads again without
  // stepping over the delimiter gets the same result forever.
  switch (*p) {
    case 0:
      return kFieldEndOfText;
    case u'\t':
      return kFieldBeforeTab;
    default:
      return kFieldEndOfLine;
  }
}

int splitFields(const Char** cursor, KelCmnStringList* list) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  const Char* start = nullptr;
  size_t length = 0;
  FieldResult r = nextField(cursor, &start, &length);
  while (r == kFieldFound || r == kFieldBeforeTab) {
    if (list != nullptr) {
      // nextField does not write start and length for an empty field; they may still describe the
      // field before, so they must not be used in that case.
      list->append(r == kFieldFound ? KelCmnString(start, length)
                                    : KelCmnString());
    }
    // Checked before the step, so the cursor stays on the line end and can't run past the NUL.
    if (endsContent(**cursor)) return 1;
    ++*cursor;  // the TAB behind the field
    // For "a\tb\t\n" the step over the second TAB lands on the LF; this call gives kFieldEndOfLine
    // and the loop ends with two fields.
    r = nextField(cursor, &start, &length);
  }
  return 1;
}

int splitFields(const Char* text, KelCmnStringList* list) {
  // text is a local copy of the pointer, so the caller does not learn where the line ended.
  return splitFields(&text, list);
}

const Char* fieldAt(const KelCmnStringList& list, size_t index) {
  const KelCmnString* field = list.peek(index);
  return field != nullptr ? field->c_str() : OCT_T("");
}

WString removeDoubleQuotes(WStringView text) {
  WString result;
  result.reserve(text.size());
  for (Char c : text) {
    // Quotes need not come in pairs and none can be kept by escaping: pa"'ss becomes pa'ss.
    if (c != u'"') result.push_back(c);
  }
  return result;
}

}  // namespace octdb

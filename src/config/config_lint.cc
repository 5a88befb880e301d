#include "config/config_lint.h"

#include <algorithm>
#include <vector>

#include "config/config_text.h"

namespace octdb {

namespace {

// The keywords whose lines this add-on handles, longest first where one
// begins another (SQL_INIT before SQL).
constexpr const Char* kOwnKeywords[] = {
    OCT_T("SQL_STATEMENT_TIMEOUT"), OCT_T("SQL_TIMESTAMPFORMAT"),
    OCT_T("SQL_COMMANDSTORE"),      OCT_T("TIMEFORMAT_STORE"),
    OCT_T("SQL_INIT"),              OCT_T("LOCALE"),
    OCT_T("INIT"),                  OCT_T("SQL"),
    OCT_T("DB"),
};

// The host's own line keywords: never a misspelling of ours.
constexpr const Char* kHostKeywords[] = {
    OCT_T("SUBSCRIPTION"), OCT_T("ITEM"),  OCT_T("VARIABLE"),
    OCT_T("DATACHANGE"),   OCT_T("TIMER"), OCT_T("WILDCARD"),
};

Char upper(Char c) {
  return c >= OCT_T('a') && c <= OCT_T('z') ? static_cast<Char>(c - 32) : c;
}

bool isBlank(Char c) { return c == OCT_T(' ') || c == 0x00A0; }

bool isOwn(const Char* keyword) {
  for (const Char* own : kOwnKeywords) {
    if (own == keyword || WStringView(own) == WStringView(keyword)) return true;
  }
  return false;
}

bool startsWithNoCase(WStringView text, WStringView prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (upper(text[i]) != upper(prefix[i])) return false;
  }
  return true;
}

}  // namespace

size_t keywordDistance(WStringView a, WStringView b) {
  // Optimal string alignment: three rows of the table suffice.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1),
      current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = upper(a[i - 1]) == upper(b[j - 1]) ? 0 : 1;
      size_t best = std::min({previous[j] + 1, current[j - 1] + 1,
                              previous[j - 1] + cost});
      if (i > 1 && j > 1 && upper(a[i - 1]) == upper(b[j - 2]) &&
          upper(a[i - 2]) == upper(b[j - 1])) {
        best = std::min(best, before[j - 2] + 1);
      }
      current[j] = best;
    }
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

const Char* nearMissKeyword(WStringView keyword) {
  if (keyword.empty() || keyword[0] == OCT_T('#')) return nullptr;
  // The closest keyword of the whole table and of the host; ours wins a
  // tie, another one's closer match keeps the word silent.
  const Char* closest = nullptr;
  size_t distance = static_cast<size_t>(-1);
  auto consider = [&](const Char* candidate) {
    const size_t d = keywordDistance(keyword, WStringView(candidate));
    if (d < distance || (d == distance && isOwn(candidate) && !isOwn(closest))) {
      distance = d;
      closest = candidate;
    }
  };
  size_t count = 0;
  const KeywordEntry* table = keywordTable(&count);
  for (size_t i = 0; i < count; ++i) consider(table[i].keyword);
  for (const Char* host : kHostKeywords) consider(host);
  if (closest == nullptr || distance == 0 || !isOwn(closest)) return nullptr;
  const size_t allowed = textView(closest).size() <= 4 ? 1 : 2;
  return distance <= allowed ? closest : nullptr;
}

const Char* keywordTypedWithBlanks(WStringView field) {
  size_t begin = 0;
  while (begin < field.size() && isBlank(field[begin])) ++begin;
  const WStringView rest = field.substr(begin);
  for (const Char* own : kOwnKeywords) {
    const WStringView keyword(own);
    if (!startsWithNoCase(rest, keyword)) continue;
    if (rest.size() == keyword.size()) {
      // The keyword alone: unlisted only with blanks in front of it.
      return begin > 0 ? own : nullptr;
    }
    if (isBlank(rest[keyword.size()])) return own;
  }
  return nullptr;
}

}  // namespace octdb

/*
 * Turns the value of a LOCALE or TIMEFORMAT_STORE line into parser state and classifies line
 * keywords. Both line setters cut out the first field through firstValue and change members only
 * once a value is there. A locale text then passes through parseLocaleId and localeIdFromText to
 * the atomic identifier, while the time base is merely stored: it reaches the process when
 * applyTimeZone runs, so that call has to follow the lines it should reflect.
 */
#include "config/config_parser.h"

#include "config/time_zone_mode.h"
#include "port/format.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb {

namespace {

constexpr uint32_t kReportLevel = KelCmnTrace::kLevelDebug;
constexpr uint32_t kReportGroup = KelCmnTrace::kGroupSystem;

struct LocaleRow {
  const Char* letters;
  const Char* number;
  uint32_t id;
};

constexpr LocaleRow kLocales[] = {
    {OCT_T("en"), OCT_T("1033"), kLocaleEnglish},
    {OCT_T("de"), OCT_T("1031"), kLocaleGerman},
    {OCT_T("sv"), OCT_T("1053"), kLocaleSwedish},
    {OCT_T("fr"), OCT_T("1036"), kLocaleFrench},
    {OCT_T("it"), OCT_T("1040"), kLocaleItalian},
    {OCT_T("zh"), OCT_T("2052"), kLocaleChinese},
    {OCT_T("ja"), OCT_T("1041"), kLocaleJapanese},
};

// The first field of a one-value line: 1 with the field in *value, 1 with
// fallback for an empty field before a TAB, 0 when the line holds nothing.
int firstValue(const Char* text, const Char* fallback, KelCmnString* value) {
  if (text == nullptr) return 0;
  const Char* cursor = text;
  const Char* start = nullptr;
  size_t length = 0;
  switch (nextField(&cursor, &start, &length)) {
    case kFieldFound:
      value->set(start, length);
      return 1;
    case kFieldBeforeTab:
      value->set(fallback);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

int localeIdFromText(WStringView text, uint32_t* localeId) {
  for (const LocaleRow& row : kLocales) {
    // Letters match as a prefix, numbers as a whole: "de-DE" is cut to "de" and gives 1031, while
    // "10310" equals no number and is unlisted. For a shorter text substr returns what there is,
    // so "e" matches no row.
    if (text.substr(0, 2) == WStringView(row.letters) ||
        text == WStringView(row.number)) {
      if (localeId != nullptr) *localeId = row.id;
      return 1;
    }
  }
  if (localeId != nullptr) *localeId = kLocaleEnglish;
  return 0;
}

ConfigParser::ConfigParser()
    : KelCmnObject(kObjectTypeOther), timeFormatStore_(kTimeBaseUtc) {
  // Has to come before the report, which uses the trace id both as its source and in its text.
  setClassTraceId(OCT_T("ConfigParser"));
  toolkitTrace(kReportLevel, kReportGroup, getTraceId(),
               OCT_T("ConfigParser: created %s"), getTraceId());
}

ConfigParser::~ConfigParser() {
  toolkitTrace(kReportLevel, kReportGroup, getTraceId(),
               OCT_T("ConfigParser: destroyed %s"), getTraceId());
}

void ConfigParser::setClassTraceId(const Char* className) {
  // Keeps the low 32 bits of the address, which fit the eight hex digits of the format; a 64-bit
  // build drops the upper half.
  const uint32_t address =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  setTraceId(port::formatToString(OCT_T("[%s|%8.8lX| %s]"),
                                  typeText(objectType()), address, className)
                 .c_str());
}

uint32_t ConfigParser::getLocaleId() const {
  return localeId_.load(std::memory_order_acquire);
}

int ConfigParser::setLocaleId(uint32_t localeId) {
  // Pairs with the acquire load in getLocaleId, which other threads may call during parsing.
  localeId_.store(localeId, std::memory_order_release);
  return 1;
}

int ConfigParser::parseLocaleId(const Char* text) {
  uint32_t id = kLocaleEnglish;
  const int listed = localeIdFromText(textView(text), &id);
  setLocaleId(id);
  return listed;
}

const Char* ConfigParser::getTimeFormatStore() const {
  return timeFormatStore_.c_str();
}

int ConfigParser::assignTimeFormatStore(const Char* text) {
  timeFormatStore_.set(text);
  return 1;
}

int ConfigParser::applyTimeZone() {
  const int utc = timeFormatStore_.equals(kTimeBaseUtc) ? 1 : 0;
  setTimeZoneMode(utc);
  return utc;
}

int ConfigParser::setLocale(const Char* text) {
  KelCmnString locale;
  if (firstValue(text, kDefaultLocaleName, &locale) == 0) return 0;
  // The identifier is already stored in either case, 1033 for an unlisted text; the branches bring
  // the name into line with it, so "xx" ends as "en-US" and 1033.
  if (parseLocaleId(locale.c_str()) == 1) {
    localeName_ = locale;
    toolkitTrace(kReportLevel, kReportGroup, getTraceId(),
                 OCT_T("ConfigParser: Locale ID set to: %s - %d !"),
                 localeName_, getLocaleId());
  } else {
    localeName_.set(kDefaultLocaleName);
    toolkitTrace(kReportLevel, kReportGroup, getTraceId(),
                 OCT_T("ConfigParser: Wrong locale ID specified ! Default "
                       "values considered instead: %s - %d !"),
                 localeName_, getLocaleId());
  }
  return 1;
}

int ConfigParser::setTimeFormatStore(const Char* text) {
  KelCmnString timeBase;
  if (firstValue(text, kTimeBaseUtc, &timeBase) == 0) return 0;
  assignTimeFormatStore(timeBase.c_str());
  toolkitTrace(kReportLevel, kReportGroup, getTraceId(),
               OCT_T("ConfigParser: Timeformat set to: %s !"),
               timeFormatStore_);
  return 1;
}

LineType ConfigParser::lineType(WStringView keyword) {
  const LineType type = keywordLineType(keyword);
  if (type != kLineUnlisted || isSilentKeyword(keyword)) return type;
  if (toolkitTraceEnabled(kReportLevel, kReportGroup)) {
    // A view need not end in a null character, so %s needs a copy; it is made only when the report
    // is enabled.
    const KelCmnString text(keyword);
    toolkitTrace(kReportLevel, kReportGroup, getTraceId(),
                 OCT_T("Line type: %s not supported !"), text);
  }
  return kLineUnlisted;
}

}  // namespace octdb

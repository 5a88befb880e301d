// ConfigParser: the abstract base of the configuration parsers.
//
// Holds the settings that do not depend on the kind of add-on: the locale
// (its name as written in a LOCALE line and the Windows locale identifier
// derived from it) and the time base of written timestamps ("utc" or local
// time, from a TIMEFORMAT_STORE line). It offers the line-type lookup of the
// configuration keywords, the two setters behind the LOCALE and
// TIMEFORMAT_STORE lines, applyTimeZone, which publishes the time base to the
// process (see config/time_zone_mode.h), and declares parse, which a derived
// parser implements. The parser is a process-wide object, so the most recent
// line of a kind decides for every task.
//
// Reports go to the toolkit trace at level 3 (debug) in the system's group
// with the parser's trace id; with the default masks nothing is written.
// Nothing goes to the host from this class.
//
// Reference counted (KelCmnObject): the creator holds the first reference.
//
// Thread safety: the setters run on the thread that parses (the host's
// thread in OCTAddTask). getLocaleId may be called from any thread at any
// time; the other getters belong to the parsing thread.

#ifndef OCTDB_CONFIG_CONFIG_PARSER_H_
#define OCTDB_CONFIG_CONFIG_PARSER_H_

#include <atomic>
#include <cstdint>

#include "config/config_text.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class ConfigTriggerItem;

// The locales the add-on knows.
constexpr uint32_t kLocaleEnglish = 1033;
constexpr uint32_t kLocaleGerman = 1031;
constexpr uint32_t kLocaleSwedish = 1053;
constexpr uint32_t kLocaleFrench = 1036;
constexpr uint32_t kLocaleItalian = 1040;
constexpr uint32_t kLocaleChinese = 2052;
constexpr uint32_t kLocaleJapanese = 1041;

// Maps a locale text to its identifier: the first row of
//   en 1033, de 1031, sv 1053, fr 1036, it 1040, zh 2052, ja 1041
// whose two letters begin text (exact letter case) or whose number equals
// text. Returns 1 when a row matched; otherwise stores 1033 and returns 0.
int localeIdFromText(WStringView text, uint32_t* localeId);

class ConfigParser : public KelCmnObject {
 public:
  static constexpr const Char* kDefaultLocaleName = OCT_T("en-US");
  static constexpr const Char* kTimeBaseUtc = OCT_T("utc");

  // Locale name empty, locale identifier 0, time base "utc".
  ConfigParser();

  // 0 until the first LOCALE line.
  virtual uint32_t getLocaleId() const;
  virtual int setLocaleId(uint32_t localeId);
  // Sets the identifier from a locale text; 1 when the text is listed, 0
  // when not (the identifier is then 1033). The name is not changed.
  virtual int parseLocaleId(const Char* text);
  // The time base text (borrowed; valid until the next change).
  virtual const Char* getTimeFormatStore() const;
  virtual int assignTimeFormatStore(const Char* text);
  // 1 when the time base is exactly "utc" (letter case counts), else 0; the
  // same value becomes the process-wide timeZoneMode.
  virtual int applyTimeZone();
  // Reads a configuration text; triggerItem receives the actions of a
  // trigger's text and is null for a task's text.
  virtual int parse(const Char* text, ConfigTriggerItem* triggerItem) = 0;
  // The value of a LOCALE line: text is the rest of the line behind the
  // keyword's TAB, double quotes removed. Its first field is the locale; an
  // empty first field followed by a TAB means "en-US"; an unlisted locale
  // falls back to "en-US" and 1033. Returns 0 only when the line holds no
  // value (nothing changes then).
  virtual int setLocale(const Char* text);
  // The value of a TIMEFORMAT_STORE line: the first field as written, or
  // "utc" for an empty first field followed by a TAB. Returns 0 only when
  // the line holds no value.
  virtual int setTimeFormatStore(const Char* text);

  // The line type of a keyword (config/config_text.h). An unlisted keyword
  // gives kLineUnlisted and is reported ("Line type: %s not supported !"),
  // unless it is a comment or one of the host's own line keywords.
  LineType lineType(WStringView keyword);

  // The locale as last set: empty before the first LOCALE line.
  const Char* getLocaleName() const { return localeName_.c_str(); }

 protected:
  ~ConfigParser() override;

  // Sets the trace id "[<type>|<address>| <className>]".
  void setClassTraceId(const Char* className);

 private:
  KelCmnString localeName_;
  std::atomic<uint32_t> localeId_{0};
  KelCmnString timeFormatStore_;
};

}  // namespace octdb

#endif  // OCTDB_CONFIG_CONFIG_PARSER_H_

// ConfigDateTimeFormater: timestamps as text by a user-written mask.
//
// A mask is written in letter tokens that setMask translates once into C
// time format codes; every format call then fills in one FILETIME under the
// formatter's language. The tokens, replaced in this order, each time every
// occurrence, case-sensitive:
//
//   "AAAAAA"               %A  full weekday name
//   "aaa"                  %a  abbreviated weekday name
//   "BBBBBBBB"             %B  full month name
//   "bbb"                  %b  abbreviated month name
//   "ccccccccccccccccccc"  %c  the locale's date and time
//   "dd"                   %d  day of the month, 01 to 31
//   "HH"                   %H  hour, 00 to 23
//   "II"                   %I  hour, 01 to 12
//   "jjj"                  %j  day of the year, 001 to 366
//   "MM"                   %M  minute, 00 to 59
//   "mm"                   %m  month, 01 to 12
//   "pp"                   %p  the locale's AM or PM
//   "SS"                   %S  second, 00 to 59
//   "UU"                   %U  week of the year, Sunday as first day
//   "ww"                   %w  weekday, 0 (Sunday) to 6
//   "xxxxxxxxxx"           %x  the locale's date
//   "XXXXXXXX"             %X  the locale's time
//   "YYYY"                 %Y  year with century
//   "yy"                   %y  year without century, 00 to 99
//
// When the translation shows AM/PM (a %p code) and the language has AM/PM
// texts, every %H becomes %I: a 12-hour clock whenever AM/PM is shown. A
// language without AM/PM texts (German, French, ...) keeps the 24-hour
// clock, since its %p prints nothing and a 12-hour hour would be ambiguous.
//
// Every other character passes unchanged, a "%" code written directly
// included, as long as it is one of the C99 time conversions (a A b B c C d
// D e F g G h H I j m M n p r R S t T u U V w W x X y Y z Z %). Any other '%'
// (an unknown code, a trailing '%') is written as "%%" and so appears
// literally: the translated format never holds a code the C runtime could
// reject.
//
// The fraction of the second is a run of one to six capital F, filled in by
// format when it is called with withFraction 1: the number n of F in the
// whole format decides the digits (1: tenths, 2: hundredths, 3:
// milliseconds, 4 to 6: milliseconds times 10, 100, 1000; divisions
// truncate), and the run of exactly n F is replaced. With more than six F
// the F stay literally (a warning is traced), and so do F in several runs.
// With withFraction 0 (or any value but 1) the text "." followed by the n F
// is removed; a fraction behind another separator (",FFF") then stays
// literally. The count takes in every F of the format, that of a "%F" code
// too.
//
// Languages (setLanguage): 1031 German, 1036 French, 1040 Italian, 1041
// Japanese, 1053 Swedish, 2052 Chinese, any other English. A language whose
// locale the platform lacks formats under the process's current locale.
//
// Time base: format takes the FILETIME as the time to write, already
// converted to the zone it is written in. The calendar fields are never
// shifted for daylight saving (a UTC time inside the local zone's
// spring-forward gap stays as it is). utc decides only the zone the time
// carries for %Z, %z and a locale's %c that shows the zone: UTC for utc 1,
// the local zone at that time for utc 0 (where the C runtime reads the zone
// from the time; Windows' takes it from the process).
//
// Messages go to the toolkit trace (group 0x80000000) with the formatter's
// trace id.
//
// Thread safety: format writes only into the caller's output and may run on
// several threads at once. setMask and setLanguage (called while a task's
// configuration is read, possibly while triggers of other tasks format
// timestamps) build a new translated mask and locale and swap them in as one
// piece: a format call in progress finishes with the settings it started
// with, and none sees half of a change. The setters themselves are called
// from one thread at a time.
//
// Reference counted (KelCmnObject): the creator holds the first reference.

#ifndef OCTDB_ACTIONS_CONFIG_DATE_TIME_FORMATER_H_
#define OCTDB_ACTIONS_CONFIG_DATE_TIME_FORMATER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "port/mutex.h"
#include "port/platform.h"
#include "port/time.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class ConfigDateTimeFormater : public KelCmnObject {
 public:
  // The longest text format produces: 1023 characters and the NUL.
  static constexpr size_t kResultCapacity = 1024;

  // The default mask "mm/dd/YYYY HH:MM:SS pp" under the process's current
  // locale.
  ConfigDateTimeFormater();

  // Selects the language by locale identifier (see above). Returns 1.
  int setLanguage(uint32_t localeId);

  // Stores mask (null counts as empty) and its translation. An empty mask
  // is traced as a warning and used: every timestamp then formats as the
  // empty text. Returns 1.
  int setMask(const Char* mask);

  // Replaces *out by the text of *fileTime and returns 1. withFraction
  // exactly 1 fills in the fraction of the second, any other value removes
  // it. utc is non-zero when the time is UTC, 0 when it is local time. A
  // result longer than 1023 characters gives the empty text. Returns 0,
  // leaving *out unchanged, when fileTime or out is null, or when the
  // FILETIME is outside the years 1601 to 9999 (traced as a warning).
  int format(const FILETIME* fileTime, WString* out, int withFraction, int utc);

  const KelCmnString& getMask() const { return mask_; }
  const KelCmnString& getFormatMask() const { return formatMask_; }

  // The C-runtime language name of a locale identifier ("German" ...).
  static const char* languageName(uint32_t localeId);

 protected:
  ~ConfigDateTimeFormater() override;

 private:
  // A translated mask whose codes are all numbers (%d %H %I %j %m %M %S %y
  // %Y) and literal percents, cut into pieces that format writes itself:
  // such a text does not depend on the language, and writing it directly
  // spares the C runtime's parse of the whole format on every call.
  struct Piece {
    Char code = 0;      // 0: none; 'F': the fraction digits; else a time code
    size_t offset = 0;  // the literal text in front of the code: where in
    size_t length = 0;  // Plan::text and how many units
  };
  // A code of a fixed layout and where its digits go.
  struct Field {
    Char code = 0;
    size_t at = 0;
  };
  struct Plan {
    bool usable = false;  // false: format goes through the C runtime
    std::vector<Piece> pieces;
    WString text;         // the literal texts of the pieces, one after another
    size_t longest = 0;   // the most units the pieces write for any fields
    // Every code writes as many digits for any time format accepts (the
    // years 1601 to 9999): the whole text with zeros for the digits, each
    // code's digits written over them. Empty fields and !fixed: the result
    // does not fit, the pieces are written (and give the empty text).
    bool fixed = false;
    WString layout;
    std::vector<Field> fields;
  };

  // What format uses, replaced whole by the setters.
  struct Settings {
    WString formatMask;
    std::shared_ptr<port::TimeLocale> locale;  // null: current locale
    bool zoneShown = false;  // the mask writes the time zone
    size_t fractionCount = 0;  // the F in formatMask
    Plan withFraction;     // the plan for withFraction 1
    Plan withoutFraction;  // the plan for any other withFraction
  };

  // fractionCount: the F of the whole mask, the digits of a fraction code.
  static Plan makePlan(const WString& format, size_t fractionCount);
  // st: the fields of a FILETIME of the years 1601 to 9999.
  static void writePlan(const Plan& plan, const SYSTEMTIME& st,
                        size_t fractionCount, WString* out);

  // Rebuilds formatMask_ from mask_ for the current language and publishes
  // the new settings.
  void translate();
  void publish(std::unique_ptr<const Settings> next);

  KelCmnString mask_;
  KelCmnString formatMask_;
  std::shared_ptr<port::TimeLocale> timeLocale_;  // null: current locale
  bool amPmShown_ = false;  // the language prints AM/PM texts
  // The settings format reads, without a lock: a call counts itself in
  // formatting_ before it loads current_ and out after its last use, and a
  // setter frees replaced settings only when it finds no call counted after
  // it stored the new pointer (both sequentially consistent). The settings
  // a pointer names never change.
  std::atomic<const Settings*> current_{nullptr};
  mutable std::atomic<uint32_t> formatting_{0};
  port::Mutex settingsLock_;
  std::unique_ptr<const Settings> published_ OCTDB_GUARDED_BY(settingsLock_);
  // Replaced settings a format call may still read.
  std::vector<std::unique_ptr<const Settings>> retired_
      OCTDB_GUARDED_BY(settingsLock_);
};

}  // namespace octdb

#endif  // OCTDB_ACTIONS_CONFIG_DATE_TIME_FORMATER_H_

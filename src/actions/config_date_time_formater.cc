#include "actions/config_date_time_formater.h"

#include <algorithm>
#include <ctime>

#include "port/format.h"
#include "port/text.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb {

namespace {

constexpr uint32_t kGroup = KelCmnTrace::kGroupSystem;
constexpr uint32_t kWarning = KelCmnTrace::kLevelWarning;
constexpr uint32_t kInfo = KelCmnTrace::kLevelInfo;
constexpr uint32_t kDebug = KelCmnTrace::kLevelDebug;

// The mask tokens in the order they are replaced.
constexpr struct {
  const Char* token;
  const Char* code;
} kTokens[] = {
    {OCT_T("AAAAAA"), OCT_T("%A")},
    {OCT_T("aaa"), OCT_T("%a")},
    {OCT_T("BBBBBBBB"), OCT_T("%B")},
    {OCT_T("bbb"), OCT_T("%b")},
    {OCT_T("ccccccccccccccccccc"), OCT_T("%c")},
    {OCT_T("dd"), OCT_T("%d")},
    {OCT_T("HH"), OCT_T("%H")},
    {OCT_T("II"), OCT_T("%I")},
    {OCT_T("jjj"), OCT_T("%j")},
    {OCT_T("MM"), OCT_T("%M")},
    {OCT_T("mm"), OCT_T("%m")},
    {OCT_T("pp"), OCT_T("%p")},
    {OCT_T("SS"), OCT_T("%S")},
    {OCT_T("UU"), OCT_T("%U")},
    {OCT_T("ww"), OCT_T("%w")},
    {OCT_T("xxxxxxxxxx"), OCT_T("%x")},
    {OCT_T("XXXXXXXX"), OCT_T("%X")},
    {OCT_T("YYYY"), OCT_T("%Y")},
    {OCT_T("yy"), OCT_T("%y")},
};

// The years every platform's C runtime formats (Windows rejects a tm_year
// beyond 9999 by aborting).
constexpr uint16_t kLastYear = 9999;

// The time conversions every platform's C runtime knows (C99).
bool isKnownCode(Char c) {
  static constexpr WStringView kCodes =
      OCT_T("aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%");
  return kCodes.find(c) != WStringView::npos;
}

void replaceAll(WString* text, WStringView from, WStringView to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = text->find(from, at)) != WString::npos) {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

// Writes every '%' that does not open a known code as "%%". Afterwards
// every '%', read from the left, opens a known two-character code.
void escapeUnknownCodes(WString* format) {
  for (size_t i = 0; i < format->size(); ++i) {
    if ((*format)[i] != OCT_T('%')) continue;
    if (i + 1 < format->size() && isKnownCode((*format)[i + 1])) {
      ++i;  // a code: skip its letter
    } else {
      format->insert(i, 1, OCT_T('%'));
      ++i;  // skip the added '%'; the next character stays literal
    }
  }
}

// Whether an escaped format holds the code "%<letter>".
bool hasCode(const WString& format, Char letter) {
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != OCT_T('%')) continue;
    if (format[i + 1] == letter) return true;
    ++i;
  }
  return false;
}

// Turns every code "%<from>" of an escaped format into "%<to>".
void replaceCode(WString* format, Char from, Char to) {
  for (size_t i = 0; i + 1 < format->size(); ++i) {
    if ((*format)[i] != OCT_T('%')) continue;
    if ((*format)[i + 1] == from) (*format)[i + 1] = to;
    ++i;
  }
}

// Whether the locale prints AM/PM texts.
// A time locale shared by the settings that use it; released with the last.
std::shared_ptr<port::TimeLocale> makeLocale(const char* name) {
  port::TimeLocale* locale = port::createTimeLocale(name);
  if (locale == nullptr) return nullptr;
  return std::shared_ptr<port::TimeLocale>(locale, port::releaseTimeLocale);
}

bool showsAmPm(const port::TimeLocale* locale) {
  struct tm tm = {};
  tm.tm_year = 100;
  tm.tm_mday = 1;
  Char text[64];
  for (int hour : {1, 13}) {
    tm.tm_hour = hour;
    if (port::formatTime(text, 64, OCT_T("%p"), &tm, locale) > 0) return true;
  }
  return false;
}

int dayOfYear(const SYSTEMTIME& st) {
  static constexpr int kDaysBefore[12] = {0,   31,  59,  90,  120, 151,
                                          181, 212, 243, 273, 304, 334};
  const int year = st.wYear;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDaysBefore[st.wMonth - 1] + st.wDay - 1 +
         (leap && st.wMonth > 2 ? 1 : 0);
}

// The tm of st with the weekday and the day of the year filled in. The
// calendar fields stay as st has them: they are already in the zone the
// time is written in, so no daylight-saving rule may move them. For local
// time the zone information (daylight-saving flag and, where the platform
// keeps it, the zone's name and offset) is that of the local zone.
// zoneShown: the format writes the time zone (%Z, %z, or a locale's %c,
// which includes it on some platforms); only then are the local zone's
// fields looked up, which costs a time-zone look-up on every call.
struct tm toTm(const SYSTEMTIME& st, int utc, bool zoneShown) {
  struct tm base = {};
  base.tm_year = st.wYear - 1900;
  base.tm_mon = st.wMonth - 1;
  base.tm_mday = st.wDay;
  base.tm_hour = st.wHour;
  base.tm_min = st.wMinute;
  base.tm_sec = st.wSecond;
  base.tm_isdst = -1;

  struct tm result = base;
  if (port::timegm64(&result) == -1) {
    // Outside the platform's range (before 1970 on Windows): the fields
    // come from the calendar conversion.
    result = base;
    result.tm_wday = st.wDayOfWeek;
    result.tm_yday = dayOfYear(st);
    result.tm_isdst = 0;
  }
  if (utc != 0 || !zoneShown) return result;

  struct tm local = base;
  if (port::mktime64(&local) == -1) return result;
  // mktime may have moved a time inside a spring-forward gap; keep the
  // time as given and only the zone of that moment.
  local.tm_year = result.tm_year;
  local.tm_mon = result.tm_mon;
  local.tm_mday = result.tm_mday;
  local.tm_hour = result.tm_hour;
  local.tm_min = result.tm_min;
  local.tm_sec = result.tm_sec;
  local.tm_wday = result.tm_wday;
  local.tm_yday = result.tm_yday;
  return local;
}

// The fraction digits for n F characters (1 to 6).
WString fractionText(int n, int milliseconds) {
  static constexpr struct {
    const Char* format;
    int multiplier;
    int divisor;
  } kFractions[] = {
      {OCT_T("%1.1d"), 1, 100}, {OCT_T("%2.2d"), 1, 10},
      {OCT_T("%3.3d"), 1, 1},   {OCT_T("%4.4d"), 10, 1},
      {OCT_T("%5.5d"), 100, 1}, {OCT_T("%6.6d"), 1000, 1},
  };
  const auto& f = kFractions[n - 1];
  return port::formatToString(f.format,
                              milliseconds * f.multiplier / f.divisor);
}

// Stands for the fraction digits in the format a plan is made from; a mask
// that holds it gets no plan.
constexpr Char kFractionMark = static_cast<Char>(0xFFFF);

// What becomes of the run of F in a format.
enum class Fraction { kDigits, kKept, kRemoved };

// The format that is passed to the C runtime: the run of fractionCount F
// replaced by digits (kDigits), left as it is (kKept: more than six F), or
// removed with the "." before it (kRemoved); then escaped, since the digits
// may follow a '%' ("%FFF") and would make a code of it.
WString fractionFormat(const WString& format, size_t fractionCount,
                       Fraction fraction, WStringView digits) {
  WString work = format;
  const WString run(fractionCount, OCT_T('F'));
  if (fraction == Fraction::kDigits) {
    replaceAll(&work, run, digits);
  } else if (fraction == Fraction::kRemoved) {
    replaceAll(&work, OCT_T(".") + run, WStringView());
  }
  escapeUnknownCodes(&work);
  return work;
}

// Whether the toolkit trace takes lines of level for the formatter's group;
// spares building the trace id for lines nobody reads.
bool traced(uint32_t level) { return toolkitTraceEnabled(level, kGroup); }

// The most digits a code of a plan writes for any SYSTEMTIME: a 16-bit field
// has at most 5; a fraction (milliseconds times up to 1000) at most 10.
constexpr size_t kMostCodeDigits = 5;
constexpr size_t kMostFractionDigits = 10;

// The digit pairs "00" to "99", two units each.
struct DigitPairs {
  Char units[200];
  constexpr DigitPairs() : units() {
    for (int i = 0; i < 100; ++i) {
      units[2 * i] = static_cast<Char>('0' + i / 10);
      units[2 * i + 1] = static_cast<Char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Writes a text of at most capacity - 1 units. Checked: a text that does not
// fit leaves the empty text, as the C runtime does. Unchecked: the caller
// knows that the text fits.
template <bool Checked>
class PlanOutput {
 public:
  PlanOutput(Char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void text(const Char* t, size_t n) {
    if (!fits(n)) return;
    Char* o = buffer_ + size_;
    if (n == 1) {  // most separators
      *o = *t;
    } else {
      for (size_t i = 0; i < n; ++i) o[i] = t[i];
    }
    size_ += n;
  }
  // value as at least two decimal digits: most codes, kept small enough to
  // be written in place.
  void twoDigits(unsigned value) {
    if (value < 100 && fits(2)) {
      pair(value);
    } else if (value >= 100) {
      number(value, 2);
    }
  }
  // value as at least width decimal digits, zeros in front.
  void number(unsigned value, size_t width) {
    // The other common widths from the digit pairs: three-digit days of the
    // year and milliseconds, four-digit years.
    if (value < 100 && width == 2) {
      if (!fits(2)) return;
      pair(value);
      return;
    }
    if (value < 1000 && width == 3) {
      if (!fits(3)) return;
      buffer_[size_++] = static_cast<Char>(OCT_T('0') + value / 100);
      pair(value % 100);
      return;
    }
    if (value >= 1000 && value < 10000 && width <= 4) {
      if (!fits(4)) return;
      pair(value / 100);
      pair(value % 100);
      return;
    }
    Char digits[10];
    size_t n = 0;
    do {
      digits[n++] = static_cast<Char>(OCT_T('0') + value % 10);
      value /= 10;
    } while (value != 0);
    const size_t zeros = width > n ? width - n : 0;
    if (!fits(zeros + n)) return;
    for (size_t i = 0; i < zeros; ++i) buffer_[size_++] = OCT_T('0');
    while (n > 0) buffer_[size_++] = digits[--n];
  }
  WStringView result() const {
    return overflow_ ? WStringView() : WStringView(buffer_, size_);
  }

 private:
  void pair(unsigned value) {
    buffer_[size_] = kDigitPairs.units[2 * value];
    buffer_[size_ + 1] = kDigitPairs.units[2 * value + 1];
    size_ += 2;
  }
  bool fits(size_t units) {
    if constexpr (Checked) {
      if (overflow_ || units > capacity_ - 1 - size_) {
        overflow_ = true;
        return false;
      }
    }
    return true;
  }
  Char* buffer_;
  size_t capacity_;
  size_t size_ = 0;
  bool overflow_ = false;
};

int twelveHour(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }

// Writes the pieces of plan for st into o.
template <typename PlanType, typename Output>
void writePieces(const PlanType& plan, const SYSTEMTIME& st,
                 size_t fractionCount, Output& o) {
  // The digits of each code as the C runtime writes them for the years 1601
  // to 9999.
  const Char* literals = plan.text.data();
  for (const auto& piece : plan.pieces) {
    if (piece.length != 0) o.text(literals + piece.offset, piece.length);
    switch (piece.code) {
      case 0: break;
      case OCT_T('d'): o.twoDigits(st.wDay); break;
      case OCT_T('H'): o.twoDigits(st.wHour); break;
      case OCT_T('I'): o.twoDigits(static_cast<unsigned>(twelveHour(st.wHour))); break;
      case OCT_T('j'): o.number(static_cast<unsigned>(dayOfYear(st)) + 1, 3); break;
      case OCT_T('m'): o.twoDigits(st.wMonth); break;
      case OCT_T('M'): o.twoDigits(st.wMinute); break;
      case OCT_T('S'): o.twoDigits(st.wSecond); break;
      case OCT_T('y'): o.twoDigits(st.wYear % 100); break;
      case OCT_T('Y'): o.number(st.wYear, 1); break;
      case OCT_T('F'): {
        // 1 to 3 F: tenths, hundredths, milliseconds; 4 to 6: milliseconds
        // times 10, 100, 1000.
        static constexpr unsigned kScale[] = {100, 10, 1, 10, 100, 1000};
        const unsigned ms = st.wMilliseconds;
        o.number(fractionCount <= 3 ? ms / kScale[fractionCount - 1]
                                    : ms * kScale[fractionCount - 1],
                 fractionCount);
        break;
      }
      default: break;
    }
  }
}

}  // namespace

ConfigDateTimeFormater::Plan ConfigDateTimeFormater::makePlan(
    const WString& format, size_t fractionCount) {
  Plan plan;
  // Each piece carries the literal text in front of its code; text behind
  // the last code is a piece without code.
  size_t literalStart = 0;
  auto literal = [&plan](Char c) { plan.text.push_back(c); };
  auto code = [&plan, &literalStart](Char c) {
    plan.pieces.push_back(
        Piece{c, literalStart, plan.text.size() - literalStart});
    literalStart = plan.text.size();
  };
  for (size_t i = 0; i < format.size(); ++i) {
    const Char c = format[i];
    if (c == kFractionMark) {
      code(OCT_T('F'));
    } else if (c != OCT_T('%')) {
      literal(c);
    } else {
      // Escaped: every '%' opens a two-character code.
      const Char letter = i + 1 < format.size() ? format[++i] : 0;
      if (letter == OCT_T('%')) {
        literal(letter);
      } else if (letter != 0 &&
                 WStringView(OCT_T("dHIjmMSyY")).find(letter) != WStringView::npos) {
        code(letter);
      } else {
        return Plan();  // a code that depends on the language or the zone
      }
    }
  }
  if (literalStart < plan.text.size()) code(0);
  plan.longest = plan.text.size();
  for (const Piece& piece : plan.pieces) {
    if (piece.code == OCT_T('F')) {
      plan.longest += kMostFractionDigits;
    } else if (piece.code != 0) {
      plan.longest += kMostCodeDigits;
    }
  }
  plan.usable = true;

  // The digits each code writes for the years 1601 to 9999.
  for (const Piece& piece : plan.pieces) {
    plan.layout.append(plan.text, piece.offset, piece.length);
    size_t digits = 0;
    switch (piece.code) {
      case 0: break;
      case OCT_T('j'): digits = 3; break;
      case OCT_T('Y'): digits = 4; break;
      case OCT_T('F'): digits = fractionCount; break;
      default: digits = 2; break;
    }
    if (digits != 0) {
      plan.fields.push_back(Field{piece.code, plan.layout.size()});
      plan.layout.append(digits, OCT_T('0'));
    }
  }
  plan.fixed = plan.layout.size() < kResultCapacity;
  if (!plan.fixed) {
    plan.layout.clear();
    plan.fields.clear();
  }
  return plan;
}

void ConfigDateTimeFormater::writePlan(const Plan& plan, const SYSTEMTIME& st,
                                       size_t fractionCount, WString* out) {
  if (plan.fixed) {
    // The literals in place at once; the digits over their zeros.
    out->assign(plan.layout);
    Char* const o = out->data();
    const Char* const pairs = kDigitPairs.units;
    auto two = [pairs](Char* p, unsigned value) {
      p[0] = pairs[2 * value];
      p[1] = pairs[2 * value + 1];
    };
    for (const Field& field : plan.fields) {
      Char* const p = o + field.at;
      switch (field.code) {
        case OCT_T('d'): two(p, st.wDay); break;
        case OCT_T('H'): two(p, st.wHour); break;
        case OCT_T('I'): two(p, static_cast<unsigned>(twelveHour(st.wHour))); break;
        case OCT_T('m'): two(p, st.wMonth); break;
        case OCT_T('M'): two(p, st.wMinute); break;
        case OCT_T('S'): two(p, st.wSecond); break;
        case OCT_T('y'): two(p, st.wYear % 100u); break;
        case OCT_T('Y'):
          two(p, st.wYear / 100u);
          two(p + 2, st.wYear % 100u);
          break;
        case OCT_T('j'): {
          const unsigned day = static_cast<unsigned>(dayOfYear(st)) + 1;
          p[0] = static_cast<Char>(OCT_T('0') + day / 100);
          two(p + 1, day % 100);
          break;
        }
        case OCT_T('F'): {
          // As writePieces: 1 to 3 F tenths, hundredths, milliseconds; 4 to
          // 6 milliseconds times 10, 100, 1000; never more digits than F.
          static constexpr unsigned kScale[] = {100, 10, 1, 10, 100, 1000};
          const unsigned ms = st.wMilliseconds;
          unsigned value = fractionCount <= 3 ? ms / kScale[fractionCount - 1]
                                              : ms * kScale[fractionCount - 1];
          for (size_t i = fractionCount; i-- > 0;) {
            p[i] = static_cast<Char>(OCT_T('0') + value % 10);
            value /= 10;
          }
          break;
        }
        default: break;
      }
    }
    return;
  }
  Char buffer[kResultCapacity];
  WStringView result;
  if (plan.longest < kResultCapacity) {
    // Fits whatever the fields are: no check per piece.
    PlanOutput<false> o(buffer, kResultCapacity);
    writePieces(plan, st, fractionCount, o);
    result = o.result();
  } else {
    PlanOutput<true> o(buffer, kResultCapacity);
    writePieces(plan, st, fractionCount, o);
    result = o.result();
  }
  out->assign(result.data(), result.size());
}

ConfigDateTimeFormater::ConfigDateTimeFormater()
    : KelCmnObject(kObjectTypeOther) {
  timeLocale_ = makeLocale(nullptr);
  amPmShown_ = showsAmPm(timeLocale_.get());
  const WString mask = port::formatToString(
      OCT_T("%s/%s/%s %s:%s:%s %s"), OCT_T("mm"), OCT_T("dd"), OCT_T("YYYY"),
      OCT_T("HH"), OCT_T("MM"), OCT_T("SS"), OCT_T("pp"));
  setMask(mask.c_str());
}

ConfigDateTimeFormater::~ConfigDateTimeFormater() = default;

const char* ConfigDateTimeFormater::languageName(uint32_t localeId) {
  switch (localeId) {
    case 1031:
      return "German";
    case 1036:
      return "French";
    case 1040:
      return "Italian";
    case 1041:
      return "Japanese";
    case 1053:
      return "Swedish";
    case 2052:
      return "Chinese";
    default:
      return "English";
  }
}

int ConfigDateTimeFormater::setLanguage(uint32_t localeId) {
  const char* name = languageName(localeId);
  timeLocale_ = makeLocale(name);
  if (timeLocale_ == nullptr) {
    toolkitTrace(kWarning, kGroup, getTraceId(),
                 OCT_T("ConfigDateTimeFormater: Time locale %s not "
                       "available - using the current locale"),
                 port::fromAscii(name));
  }
  amPmShown_ = showsAmPm(timeLocale_.get());
  translate();
  return 1;
}

int ConfigDateTimeFormater::setMask(const Char* mask) {
  if (mask == nullptr || *mask == 0) {
    toolkitTrace(kWarning, kGroup, getTraceId(),
                 OCT_T("ConfigDateTimeFormater: Empty date time formater "
                       "mask !"));
  }
  mask_.set(mask);
  translate();
  toolkitTrace(kInfo, kGroup, getTraceId(),
               OCT_T("ConfigDateTimeFormater: Datetime formater mask set "
                     "to: %s"),
               mask_);
  return 1;
}

void ConfigDateTimeFormater::translate() {
  WString format = mask_.str();
  for (const auto& t : kTokens) replaceAll(&format, t.token, t.code);
  escapeUnknownCodes(&format);
  if (amPmShown_ && hasCode(format, OCT_T('p'))) {
    replaceCode(&format, OCT_T('H'), OCT_T('I'));
  }
  formatMask_.set(format);
  auto next = std::make_unique<Settings>();
  next->formatMask = formatMask_.str();
  next->locale = timeLocale_;
  next->zoneShown = hasCode(next->formatMask, OCT_T('Z')) ||
                    hasCode(next->formatMask, OCT_T('z')) ||
                    hasCode(next->formatMask, OCT_T('c')) ||
                    hasCode(next->formatMask, OCT_T('+'));
  const WString& mask = next->formatMask;
  next->fractionCount = static_cast<size_t>(
      std::count(mask.begin(), mask.end(), OCT_T('F')));
  if (mask.find(kFractionMark) == WString::npos) {
    const size_t n = next->fractionCount;
    if (n == 0) {
      next->withoutFraction = makePlan(mask, n);
      next->withFraction = next->withoutFraction;
    } else {
      next->withoutFraction =
          makePlan(fractionFormat(mask, n, Fraction::kRemoved, WStringView()), n);
      // More than six F are traced on every call: the C runtime path.
      if (n <= 6) {
        next->withFraction = makePlan(
            fractionFormat(mask, n, Fraction::kDigits,
                           WStringView(&kFractionMark, 1)),
            n);
      }
    }
  }
  publish(std::move(next));
}

void ConfigDateTimeFormater::publish(std::unique_ptr<const Settings> next) {
  port::MutexLock lock(&settingsLock_);
  current_.store(next.get());
  if (published_ != nullptr) retired_.push_back(std::move(published_));
  published_ = std::move(next);
  // A call counted from now on loads the new pointer; none counted: none
  // reads a replaced one.
  if (formatting_.load() == 0) retired_.clear();
}

int ConfigDateTimeFormater::format(const FILETIME* fileTime, WString* out,
                                   int withFraction, int utc) {
  if (out == nullptr) return 0;
  SYSTEMTIME st;
  if (fileTime == nullptr || !port::fileTimeToSystemTime(*fileTime, &st) ||
      st.wYear > kLastYear) {
    toolkitTrace(kWarning, kGroup, getTraceId(),
                 OCT_T("ConfigDateTimeFormater: Converison not executed - "
                       "invalid file time"));
    return 0;
  }
  // The settings this call started with stay, whatever a setter does
  // meanwhile, until the call is counted out.
  formatting_.fetch_add(1);
  struct CountedOut {
    std::atomic<uint32_t>& count;
    ~CountedOut() { count.fetch_sub(1); }
  } countedOut{formatting_};
  const Settings* const current = current_.load();
  if (traced(kDebug)) {
    toolkitTrace(kDebug, kGroup, getTraceId(),
                 OCT_T("ConfigDateTimeFormater: System time conversion "
                       "succesful"));
  }

  const size_t fCount = current->fractionCount;
  const Plan& plan =
      withFraction == 1 ? current->withFraction : current->withoutFraction;
  if (plan.usable) {
    writePlan(plan, st, fCount, out);
    if (traced(kInfo)) {
      toolkitTrace(kInfo, kGroup, getTraceId(),
                   OCT_T("ConfigDateTimeFormater: Formated datetime: %s"),
                   out->c_str());
    }
    return 1;
  }

  const struct tm tm = toTm(st, utc, current->zoneShown);
  Char result[kResultCapacity];
  const WString& formatMask = current->formatMask;
  port::TimeLocale* timeLocale = current->locale.get();
  if (fCount == 0) {
    port::formatTime(result, kResultCapacity, formatMask.c_str(), &tm,
                     timeLocale);
  } else {
    Fraction fraction = Fraction::kRemoved;
    WString digits;
    if (withFraction == 1 && fCount <= 6) {
      fraction = Fraction::kDigits;
      digits = fractionText(static_cast<int>(fCount), st.wMilliseconds);
    } else if (withFraction == 1) {
      fraction = Fraction::kKept;
      toolkitTrace(kWarning, kGroup, getTraceId(),
                   OCT_T("ConfigDateTimeFormater: Invalid formater mask"));
    }
    const WString work = fractionFormat(formatMask, fCount, fraction, digits);
    port::formatTime(result, kResultCapacity, work.c_str(), &tm, timeLocale);
  }
  // formatTime leaves the empty text both for an empty result (a %p without
  // AM/PM texts) and for one that does not fit.
  if (traced(kInfo)) {
    toolkitTrace(kInfo, kGroup, getTraceId(),
                 OCT_T("ConfigDateTimeFormater: Formated datetime: %s"),
                 static_cast<const Char*>(result));
  }
  out->assign(result);
  return 1;
}

}  // namespace octdb

/*
 * Turns the text of a scenario file into a Scenario, collecting messages with path and line
 * instead of stopping at the first mistake. Parser::parse joins and tokenizes lines, and statement
 * passes the words to the handler of the keyword, which fills a declaration and appends it to the
 * scenario. Since names may be used before they are declared, handlers queue closures that turn
 * names into indexes once the lines are read, groups before conditions and triggers. A parse
 * succeeds when it added no message. The functions after the parser look up declarations, read
 * files, resolve paths and expand ${NAME} references.
 */
#include "scenario.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "utf.h"

namespace octhost {

namespace {

// Returns a view into s, so the text behind it must outlive the result. Carriage return counts as
// a blank, which lets files with CRLF line ends parse like those with LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Keeps empty pieces: "a,,b" gives three entries, "a," gives two, and an empty text gives one
// empty entry. This lets glitch= notice a wrong number of parts.
std::vector<std::string> splitList(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t begin = 0;
  // With <= the loop runs once more when the text ends in a separator, which yields the last,
  // empty piece.
  while (begin <= text.size()) {
    size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(trim(text.substr(begin, end - begin)));
    begin = end + 1;
  }
  return out;
}

// The whole trimmed text has to be a number, so "12abc" gives nullopt. from_chars ignores the
// locale: the decimal sign is a point on any system.
std::optional<double> parseNumber(std::string_view s) {
  s = trim(s);
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal, or hexadecimal after 0x: "0x1F" gives 31. A minus sign, trailing characters or a value
// beyond 64 bits gives nullopt.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Has three outcomes: nullopt means neither yes nor no, and the callers report it as an error.
std::optional<bool> parseYesNo(std::string_view s) {
  if (equalsIgnoreCase(s, "yes") || equalsIgnoreCase(s, "true") || s == "1" ||
      equalsIgnoreCase(s, "on")) {
    return true;
  }
  if (equalsIgnoreCase(s, "no") || equalsIgnoreCase(s, "false") || s == "0" ||
      equalsIgnoreCase(s, "off")) {
    return false;
  }
  return std::nullopt;
}

// Splits a statement into words: blanks separate, double quotes keep blanks
// ("\"" and "\\" inside them), "#" at the start of a word ends the line.
bool tokenize(std::string_view line, std::vector<std::string>* words,
              std::string* error) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    // Tested only where a word starts, so a#b stays one word and a quoted "#x" is kept.
    if (line[i] == '#') break;
    std::string word;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      // Quotes may open in the middle of a word: name="a b" becomes the single word name=a b. A
      // backslash before any other character stays as it is, so "C:\data" needs no doubling.
      if (quoted) {
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          word.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        if (c == '"') {
          quoted = false;
          ++i;
          continue;
        }
        word.push_back(c);
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') break;
      if (c == '"') {
        quoted = true;
        ++i;
        continue;
      }
      word.push_back(c);
      ++i;
    }
    if (quoted) {
      *error = "a double quote is not closed";
      return false;
    }
    // Pushed even when empty, so a bare "" counts as a word.
    words->push_back(std::move(word));
  }
  return true;
}

// One CSV record (RFC 4180 quotes) of a line.
std::vector<std::string> splitCsv(std::string_view line, char delimiter) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  // Two quotes inside a quoted field stand for one: "a ""b""" gives a "b". Blanks at the ends of a
  // field are trimmed even where they were quoted.
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == delimiter) {
      fields.push_back(std::string(trim(field)));
      field.clear();
    } else if (c != '\r') {
      field.push_back(c);
    }
  }
  fields.push_back(std::string(trim(field)));
  return fields;
}

// Holds the state of one parse. Handlers push declarations into scenario_ and closures that
// capture this into the two resolver lists, so the closures must run while the Parser lives; parse
// runs them itself at its end.
class Parser {
 public:
  Parser(const std::string& path, Scenario* scenario, std::vector<std::string>* errors)
      : path_(path), scenario_(scenario), errors_(errors) {}

  void parse(const std::string& text);

 private:
  using Options = std::map<std::string, std::pair<std::string, bool>>;  // value, used

  void error(int line, const std::string& message) {
    errors_->push_back(path_ + ":" + std::to_string(line) + ": " + message);
  }
  void statement(int line, const std::vector<std::string>& words,
                 const std::string& block, bool hasBlock);
  bool options(int line, const std::vector<std::string>& words, size_t from, Options* out);
  // Marks the option as used and returns a pointer into the map, or null when it was not given. A
  // handler takes the options it knows and rejectUnused then reports the rest, so a new option
  // only needs a take call, placed before rejectUnused.
  const std::string* take(Options& options, const std::string& key) {
    auto it = options.find(key);
    if (it == options.end()) return nullptr;
    it->second.second = true;
    return &it->second.first;
  }
  void rejectUnused(int line, const Options& options, const std::string& what) {
    for (const auto& [key, value] : options) {
      if (!value.second) error(line, "unknown option \"" + key + "\" for " + what);
    }
  }
  // nullopt means that the error is already reported; the callers then leave the field at the
  // value it had.
  std::optional<SimTime> duration(int line, const std::string& key, const std::string& text,
                                  bool positive) {
    const auto d = parseDuration(text);
    if (!d || (positive && *d <= 0)) {
      error(line, key + "=" + text + ": not a " + (positive ? "positive " : "") +
                      "duration (like 500ms, 2s, 5m, 1h)");
      return std::nullopt;
    }
    return d;
  }
  std::optional<double> number(int line, const std::string& key, const std::string& text) {
    const auto n = parseNumber(text);
    if (!n) error(line, key + "=" + text + ": not a number");
    return n;
  }

  void item(int line, const std::vector<std::string>& words, bool variable);
  void signal(int line, Options& opts, ItemDecl* item);
  void loadCsv(int line, Options& opts, SignalDecl* signal);
  void group(int line, const std::vector<std::string>& words);
  void condition(int line, const std::vector<std::string>& words);
  void trigger(int line, const std::vector<std::string>& words, const std::string& block,
               bool hasBlock);
  void run(int line, const std::vector<std::string>& words);

  // References to items and groups are resolved once every line is read, so
  // that a line may name an item declared further down.
  std::optional<size_t> itemRef(int line, const std::string& name) {
    const auto index = scenario_->findItem(name);
    if (!index) error(line, "no item or variable \"" + name + "\"");
    return index;
  }

  std::string path_;
  Scenario* scenario_;
  std::vector<std::string>* errors_;
  std::vector<std::function<void()>> groupResolvers_;  // run first: triggers use groups
  std::vector<std::function<void()>> resolvers_;
  // Labels and ids of items and variables plus the names of groups, which share one name space.
  // Conditions and triggers are checked against their own lists instead.
  std::set<std::string> names_;
};

void Parser::parse(const std::string& text) {
  std::vector<std::string> lines;
  {
    std::string current;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(current);
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    if (!current.empty()) lines.push_back(current);
  }
  size_t i = 0;
  while (i < lines.size()) {
    // Errors in a joined statement or in the options of a block's trigger are reported at this
    // first line, counted from 1.
    const int first = static_cast<int>(i + 1);
    std::string logical = lines[i++];
    // Continuation lines.
    while (!trim(logical).empty() && trim(logical).back() == '\\' && i < lines.size()) {
      std::string_view t = trim(logical);
      // t views logical itself, so its text is copied into a new string before logical is
      // assigned. The backslash becomes a blank: a line "item A \" followed by "type=r4" reads as
      // "item A type=r4".
      logical = std::string(t.substr(0, t.size() - 1)) + " " + lines[i++];
    }
    std::vector<std::string> words;
    std::string message;
    if (!tokenize(logical, &words, &message)) {
      error(first, message);
      continue;
    }
    if (words.empty()) continue;
    bool hasBlock = false;
    std::string block;
    if (words.back() == "{") {
      words.pop_back();
      hasBlock = true;
      bool closed = false;
      while (i < lines.size()) {
        // Block lines are taken without tokenizing: "#", quotes and a backslash at the end belong
        // to the configuration text. Only a line with nothing but "}" ends the block.
        std::string_view raw = lines[i++];
        if (trim(raw) == "}") {
          closed = true;
          break;
        }
        // Indentation is for the reader; the add-on takes TABs only as
        // field separators.
        while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        block.append(raw);
        // Block text gets CRLF line ends whatever the scenario file uses.
        block.append("\r\n");
      }
      // The search for "}" has consumed the rest of the file, so nothing is left to parse.
      // References are not resolved in this case.
      if (!closed) {
        error(first, "the block opened by \"{\" is not closed by a line \"}\"");
        return;
      }
    }
    statement(first, words, block, hasBlock);
  }
  // Trigger resolvers copy group members into their watch lists, so the groups have to be filled
  // first.
  for (const auto& resolve : groupResolvers_) resolve();
  for (const auto& resolve : resolvers_) resolve();
  if (scenario_->taskName.empty()) {
    std::string stem = path_;
    const size_t slash = stem.find_last_of("/\\");
    if (slash != std::string::npos) stem = stem.substr(slash + 1);
    const size_t dot = stem.find('.');
    if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
    scenario_->taskName = stem.empty() ? "task" : stem;
  }
  if (scenario_->triggers.empty()) error(static_cast<int>(lines.size()), "the scenario has no trigger");
}

// Collects the name=value words from index from on. It continues after a bad word so that all of
// them are reported, and returns false if there was one. The split is at the first "=", so a=b=c
// gives the key a and the value b=c. Keys are case-sensitive, unlike the statement keywords.
bool Parser::options(int line, const std::vector<std::string>& words, size_t from,
                     Options* out) {
  bool ok = true;
  for (size_t k = from; k < words.size(); ++k) {
    const size_t eq = words[k].find('=');
    if (eq == std::string::npos || eq == 0) {
      error(line, "\"" + words[k] + "\": expected name=value");
      ok = false;
      continue;
    }
    const std::string key = words[k].substr(0, eq);
    if (out->count(key) != 0) {
      error(line, "option \"" + key + "\" given twice");
      ok = false;
      continue;
    }
    (*out)[key] = {words[k].substr(eq + 1), false};
  }
  return ok;
}

// Keywords match in any letter case. A repeated task or config statement, or a valid start,
// replaces what an earlier one set.
void Parser::statement(int line, const std::vector<std::string>& words,
                       const std::string& block, bool hasBlock) {
  const std::string& keyword = words[0];
  if (hasBlock && !equalsIgnoreCase(keyword, "trigger")) {
    error(line, "only a trigger takes a { ... } block");
    return;
  }
  if (equalsIgnoreCase(keyword, "item")) {
    item(line, words, false);
  } else if (equalsIgnoreCase(keyword, "variable")) {
    item(line, words, true);
  } else if (equalsIgnoreCase(keyword, "group")) {
    group(line, words);
  } else if (equalsIgnoreCase(keyword, "condition")) {
    condition(line, words);
  } else if (equalsIgnoreCase(keyword, "trigger")) {
    trigger(line, words, block, hasBlock);
  } else if (equalsIgnoreCase(keyword, "run")) {
    run(line, words);
  } else if (equalsIgnoreCase(keyword, "task")) {
    if (words.size() != 2) return error(line, "task: expected one name");
    scenario_->taskName = words[1];
  } else if (equalsIgnoreCase(keyword, "config")) {
    if (words.size() != 2) return error(line, "config: expected one file name");
    scenario_->configFile = resolvePath(scenario_->dir, words[1]);
  } else if (equalsIgnoreCase(keyword, "start")) {
    if (words.size() != 2) return error(line, "start: expected \"now\" or a time");
    if (equalsIgnoreCase(words[1], "now")) {
      scenario_->start.reset();
    } else if (const auto t = parseSimTime(words[1])) {
      scenario_->start = *t;
    } else {
      error(line, "start: \"" + words[1] + "\" is not a time like 2024-05-01T06:00:00Z");
    }
  } else {
    error(line, "unknown statement \"" + keyword + "\"");
  }
}

// A bad option value is reported without leaving the method: the item is still declared, with the
// default for that option, so that references to it do not cause further errors. Missing or
// duplicate names do return early.
void Parser::item(int line, const std::vector<std::string>& words, bool variable) {
  const char* what = variable ? "variable" : "item";
  if (words.size() < 2) return error(line, std::string(what) + ": expected a name");
  ItemDecl decl;
  decl.line = line;
  decl.variable = variable;
  Options opts;
  if (!options(line, words, 2, &opts)) return;
  // A variable has only an id. An item has a name, an id or both: the id defaults to the name, and
  // "-" leaves either one empty.
  if (variable) {
    decl.id = words[1];
  } else {
    decl.name = words[1] == "-" ? std::string() : words[1];
    decl.id = decl.name;
    if (const auto* id = take(opts, "id")) decl.id = *id == "-" ? std::string() : *id;
    if (decl.name.empty() && decl.id.empty()) {
      return error(line, "item: a subscription name or an id is needed");
    }
  }
  for (const std::string& label : {decl.name, decl.id}) {
    if (label.empty()) continue;
    if (label.find('%') != std::string::npos) {
      error(line, "\"" + label + "\": names cannot contain \"%\" (it separates the parts of a placeholder)");
    }
    if (label == "@data") error(line, "\"@data\" is reserved");
  }
  // Both labels are checked before either is registered, so an item whose name equals its id does
  // not clash with itself.
  for (const std::string& label : {decl.name, decl.id}) {
    if (!label.empty() && names_.count(label) != 0) {
      return error(line, "\"" + label + "\" is declared twice");
    }
  }
  if (const auto* type = take(opts, "type")) {
    const auto t = parseValueType(*type);
    if (!t) {
      error(line, "type=" + *type + ": expected bool, i1, i2, i4, i8, ui1, ui2, ui4, ui8, r4, r8, cy, date or str");
    } else {
      decl.type = *t;
    }
  }
  if (const auto* update = take(opts, "update")) {
    if (const auto d = duration(line, "update", *update, true)) decl.update = *d;
  }
  if (const auto* decimals = take(opts, "decimals")) {
    const auto n = parseUnsigned(*decimals);
    if (!n || *n > 15) {
      error(line, "decimals=" + *decimals + ": expected 0 to 15");
    } else {
      decl.decimals = static_cast<int>(*n);
    }
  }
  if (const auto* quality = take(opts, "quality")) {
    const auto q = parseQuality(*quality);
    if (!q) {
      error(line, "quality=" + *quality + ": not a quality (good, bad, comm-failure, 0xC0, ...)");
    } else {
      decl.quality = *q;
    }
  }
  if (const auto* glitch = take(opts, "glitch")) {
    // comm-failure/60s/5s splits into a quality, a period of 60 s and a length of 5 s. An
    // unreadable duration becomes 0 here and so fails the check below, like a length that reaches
    // the period.
    const auto parts = splitList(*glitch, '/');
    bool valid = parts.size() == 3;
    uint16_t quality = 0;
    SimTime every = 0, length = 0;
    if (valid) {
      const auto q = parseQuality(parts[0]);
      valid = q.has_value();
      quality = q.value_or(0);
      every = parseDuration(parts[1]).value_or(0);
      length = parseDuration(parts[2]).value_or(0);
    }
    if (!valid || every <= 0 || length <= 0 || length >= every) {
      error(line, "glitch=" + *glitch + ": expected QUALITY/EVERY/FOR, like comm-failure/60s/5s (FOR shorter than EVERY)");
    } else {
      decl.glitch = Glitch{true, quality, every, length};
    }
  }
  if (const auto* ts = take(opts, "timestamps")) {
    const auto b = parseYesNo(*ts);
    if (!b) error(line, "timestamps=" + *ts + ": expected yes or no");
    else decl.timestamps = *b;
  }
  if (const auto* changes = take(opts, "changes")) {
    if (equalsIgnoreCase(*changes, "always")) decl.reportAll = true;
    else if (equalsIgnoreCase(*changes, "only")) decl.reportAll = false;
    else error(line, "changes=" + *changes + ": expected only or always");
  }
  // Takes only the options that belong to the chosen signal kind. What is left, such as step=
  // beside sim=const, is then reported as unknown, so this call has to come before rejectUnused.
  signal(line, opts, &decl);
  rejectUnused(line, opts, what);
  names_.insert(decl.label());
  if (!decl.id.empty()) names_.insert(decl.id);
  scenario_->items.push_back(std::move(decl));
}

// Picks the signal kind and fills the fields that this kind uses, directly in the caller's item.
// value=5 without sim= is short for sim=const value=5.
void Parser::signal(int line, Options& opts, ItemDecl* item) {
  SignalDecl& s = item->signal;
  const std::string* sim = take(opts, "sim");
  std::string kind = sim != nullptr ? *sim : (opts.count("value") != 0 ? "const" : "");
  if (kind.empty()) return error(line, "no sim=... (const, ramp, sine, walk, random, step, csv or clock)");
  // num and optNum leave their target unchanged when the option is missing or unreadable. optNum
  // serves the bounds, which may stay unset.
  const auto num = [&](const char* key, double* out) {
    if (const auto* v = take(opts, key)) {
      if (const auto n = number(line, key, *v)) *out = *n;
    }
  };
  const auto optNum = [&](const char* key, std::optional<double>* out) {
    if (const auto* v = take(opts, key)) {
      if (const auto n = number(line, key, *v)) *out = *n;
    }
  };
  const auto seed = [&]() {
    if (const auto* v = take(opts, "seed")) {
      const auto n = parseUnsigned(*v);
      if (!n) error(line, "seed=" + *v + ": expected a whole number");
      else s.seed = *n;
    }
  };
  if (equalsIgnoreCase(kind, "const")) {
    s.kind = SignalKind::Const;
    const auto* v = take(opts, "value");
    if (v == nullptr) return error(line, "sim=const needs value=...");
    // Kept as text; whether it suits the item's type is not checked at this point.
    s.value = *v;
  } else if (equalsIgnoreCase(kind, "ramp")) {
    s.kind = SignalKind::Ramp;
    num("start", &s.start);
    num("step", &s.step);
    optNum("min", &s.min);
    optNum("max", &s.max);
    // Only the bound that the ramp moves towards is checked: a rising ramp may start below min.
    if (s.max && s.step > 0 && s.start > *s.max) error(line, "ramp: start is above max");
    if (s.min && s.step < 0 && s.start < *s.min) error(line, "ramp: start is below min");
  } else if (equalsIgnoreCase(kind, "sine")) {
    s.kind = SignalKind::Sine;
    num("mean", &s.mean);
    num("amplitude", &s.amplitude);
    if (const auto* p = take(opts, "period")) {
      if (const auto d = duration(line, "period", *p, true)) s.period = *d;
    }
    if (const auto* p = take(opts, "phase")) {
      if (const auto d = duration(line, "phase", *p, false)) s.phase = *d;
    }
  } else if (equalsIgnoreCase(kind, "walk")) {
    s.kind = SignalKind::Walk;
    num("start", &s.start);
    num("step", &s.step);
    optNum("min", &s.min);
    optNum("max", &s.max);
    seed();
  } else if (equalsIgnoreCase(kind, "random")) {
    s.kind = SignalKind::Random;
    // The range defaults to 0 to 1 before the options are read. The last check of this method
    // therefore also catches a half-given range: min=5 alone leaves max at 1 and is refused.
    s.min = 0;
    s.max = 1;
    optNum("min", &s.min);
    optNum("max", &s.max);
    seed();
  } else if (equalsIgnoreCase(kind, "step")) {
    s.kind = SignalKind::Step;
    const auto* v = take(opts, "values");
    if (v == nullptr) return error(line, "sim=step needs values=a,b,...");
    // An empty entry stays a step of its own: 1,,3 gives three values.
    s.values = splitList(*v, ',');
    if (const auto* h = take(opts, "hold")) {
      if (const auto d = duration(line, "hold", *h, true)) s.hold = *d;
    }
  } else if (equalsIgnoreCase(kind, "csv")) {
    s.kind = SignalKind::Csv;
    loadCsv(line, opts, &s);
  } else if (equalsIgnoreCase(kind, "clock")) {
    s.kind = SignalKind::Clock;
  } else {
    return error(line, "sim=" + kind + ": expected const, ramp, sine, walk, random, step, csv or clock");
  }
  if (s.min && s.max && *s.min > *s.max) error(line, "min is above max");
}

// Reads the whole file into s->rows while parsing. A bad delimiter, header or loop value returns
// before the file is opened. The text is cut into lines first, so a quoted field cannot span two
// lines; blank lines are skipped.
void Parser::loadCsv(int line, Options& opts, SignalDecl* s) {
  const auto* file = take(opts, "file");
  if (file == nullptr) return error(line, "sim=csv needs file=...");
  char delimiter = ',';
  if (const auto* d = take(opts, "delimiter")) {
    if (*d == "tab") delimiter = '\t';
    else if (d->size() == 1) delimiter = (*d)[0];
    else return error(line, "delimiter=" + *d + ": expected one character or tab");
  }
  bool header = true;
  if (const auto* h = take(opts, "header")) {
    const auto b = parseYesNo(*h);
    if (!b) return error(line, "header=" + *h + ": expected yes or no");
    header = *b;
  }
  if (const auto* l = take(opts, "loop")) {
    const auto b = parseYesNo(*l);
    if (!b) return error(line, "loop=" + *l + ": expected yes or no");
    s->loop = *b;
  }
  const std::string* column = take(opts, "column");
  const std::string* qualityColumn = take(opts, "quality-column");
  const std::string* timeColumn = take(opts, "time-column");
  const std::string path = resolvePath(scenario_->dir, *file);
  std::string text, message;
  if (!readTextFile(path, &text, &message)) return error(line, message);
  std::vector<std::vector<std::string>> records;
  {
    std::istringstream in(text);
    std::string row;
    while (std::getline(in, row)) {
      if (trim(row).empty()) continue;
      records.push_back(splitCsv(row, delimiter));
    }
  }
  std::vector<std::string> names;
  if (header && !records.empty()) {
    // The header leaves the records, so that its names are not read as values.
    names = records.front();
    records.erase(records.begin());
  }
  // A column by its header name or by its number (1 = first).
  const auto columnIndex = [&](const std::string* decl, const char* key) -> std::optional<size_t> {
    if (decl == nullptr) return std::nullopt;
    // A header name is tried before a number: if a column is headed "2", column=2 means that one
    // and not the second. Numbers count from 1 and become indexes from 0.
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == *decl) return k;
    }
    const auto n = parseUnsigned(*decl);
    if (n && *n >= 1) return static_cast<size_t>(*n - 1);
    error(line, std::string(key) + "=" + *decl + ": no such column in " + *file);
    return std::nullopt;
  };
  // Without column= the first column holds the value. SIZE_MAX marks a column that was asked for
  // but not found, which columnIndex has already reported.
  const size_t valueIndex = column != nullptr ? columnIndex(column, "column").value_or(SIZE_MAX) : 0;
  const auto qualityIndex = columnIndex(qualityColumn, "quality-column");
  const auto timeIndex = columnIndex(timeColumn, "time-column");
  if (valueIndex == SIZE_MAX) return;
  if (records.empty()) return error(line, *file + ": no rows");
  // Row numbers in messages include the header: with one, the first data row is row 2. Blank lines
  // are not counted.
  int rowNumber = header ? 1 : 0;
  for (const auto& record : records) {
    ++rowNumber;
    // A column past the end of a short row reads as an empty cell. An empty quality or time cell
    // leaves that field of the row unset.
    const auto cell = [&](size_t k) -> std::string { return k < record.size() ? record[k] : std::string(); };
    CsvRow row;
    row.value = cell(valueIndex);
    if (qualityIndex && !cell(*qualityIndex).empty()) {
      row.quality = parseQuality(cell(*qualityIndex));
      if (!row.quality) {
        error(line, *file + " row " + std::to_string(rowNumber) + ": \"" + cell(*qualityIndex) + "\" is not a quality");
      }
    }
    if (timeIndex && !cell(*timeIndex).empty()) {
      row.time = parseSimTime(cell(*timeIndex));
      if (!row.time) {
        error(line, *file + " row " + std::to_string(rowNumber) + ": \"" + cell(*timeIndex) + "\" is not a time");
      }
    }
    s->rows.push_back(std::move(row));
  }
}

// The words are read by hand instead of through options, because members are plain names. fanout=
// may stand anywhere among them.
void Parser::group(int line, const std::vector<std::string>& words) {
  if (words.size() < 3) return error(line, "group: expected a name and its items");
  GroupDecl g;
  g.name = words[1];
  g.line = line;
  if (names_.count(g.name) != 0) return error(line, "\"" + g.name + "\" is declared twice");
  if (g.name.find('%') != std::string::npos) return error(line, "group names cannot contain \"%\"");
  std::vector<std::string> members;
  for (size_t k = 2; k < words.size(); ++k) {
    if (words[k].rfind("fanout=", 0) == 0) {
      const std::string v = words[k].substr(7);
      if (v == "1") g.fanOutAll = true;
      else if (v == "0") g.fanOutAll = false;
      else error(line, "fanout=" + v + ": expected 1 or 0");
    } else {
      members.push_back(words[k]);
    }
  }
  if (members.empty()) return error(line, "group " + g.name + " has no items");
  names_.insert(g.name);
  const size_t index = scenario_->groups.size();
  scenario_->groups.push_back(std::move(g));
  // Captures the index and not a reference, because later groups can make the vector reallocate.
  // Members keep the order given. Only items and variables can be members, since itemRef does not
  // search the groups.
  groupResolvers_.push_back([this, line, index, members]() {
    for (const std::string& m : members) {
      if (const auto i = itemRef(line, m)) scenario_->groups[index].members.push_back(*i);
    }
  });
}

void Parser::condition(int line, const std::vector<std::string>& words) {
  // condition NAME ITEM [quality] OP VALUE
  const bool onQuality = words.size() == 6 && equalsIgnoreCase(words[3], "quality");
  if (words.size() != (onQuality ? 6u : 5u)) {
    return error(line, "condition: expected NAME ITEM [quality] OP VALUE, like: condition High Tank1.Level > 85");
  }
  ConditionDecl c;
  c.name = words[1];
  c.line = line;
  c.onQuality = onQuality;
  const std::string& op = words[onQuality ? 4 : 3];
  c.operand = words[onQuality ? 5 : 4];
  if (op == "<") c.op = CompareOp::Less;
  else if (op == "<=") c.op = CompareOp::LessEqual;
  else if (op == ">") c.op = CompareOp::Greater;
  else if (op == ">=") c.op = CompareOp::GreaterEqual;
  else if (op == "==" || op == "=") c.op = CompareOp::Equal;
  else if (op == "!=" || op == "<>") c.op = CompareOp::NotEqual;
  else return error(line, "condition: \"" + op + "\" is not one of < <= > >= == !=");
  // A quality operand must be a known quality. Any other operand is accepted, and its text stays
  // in operand beside the number.
  if (onQuality) {
    const auto q = parseQuality(c.operand);
    if (!q) return error(line, "condition: \"" + c.operand + "\" is not a quality");
    c.number = *q;
  } else {
    c.number = numberOf(SimValue::ofText(c.operand));
  }
  for (const auto& existing : scenario_->conditions) {
    if (existing.name == c.name) return error(line, "condition " + c.name + " is declared twice");
  }
  const size_t index = scenario_->conditions.size();
  const std::string itemName = words[2];
  scenario_->conditions.push_back(std::move(c));
  // Captures the index for the same reason as in group: more conditions may be appended before
  // this runs.
  resolvers_.push_back([this, line, index, itemName]() {
    if (const auto i = itemRef(line, itemName)) scenario_->conditions[index].item = *i;
  });
}

// An error that returns early leaves the trigger out of the list, so a scenario whose only trigger
// is bad also gets the message that it has none. Checks that need other declarations wait in the
// resolver queued at the end.
void Parser::trigger(int line, const std::vector<std::string>& words, const std::string& block,
                     bool hasBlock) {
  if (words.size() < 2) return error(line, "trigger: expected a name");
  TriggerDecl t;
  t.name = words[1];
  t.line = line;
  for (const auto& existing : scenario_->triggers) {
    if (existing.name == t.name) return error(line, "trigger " + t.name + " is declared twice");
  }
  Options opts;
  if (!options(line, words, 2, &opts)) return;
  if (const auto* key = take(opts, "key")) {
    // A key of 0 stands for "none given" until the resolver assigns one, so it is refused as an
    // explicit key.
    const auto k = parseUnsigned(*key);
    if (!k || *k == 0 || *k > 0xFFFFFFFFu) return error(line, "key=" + *key + ": expected 1 to 4294967295");
    t.key = static_cast<uint32_t>(*k);
  }
  const std::string* on = take(opts, "on");
  const std::string* every = take(opts, "every");
  // The two sides are equal when both options are given or both are missing; exactly one is
  // allowed.
  if ((on == nullptr) == (every == nullptr)) {
    return error(line, "trigger " + t.name + ": give either on=change or every=DURATION");
  }
  if (on != nullptr) {
    if (!equalsIgnoreCase(*on, "change")) return error(line, "on=" + *on + ": only on=change exists");
    t.mode = TriggerMode::Change;
  } else {
    t.mode = TriggerMode::Period;
    if (const auto d = duration(line, "every", *every, true)) t.every = *d;
    // The offset defaults to the period, so every= has to be read first. offset= is taken only in
    // this branch and is reported as unknown beside on=change.
    t.offset = t.every;
    if (const auto* offset = take(opts, "offset")) {
      if (const auto d = duration(line, "offset", *offset, false)) t.offset = *d;
    }
  }
  std::string itemName;
  if (const auto* item = take(opts, "item")) itemName = *item;
  std::vector<std::string> watch, buffer;
  if (const auto* w = take(opts, "watch")) watch = splitList(*w, ',');
  if (const auto* b = take(opts, "buffer")) buffer = splitList(*b, ',');
  const std::string* config = take(opts, "config");
  if (config != nullptr && hasBlock) return error(line, "trigger " + t.name + ": config= and a { ... } block exclude each other");
  if (config != nullptr) {
    const std::string file = resolvePath(scenario_->dir, *config);
    std::string message;
    if (!readTextFile(file, &t.configText, &message)) return error(line, message);
    t.configSource = file;
  } else if (hasBlock) {
    // Block text has no file of its own, so its source is given as the scenario path and the line
    // of the trigger statement.
    t.configText = block;
    t.configSource = path_ + ":" + std::to_string(line);
  } else {
    return error(line, "trigger " + t.name + ": no configuration text (config=FILE or a { ... } block)");
  }
  rejectUnused(line, opts, "trigger");
  const size_t index = scenario_->triggers.size();
  scenario_->triggers.push_back(std::move(t));
  resolvers_.push_back([this, line, index, itemName, watch, buffer]() {
    // The reference stays valid because no trigger is added once the resolvers run.
    TriggerDecl& t = scenario_->triggers[index];
    if (!itemName.empty()) {
      t.item = itemRef(line, itemName);
      if (t.item && scenario_->items[*t.item].variable) {
        error(line, "trigger " + t.name + ": item=" + itemName + " is a variable, not an item");
      }
    }
    for (const std::string& w : watch) {
      // A group stands for its members, which were filled in by the group resolvers. An item
      // reached twice, by a group and by its own name, is entered twice.
      if (const auto g = scenario_->findGroup(w)) {
        for (size_t m : scenario_->groups[*g].members) t.watch.push_back(m);
      } else if (const auto i = itemRef(line, w)) {
        t.watch.push_back(*i);
      }
    }
    // Without watch= the trigger watches its own item. The test is on the list as written, so a
    // watch= whose names are unknown does not fall back to the item.
    if (watch.empty() && t.item) t.watch.push_back(*t.item);
    if (t.mode == TriggerMode::Change && t.watch.empty()) {
      error(line, "trigger " + t.name + ": on=change needs item= or watch=");
    }
    // Unlike watch=, buffer= takes no group names.
    for (const std::string& b : buffer) {
      if (const auto i = itemRef(line, b)) t.buffer.push_back(*i);
    }
    // Keys: as given, else the first free number from 1 on.
    if (t.key == 0) {
      // Explicit keys are all stored by now, also those of later triggers. If this trigger has
      // none and a later one has key=1, then 1 is found taken, 2 is free, and the break leaves the
      // loop before k is raised again.
      uint32_t k = 1;
      for (bool taken = true; taken; ++k) {
        taken = false;
        for (const auto& other : scenario_->triggers) taken = taken || other.key == k;
        if (!taken) break;
      }
      t.key = k;
    }
    // Looks at earlier triggers only, so that a clashing pair is reported once, at the later
    // trigger.
    for (size_t j = 0; j < index; ++j) {
      if (scenario_->triggers[j].key == t.key) {
        error(line, "trigger " + t.name + ": key " + std::to_string(t.key) + " is taken by " + scenario_->triggers[j].name);
      }
    }
  });
}

// Sets only the options given, so several run statements add up, and a later one overrides an
// option set before.
void Parser::run(int line, const std::vector<std::string>& words) {
  Options opts;
  if (!options(line, words, 1, &opts)) return;
  RunSettings& r = scenario_->run;
  if (const auto* v = take(opts, "firings")) {
    const auto n = parseUnsigned(*v);
    if (!n || *n == 0) error(line, "firings=" + *v + ": expected a positive whole number");
    else r.firings = *n;
  }
  if (const auto* v = take(opts, "duration")) {
    if (const auto d = duration(line, "duration", *v, true)) r.duration = *d;
  }
  if (const auto* v = take(opts, "speed")) {
    // max is stored as 0, the value that also means no pacing in RunLimits. A written 0 is
    // refused, which leaves max as the one way to ask for it.
    if (equalsIgnoreCase(*v, "max")) {
      r.speed = 0;
    } else {
      const auto n = parseNumber(*v);
      if (!n || *n <= 0) error(line, "speed=" + *v + ": expected a positive number or max");
      else r.speed = *n;
    }
  }
  // Here 0 is a valid value, unlike for speed, and means no limit.
  if (const auto* v = take(opts, "rate")) {
    const auto n = parseNumber(*v);
    if (!n || *n < 0) error(line, "rate=" + *v + ": expected firings per second (0: no limit)");
    else r.rate = *n;
  }
  if (const auto* v = take(opts, "threads")) {
    const auto n = parseUnsigned(*v);
    if (!n || *n == 0 || *n > 256) error(line, "threads=" + *v + ": expected 1 to 256");
    else r.threads = static_cast<int>(*n);
  }
  if (const auto* v = take(opts, "linger")) {
    if (const auto d = duration(line, "linger", *v, false)) r.linger = *d;
  }
  rejectUnused(line, opts, "run");
}

}  // namespace

// Compares exactly, letter case included. Names are tried across all items before any id, so a
// name wins over the id of an earlier item. Variables are declared with an id only and are found
// in the second pass.
std::optional<size_t> Scenario::findItem(std::string_view text) const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].name.empty() && items[i].name == text) return i;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].id.empty() && items[i].id == text) return i;
  }
  return std::nullopt;
}

std::optional<size_t> Scenario::findGroup(std::string_view name) const {
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<size_t> Scenario::findCondition(std::string_view name) const {
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (conditions[i].name == name) return i;
  }
  return std::nullopt;
}

// Judges success by the messages added during this call, so errors may already hold some. After a
// failure the scenario is left partly filled.
bool parseScenario(const std::string& text, const std::string& path, Scenario* scenario,
                   std::vector<std::string>* errors) {
  const size_t before = errors->size();
  scenario->path = path;
  const size_t slash = path.find_last_of("/\\");
  // Set before parsing, since the handlers resolve the names of configuration and CSV files
  // against it.
  scenario->dir = slash == std::string::npos ? "." : path.substr(0, slash);
  Parser(path, scenario, errors).parse(text);
  return errors->size() == before;
}

bool loadScenario(const std::string& path, Scenario* scenario,
                  std::vector<std::string>* errors) {
  std::string text, message;
  if (!readTextFile(path, &text, &message)) {
    errors->push_back(message);
    return false;
  }
  return parseScenario(text, path, scenario, errors);
}

// Reads in binary mode, so line ends stay as they are in the file. *text is written only when the
// file could be opened, *error only when it could not.
bool readTextFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first word of a
  // scenario or of the first column name of a CSV file.
  if (text->size() >= 3 && static_cast<unsigned char>((*text)[0]) == 0xEF &&
      static_cast<unsigned char>((*text)[1]) == 0xBB &&
      static_cast<unsigned char>((*text)[2]) == 0xBF) {
    text->erase(0, 3);
  }
  return true;
}

// A leading slash or backslash, or a colon in second place as in C:\x, marks the path as absolute,
// and it is returned unchanged. Otherwise the directory goes in front: plants and a.csv give
// plants/a.csv. Whether the file exists is not checked.
std::string resolvePath(const std::string& dir, const std::string& path) {
  if (path.empty()) return path;
  if (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':')) return path;
  if (dir.empty() || dir == ".") return path;
  return dir + "/" + path;
}

// Replaces ${NAME} in one pass from left to right. Inserted text is not searched again, so a value
// that contains ${B} keeps it literally. A "${" with no closing brace after it is copied
// unchanged.
std::string expandReferences(const std::string& text,
                             const std::map<std::string, std::string>& defines,
                             const std::string& where, std::vector<std::string>* errors) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The escape is tested first and skips three characters, so $${X} comes out as ${X} without a
    // lookup.
    if (text.compare(i, 3, "$${") == 0) {
      out.append("${");
      i += 3;
      continue;
    }
    if (text.compare(i, 2, "${") == 0) {
      const size_t end = text.find('}', i + 2);
      if (end != std::string::npos) {
        const std::string name = text.substr(i + 2, end - i - 2);
        const auto it = defines.find(name);
        // The defines win over the environment, which is asked only when the name is not among
        // them. A name defined as an empty text is replaced by nothing and is no error.
        const char* env = it == defines.end() ? std::getenv(name.c_str()) : nullptr;
        if (it != defines.end()) {
          out.append(it->second);
        } else if (env != nullptr) {
          out.append(env);
        } else {
          errors->push_back(where + ": ${" + name + "} is not defined (use --define " + name +
                            "=VALUE or set it in the environment)");
          // The unknown reference stays in the text and the scan goes on, so that further
          // undefined names are reported in the same call.
          out.append(text, i, end + 1 - i);
        }
        i = end + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace octhost

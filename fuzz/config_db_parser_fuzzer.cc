// Fuzzes the database configuration parser with arbitrary configuration
// texts: the input is the text in UTF-16LE (up to its first NUL unit, as the
// host hands it over).
//
// Each text is parsed twice by a fresh parser, first as a task's text (no
// trigger item: action lines are ignored), then as a trigger's text (action
// lines become actions of a trigger item and may name the tasks the first
// pass created). Database lines connect for real through the ODBC driver
// manager, but with ini files of the harness's own that know no driver and
// no data source, so every connect fails at once. Afterwards the timestamp
// formatter formats a few times with the mask the text may have set.
//
// Checked besides the sanitizers: the caller's text is left as it was; every
// host trace fits its buffer; the line count the parser reports is the one
// the line rules give; action lines of a task's text are neither handled
// nor reported; database lines are reported with the password masked; every
// attached action is enabled, bound to this item, names a task that exists,
// has its control placeholders resolved and lists exactly the distinct
// placeholders of its statement; formatted timestamps fit their limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "actions/config_date_time_formater.h"
#include "actions/config_db_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "actions/placeholder.h"
#include "config/config_db_parser.h"
#include "fuzz_support.h"
#include "odbc_connect_guard.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb::fuzz {
namespace {

bool endsContent(Char c) { return c == 0 || c == u'\r' || c == u'\n'; }

// The keywords whose lines have a handler.
bool isHandledKeyword(WStringView keyword) {
  static const Char* const kHandled[] = {
      OCT_T("DB"),     OCT_T("SQL"),
      OCT_T("INIT"),   OCT_T("SQL_INIT"),
      OCT_T("LOCALE"), OCT_T("TIMEFORMAT_STORE"),
      OCT_T("SQL_COMMANDSTORE"), OCT_T("SQL_TIMESTAMPFORMAT")};
  for (const Char* k : kHandled) {
    if (compareNoCaseAscii(keyword, WStringView(k)) == 0) return true;
  }
  return false;
}

// The line count the parser must report: one more than the number of lines
// passed over. Every line that ends with an LF is passed over; a last line
// without one is passed over unless it is made of TABs only or its keyword
// (a handled one) runs to the end of the text.
int32_t expectedLineCount(WStringView text) {
  int32_t count = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\n') {
      ++count;
      lineStart = i + 1;
    }
  }
  const WStringView last = text.substr(lineStart);
  size_t i = 0;
  while (i < last.size() && last[i] == u'\t') ++i;
  if (i == last.size()) return count;  // empty, or TABs only
  size_t end = i;
  while (end < last.size() && last[end] != u'\t' && !endsContent(last[end])) {
    ++end;
  }
  if (end == last.size() && end > i && isHandledKeyword(last.substr(i, end - i))) {
    return count;
  }
  return count + 1;
}

// The number in the parser's closing report; -1 when there is none.
int32_t reportedLineCount(const std::vector<TraceLine>& lines) {
  const WStringView prefix(OCT_T("ConfigDbParser: Lines parsed: ["));
  int32_t found = -1;
  for (const TraceLine& line : lines) {
    const WStringView text(line.text);
    if (text.substr(0, prefix.size()) != prefix) continue;
    int32_t value = 0;
    for (size_t i = prefix.size(); i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      value = value * 10 + (text[i] - u'0');
    }
    found = value;
  }
  return found;
}

bool startsWith(WStringView text, WStringView prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The distinct marked placeholders of a statement, in the order of their
// first occurrence; a start marker without an end marker ends the list.
std::vector<WString> placeholdersOf(WStringView statement) {
  const WStringView start(kPlaceholderStart);
  const WStringView end(kPlaceholderEnd);
  std::vector<WString> found;
  size_t position = 0;
  for (;;) {
    const size_t first = statement.find(start, position);
    if (first == WStringView::npos) break;
    const size_t last = statement.find(end, first);
    if (last == WStringView::npos) break;
    position = last + end.size();
    WString placeholder(statement.substr(first, position - first));
    bool listed = false;
    for (const WString& p : found) listed = listed || p == placeholder;
    if (!listed) found.push_back(std::move(placeholder));
  }
  return found;
}

void checkAction(const ConfigDbParser& parser, ConfigTriggerItem* item,
                 ConfigTriggerAction* action) {
  FUZZ_CHECK(action != nullptr, "a null action in the trigger item");
  const WStringView statement(action->getStatement());
  FUZZ_CHECK(statement == WStringView(action->getConfiguredStatement()),
             "statement and configured statement differ: " + show(statement));
  FUZZ_CHECK(WStringView(action->getSavedStatement()).empty(),
             "a saved statement right after parsing");
  FUZZ_CHECK(action->getTriggerItem() == item, "action bound to another item");
  FUZZ_CHECK(action->getEnabled() == 1, "a disabled action was attached");
  FUZZ_CHECK(action->getActionKind() == ConfigTriggerAction::kDatabaseActionKind,
             "action of another kind");
  FUZZ_CHECK(action->getPlaceholdersValid() == 1, "placeholders not valid");
  FUZZ_CHECK(!statement.empty(), "an action without statement");
  FUZZ_CHECK(statement.find(u'\0') == WStringView::npos, "NUL in a statement");

  for (const Char* control : {OCT_T("#%-CRLF-%#"), OCT_T("#%-CR-%#"),
                              OCT_T("#%-LF-%#"), OCT_T("#%-TAB-%#")}) {
    FUZZ_CHECK(statement.find(control) == WStringView::npos,
               "an unresolved control placeholder in " + show(statement));
  }

  const KelCmnRef<ConfigDbTask> task(
      const_cast<ConfigDbParser&>(parser).findTask(action->getTaskId()));
  FUZZ_CHECK(static_cast<bool>(task),
             "an action names no task: " + show(action->getTaskId()));
  // The options come from the task.
  const auto* db = dynamic_cast<const ConfigDbTriggerAction*>(action);
  FUZZ_CHECK(db != nullptr, "an action that is not a database action");
  FUZZ_CHECK(db->getReplaceBool() == 0 || db->getReplaceBool() == 1,
             "replaceBool out of range");
  FUZZ_CHECK(db->getSemicolonSeparator() == 0 || db->getSemicolonSeparator() == 1,
             "semicolonSeparator out of range");

  const std::vector<WString> expected = placeholdersOf(statement);
  const KelCmnStringList& listed = action->getPlaceholders();
  FUZZ_CHECK(listed.count() == expected.size(),
             "placeholder count " + std::to_string(listed.count()) + " instead of " +
                 std::to_string(expected.size()) + " in " + show(statement));
  for (size_t i = 0; i < expected.size(); ++i) {
    const KelCmnString* p = listed.peek(i);
    FUZZ_CHECK(p != nullptr && p->view() == WStringView(expected[i]),
               "placeholder " + std::to_string(i) + " of " + show(statement));
  }
}

// A database line's report shows its password field as "***" (or empty).
void checkDbReport(const TraceLine& line) {
  for (const WStringView prefix :
       {WStringView(OCT_T("ConfigDbParser: New database task created from line: [")),
        WStringView(OCT_T("ConfigDbParser: Config DB line contains error: ["))}) {
    const WStringView text(line.text);
    if (!startsWith(text, prefix)) continue;
    const WStringView suffix(OCT_T("]!"));
    // A report cut by its buffer shows only part of the line.
    if (text.size() < prefix.size() + suffix.size() ||
        text.substr(text.size() - suffix.size()) != suffix) {
      return;
    }
    const WStringView rest =
        text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    size_t begin = 0;
    for (size_t field = 0; field < ConfigDbParser::kPasswordField; ++field) {
      const size_t tab = rest.find(u'\t', begin);
      if (tab == WStringView::npos) return;  // no password field
      begin = tab + 1;
    }
    size_t end = rest.find(u'\t', begin);
    if (end == WStringView::npos) end = rest.size();
    const WStringView shown = rest.substr(begin, end - begin);
    FUZZ_CHECK(shown.empty() || shown == WStringView(ConfigDbParser::kPasswordMask),
               "a password reached the host trace: " + show(text));
  }
}

void checkFormatter(ConfigDateTimeFormater* formatter, uint64_t seed) {
  FUZZ_CHECK(formatter != nullptr, "no timestamp formatter");
  // 2018-04-10 13:45:07.1234567, the first and the last instant of the
  // formatter's range, and one derived from the input.
  const uint64_t times[] = {131678019071234567ull, 0ull,
                            2650467743999999999ull,
                            seed % 2650467744000000000ull};
  for (uint64_t t : times) {
    FILETIME ft{static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
    for (int withFraction = 0; withFraction <= 1; ++withFraction) {
      WString out;
      const int ok = formatter->format(&ft, &out, withFraction, withFraction);
      FUZZ_CHECK(ok == 1, "format refused a time inside its range");
      FUZZ_CHECK(out.size() < ConfigDateTimeFormater::kResultCapacity,
                 "a timestamp longer than its limit");
      FUZZ_CHECK(out.find(u'\0') == WString::npos, "NUL in a timestamp");
    }
  }
}

}  // namespace
}  // namespace octdb::fuzz

using namespace octdb;
using namespace octdb::fuzz;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  useOwnOdbcConfiguration(workFolder("config_db_parser"));
  initializeToolkit();
  HostTrace::instance().install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text as the host hands it over: up to its first NUL.
  const WString input = utf16le(data, size);
  const WString text(input.c_str());
  const WString caller = text;  // the caller's text must stay as it is
  HostTrace& trace = HostTrace::instance();

  KelCmnRef<ConfigDbParser> parser(new ConfigDbParser);
  KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
  const int32_t expectedLines = expectedLineCount(text);

  // As a task's text.
  trace.clear();
  FUZZ_CHECK(parser->parse(caller.c_str(), nullptr) == 1, "parse gave 0");
  FUZZ_CHECK(caller == text, "parse changed the caller's text");
  FUZZ_CHECK(reportedLineCount(trace.lines()) == expectedLines,
             "lines parsed " + std::to_string(reportedLineCount(trace.lines())) +
                 " instead of " + std::to_string(expectedLines));
  for (const TraceLine& line : trace.lines()) {
    const WStringView t(line.text);
    FUZZ_CHECK(!startsWith(t, OCT_T("ConfigDbParser: New action was created")) &&
                   !startsWith(t, OCT_T("ConfigDbParser: Config TEXT line")),
               "an action line of a task's text was handled: " + show(t));
    checkDbReport(line);
  }

  // As a trigger's text.
  trace.clear();
  FUZZ_CHECK(parser->parse(caller.c_str(), item.get()) == 1, "parse gave 0");
  FUZZ_CHECK(caller == text, "parse changed the caller's text");
  FUZZ_CHECK(reportedLineCount(trace.lines()) == expectedLines,
             "lines parsed differ in the second pass");
  for (const TraceLine& line : trace.lines()) checkDbReport(line);

  const KelCmnList<ConfigTriggerAction>& actions = item->getActions();
  for (size_t i = 0; i < actions.count(); ++i) {
    checkAction(*parser, item.get(), actions.peek(i));
  }
  FUZZ_CHECK(item->getActionKinds() ==
                 (actions.count() > 0 ? ConfigTriggerAction::kDatabaseActionKind : 0u),
             "actionKinds " + std::to_string(item->getActionKinds()));

  ConfigDbTaskMap& tasks = parser->tasks();
  tasks.lock();
  for (size_t i = 0; i < tasks.count(); ++i) {
    ConfigDbTask* task = tasks.peekAt(i);
    FUZZ_CHECK(task != nullptr && *task->getName() != 0, "a task without name");
    FUZZ_CHECK(*task->getType() != 0, "a task without type");
  }
  tasks.unlock();

  uint64_t seed = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;
  checkFormatter(parser->getTimestampFormatter(), seed);

  // The parser goes first: the trigger item must outlive nothing of it.
  parser.reset();
  item.reset();
  trace.clear();
  return 0;
}

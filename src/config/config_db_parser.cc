/*
 * Turns tab-separated configuration text into database tasks, trigger actions and process-wide
 * settings. parse isolates the keyword and the rest of each line, handleLine picks the matching
 * parse function and reports its 1 or 0 to the host trace. Order within the text matters: an SQL
 * or INIT line finds its task by name, so the DB line has to come first. Tasks live in tasks_,
 * which other threads read, so changes are made under its lock and counted by noteTasksChanged,
 * while connecting and init statements run outside it. The store settings are mirrored in
 * file-level atomics that the database tasks read through plain functions.
 */
#include "config/config_db_parser.h"

#include "actions/config_db_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "actions/placeholder.h"
#include "config/config_lint.h"
#include "db/statement.h"
#include "host/host_interface.h"
#include "port/format.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

namespace {

// The store maximum as the database tasks read it (see the class comment).
std::atomic<uint32_t> gPublishedStoreMaximum{0};
// Whether the store is kept across restarts, published alike.
std::atomic<bool> gPublishedStoreKeep{false};
// The parser that published it last; compared, never followed.
std::atomic<const ConfigDbParser*> gPublisher{nullptr};

// A plain function that needs no parser, so its address can be registered as a source with
// ConfigDbTask. Once the parser that published last is destroyed, it yields 0 instead of reaching
// into a dead object.
uint32_t publishedStoreMaximum() {
  return gPublishedStoreMaximum.load(std::memory_order_acquire);
}

bool publishedStoreKeep() { return gPublishedStoreKeep.load(std::memory_order_acquire); }

// Records the publisher so that the destructor can tell whether the published values are still its
// own. The values are stored before the sources are registered, so the first read through a source
// already finds them.
void publishStoreMaximum(const ConfigDbParser* parser, uint32_t maximum, bool keep) {
  gPublisher.store(parser, std::memory_order_release);
  gPublishedStoreMaximum.store(maximum, std::memory_order_release);
  gPublishedStoreKeep.store(keep, std::memory_order_release);
  ConfigDbTask::setStoreMaximumSource(&publishedStoreMaximum);
  ConfigDbTask::setStoreKeepSource(&publishedStoreKeep);
}

// "KEEP" in any letter case.
bool isKeepWord(WStringView text) {
  static constexpr char kKeep[] = "KEEP";
  // The length test comes first because the loop below indexes exactly four characters. It also
  // refuses longer words such as "KEEPS".
  if (text.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    Char c = text[i];
    // Folds ASCII letters only: 'k' - 'a' + 'A' gives 'K'. Any other character is compared as it
    // stands.
    if (c >= OCT_T('a') && c <= OCT_T('z')) c = static_cast<Char>(c - OCT_T('a') + OCT_T('A'));
    if (c != static_cast<Char>(kKeep[i])) return false;
  }
  return true;
}

bool isSpace(Char c) {
  return c == OCT_T(' ') || c == OCT_T('\t') || c == OCT_T('\n') || c == OCT_T('\v') || c == OCT_T('\f') ||
         c == OCT_T('\r');
}

// The value of a digit in base, or -1 when c is none.
int digitValue(Char c, unsigned base) {
  // Letters count from 10 to 35 whatever the base is, and the final test drops what the base does
  // not allow. In base 16 'f' gives 15 and 'g' (16) gives -1; in base 8 the digit '8' gives -1.
  int value = -1;
  if (c >= OCT_T('0') && c <= OCT_T('9')) {
    value = c - OCT_T('0');
  } else if (c >= OCT_T('a') && c <= OCT_T('z')) {
    value = c - OCT_T('a') + 10;
  } else if (c >= OCT_T('A') && c <= OCT_T('Z')) {
    value = c - OCT_T('A') + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// The port behind the colon of a server field: decimal digits up to the
// first other character, kept to the low 16 bits.
int32_t readPort(WStringView text) {
  uint32_t port = 0;
  for (Char c : text) {
    if (c < OCT_T('0') || c > OCT_T('9')) break;
    // Masking at each step gives the same result as reducing the whole number modulo 65536, and
    // keeps the multiplication far from overflowing. "70000" ends as 70000 - 65536 = 4464. Text
    // without a leading digit leaves 0.
    port = (port * 10 + static_cast<uint32_t>(c - OCT_T('0'))) & 0xFFFFu;
  }
  return static_cast<int32_t>(port);
}

constexpr uint32_t kDetail = OCT_TRACE_DETAIL;
constexpr uint32_t kInfo = OCT_TRACE_INFO;
constexpr uint32_t kWarning = OCT_TRACE_WARNING;
constexpr uint32_t kError = OCT_TRACE_ERROR;

}  // namespace

ConfigDbParser::ConfigDbParser() {
  setClassTraceId(OCT_T("ConfigDbParser"));
  traceFormat(nullptr, kDetail, OCT_T("ConfigDbParser: Created %s !"),
              getTraceId());
  // Publishes this parser at once: a parser created later takes over as publisher, and its 0
  // replaces the maximum an earlier one had set. The default statement time-out is process-wide
  // too and starts again from 0.
  setStoreMaximum(0, false);
  Statement::setDefaultTimeout(0);
  timestampFormatter_ = new ConfigDateTimeFormater;
}

// Gives up the formatter and the tasks first, then withdraws the published settings if they are
// this parser's.
ConfigDbParser::~ConfigDbParser() {
  traceFormat(nullptr, kDetail, OCT_T("ConfigDbParser: Destroyed [%s]!"),
              getTraceId());
  if (timestampFormatter_ != nullptr) {
    timestampFormatter_->release();
    timestampFormatter_ = nullptr;
  }
  // The tasks are released by clear() outside the map's lock: their
  // destructors close their connections.
  tasks_.clear();
  // noteTasksChanged expects the lock to be held, so it is taken again after clear(). The new
  // version tells readers that remembered a task to look it up again, and the count they then find
  // is 0.
  tasks_.lock();
  noteTasksChanged();
  tasks_.unlock();
  // compare_exchange_strong overwrites its first argument on failure, so it needs a variable
  // rather than this itself. The exchange succeeds only while this parser is the last publisher;
  // otherwise another parser's values and the time-out stay untouched.
  const ConfigDbParser* self = this;
  if (gPublisher.compare_exchange_strong(self, nullptr)) {
    gPublishedStoreMaximum.store(0, std::memory_order_release);
    gPublishedStoreKeep.store(false, std::memory_order_release);
    Statement::setDefaultTimeout(0);
  }
}

// Keeps a copy for this parser's own getters and publishes the same values for the database tasks.
void ConfigDbParser::setStoreMaximum(uint32_t maximum, bool keep) {
  storeMaximum_.store(maximum, std::memory_order_release);
  storeKeep_.store(keep, std::memory_order_release);
  publishStoreMaximum(this, maximum, keep);
}

ConfigDbTask* ConfigDbParser::findTask(const Char* name) const {
  return tasks_.find(KelCmnString(name));
}

// The size is stored before the version moves on. A reader that loads the new version first and
// the size afterwards therefore gets a size at least as recent as that version.
void ConfigDbParser::noteTasksChanged() {
  taskCount_.store(tasks_.count(), std::memory_order_release);
  tasksVersion_.fetch_add(1, std::memory_order_acq_rel);
}

WString ConfigDbParser::maskPassword(WStringView rest) {
  size_t field = 0;
  size_t begin = 0;
  // Steps over five TABs to reach the password field. A line with fewer has no such field and is
  // returned whole.
  while (field < kPasswordField) {
    const size_t tab = rest.find(OCT_T('\t'), begin);
    if (tab == WStringView::npos) return WString(rest);
    begin = tab + 1;
    ++field;
  }
  size_t end = rest.find(OCT_T('\t'), begin);
  // A password that is the last field has no TAB behind it and runs to the end of the line. With
  // "a, b, c, d, e, pw, x" as the fields, begin points at 'p' and end at the TAB before 'x', so
  // only "pw" is replaced.
  if (end == WStringView::npos) end = rest.size();
  if (end == begin) return WString(rest);  // an empty password shows as such
  WString shown(rest.substr(0, begin));
  shown.append(kPasswordMask);
  shown.append(rest.substr(end));
  return shown;
}

uint32_t ConfigDbParser::readUnsigned(WStringView text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == OCT_T('+') || text[i] == OCT_T('-'))) {
    negative = text[i] == OCT_T('-');
    ++i;
  }
  unsigned base = 10;
  // For hexadecimal both prefix characters are skipped, so "0x1F" reads 1 * 16 + 15 = 31. For
  // octal the 0 stays in place and is read as a first digit of no weight: "010" gives 8, and "0"
  // alone gives 0.
  if (i < text.size() && text[i] == OCT_T('0')) {
    if (i + 1 < text.size() && (text[i + 1] == OCT_T('x') || text[i + 1] == OCT_T('X'))) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  uint32_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const int digit = digitValue(text[i], base);
    if (digit < 0) break;
    // Computed in 64 bits so that the excess shows before it is cut off. For "4294967296" the last
    // step turns 429496729 into 4294967296, which is above 0xFFFFFFFF; value then stays as it was,
    // and the flag decides the result.
    const uint64_t next = static_cast<uint64_t>(value) * base +
                          static_cast<uint64_t>(digit);
    if (next > 0xFFFFFFFFu) {
      overflow = true;
    } else {
      value = static_cast<uint32_t>(next);
    }
  }
  // Overflow is tested before the sign, so a number that is too large gives 0xFFFFFFFF with or
  // without a minus. "-1" fits and gives 0 - 1, which wraps to 4294967295.
  if (overflow) return 0xFFFFFFFFu;
  return negative ? 0u - value : value;
}

WString ConfigDbParser::whereLine(const ConfigTriggerItem* triggerItem,
                                  int32_t line) {
  if (triggerItem == nullptr) {
    return port::formatToString(OCT_T("task text, line %d"), line);
  }
  return port::formatToString(OCT_T("trigger text of item '%s', line %d"),
                              triggerItem->getItemName(), line);
}

void ConfigDbParser::checkUnlistedKeyword(WStringView keyword,
                                          const ConfigTriggerItem* triggerItem,
                                          int32_t line) {
  // Only the keyword is shown: a line typed with blanks may hold a password.
  const Char* typed = keywordTypedWithBlanks(keyword);
  if (typed != nullptr) {
    traceFormat(nullptr, kWarning,
                OCT_T("ConfigDbParser: %s: the keyword %s is followed by "
                      "blanks, not by a TAB - the fields of a line are "
                      "separated by TABs; the line is passed over !"),
                whereLine(triggerItem, line), typed);
    // Returning here keeps it to one warning per line. A keyword that neither test recognises is
    // passed over without a message.
    return;
  }
  const Char* meant = nearMissKeyword(keyword);
  if (meant != nullptr) {
    traceFormat(nullptr, kWarning,
                OCT_T("ConfigDbParser: %s: unknown keyword %s, did you mean "
                      "%s? The line is passed over !"),
                whereLine(triggerItem, line), KelCmnString(keyword).c_str(),
                meant);
  }
}

// Each pass of the loop handles one line, or steps over one leading TAB. Handlers get a copy of
// the rest of their line, so they need not know where a line ends, and a line that fails does not
// stop the loop.
int ConfigDbParser::parse(const Char* text, ConfigTriggerItem* triggerItem) {
  // Work on a copy: the caller's text is never changed, and the rest of a
  // line is handed to its handler as a text of its own.
  const WString copy = text != nullptr ? WString(text) : WString();
  const Char* cursor = copy.c_str();
  int32_t lines = 1;
  bool loneCrReported = false;
  // For a trigger's text: lines meant to give it an action (SQL lines and
  // lines of unknown keywords), and whether it ends up with none.
  const size_t actionsBefore =
      triggerItem != nullptr ? triggerItem->getActionCount() : 0;
  int32_t actionLines = 0;
  int32_t disabledActions = 0;
  for (;;) {
    const Char* start = nullptr;
    size_t length = 0;
    const FieldResult r = nextField(&cursor, &start, &length);
    if (r == kFieldEndOfText) break;
    // The line number stays the same here, because the same line is still being read. "TAB TAB DB"
    // takes two such passes before the keyword is found.
    if (r == kFieldBeforeTab) {
      ++cursor;  // the keyword is looked for further on in the line
      continue;
    }
    if (r == kFieldFound) {
      const WStringView keyword(start, length);
      const LineType type = lineType(keyword);
      // An unlisted keyword that is not one of the silent ones may be a mistyped SQL line. It is
      // counted as an attempt at an action, so the check after the loop can warn of a trigger left
      // without one.
      if (type == kLineUnlisted && !isSilentKeyword(keyword)) {
        checkUnlistedKeyword(keyword, triggerItem, lines);
        ++actionLines;
      }
      if (type == kLineSql) ++actionLines;
      const bool handled = type == kLineDb || type == kLineSql ||
                           type == kLineInit || type == kLineLocale ||
                           type == kLineTimeFormatStore ||
                           type == kLineCommandStore ||
                           type == kLineStatementTimeout ||
                           type == kLineTimestampFormat;
      // A handler runs only when a TAB follows the keyword. Without one the line has no fields,
      // and it is passed over without an outcome report.
      if (handled) {
        if (*cursor == 0) break;  // the keyword ends the text
        if (*cursor == OCT_T('\t')) {
          ++cursor;
          const Char* restStart = cursor;
          while (!endsContent(*cursor)) ++cursor;
          const WStringView rest(restStart,
                                 static_cast<size_t>(cursor - restStart));
          // SQL lines keep their double quotes, which can be part of the statement; the other
          // handled lines lose them before their fields are split. With no trigger item the SQL
          // line is not handled at all.
          if (type == kLineSql) {
            if (triggerItem != nullptr) {
              const size_t count = triggerItem->getActionCount();
              // Success with an unchanged action count means that parseActionLine built the action
              // but left it out as disabled. The count is taken before the call for this
              // comparison.
              if (handleLine(type, WString(rest).c_str(), triggerItem) == 1 &&
                  triggerItem->getActionCount() == count) {
                ++disabledActions;  // disabled on purpose: reported already
              }
            }
          } else {
            handleLine(type, removeDoubleQuotes(rest).c_str(), triggerItem);
          }
        }
      }
    }
    // Pass over the line, its LF included. What stands between a CR that
    // ends the content and the next LF is lost: lines ended by CR alone.
    while (*cursor != 0 && *cursor != OCT_T('\n')) {
      // CR LF and a CR as the very last character count as normal line ends. Reading cursor[1]
      // stays inside the text because *cursor is not the terminator here. The flag limits the
      // warning to once per text.
      if (*cursor == OCT_T('\r') && cursor[1] != OCT_T('\n') &&
          cursor[1] != 0 && !loneCrReported) {
        loneCrReported = true;
        traceFormat(nullptr, kWarning,
                    OCT_T("ConfigDbParser: %s ends with a CR alone: the text "
                          "up to the next LF is read as part of that line and "
                          "passed over - end the lines with LF or CR LF !"),
                    whereLine(triggerItem, lines));
      }
      ++cursor;
    }
    ++lines;
    // Tested before the step over the LF, so that the cursor does not move beyond the terminator.
    if (*cursor == 0) break;
    ++cursor;
  }
  // Disabled actions are set against the attempts. One disabled SQL line gives 1 > 1, so nothing
  // is said; a second line that fails gives 2 > 1, and the warning appears if the item gained no
  // action.
  if (triggerItem != nullptr && actionLines > disabledActions &&
      triggerItem->getActionCount() == actionsBefore) {
    traceFormat(nullptr, kWarning,
                OCT_T("ConfigDbParser: The trigger of item '%s' gets no action "
                      "from its text: none of its lines made one !"),
                triggerItem->getItemName());
  }
  traceFormat(nullptr, kDetail, OCT_T("ConfigDbParser: Lines parsed: [%d]!"),
              lines);
  return 1;
}

// Only the SQL case hands its handler's result back, as parse needs it to spot disabled actions.
// The other cases report a failure here and return 1, which parse does not look at.
int ConfigDbParser::handleLine(LineType type, const Char* rest,
                               ConfigTriggerItem* triggerItem) {
  switch (type) {
    case kLineDb: {
      const int ok = parseDbLine(rest);
      // Masked ahead of both reports, because a line with an error can hold a password just as a
      // good one can.
      const WString shown = maskPassword(textView(rest));
      if (ok == 1) {
        traceFormat(nullptr, kDetail,
                    OCT_T("ConfigDbParser: New database task created from "
                          "line: [%s]!"),
                    shown);
      } else {
        traceFormat(nullptr, kError,
                    OCT_T("ConfigDbParser: Config DB line contains error: "
                          "[%s]!"),
                    shown);
      }
      break;
    }
    case kLineSql:
      if (parseActionLine(rest, triggerItem) == 1) {
        traceFormat(nullptr, kDetail,
                    OCT_T("ConfigDbParser: New action was created from line: "
                          "[%s]!"),
                    rest);
        return 1;
      }
      traceFormat(nullptr, kError,
                  OCT_T("ConfigDbParser: Config TEXT line contains error: "
                        "[%s]!"),
                  rest);
      return 0;
    case kLineInit:
      if (parseInitLine(rest) == 1) {
        traceFormat(nullptr, kDetail,
                    OCT_T("ConfigDbParser: Created new init action out of "
                          "line: [%s]!"),
                    rest);
      } else {
        traceFormat(nullptr, kError,
                    OCT_T("ConfigDbParser: Config INIT line contains error: "
                          "[%s]!"),
                    rest);
      }
      break;
    case kLineLocale:
      // The success report comes from the handler: it precedes the
      // formatter's change of language.
      if (parseLocaleLine(rest) == 0) {
        traceFormat(nullptr, kError,
                    OCT_T("ConfigDbParser: Config LOCALE line contains error: "
                          "[%s]!"),
                    rest);
      }
      break;
    case kLineTimeFormatStore:
      if (setTimeFormatStore(rest) == 1) {
        traceFormat(nullptr, kDetail,
                    OCT_T("ConfigDbParser: Time format store set to: [%s]!"),
                    getTimeFormatStore());
      } else {
        traceFormat(nullptr, kError,
                    OCT_T("ConfigDbParser: Config TIMEFORMAT_STORE line "
                          "contains error: [%s]!"),
                    rest);
      }
      break;
    case kLineCommandStore:
      if (parseStoreCountLine(rest) == 1) {
        traceFormat(nullptr, kDetail,
                    OCT_T("ConfigDbParser: Number of storable commands set "
                          "to: [%d]!"),
                    getStoreMaximum());
      } else {
        traceFormat(nullptr, kError,
                    OCT_T("ConfigDbParser: Config SQL_COMMANDSTORE line "
                          "contains error: [%s]!"),
                    rest);
      }
      break;
    case kLineStatementTimeout:
      if (parseStatementTimeoutLine(rest) == 1) {
        traceFormat(nullptr, kDetail,
                    OCT_T("ConfigDbParser: Statement time-out set to: [%d] s!"),
                    static_cast<int64_t>(Statement::defaultTimeout()));
      } else {
        traceFormat(nullptr, kError,
                    OCT_T("ConfigDbParser: Config SQL_STATEMENT_TIMEOUT line "
                          "contains error: [%s]!"),
                    rest);
      }
      break;
    case kLineTimestampFormat:
      if (parseTimestampMaskLine(rest) == 1) {
        traceFormat(nullptr, kDetail,
                    OCT_T("ConfigDbParser: Timestamp format succesfully set "
                          "!"));
      } else {
        traceFormat(nullptr, kError,
                    OCT_T("ConfigDbParser: Config SQLTIMESTAMP_FORMAT line "
                          "contains error: [%s]!"),
                    rest);
      }
      break;
    default:
      break;
  }
  return 1;
}

// Takes the fields in the order name, type, server with optional port, database, user, password,
// REPLACE_BOOL, SEPARATOR_SEMICOLON, enabled. Name and type must not be empty. The result tells
// whether the map took the task, not whether the database answered.
int ConfigDbParser::parseDbLine(const Char* rest) {
  KelCmnStringList fields;
  splitFields(rest, &fields);
  const KelCmnString name(fieldAt(fields, 0));
  if (name.isEmpty() || KelCmnString(fieldAt(fields, 1)).isEmpty()) return 0;

  KelCmnRef<ConfigDbTask> task(new ConfigDbTask);
  task->setName(name.c_str());
  task->setType(fieldAt(fields, 1));

  const WStringView server = fieldAt(fields, 2);
  if (server.empty()) {
    task->setServer(OCT_T("localhost"));
  } else {
    // "db1:5000" is split into server "db1" and port 5000. Without a colon, or with an empty
    // field, setPort is not called and the task keeps the port it was created with.
    const size_t colon = server.find(OCT_T(':'));
    if (colon == WStringView::npos) {
      task->setServer(KelCmnString(server).c_str());
    } else {
      task->setServer(KelCmnString(server.substr(0, colon)).c_str());
      task->setPort(readPort(server.substr(colon + 1)));
    }
  }
  task->setDatabase(fieldAt(fields, 3));
  task->setUser(fieldAt(fields, 4));
  // The task's setter decodes an enciphered password.
  task->setPassword(fieldAt(fields, kPasswordField));

  // The options go by position: REPLACE_BOOL counts only as the seventh field and
  // SEPARATOR_SEMICOLON only as the eighth, in any letter case. Any other word there leaves the
  // option unset.
  const size_t count = fields.count();
  if (count >= 7 && compareNoCaseAscii(fieldAt(fields, 6),
                                       OCT_T("REPLACE_BOOL")) == 0) {
    task->setReplaceBool(1);
  }
  if (count >= 8 && compareNoCaseAscii(fieldAt(fields, 7),
                                       OCT_T("SEPARATOR_SEMICOLON")) == 0) {
    task->setSemicolonSeparator(1);
  }
  // A line without a ninth field is enabled. When the field is there, only the exact text "TRUE"
  // enables the task: "true" or an empty field disables it.
  const int enabled =
      count < 9 || WStringView(fieldAt(fields, 8)) == WStringView(OCT_T("TRUE"));
  task->setEnabled(enabled);
  // parseActionLine accepts only tasks with this mark.
  task->setValidated(1);

  // The new task is not in the map yet, so other threads cannot find it there while it connects.
  // Until the exchange below they still find an earlier task of the same name.
  if (enabled) {
    // An unreachable database is not an error of the line: the task reports
    // it and the connection manager retries.
    task->connectDatabase();
  } else {
    traceFormat(nullptr, kInfo,
                OCT_T("ConfigDbParser: Connection - %s is DISABLED"),
                name.c_str());
  }

  KelCmnRef<ConfigDbTask> replaced;
  int inserted = 0;
  // Taking out the old task and inserting the new one under a single lock leaves no moment at
  // which a reader holding the lock finds the name missing. One version step covers both changes.
  tasks_.lock();
  replaced.reset(tasks_.take(name));
  inserted = tasks_.insert(name, task.get());
  noteTasksChanged();
  tasks_.unlock();
  if (replaced) {
    traceFormat(nullptr, kWarning,
                OCT_T("ConfigDbParser: Database id: %s was defined in a "
                      "previously definition. It will be replaced with the "
                      "new one!"),
                name.c_str());
  }
  // The old task is released here, outside the map's lock: its destructor
  // closes its connections.
  replaced.reset();
  return inserted;
}

// Reads condition name, task id, statement and, as the fifth field, the enabled flag. With no
// trigger item it returns 1, so the line is not reported as an error.
int ConfigDbParser::parseActionLine(const Char* rest,
                                    ConfigTriggerItem* triggerItem) {
  if (triggerItem == nullptr) return 1;
  KelCmnStringList fields;
  splitFields(rest, &fields);
  const KelCmnString taskId(fieldAt(fields, 1));
  const KelCmnString configured(fieldAt(fields, 2));
  if (taskId.isEmpty() || configured.isEmpty()) return 0;

  KelCmnRef<ConfigDbTask> task;
  // peek lends a pointer that is good only under the lock. Sharing it before the unlock keeps the
  // task alive for the rest of this function, even if it leaves the map meanwhile.
  tasks_.lock();
  ConfigDbTask* found = tasks_.peek(taskId);
  if (found != nullptr && found->getValidated() != 0) {
    task = KelCmnRef<ConfigDbTask>::share(found);
  }
  tasks_.unlock();
  if (!task) {
    traceFormat(nullptr, kWarning,
                OCT_T("ConfigDbParser: task associated with current sql "
                      "action is invalid. task id: %s."),
                taskId.c_str());
    return 0;
  }

  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction);
  action->setConditionName(fieldAt(fields, 0));
  action->setTaskId(taskId.c_str());
  // Control placeholders are resolved once, and the working and the configured statement both
  // start from that same text.
  const WString statement = resolveControlPlaceholders(configured.view());
  action->setStatement(statement.c_str());
  action->setConfiguredStatement(statement.c_str());
  action->setPlaceholdersValid(1);
  action->collectPlaceholders();
  // Only the exact text "0" disables the action; any other content of the fifth field enables it,
  // unlike the DB line, which asks for "TRUE". With fewer than five fields the action keeps its
  // own default.
  if (fields.count() >= 5) {
    action->setEnabled(WStringView(fieldAt(fields, 4)) == WStringView(OCT_T("0"))
                           ? 0
                           : 1);
  }
  // Both settings are copied from the task as it stands when the SQL line is read.
  action->setReplaceBool(task->getReplaceBool());
  action->setSemicolonSeparator(task->getSemicolonSeparator());

  // Action and task must both be enabled. Otherwise the action is dropped when its last reference
  // goes at the end of this function, and the line still counts as a success.
  if (action->getEnabled() == 1 && task->getEnabled() == 1) {
    // The item's list takes a reference of its own; a list that cannot take
    // the action loses it, which is an error of the line.
    if (triggerItem->addAction(action.get()) == 0) return 0;
  } else {
    traceFormat(nullptr, kInfo,
                OCT_T("ConfigDbParser: The action is DISABLED: %s"),
                action->getStatement());
  }
  return 1;
}

int ConfigDbParser::parseInitLine(const Char* rest) {
  KelCmnStringList fields;
  splitFields(rest, &fields);
  const KelCmnString name(fieldAt(fields, 0));
  const KelCmnString statement(fieldAt(fields, 1));
  if (name.isEmpty() || statement.isEmpty()) return 0;

  // The task leaves the map while its init statement runs, so that no other
  // thread uses its connection meanwhile.
  tasks_.lock();
  KelCmnRef<ConfigDbTask> task(tasks_.take(name));
  // While the task is out of the map a look-up by name does not find it. Raising the version here
  // makes readers that remembered it look again, and the second call below does the same once it
  // is back.
  if (task) noteTasksChanged();
  tasks_.unlock();
  if (!task) return 1;  // an init line acts only on a task defined before
  // The statement has to be set before initConnection uses it. The result of the line comes from
  // putting the task back, not from how the init statement went.
  task->setInitString(statement.c_str());
  task->initConnection();
  tasks_.lock();
  const int inserted = tasks_.insert(name, task.get());
  noteTasksChanged();
  tasks_.unlock();
  return inserted;
}

void ConfigDbParser::reportTasksWithoutStore() {
  // A task gets its store-command connection when its DB line is read, and
  // only when store-and-forward is on by then: the tasks defined before
  // this line have none, so their statements cannot be kept in an outage.
  tasks_.lock();
  // The lock is held over the whole loop, since both the index and the borrowed pointers depend on
  // the map staying unchanged.
  for (size_t i = 0; i < tasks_.count(); ++i) {
    ConfigDbTask* task = tasks_.peekAt(i);
    // A disabled task was not connected by its DB line, so it is left out. A task that has a store
    // connection was defined after an earlier SQL_COMMANDSTORE line and is already served.
    if (task == nullptr || task->getEnabled() != 1 || task->hasStoreConnection()) continue;
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("ConfigDbParser: SQL_COMMANDSTORE does not reach task %s: it must come "
                      "before the task's DB line, store-and-forward stays off for it !"),
                task->getName());
  }
  tasks_.unlock();
}

int ConfigDbParser::parseStoreCountLine(const Char* rest) {
  const Char* cursor = rest;
  const Char* start = nullptr;
  size_t length = 0;
  uint32_t maximum = 0;
  // An empty first field counts as maximum 0, and the option is still read; a rest with no field
  // at all is an error. "500 TAB keep" gives a maximum of 500 with the store kept.
  switch (nextField(&cursor, &start, &length)) {
    case kFieldFound:
      maximum = readUnsigned(WStringView(start, length));
      break;
    case kFieldBeforeTab:
      break;
    default:
      return 0;
  }
  // The second field: KEEP keeps the store across restarts; without it the
  // store is emptied when its task is set up.
  bool keep = false;
  const Char* option = nullptr;
  size_t optionLength = 0;
  // nextField leaves the cursor on the TAB that ended the first field.
  if (cursor != nullptr && *cursor == OCT_T('\t')) ++cursor;
  if (nextField(&cursor, &option, &optionLength) == kFieldFound) {
    const WStringView word(option, optionLength);
    keep = isKeepWord(word);
    // A wrong option does not fail the line: the maximum still takes effect, with keep off.
    if (!keep) {
      traceFormat(nullptr, kWarning,
                  OCT_T("ConfigDbParser: SQL_COMMANDSTORE option [%s] is not KEEP and is "
                        "ignored: the store is emptied when its task is set up !"),
                  WString(word));
    }
  }
  // Set before the reports below, which read the value back through getStoreMaximum. With a
  // maximum of 0 store-and-forward is off, so no tasks are checked.
  setStoreMaximum(maximum, keep);
  traceFormat(nullptr, kDetail,
              OCT_T("ConfigDbParser: Number of SQL commands to store set to: "
                    "%d !"),
              getStoreMaximum());
  if (keep && getStoreMaximum() > 0) {
    trace(nullptr, kDetail,
          OCT_T("ConfigDbParser: The store is kept across restarts (KEEP) !"));
  }
  if (getStoreMaximum() > 0) reportTasksWithoutStore();
  return 1;
}

// Stricter than readUnsigned, which would accept a sign and stop quietly at a stray character.
// Here "-1" and "30s" are errors and leave the time-out as it was, instead of giving 4294967295
// and 30.
int ConfigDbParser::parseStatementTimeoutLine(const Char* rest) {
  const Char* cursor = rest;
  const Char* start = nullptr;
  size_t length = 0;
  if (nextField(&cursor, &start, &length) != kFieldFound) return 0;
  const WStringView value(start, length);
  for (const Char c : value) {
    if (c < OCT_T('0') || c > OCT_T('9')) return 0;
  }
  Statement::setDefaultTimeout(readUnsigned(value));
  return 1;
}

int ConfigDbParser::parseTimestampMaskLine(const Char* rest) {
  KelCmnStringList fields;
  splitFields(rest, &fields);
  const Char* mask = fieldAt(fields, 0);
  // An empty mask is refused before the formatter is touched, so the mask in force stays.
  if (*mask == 0) return 0;
  timestampFormatter_->setMask(mask);
  return 1;
}

// The whole rest goes to setLocale without being split into fields. The formatter's language
// follows only after a success, because getLocaleId then gives the new locale; on failure the
// formatter keeps its language.
int ConfigDbParser::parseLocaleLine(const Char* rest) {
  if (setLocale(rest) == 0) return 0;
  traceFormat(nullptr, kInfo, OCT_T("ConfigDbParser: locale set to: [%s]!"),
              getLocaleName());
  timestampFormatter_->setLanguage(getLocaleId());
  return 1;
}

}  // namespace octdb

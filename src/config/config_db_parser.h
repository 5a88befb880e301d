// ConfigDbParser: turns configuration texts into database tasks, actions and
// settings.
//
// parse walks a text line by line (config/config_text.h) and gives the
// database add-on's line types their meaning:
//
//   DB                   a database task (ConfigDbTask), connected at once
//                        when enabled, kept in tasks() under its name
//   INIT, SQL_INIT       the init statement of a task defined before; run
//   SQL                  an action (ConfigDbTriggerAction) of the trigger
//                        item whose text is parsed; ignored in a task's text
//   SQL_COMMANDSTORE     the store maximum of store-and-forward; a second
//                        field KEEP (any letter case) keeps the store
//                        across restarts
//   SQL_TIMESTAMPFORMAT  the mask of the timestamp formatter
//   LOCALE               the locale; also the formatter's language
//   TIMEFORMAT_STORE     the time base (published by applyTimeZone)
//
// Every other keyword is passed over; a misspelt keyword of ours, one typed
// with blanks instead of a TAB, lines ended by CR alone and a trigger's
// text that gives it no action are warned of at level 1, naming the line
// (config/config_lint.h). Each handled line's outcome is
// reported to the host trace (task handle 0), an error drops only its line,
// and parse always goes on to the end of the text and returns 1. A database
// line is reported with its password field shown as "***": the password
// never reaches the host trace.
//
// The parser is a process-wide object (the host interface's accessor
// creates the one instance); its tasks, store maximum, formatter and
// settings are shared by every host task, so task names must be unique
// across all of them, and the last line of a setting wins. A later text adds
// to the tasks; removing a host task removes none.
//
// Store maximum: connectDatabase of a task decides on a store-command
// connection from the maximum at the time of its database line, so a
// SQL_COMMANDSTORE line must come before those lines. The parser publishes
// its maximum to the database tasks (ConfigDbTask::configuredStoreMaximum);
// with more than one parser alive the one that set it last is seen.
//
// Reference counted (KelCmnObject): the creator holds the first reference.
// The last release reports the destruction, releases the formatter and then
// every task (closing their connections).
//
// Thread safety: parse runs on one thread at a time (the host's thread in
// OCTAddTask). tasks() has its own lock; every look-up, insertion and
// removal takes it, and other threads (connection manager, action
// execution) may use the map at any time under that lock. No handler holds
// the lock while it connects or runs an init statement. getStoreMaximum and
// getLocaleId may be read from any thread.
//
// Change count: tasksVersion() moves on with every insertion into and
// removal from the map (a replacing database line, an init line taking its
// task out and putting it back, the destruction), after the change and
// under the map's lock; taskCount() is the map's size as of that change.
// Both are atomic and read without the lock: a reader that resolved a task
// by name at one version may use it again for as long as the version is
// the same (the connection manager's bindings of actions to tasks). Only
// the parser changes the map.

#ifndef OCTDB_CONFIG_CONFIG_DB_PARSER_H_
#define OCTDB_CONFIG_CONFIG_DB_PARSER_H_

#include <atomic>
#include <cstdint>

#include "actions/config_date_time_formater.h"
#include "config/config_parser.h"
#include "db/config_db_task.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_list.h"

namespace octdb {

class ConfigTriggerItem;

// The database tasks by name (exact, case-sensitive keys), one reference
// each, with a lock of their own.
using ConfigDbTaskMap = KelCmnStringMap<ConfigDbTask>;

class ConfigDbParser : public ConfigParser {
 public:
  // The field of a database line that holds the password, and what is shown
  // in its place.
  static constexpr size_t kPasswordField = 5;
  static constexpr const Char* kPasswordMask = OCT_T("***");

  // Empty tasks, store maximum 0, a new timestamp formatter with its
  // default mask. Reports "ConfigDbParser: Created %s !" to the host.
  ConfigDbParser();

  // Reads text (null counts as empty) line by line; the action lines go to
  // triggerItem, and are ignored without a message when it is null. The
  // caller's text is not changed. Always returns 1.
  int parse(const Char* text, ConfigTriggerItem* triggerItem) override;

  // The task map. Hold its lock (lock()/unlock()) across a loop over it or
  // a look-up followed by a change.
  ConfigDbTaskMap& tasks() { return tasks_; }
  const ConfigDbTaskMap& tasks() const { return tasks_; }
  // A new reference to the task named name (the caller releases it), or
  // null.
  ConfigDbTask* findTask(const Char* name) const;

  // The map's change count and size (see the class comment). The count
  // never repeats a value within one parser.
  uint64_t tasksVersion() const { return tasksVersion_.load(std::memory_order_acquire); }
  size_t taskCount() const { return taskCount_.load(std::memory_order_acquire); }

  // The formatter of the timestamp placeholders (borrowed; a holder that
  // keeps it adds a reference of its own). Its mask comes from
  // SQL_TIMESTAMPFORMAT, its language from LOCALE.
  ConfigDateTimeFormater* getTimestampFormatter() const {
    return timestampFormatter_;
  }

  // The maximum number of pending stored statements per task; 0 disables
  // store-and-forward.
  uint32_t getStoreMaximum() const {
    return storeMaximum_.load(std::memory_order_acquire);
  }
  // Whether the stores are kept across restarts (SQL_COMMANDSTORE
  // <maximum> KEEP): set up, a task's store keeps what an earlier run left.
  bool getStoreKeep() const { return storeKeep_.load(std::memory_order_acquire); }
  void setStoreMaximum(uint32_t maximum, bool keep = false);

  // The rest of a database line as the reports show it: the password field,
  // when present and not empty, replaced by "***"; everything else as it is.
  static WString maskPassword(WStringView rest);

  // Reads an unsigned 32-bit number as the C runtime's strtoul with base 0
  // does on a 32-bit platform: leading white space and one sign are
  // accepted, "0x" selects hexadecimal and a leading "0" octal, reading
  // stops at the first character that does not fit, no digits give 0, a
  // value that does not fit in 32 bits gives 0xFFFFFFFF and a minus sign
  // negates modulo 2^32.
  static uint32_t readUnsigned(WStringView text);

 protected:
  ~ConfigDbParser() override;

 private:
  // Calls the handler of one line and reports its outcome. rest is the
  // line behind the keyword's TAB, double quotes removed except for SQL.
  // Returns the handler's result.
  int handleLine(LineType type, const Char* rest,
                 ConfigTriggerItem* triggerItem);

  // Where a warning's line stands: the task's text or the text of the
  // trigger of triggerItem, and the line number.
  static WString whereLine(const ConfigTriggerItem* triggerItem, int32_t line);

  // Warns, at level 1 and naming the line, of an unlisted keyword that is
  // one of ours typed with blanks instead of a TAB or misspelt.
  void checkUnlistedKeyword(WStringView keyword,
                            const ConfigTriggerItem* triggerItem, int32_t line);

  int parseDbLine(const Char* rest);
  int parseActionLine(const Char* rest, ConfigTriggerItem* triggerItem);
  int parseInitLine(const Char* rest);
  // Reports, at level 1, every enabled task defined before a
  // SQL_COMMANDSTORE line that turns store-and-forward on: it has no
  // store-command connection.
  void reportTasksWithoutStore();
  // SQL_STATEMENT_TIMEOUT <seconds>: the time-out of every statement (0:
  // none). 1 when the field is a whole number.
  int parseStatementTimeoutLine(const Char* rest);
  int parseStoreCountLine(const Char* rest);
  int parseTimestampMaskLine(const Char* rest);
  int parseLocaleLine(const Char* rest);

  // Publishes a change of the map: its size and the next change count.
  // Called with the map's lock held, right after the change.
  void noteTasksChanged();

  ConfigDbTaskMap tasks_{true};
  std::atomic<uint64_t> tasksVersion_{1};
  std::atomic<size_t> taskCount_{0};
  ConfigDateTimeFormater* timestampFormatter_ = nullptr;  // one reference
  std::atomic<uint32_t> storeMaximum_{0};
  std::atomic<bool> storeKeep_{false};
};

}  // namespace octdb

#endif  // OCTDB_CONFIG_CONFIG_DB_PARSER_H_

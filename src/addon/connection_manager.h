// ConnectionManager: the process-wide object between the actions and the
// databases.
//
// It holds the trigger items of all tasks by trigger key, one reconnection
// Timer and one store thread per database task it serves, a reference to
// the timestamp formatter, and the last statement that failed with an
// ordinary ODBC error (kept, for the task it belongs to, until the next
// statement decides whether it goes to that task's store file).
//
// executeStatement runs a finished statement on the task's main connection
// when that is alive, otherwise stores it in the task's store file and
// starts the task's reconnection timer. When the timer falls due (on a timer
// worker thread) onConnectionTimer reconnects, runs the init string and wakes
// the task's store thread, which connects the store-command connection,
// replays the store file and disconnects. A failed reconnection starts the
// timer again, so the manager tries every retryInterval until the connection
// is back, whether or not further statements arrive. A timer that falls due
// while the connection is alive again only wakes the store thread: an open
// link that trigger threads may be using is never torn down. A store thread
// that finds stored statements left while the main connection is alive (a
// replay cut short by a lost store-command link) runs another pass every
// retryInterval.
//
// A failed execution counts as a lost link (the statement is stored and the
// reconnection started) when the statement reports kExecuteConnectionLost
// or when its diagnostic is one of a lost link (Statement::isLostLink): some
// drivers notice the loss already when they prepare.
//
// Tasks served: every database task the parser holds when the manager is
// created, and every task that enters the parser later (serveNewTasks(),
// called by each OCTAddTask). Each task gets its own timer and store thread,
// found by the task's name, and the manager holds a reference to each task
// it serves; a task replaced by a later database line of the same name has
// its timer unregistered and its store thread stopped before the manager
// lets it go. The timers and store threads reach the manager through a
// record of their own (manager, task, timer, thread), not through the
// process-wide accessor, so several managers may live in one process.
//
// Bindings (the firing path): a firing runs each action's statement on the
// task that the action's task id names (executeActionStatement). The task
// and its served record are resolved once per action and kept in the
// action's slot as a binding, stamped with the parser's change count
// (ConfigDbParser::tasksVersion) and the manager's own (servedVersion_,
// moved on by every change of served_); later firings reuse the binding
// while both counts are still the ones it was stamped with, so that a
// firing neither builds a key nor takes the task map's or served_'s lock.
// A binding that does not match is resolved anew, as before, and replaces
// the one in the slot.
//
// Lifetime of what a binding holds: a binding holds a reference to its
// task and to its record; a firing that uses it holds the binding itself
// (a shared pointer, copied under the slot's lock) until its statement is
// done, just as it held the task and the record it looked up before. Every
// change of served_ (serve, shutdown) moves servedVersion_ on and then
// empties every slot, still inside serve or shutdown: once those return,
// no slot holds a replaced task or a retired record, and those go when the
// last firing still using them leaves (the task's connection closes then,
// on that firing's thread), or at the end of serve when none does - where
// and when they went before. A firing enters the binding it resolved only
// when both counts are still the ones it read before its look-ups, checked
// under the slot's lock: a binding resolved across a change of served_ is
// either emptied by that change or never entered. A change of the parser's
// map alone (a replacing database line before serveNewTasks, an init line
// that takes its task out) empties no slot: the binding is no longer used
// (its count differs), and what it holds is held by the served record of
// its task anyway until serve retires that record and empties the slot.
// Bindings are made only for the manager's own parser; with another one
// (a firing into a manager abandoned by terminate) every statement is
// looked up as before.
//
// Slots are made with their trigger item (addTrigger), one per action; the
// trigger items (by key) and the slots (by action) are found through two
// indexes read without a lock (Index, in the .cc); items, slots and the
// indexes only grow and live as long as the manager.
//
// Threads: executeActions/executeStatement on host trigger threads,
// onConnectionTimer on timer worker threads, storeThreadProc on the store
// threads, the rest on the host thread that adds, removes or terminates.
// shutdown() (the last OCTTerminate, also run by the destructor) leaves no
// timer, worker thread or store thread running. A class that overrides
// onConnectionTimer calls shutdown() in its own destructor.
//
// Lock order, outermost first:
//   shutdownLock_ (serveNewTasks, stopTimers, shutdown, the constructor)
//   -> the parser's task map (held only to copy it)
//   -> served_ (the map of served tasks; held only for map operations).
//   shutdownLock_ (serve, shutdown) -> slotsLock_ -> a slot's lock
//   (emptying the slots; each binding is let go after its slot's lock).
// The trigger-item map, the indexes' writer locks, slotsLock_ outside
// serve and shutdown (addTrigger), a slot's lock (a firing copies or
// enters a binding under it and resolves outside it) and the lock of the
// held failed statement (which guards nothing else) are leaves. Only
// shutdownLock_ may be held while a timer is created or unregistered: a
// timer callback runs under its worker's list lock and takes served_, so
// served_ must never be held around the timer pool's locks. No lock of the
// manager is held while a statement is stored or replayed (the task's
// store lock is a leaf of its own).

#ifndef OCTDB_ADDON_CONNECTION_MANAGER_H_
#define OCTDB_ADDON_CONNECTION_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "addon/singletons.h"
#include "octdb/octdb.h"
#include "port/mutex.h"
#include "toolkit/kel_cmn_list.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"
#include "toolkit/kel_cmn_thread.h"

namespace octdb {

class ConfigDateTimeFormater;
class ConfigDbParser;
class ConfigDbTask;
class ConfigTriggerAction;
class ConfigTriggerItem;
class Timer;

class ConnectionManager : public KelCmnObject {
 public:
  // Serves the parser's current database tasks (timers, store threads) and
  // takes a reference to the parser's timestamp formatter. Called only by
  // getConnectionManager, under its lock.
  explicit ConnectionManager(uint32_t retryIntervalMs)
      : ConnectionManager(retryIntervalMs, getConfigDbParser()) {}

  // The same with a parser of the caller's (the manager keeps a reference
  // to it); for a manager beside the process-wide one.
  ConnectionManager(uint32_t retryIntervalMs, ConfigDbParser* parser);

  // Creates the trigger item of one trigger definition, parses the
  // trigger's configuration text into it and stores it under its key.
  // 1 when stored; 0 for key 0 or when the map refused it.
  int addTrigger(const OCTTriggerDef* definition);

  // Gives the database tasks that entered the parser since the last call
  // their timers and store threads, and retires those of tasks that left it
  // (replaced by a line of the same name). Called by every OCTAddTask.
  void serveNewTasks();

  // Cancels and unregisters every reconnection timer (OCTRemoveTask).
  void stopTimers();

  // Stops every store thread and unregisters every timer; idempotent.
  void shutdown();

  // Runs the actions of the trigger item under triggerKey (defined with the
  // action execution). 1 when actions ran, 0 otherwise.
  int executeActions(uint32_t taskSlot, uint32_t triggerKey, OCTTriggerRecord* trigger);

  // 0 when the statement of action was executed (or refused because it
  // still holds a placeholder); 1 in every other case. task may be null.
  int executeStatement(ConfigDbTask* task, ConfigTriggerAction* action);

  // executeStatement on the task of parser that action's task id names, as
  // a firing runs it: for an action of one of the manager's trigger items
  // and the manager's own parser through the action's binding (see the
  // class comment), otherwise looked up in parser. parser may be null (no
  // task).
  int executeActionStatement(ConfigDbParser* parser, ConfigTriggerAction* action);

  // A new reference to the trigger item under key (the caller releases it),
  // or null.
  ConfigTriggerItem* findTriggerItem(uint32_t key);

  // The timestamp formatter (borrowed), or null.
  ConfigDateTimeFormater* dateTimeFormatter() const;

  uint32_t retryInterval() const { return retryInterval_; }

  // The reconnection handler of a task's timer; always 1.
  virtual int onConnectionTimer(ConfigDbTask* task);

  // The callback of every reconnection timer; context is the manager's
  // record of the task. 1, also for a null context.
  static int connectionTimerCallback(Timer* timer, void* context);

  // The body of every store thread; argument is the manager's record of the
  // task.
  static uint32_t storeThreadProc(void* argument);

  // For tests and diagnostics: the reconnection timer of the served task
  // named name (borrowed; valid while the task is served), or null; and the
  // number of tasks served.
  Timer* timerOf(const Char* name) const;
  size_t servedTaskCount() const;

  // Traces, at level, every statement that has run on a served task's main
  // connection for at least olderThanMs, naming the task; onlyOnce: each
  // statement at most once (the slow-statement report). Gives the number
  // reported.
  size_t reportRunningStatements(uint32_t level, uint32_t olderThanMs, bool onlyOnce);

  // How long the last OCTTerminate waits for firings and store threads:
  // kTerminateBoundMs, or the statement time-out plus 5 s when one is set.
  static uint32_t terminateBoundMs();
  // After how long a running statement is reported as slow (once, level
  // 1): kSlowStatementMs, or half the statement time-out when one is set.
  static uint32_t slowStatementMs();
  static constexpr uint32_t kTerminateBoundMs = 10000;
  static constexpr uint32_t kSlowStatementMs = 5000;

  // The held failed statement and the task it belongs to (borrowed), as a
  // copy; empty when none is held.
  KelCmnString lastFailedStatement(ConfigDbTask** task = nullptr) const;

 protected:
  ~ConnectionManager() override;

 private:
  class ServedTask;
  template <typename V>
  class Index;
  class ActionSlot;
  struct Binding;

  // executeStatement with record, the served record of task, given
  // (resolved) or looked up here (not resolved).
  int executeResolved(ConfigDbTask* task, ConfigTriggerAction* action, ServedTask* record,
                      bool resolved);
  // Moves servedVersion_ on and empties every slot (after served_ changed).
  void dropBindings() OCTDB_REQUIRES(shutdownLock_);
  // The trigger item under key without a reference (the manager keeps it
  // for its life), or null; takes no lock.
  ConfigTriggerItem* peekTriggerItem(uint32_t key) const;

  // Creates records for the given tasks, their timers first, then their
  // store threads, and enters them into served_, retiring the records they
  // replace. announce: trace the two creation headers (the constructor).
  void serve(const KelCmnList<ConfigDbTask>& tasks, bool announce) OCTDB_REQUIRES(shutdownLock_);
  // Retiring records: their timers are cancelled and unregistered, then
  // their store threads stopped (waiting for a replay pass to end).
  static void unregisterTimers(const KelCmnList<ServedTask>& records);
  static void stopStoreThreads(const KelCmnList<ServedTask>& records);
  // Keeps record alive for good: its store thread did not end in time.
  static void keepForAbandonedThread(ServedTask* record);
  // The body of the thread that reports slow statements.
  static uint32_t watchdogProc(void* argument);
  // A new reference to the record serving task, or null.
  ServedTask* findServed(const ConfigDbTask* task) const;

  // The held failed statement of task, taken out of the manager (empty when
  // none is held for this task).
  KelCmnString takeLastFailed(ConfigDbTask* task);
  // A statement held before is forgotten by both: it goes to its task's
  // quarantine with reason.
  void holdLastFailed(ConfigDbTask* task, const Char* statement);
  void clearLastFailed(const Char* reason);
  // Quarantines held (when not empty) for task, then releases the manager's
  // reference to task (null: nothing).
  static void forgetHeld(ConfigDbTask* task, const KelCmnString& held, const Char* reason);
  // Says that statement was dropped because the task's store did not take
  // it (full: at level 1, else 0); nothing without store-and-forward.
  static void reportDropped(ConfigDbTask* task, const Char* statement, bool full);

  // Stores the held statement of task, if any, then statement.
  void storeHeldThen(ConfigDbTask* task, const Char* statement);

  uint32_t retryInterval_;
  ConfigDbParser* parser_ = nullptr;                     // one reference
  ConfigDateTimeFormater* dateTimeFormatter_ = nullptr;  // one reference
  KelCmnStringMap<ServedTask> served_{true};             // by task name
  KelCmnKeyMap<ConfigTriggerItem> triggerItems_{true};   // one reference each
  // The items of triggerItems_ by key, and the slots of their actions by
  // the action's address; read without a lock.
  std::unique_ptr<Index<ConfigTriggerItem>> triggerIndex_;
  std::unique_ptr<Index<ActionSlot>> actionIndex_;
  port::Mutex slotsLock_;  // guards the list of slots (not their bindings)
  std::vector<std::unique_ptr<ActionSlot>> slots_ OCTDB_GUARDED_BY(slotsLock_);
  std::atomic<uint64_t> servedVersion_{1};  // moved on by every change of served_
  std::atomic<bool> shutDown_{false};
  KelCmnThread watchdog_;  // reports slow statements; stopped by shutdown
  port::Mutex shutdownLock_;  // serialises serveNewTasks, stopTimers, shutdown

  mutable port::Mutex lastFailedLock_;  // guards the two fields below only
  KelCmnString lastFailedStatement_ OCTDB_GUARDED_BY(lastFailedLock_);
  ConfigDbTask* lastFailedTask_ OCTDB_GUARDED_BY(lastFailedLock_) = nullptr;  // one reference while held
  // Whether either of the two is set: written under lastFailedLock_ with
  // them, read without it, so that a success with nothing held (the
  // common case) takes no lock.
  std::atomic<bool> lastFailedHeld_{false};
};

}  // namespace octdb

#endif  // OCTDB_ADDON_CONNECTION_MANAGER_H_

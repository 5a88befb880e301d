#include "addon/connection_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "actions/config_date_time_formater.h"
#include "actions/config_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "config/config_db_parser.h"
#include "db/config_db_task.h"
#include "db/connection.h"
#include "db/statement.h"
#include "db/store_file.h"
#include "host/host_interface.h"
#include "port/format.h"
#include "port/sync.h"
#include "port/time.h"
#include "timers/timer.h"
#include "toolkit/kel_cmn_thread.h"

namespace octdb {

namespace {

// The store threads wait for their events in slices of this length.
constexpr uint32_t kStoreWaitSliceMs = 500;

// Traces prefix (without '%' in it) followed by the first length units of
// text: the message that formatting prefix + "%s" with text gives, cut
// alike to the message capacity, without reading the format.
void traceWithText(uint32_t level, WStringView prefix, const Char* text, size_t length) {
  if (hostTable().hostTrace == nullptr) return;
  Char buffer[port::kMessageCapacity];
  const size_t room = port::kMessageCapacity - 1;
  const size_t first = std::min(prefix.size(), room);
  std::memcpy(buffer, prefix.data(), first * sizeof(Char));
  const size_t second = std::min(length, room - first);
  std::memcpy(buffer + first, text, second * sizeof(Char));
  buffer[first + second] = 0;
  trace(nullptr, level, buffer);
}

bool isEmpty(const Char* text) { return text == nullptr || *text == 0; }

// Whether the task keeps the statements it cannot run: store-and-forward is
// on and the task has the store-command connection that replays them.
bool keepsStatements(const ConfigDbTask* task) {
  return task->getStoreMaximum() > 0 && task->hasStoreConnection();
}

using Clock = std::chrono::steady_clock;

}  // namespace

// What the manager keeps for one database task it serves: the task, its
// reconnection timer (null without a main connection) and its store thread
// with the event that wakes it for a replay. The record is the context of
// the timer and the argument of the thread, so both reach the manager and
// the task through it. It is retired (timer unregistered, thread stopped)
// before the manager lets go of it, so neither outlives it.
class ConnectionManager::ServedTask : public KelCmnObject {
 public:
  ServedTask(ConnectionManager* owner, ConfigDbTask* served)
      : KelCmnObject(kObjectTypeOther),
        manager(owner),
        task(KelCmnRef<ConfigDbTask>::share(served)) {}

  ConnectionManager* const manager;
  const KelCmnRef<ConfigDbTask> task;
  KelCmnRef<Timer> timer;
  KelCmnThread thread;
  int storeEventIndex = -1;

  // Wakes the store thread for a replay. After a failed pass the thread
  // waits out the retry interval before the next one, unless the main
  // connection was just re-established (reconnected).
  void wakeStoreThread(bool reconnected = false) {
    if (reconnected) this->reconnected.store(true);
    thread.events().set(storeEventIndex);
  }
  std::atomic<bool> reconnected{false};

  // The statement that runs on the task's main connection right now, for
  // the report of slow statements and for a terminate that cannot wait.
  void beginStatement(const Char* text) {
    // The text is the firing's own, borrowed: it stays as it is until
    // endStatement, which waits for a report that copies it.
    port::MutexLock lock(&runningLock);
    runningText = text;
    runningSince = std::chrono::steady_clock::now();
    running = true;
    slowReported = false;
  }
  void endStatement() {
    port::MutexLock lock(&runningLock);
    running = false;
    runningText = nullptr;
  }
  port::Mutex runningLock;
  const Char* runningText OCTDB_GUARDED_BY(runningLock) = nullptr;
  std::chrono::steady_clock::time_point runningSince OCTDB_GUARDED_BY(runningLock);
  bool running OCTDB_GUARDED_BY(runningLock) = false;
  bool slowReported OCTDB_GUARDED_BY(runningLock) = false;

 protected:
  // The thread runs a function of this record: it must end first.
  ~ServedTask() override { thread.stop(-1); }
};

// An open-addressing hash table from a key (not 0) to a pointer (not null),
// that only grows: the index of trigger items by key and of action slots
// by action. Readers probe it without a lock; the writers (addTrigger) take
// its lock. A cell goes from empty to filled once, its value stored before
// its key and the key with release ordering, so a reader that finds the key
// finds the value. A table more than half full is copied into one twice its
// size, which then replaces it for the readers; the tables it replaced stay
// until the index goes, since a reader may still be probing one (a key
// entered after the copy is missing there: the look-up then behaves as if
// it had come before the entry). Only pointers are kept; what they point to
// must outlive the index's readers (the manager keeps items and slots for
// its own life).
template <typename V>
class ConnectionManager::Index {
 public:
  // The value entered under key, or null.
  V* find(uintptr_t key) const {
    const Table* table = current_.load(std::memory_order_acquire);
    if (table == nullptr || key == 0) return nullptr;
    for (size_t i = cellOf(key, table->mask);; i = (i + 1) & table->mask) {
      const uintptr_t found = table->cells[i].key.load(std::memory_order_acquire);
      if (found == key) return table->cells[i].value.load(std::memory_order_relaxed);
      if (found == 0) return nullptr;
    }
  }

  // false for key 0, a null value or a key entered before (which keeps its
  // value).
  bool insert(uintptr_t key, V* value) {
    if (key == 0 || value == nullptr) return false;
    port::MutexLock lock(&lock_);
    if (find(key) != nullptr) return false;
    Table* table = tables_.empty() ? nullptr : tables_.back().get();
    if (table == nullptr || (count_ + 1) * 2 > table->mask + 1) {
      try {
        table = grow(table);
      } catch (const std::bad_alloc&) {
        return false;  // memory ran out: the index stays as it was
      }
    }
    place(table, key, value);
    ++count_;
    return true;
  }

 private:
  struct Cell {
    std::atomic<uintptr_t> key{0};
    std::atomic<V*> value{nullptr};
  };
  struct Table {
    explicit Table(size_t size) : mask(size - 1), cells(new Cell[size]) {}
    const size_t mask;  // the size (a power of two) less one
    const std::unique_ptr<Cell[]> cells;
  };

  // Multiplicative hashing: keys counted up one by one and heap addresses
  // spread over the whole table.
  static size_t cellOf(uintptr_t key, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }

  static void place(Table* table, uintptr_t key, V* value) {
    size_t i = cellOf(key, table->mask);
    while (table->cells[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & table->mask;
    table->cells[i].value.store(value, std::memory_order_relaxed);
    table->cells[i].key.store(key, std::memory_order_release);
  }

  Table* grow(const Table* old) OCTDB_REQUIRES(lock_) {
    auto table = std::make_unique<Table>(old == nullptr ? 16 : (old->mask + 1) * 2);
    if (old != nullptr) {
      for (size_t i = 0; i <= old->mask; ++i) {
        const uintptr_t key = old->cells[i].key.load(std::memory_order_relaxed);
        if (key != 0) place(table.get(), key, old->cells[i].value.load(std::memory_order_relaxed));
      }
    }
    tables_.push_back(std::move(table));
    current_.store(tables_.back().get(), std::memory_order_release);
    return tables_.back().get();
  }

  port::Mutex lock_;  // the writers'
  std::vector<std::unique_ptr<Table>> tables_ OCTDB_GUARDED_BY(lock_);  // the last is current_
  size_t count_ OCTDB_GUARDED_BY(lock_) = 0;
  std::atomic<const Table*> current_{nullptr};
};

// What a firing resolved for an action: the task its task id named and the
// task's served record (one reference each), and the change counts of the
// parser's map and of served_ it was resolved at. Never changed once made.
struct ConnectionManager::Binding {
  Binding(const KelCmnRef<ConfigDbTask>& boundTask, const KelCmnRef<ServedTask>& boundRecord,
          uint64_t boundTasksVersion, uint64_t boundServedVersion)
      : task(boundTask),
        record(boundRecord),
        tasksVersion(boundTasksVersion),
        servedVersion(boundServedVersion) {}

  const KelCmnRef<ConfigDbTask> task;
  const KelCmnRef<ServedTask> record;
  const uint64_t tasksVersion;
  const uint64_t servedVersion;
};

// The binding of one action of a trigger item; empty until a firing
// resolves the action, and again after every change of served_.
class ConnectionManager::ActionSlot {
 public:
  port::Mutex lock;
  std::shared_ptr<const Binding> binding OCTDB_GUARDED_BY(lock);
};

ConnectionManager::ConnectionManager(uint32_t retryIntervalMs, ConfigDbParser* parser)
    : KelCmnObject(kObjectTypeOther),
      retryInterval_(retryIntervalMs),
      parser_(parser),
      triggerIndex_(std::make_unique<Index<ConfigTriggerItem>>()),
      actionIndex_(std::make_unique<Index<ActionSlot>>()) {
  if (parser_ != nullptr) parser_->addRef();
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  setTraceId(port::formatToString(OCT_T("[%s|%8.8lX| %s]"), typeText(objectType()), address,
                                  OCT_T("ConnectionManager"))
                 .c_str());

  KelCmnList<ConfigDbTask> tasks;
  if (parser_ != nullptr) {
    // Lock order: the parser's task map, then (inside the list's append)
    // nothing but the new list, which has no lock.
    ConfigDbTaskMap& map = parser_->tasks();
    map.lock();
    for (size_t i = 0; i < map.count(); ++i) tasks.append(map.peekAt(i));
    map.unlock();
  }
  {
    port::MutexLock lock(&shutdownLock_);
    serve(tasks, true);
  }
  watchdog_.start(&watchdogProc, this);

  if (parser_ != nullptr && parser_->getTimestampFormatter() != nullptr) {
    dateTimeFormatter_ = parser_->getTimestampFormatter();
    dateTimeFormatter_->addRef();
    dateTimeFormatter_->setLanguage(parser_->getLocaleId());
  }
  traceFormat(nullptr, OCT_TRACE_DETAIL, OCT_T("ConnectionManager: Created [%s] !"), getTraceId());
}

ConnectionManager::~ConnectionManager() {
  shutdown();
  traceFormat(nullptr, OCT_TRACE_DETAIL, OCT_T("ConnectionManager: Destroyed [%s] !"),
              getTraceId());
  if (dateTimeFormatter_ != nullptr) {
    dateTimeFormatter_->release();
    dateTimeFormatter_ = nullptr;
  }
  triggerItems_.clear();
  clearLastFailed(OCT_T("refused, still held at the end"));
  if (parser_ != nullptr) {
    parser_->release();
    parser_ = nullptr;
  }
}

// --- Served tasks ----------------------------------------------------------------

void ConnectionManager::serve(const KelCmnList<ConfigDbTask>& tasks, bool announce) {
  // Runs under shutdownLock_. Timers are created here, with no other lock
  // of the manager held: creating one takes the timer pool's locks.
  KelCmnList<ServedTask> records;
  if (announce) {
    trace(nullptr, OCT_TRACE_DETAIL, OCT_T("ConnectionManager: Create timer for connections"));
  }
  for (size_t i = 0; i < tasks.count(); ++i) {
    ConfigDbTask* task = tasks.peek(i);
    KelCmnRef<ServedTask> record(new ServedTask(this, task));
    // Traces (and clears `validated`) for an enabled task without one.
    if (Connection* connection = task->getConnection()) {
      record->timer.reset(new Timer(retryInterval_, record.get(), &connectionTimerCallback));
      traceFormat(nullptr, OCT_TRACE_DETAIL,
                  OCT_T("ConnectionManager: Connection %s: associated timer %s !"),
                  connection->getDatabase(), record->timer->getTraceId());
    }
    records.append(record.get());
  }

  if (announce) {
    trace(nullptr, OCT_TRACE_DETAIL, OCT_T("ConnectionManager: Create threads for connections"));
  }
  for (size_t i = 0; i < records.count(); ++i) {
    ServedTask* record = records.peek(i);
    record->storeEventIndex = record->thread.events().addEvent(false, false, nullptr);
    record->task->setStoreEventIndex(record->storeEventIndex);
    record->thread.start(&storeThreadProc, record);
  }

  // The records these replace: their timers go first, while the records
  // can still be found (a callback in progress finishes meanwhile), then
  // the map changes, then their store threads are stopped.
  KelCmnList<ServedTask> replaced;
  served_.lock();
  for (size_t i = 0; i < records.count(); ++i) {
    if (ServedTask* old = served_.peek(KelCmnString(records.peek(i)->task->getName()))) {
      replaced.append(old);
    }
  }
  served_.unlock();
  unregisterTimers(replaced);

  // Lock order: served_ alone.
  served_.lock();
  for (size_t i = 0; i < records.count(); ++i) {
    ServedTask* record = records.peek(i);
    const KelCmnString name(record->task->getName());
    served_.remove(name);  // the list `replaced` still holds the old one
    served_.insert(name, record);
  }
  served_.unlock();
  // No slot holds a replaced record or task afterwards: they go with the
  // list `replaced` below, or with the last firing that still uses them.
  dropBindings();
  stopStoreThreads(replaced);
}

void ConnectionManager::dropBindings() {
  servedVersion_.fetch_add(1, std::memory_order_acq_rel);
  port::MutexLock lock(&slotsLock_);
  for (const std::unique_ptr<ActionSlot>& slot : slots_) {
    std::shared_ptr<const Binding> dropped;
    {
      port::MutexLock hold(&slot->lock);
      dropped.swap(slot->binding);
    }
    // Let go outside the slot's lock (a firing may be waiting for it).
  }
}

void ConnectionManager::unregisterTimers(const KelCmnList<ServedTask>& records) {
  // No lock of the manager but shutdownLock_ is held: unregistering waits
  // for a callback in progress on the timer's worker thread, and that
  // callback looks into served_.
  for (size_t i = 0; i < records.count(); ++i) {
    ServedTask* record = records.peek(i);
    if (record->timer) {
      record->timer->cancel();
      record->timer->unregister();
    }
  }
}

void ConnectionManager::stopStoreThreads(const KelCmnList<ServedTask>& records) {
  // A thread in the middle of a replay ends after the statement in hand.
  // One whose statement does not come back within the bound (a database
  // that stopped answering) is left running: its record, and with it the
  // task and the connections it uses, is kept alive for good, so that the
  // thread never touches freed memory. The thread uses nothing else.
  const int32_t bound = static_cast<int32_t>(terminateBoundMs());
  for (size_t i = 0; i < records.count(); ++i) {
    ServedTask* record = records.peek(i);
    const bool started = record->thread.isStarted() != 0 && record->thread.isDetached() == 0;
    if (record->thread.stop(bound) == 1 || !started) continue;
    keepForAbandonedThread(record);
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("ConnectionManager: Store thread of task %s did not end within %d ms "
                      "and is left running !"),
                record->task->getName(), static_cast<int64_t>(bound));
  }
}

void ConnectionManager::keepForAbandonedThread(ServedTask* record) {
  // Never released, and kept reachable: alive on purpose, not lost.
  static std::mutex lock;
  static auto* kept = new std::vector<KelCmnRef<ServedTask>>;
  std::lock_guard<std::mutex> guard(lock);
  kept->push_back(KelCmnRef<ServedTask>::share(record));
}

uint32_t ConnectionManager::terminateBoundMs() {
  const uint32_t timeout = Statement::defaultTimeout();
  return timeout > 0 ? (timeout + 5) * 1000 : kTerminateBoundMs;
}

uint32_t ConnectionManager::slowStatementMs() {
  const uint32_t timeout = Statement::defaultTimeout();
  return timeout > 0 ? std::max<uint32_t>(timeout * 500, 500) : kSlowStatementMs;
}

size_t ConnectionManager::reportRunningStatements(uint32_t level, uint32_t olderThanMs,
                                                  bool onlyOnce) {
  KelCmnList<ServedTask> records;
  served_.lock();
  for (size_t i = 0; i < served_.count(); ++i) records.append(served_.peekAt(i));
  served_.unlock();
  const auto now = std::chrono::steady_clock::now();
  size_t reported = 0;
  for (size_t i = 0; i < records.count(); ++i) {
    ServedTask* record = records.peek(i);
    WString text;
    int64_t seconds = 0;
    {
      port::MutexLock lock(&record->runningLock);
      if (!record->running || (onlyOnce && record->slowReported)) continue;
      const auto age = now - record->runningSince;
      if (age < std::chrono::milliseconds(olderThanMs)) continue;
      if (onlyOnce) record->slowReported = true;
      text.assign(textView(record->runningText));
      seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    }
    ++reported;
    traceFormat(nullptr, level,
                OCT_T("ConnectionManager: Statement of task %s still running after %d s: %s"),
                record->task->getName(), seconds, text);
  }
  return reported;
}

uint32_t ConnectionManager::watchdogProc(void* argument) {
  auto* manager = static_cast<ConnectionManager*>(argument);
  const KelCmnEventList& events = manager->watchdog_.events();
  for (;;) {
    const int signalled = events.waitAny(kStoreWaitSliceMs);
    if (signalled == KelCmnThread::kStopEventIndex) return 0;
    if (signalled == port::kWaitFailed) port::sleepMs(kStoreWaitSliceMs);
    manager->reportRunningStatements(OCT_TRACE_WARNING, slowStatementMs(), true);
  }
}

void ConnectionManager::serveNewTasks() {
  port::MutexLock lock(&shutdownLock_);
  if (shutDown_.load() || parser_ == nullptr) return;
  KelCmnList<ConfigDbTask> fresh;
  // Lock order: the parser's task map, then served_ (both only looked at).
  ConfigDbTaskMap& map = parser_->tasks();
  map.lock();
  for (size_t i = 0; i < map.count(); ++i) {
    ConfigDbTask* task = map.peekAt(i);
    ServedTask* record = served_.peek(KelCmnString(task->getName()));
    if (record == nullptr || record->task.get() != task) fresh.append(task);
  }
  map.unlock();
  if (fresh.count() > 0) serve(fresh, false);
}

ConnectionManager::ServedTask* ConnectionManager::findServed(const ConfigDbTask* task) const {
  if (task == nullptr) return nullptr;
  ServedTask* record = served_.find(KelCmnString(task->getName()));
  if (record != nullptr && record->task.get() != task) {
    record->release();
    return nullptr;
  }
  return record;
}

Timer* ConnectionManager::timerOf(const Char* name) const {
  ServedTask* record = served_.peek(KelCmnString(name));
  return record != nullptr ? record->timer.get() : nullptr;
}

size_t ConnectionManager::servedTaskCount() const { return served_.count(); }

void ConnectionManager::stopTimers() {
  port::MutexLock lock(&shutdownLock_);
  KelCmnList<ServedTask> records;
  served_.lock();
  for (size_t i = 0; i < served_.count(); ++i) records.append(served_.peekAt(i));
  served_.unlock();
  for (size_t i = 0; i < records.count(); ++i) {
    Timer* timer = records.peek(i)->timer.get();
    if (timer == nullptr) continue;
    if (timer->isRegistered()) timer->cancel();
    timer->unregister();
  }
}

void ConnectionManager::shutdown() {
  port::MutexLock lock(&shutdownLock_);
  if (shutDown_.exchange(true)) return;
  KelCmnList<ServedTask> records;
  served_.lock();
  for (size_t i = 0; i < served_.count(); ++i) records.append(served_.peekAt(i));
  served_.unlock();
  // Timers first: no reconnection runs or wakes a store thread afterwards.
  unregisterTimers(records);
  served_.clear();
  dropBindings();
  stopStoreThreads(records);
  watchdog_.stop(-1);
}

// --- Trigger items -----------------------------------------------------------------

int ConnectionManager::addTrigger(const OCTTriggerDef* definition) {
  if (definition == nullptr || definition->triggerKey == 0) return 0;
  KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
  if (const OCTItem* hostItem = definition->item) {
    if (hostItem->itemId != nullptr) {
      item->setItemName(hostItem->itemId);
    } else if (hostItem->subscriptionItemName != nullptr) {
      item->setItemName(hostItem->subscriptionItemName);
    }
  }
  if (parser_ != nullptr) parser_->parse(definition->triggerConfig, item.get());
  if (triggerItems_.insert(definition->triggerKey, item.get()) == 0) return 0;
  // The map holds the item (and the item its actions) for the manager's
  // life: the indexes keep plain pointers. An item the index cannot take
  // (memory ran out) is refused, as the map refuses one. An action without
  // a slot (a firing that comes before it, or memory ran out) is looked up
  // in the parser at every firing.
  if (!triggerIndex_->insert(definition->triggerKey, item.get())) {
    triggerItems_.remove(definition->triggerKey);
    return 0;
  }
  const KelCmnList<ConfigTriggerAction>& actions = item->getActions();
  for (size_t i = 0; i < actions.count(); ++i) {
    ActionSlot* slot = nullptr;
    try {
      port::MutexLock lock(&slotsLock_);
      slots_.push_back(std::make_unique<ActionSlot>());
      slot = slots_.back().get();
    } catch (const std::bad_alloc&) {
      continue;
    }
    (void)actionIndex_->insert(reinterpret_cast<uintptr_t>(actions.peek(i)), slot);
  }
  return 1;
}

ConfigTriggerItem* ConnectionManager::findTriggerItem(uint32_t key) {
  ConfigTriggerItem* item = triggerIndex_->find(key);
  if (item != nullptr) item->addRef();
  return item;
}

ConfigTriggerItem* ConnectionManager::peekTriggerItem(uint32_t key) const {
  return triggerIndex_->find(key);
}

ConfigDateTimeFormater* ConnectionManager::dateTimeFormatter() const { return dateTimeFormatter_; }

// --- The held failed statement ---------------------------------------------------

KelCmnString ConnectionManager::lastFailedStatement(ConfigDbTask** task) const {
  port::MutexLock lock(&lastFailedLock_);
  if (task != nullptr) *task = lastFailedTask_;
  return lastFailedStatement_;
}

KelCmnString ConnectionManager::takeLastFailed(ConfigDbTask* task) {
  KelCmnString held;
  ConfigDbTask* owner = nullptr;
  {
    port::MutexLock lock(&lastFailedLock_);
    if (lastFailedTask_ != task || lastFailedStatement_.isEmpty()) return held;
    held = std::move(lastFailedStatement_);
    lastFailedStatement_.clear();
    owner = std::exchange(lastFailedTask_, nullptr);
    lastFailedHeld_.store(false, std::memory_order_release);
  }
  // Released outside the lock: it may be the task's last reference.
  if (owner != nullptr) owner->release();
  return held;
}

void ConnectionManager::holdLastFailed(ConfigDbTask* task, const Char* statement) {
  if (task != nullptr) task->addRef();
  ConfigDbTask* previous = nullptr;
  KelCmnString replaced;
  {
    port::MutexLock lock(&lastFailedLock_);
    replaced = std::move(lastFailedStatement_);
    lastFailedStatement_.set(statement);
    previous = std::exchange(lastFailedTask_, task);
    lastFailedHeld_.store(lastFailedTask_ != nullptr || !lastFailedStatement_.isEmpty(),
                          std::memory_order_release);
  }
  forgetHeld(previous, replaced, OCT_T("refused, replaced by the next refused statement"));
}

void ConnectionManager::clearLastFailed(const Char* reason) {
  // Nothing held (the flag is set and cleared with the fields): no lock.
  // A statement being held on another thread meanwhile comes after this.
  if (!lastFailedHeld_.load(std::memory_order_acquire)) return;
  ConfigDbTask* previous = nullptr;
  KelCmnString held;
  {
    port::MutexLock lock(&lastFailedLock_);
    if (lastFailedTask_ == nullptr && lastFailedStatement_.isEmpty()) return;
    held = std::move(lastFailedStatement_);
    lastFailedStatement_.clear();
    previous = std::exchange(lastFailedTask_, nullptr);
    lastFailedHeld_.store(false, std::memory_order_release);
  }
  forgetHeld(previous, held, reason);
}

void ConnectionManager::forgetHeld(ConfigDbTask* task, const KelCmnString& held,
                                   const Char* reason) {
  // A refused statement that no store will take up is not thrown away
  // silently: it goes to its task's quarantine (store-and-forward on only).
  // Outside the lock of the held statement; released last, since it may be
  // the task's last reference.
  if (task == nullptr) return;
  if (!held.isEmpty()) (void)quarantineStatement(task, held.c_str(), reason);
  task->release();
}

void ConnectionManager::storeHeldThen(ConfigDbTask* task, const Char* statement) {
  const KelCmnString held = takeLastFailed(task);
  if (task->getStoreMaximum() > 0 && !task->hasStoreConnection()) {
    // Nothing would ever replay the file: the task has no store-command
    // connection (its DB line came before SQL_COMMANDSTORE). Storing would
    // only queue every later statement behind a file nobody reads.
    for (const Char* dropped : {held.isEmpty() ? nullptr : held.c_str(), statement}) {
      if (dropped == nullptr) continue;
      traceFormat(nullptr, OCT_TRACE_WARNING,
                  OCT_T("ConnectionManager: Statement of task %s dropped, the task has no "
                        "store-command connection (SQL_COMMANDSTORE must come before its DB "
                        "line): %s"),
                  task->getName(), dropped);
    }
    return;
  }
  // A store that refuses a statement (full, or its file not writable)
  // traces why; the statement is then dropped, as a full store drops it,
  // and said to be. The held one was refused by the database already: it
  // goes to the quarantine instead.
  if (!held.isEmpty() && storeStatement(task, held.c_str()) != 1) {
    (void)quarantineStatement(task, held.c_str(),
                              OCT_T("refused, held when the store could not take it"));
  }
  bool full = false;
  if (storeStatement(task, statement, &full) != 1) reportDropped(task, statement, full);
}

void ConnectionManager::reportDropped(ConfigDbTask* task, const Char* statement, bool full) {
  if (task->getStoreMaximum() == 0) return;  // no store-and-forward: nothing was promised
  traceFormat(nullptr, full ? OCT_TRACE_WARNING : OCT_TRACE_ERROR,
              full ? OCT_T("ConnectionManager: Statement of task %s dropped, its store is "
                           "full: %s")
                   : OCT_T("ConnectionManager: Statement of task %s dropped, its store could "
                           "not write it: %s"),
              task->getName(), statement);
}

// --- Statements ------------------------------------------------------------------

int ConnectionManager::executeActionStatement(ConfigDbParser* parser, ConfigTriggerAction* action) {
  ActionSlot* slot = parser != nullptr && parser == parser_ && action != nullptr
                         ? actionIndex_->find(reinterpret_cast<uintptr_t>(action))
                         : nullptr;
  if (slot == nullptr) {
    KelCmnRef<ConfigDbTask> task(parser != nullptr && action != nullptr
                                     ? parser->findTask(action->getTaskId())
                                     : nullptr);
    return executeStatement(task.get(), action);
  }

  // The binding is copied: it stays whole until this statement is done,
  // whatever serve or another firing does with the slot meanwhile.
  std::shared_ptr<const Binding> binding;
  {
    port::MutexLock lock(&slot->lock);
    binding = slot->binding;
  }
  const uint64_t tasksVersion = parser_->tasksVersion();
  const uint64_t servedVersion = servedVersion_.load(std::memory_order_acquire);
  if (binding && binding->tasksVersion == tasksVersion &&
      binding->servedVersion == servedVersion) {
    return executeResolved(binding->task.get(), action, binding->record.get(), true);
  }

  // Resolved anew, at the counts read above; entered only while they are
  // still the current ones (see the class comment). A task that is missing
  // or not served leaves the slot empty: its errors are met at every firing.
  KelCmnRef<ConfigDbTask> task(parser_->findTask(action->getTaskId()));
  KelCmnRef<ServedTask> record(findServed(task.get()));
  std::shared_ptr<const Binding> fresh;
  if (task && record) {
    try {
      fresh = std::make_shared<const Binding>(task, record, tasksVersion, servedVersion);
    } catch (const std::bad_alloc&) {
      // Memory ran out: the slot is emptied, the next firing resolves again.
    }
  }
  {
    port::MutexLock lock(&slot->lock);
    if (parser_->tasksVersion() == tasksVersion &&
        servedVersion_.load(std::memory_order_acquire) == servedVersion) {
      slot->binding.swap(fresh);  // fresh takes the stale one, let go below
    }
  }
  fresh.reset();
  binding.reset();
  return executeResolved(task.get(), action, record.get(), true);
}

int ConnectionManager::executeStatement(ConfigDbTask* task, ConfigTriggerAction* action) {
  return executeResolved(task, action, nullptr, false);
}

int ConnectionManager::executeResolved(ConfigDbTask* task, ConfigTriggerAction* action,
                                       ServedTask* record, bool resolved) {
  if (task == nullptr) {
    trace(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Invalid database task !"));
    return 1;
  }
  if (action == nullptr) {
    trace(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Invalid subscription item !"));
    return 1;
  }
  // The action's own text, read in place: the caller holds the action and
  // runs it on this thread only, and nothing here changes its statement.
  const Char* const statement = action->getStatement();
  size_t statementLength = 0;
  if (action->statementHasMarker(&statementLength)) {
    traceFormat(nullptr, OCT_TRACE_DETAIL,
                OCT_T("ConnectionManager: Statement contains unreplaced placeholders: %s"),
                statement);
    traceFormat(nullptr, OCT_TRACE_DETAIL,
                OCT_T("ConnectionManager: Items associated condition is: %s"),
                action->getConditionResult() != 0 ? OCT_T("TRUE") : OCT_T("FALSE"));
    return 0;
  }

  Connection* connection = task->getConnection();
  if (connection == nullptr) {
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Invalid connection to: %s"),
                action->getTaskId());
    return 1;
  }
  KelCmnRef<ServedTask> found;
  if (!resolved) {
    found.reset(findServed(task));
    record = found.get();
  }
  Timer* timer = record != nullptr ? record->timer.get() : nullptr;
  if (timer == nullptr) {
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("ConnectionManager: Invalid timer associated to: %s !"),
                connection->getDatabase());
    return 1;
  }

  // Statements stored during an outage go first: while any wait in the
  // store file, a new statement joins them behind and the store thread is
  // woken, even when the connection is back, so that the task's statements
  // reach the database in the order they were fired. (A replay in progress
  // takes the new record up in the same pass; the store lock is held only
  // for the append.) A statement the store refuses is executed rather than
  // dropped.
  bool storeRefused = false;
  bool storeFull = false;
  if (keepsStatements(task) && pendingStoredStatements(task) > 0) {
    const KelCmnString held = takeLastFailed(task);
    // The held statement goes first; one the store refuses goes to the
    // quarantine, the new statement is then executed as below.
    if (!held.isEmpty() && storeStatement(task, held.c_str()) != 1) {
      (void)quarantineStatement(task, held.c_str(),
                                OCT_T("refused, held when the store could not take it"));
    }
    if (storeStatement(task, statement, &storeFull) == 1) {
      traceFormat(nullptr, OCT_TRACE_INFO,
                  OCT_T("ConnectionManager: Waiting for connection to: %s"),
                  action->getTaskId());
      // An unarmed timer means the connection is back (or nobody is
      // reconnecting): let the store thread replay now. While the timer
      // runs, the reconnection wakes it.
      if (timer->isArmed() == 0) record->wakeStoreThread();
      return 1;
    }
    // Full, or its file not writable: the statement is executed if it can
    // be, out of turn, which beats losing it.
    storeRefused = true;
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("ConnectionManager: The store of task %s cannot take the statement: it "
                      "runs ahead of the %d stored ones if the database takes it: %s"),
                task->getName(), static_cast<int64_t>(pendingStoredStatements(task)), statement);
  }

  // Statements of several host threads on one task's connection run one
  // after the other (the drivers do not take two at once on one link); a
  // reconnect in progress makes the connection not alive at once instead.
  // Lock order: the connection's use lock, then its open lock (inside the
  // guard); the guard is let go before the task's store lock is taken.
  std::optional<Connection::UseGuard> use;
  use.emplace(connection);
  if (use->alive() != 1) {
    use.reset();
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("ConnectionManager: Could not execute statement: %s"), statement);
    if (!storeRefused) {
      storeHeldThen(task, statement);
    } else {
      reportDropped(task, statement, storeFull);
    }
    traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("ConnectionManager: Waiting for connection to: %s"),
                action->getTaskId());
    if (timer->isArmed() == 0) timer->start(retryInterval_);
    return 1;
  }

  int32_t result = 0;
  bool lost = false;
  int32_t nativeError = 0;
  KelCmnString errorText;
  bool timedOut = false;
  {
    Statement execution(connection);
    record->beginStatement(statement);
    result = execution.execute(statement);
    record->endStatement();
    nativeError = execution.getNativeError();
    timedOut = result != Statement::kExecuteOk && execution.isTimedOut();
    if (timedOut) {
      errorText.set(execution.getLastErrorText());
    } else if (result != Statement::kExecuteOk) {
      errorText.set(execution.getLastErrorText());
      // A failure is a refusal only when the link demonstrably answers:
      // drivers report lost links with general states and live-looking
      // connections, and a statement may raise a connection state by
      // itself. Plain statement errors need no check; every other failure
      // costs one probe on the link still held, which marks a dead link
      // lost for the reconnection.
      lost = !execution.isPlainRefusal() && use->verifyLink() == 0;
    }
  }
  use.reset();

  if (result == Statement::kExecuteOk) {
    traceWithText(OCT_TRACE_INFO,
                  literalView(OCT_T("ConnectionManager: Executed statement: ")),
                  statement, statementLength);
    clearLastFailed(OCT_T("refused, forgotten at the next success"));
    return 0;
  }
  if (timedOut) {
    // Cancelled by its time-out, the statement did not run (the database
    // rolls a cancelled statement back). It is kept like one that met the
    // connection down, and the statements behind it queue up behind it in
    // the store; the link itself is fine, so nothing reconnects.
    const bool kept = keepsStatements(task);
    traceFormat(nullptr, OCT_TRACE_WARNING,
                kept ? OCT_T("ConnectionManager: Statement of task %s timed out after %d s, kept "
                             "in the store: %s [%s]")
                     : OCT_T("ConnectionManager: Statement of task %s timed out after %d s, "
                             "dropped (no store-and-forward): %s [%s]"),
                task->getName(), static_cast<int64_t>(Statement::defaultTimeout()), statement,
                errorText.c_str());
    if (kept) {
      storeHeldThen(task, statement);
      record->wakeStoreThread();
    }
    return 1;
  }
  if (lost) {
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Connection %s lost !"),
                action->getTaskId());
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("ConnectionManager: Could not execute statement: %s"), statement);
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Native ODBC error [%d] [%s]"),
                nativeError, errorText.c_str());
    // A replay in progress stops after the statement in hand.
    task->setReplayRunning(0);
    storeHeldThen(task, statement);
    if (timer->isArmed() == 0) timer->start(retryInterval_);
    return 1;
  }
  if (result == Statement::kExecuteFailed || result == Statement::kExecuteConnectionLost) {
    // (A lost-link code on a link that answered: the statement raised it.)
    traceFormat(nullptr, OCT_TRACE_INFO,
                OCT_T("ConnectionManager: Could not execute statement: %s"), statement);
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Native ODBC error [%d] [%s]"),
                nativeError, errorText.c_str());
  } else {
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("ConnectionManager: Unknown error occured ! Errorcode: %d"), result);
  }
  holdLastFailed(task, statement);
  return 1;
}

// --- Reconnection ------------------------------------------------------------------

int ConnectionManager::connectionTimerCallback(Timer* /*timer*/, void* context) {
  // 0 would make the timer due again at once, at every pass of its worker:
  // a timer without a record has nothing to do and is left unarmed.
  auto* record = static_cast<ServedTask*>(context);
  if (record == nullptr) return 1;
  return record->manager->onConnectionTimer(record->task.get());
}

int ConnectionManager::onConnectionTimer(ConfigDbTask* task) {
  // Going down: the timers are being unregistered.
  if (shutDown_.load()) return 1;
  if (servedTaskCount() == 0 || task == nullptr) {
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: %s"),
                OCT_T("Connection timeout handler error !"));
    return 1;
  }
  Connection* connection = task->getConnection();
  if (connection == nullptr) return 1;
  // Lock order: the worker thread's timer list (held by the caller), then
  // served_ inside findServed.
  KelCmnRef<ServedTask> record(findServed(task));
  Timer* timer = record ? record->timer.get() : nullptr;
  if (timer == nullptr) {
    const WString text = port::formatToString(OCT_T("Unidentified timer for connection: %s !"),
                                              connection->getDatabase());
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: %s"), text);
    return 1;
  }

  if (connection->isAlive() == 1) {
    // Back already (the statement that started the timer met a reconnect in
    // progress): reconnecting would tear down a link that trigger threads
    // may be using. The stored statements are replayed all the same.
    timer->cancel();
    record->wakeStoreThread();
    return 1;
  }

  traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("ConnectionManager: Connecting to: %s !"),
              connection->getDatabase());
  if (connection->connect() == 1) {
    traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("ConnectionManager: Succesfully connected to: %s !"),
                connection->getDatabase());
    timer->cancel();
    if (connection->executeInitString() == 1) {
      if (!isEmpty(connection->getInitString())) {
        traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("ConnectionManager: Init string executed: %s !"),
                    connection->getInitString());
      }
    } else if (!isEmpty(connection->getInitString())) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("ConnectionManager: Init string could not be executed: %s !"),
                  connection->getInitString());
      // The link may have gone again right after the connect: then this
      // was no reconnection, and the next attempt follows as after a
      // failed connect.
      if (connection->verifyLink() == 0) {
        traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Connection %s lost !"),
                    connection->getDatabase());
        timer->start(retryInterval_);
        return 1;
      }
    }
    record->wakeStoreThread(true);
    return 1;
  }

  traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Could not connect to: %s !"),
              connection->getDatabase());
  traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: Native ODBC error [%d] [%s]"),
              connection->getNativeError(), connection->getLastErrorText());
  // Tried again after retryInterval, until the connection is back. An
  // unregistered timer (OCTRemoveTask, shutdown) refuses the start.
  timer->start(retryInterval_);
  return 1;
}

// --- Store threads -------------------------------------------------------------------

namespace {

// One replay: connects the store-command connection, runs its init string,
// replays the store file and disconnects. false when the connect failed or
// the pass lost the store-command link (the replay marks it lost).
bool replayPass(ConfigDbTask* task, Connection* store) {
  if (store->connect() != 1) {
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConnectionManager: Could not connect to: %s !"),
                store->getDatabase());
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: Native ODBC error [%d] [%s]"),
                store->getNativeError(), store->getLastErrorText());
    return false;
  }
  traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("ConnectionManager: Succesfully connected to: %s !"),
              store->getDatabase());
  // store is the task's store-command connection, so it is there to be
  // initialised; a failing init string is traced and the pass goes on.
  (void)task->initStoreConnection();
  // What the pass left is read from the link and the pending count below
  // and in leftBehind, not from its result.
  (void)replayStoredStatements(task);
  const bool lost = store->isMarkedLost();
  store->disconnect();
  return !lost;
}

// Whether stored statements are left behind while the main connection is
// alive: a pass cut short by a lost store-command link, or a statement
// stored just after a pass emptied the file.
bool leftBehind(ConfigDbTask* task) {
  if (pendingStoredStatements(task) == 0) return false;
  Connection* connection = task->getConnection();
  return connection != nullptr && connection->isAlive() == 1;
}

}  // namespace

uint32_t ConnectionManager::storeThreadProc(void* argument) {
  auto* record = static_cast<ServedTask*>(argument);
  if (record == nullptr || !record->task) return 1;
  ConfigDbTask* task = record->task.get();
  // A working task whose DB line came before SQL_COMMANDSTORE has no
  // store-command connection: the parser has said so, and the task goes on
  // without store-and-forward (the check of getStoreConnection would also
  // turn the task off, so that none of its actions could be attached).
  if (!task->hasStoreConnection() && task->getConnection() != nullptr) return 1;
  Connection* store = task->getStoreConnection();
  if (store == nullptr) return 1;  // store-and-forward is off
  if (isEmpty(task->getName())) return 1;

  // Passes are paced: after a pass that failed (no connect, or records
  // left) the next one waits for the retry interval, however often firings
  // wake the thread meanwhile; a wake that comes too early is kept for
  // then. Only a re-established main connection cuts the wait short.
  const auto retry = std::chrono::milliseconds(record->manager->retryInterval());
  // The first look comes at once: a kept store may hold statements of an
  // earlier run, to be replayed without waiting for a firing.
  Clock::time_point nextLook = Clock::now();
  Clock::time_point notBefore = Clock::now();
  bool deferred = false;
  const KelCmnEventList& events = record->thread.events();
  for (;;) {
    const int signalled = events.waitAny(kStoreWaitSliceMs);
    if (signalled == KelCmnThread::kStopEventIndex) return 0;
    if (signalled == port::kWaitFailed) {
      port::sleepMs(kStoreWaitSliceMs);
      continue;
    }
    const Clock::time_point now = Clock::now();
    bool run = signalled == record->storeEventIndex;
    if (signalled == port::kWaitTimeout) {
      if (deferred && now >= notBefore) {
        run = true;
      } else if (now >= nextLook) {
        nextLook = now + retry;
        run = leftBehind(task);
        // Statements wait while nobody reconnects (kept from an earlier
        // run, with the database away at set-up): start the reconnection.
        if (!run && record->timer && pendingStoredStatements(task) > 0 &&
            record->timer->isArmed() == 0) {
          Connection* connection = task->getConnection();
          if (connection != nullptr && connection->isAlive() != 1) {
            record->timer->start(record->manager->retryInterval());
          }
        }
      }
    }
    if (!run) continue;
    if (record->reconnected.exchange(false)) notBefore = now;
    if (now < notBefore) {
      deferred = true;
      continue;
    }
    deferred = false;
    const bool complete = replayPass(task, store);
    nextLook = Clock::now() + retry;
    if (!complete) notBefore = Clock::now() + retry;
  }
}

}  // namespace octdb

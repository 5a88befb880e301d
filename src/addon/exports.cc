// The five exports of the add-on and the library's load and unload steps.
//
// OCTInitialize copies the host's callback table (the first call only);
// OCTAddTask takes a task slot, parses the task's configuration, serves the
// new database tasks, empties every store file and creates the trigger
// items; OCTFireTrigger runs a trigger's actions on the calling thread;
// OCTRemoveTask stops the reconnection timers; the OCTTerminate that
// matches the first OCTInitialize waits for running triggers and releases
// the connection manager, then the parser, then the table.
//
// initCount and triggersInProgress are atomic; the host is expected to call
// OCTInitialize, OCTAddTask, OCTRemoveTask and OCTTerminate one at a time,
// while triggers may fire on any of its threads.

#include <atomic>
#include <vector>

#include "addon/connection_manager.h"
#include "addon/singletons.h"
#include "config/config_db_parser.h"
#include "db/config_db_task.h"
#include "db/store_file.h"
#include "host/host_interface.h"
#include "octdb/octdb.h"
#include "port/time.h"
#include "timers/timer_pool.h"
#include "toolkit/kel_cmn_event_pool.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_trace.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace octdb {

namespace {

// How often OCTTerminate looks whether the running triggers are done.
constexpr uint32_t kTerminatePollMs = 100;

std::atomic<uint32_t> gInitCount{0};
std::atomic<int32_t> gTriggersInProgress{0};

// Lists the host's items of a task; items without an OCT item ID are left
// out, the others keep their position in the whole list.
void traceOCTItems(OCTHANDLE task, uint32_t count, const OCTItem* items) {
  trace(task, OCT_TRACE_DETAIL, OCT_T("traceOCTItems"));
  traceFormat(task, OCT_TRACE_DETAIL, OCT_T("  OCTItems: %lu"), count);
  if (items == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    const OCTItem& item = items[i];
    if (item.itemId == nullptr) continue;
    if (item.subscriptionItemName != nullptr) {
      traceFormat(task, OCT_TRACE_DETAIL,
                  OCT_T("    [%3.3lu] ##### Subscription Item Name: %s | OCT "
                        "Item ID: %s"),
                  i, item.subscriptionItemName, item.itemId);
    } else {
      traceFormat(task, OCT_TRACE_DETAIL,
                  OCT_T("    [%3.3lu] ##### OCT Item ID: %s"), i, item.itemId);
    }
  }
}

// Empties the store file of every database task the parser holds. The
// files are prepared outside the map's lock, which the manager's threads
// need meanwhile.
void prepareStoreFiles(ConfigDbParser* parser) {
  std::vector<KelCmnRef<ConfigDbTask>> tasks;
  ConfigDbTaskMap& map = parser->tasks();
  map.lock();
  const size_t count = map.count();
  tasks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    tasks.emplace_back(map.at(i));
  }
  map.unlock();
  for (auto& task : tasks) {
    if (task) prepareStoreFile(task.get());
  }
}

// The load step: the toolkit's process-wide objects, each unless it exists.
void loadLibrary() {
  createEventPool();
  createTrace();
}

// The unload step: the event pool first and the trace last; a timer pool
// whose timers were never all unregistered goes in between, while its
// worker threads can still trace.
void unloadLibrary() {
  destroyEventPool();
  destroyTimerPool();
  destroyTrace();
}

}  // namespace

}  // namespace octdb

using namespace octdb;  // NOLINT: the exports are C functions

extern "C" {

OCT_EXPORT OCTRESULT OCT_CALL OCTInitialize(const HostCallbackTable* table) {
  if (gInitCount.load() == 0) {
    setHostTable(table);
    clearTaskSlots();
  }
  trace(nullptr, OCT_TRACE_DETAIL, OCT_T("OCTInitialize"));
  gInitCount.fetch_add(1);
  return OCT_OK;
}

OCT_EXPORT OCTRESULT OCT_CALL OCTTerminate(void) {
  // Firings in progress are waited for, but not without end: a database
  // that stops answering would keep the host from shutting down.
  const uint32_t bound = ConnectionManager::terminateBoundMs();
  for (uint32_t waited = 0; gTriggersInProgress.load() != 0 && waited < bound;
       waited += kTerminatePollMs) {
    port::sleepMs(kTerminatePollMs);
  }
  const int32_t stuck = gTriggersInProgress.load();
  if (stuck != 0) {
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("OCTTerminate: %d firings still in progress after %d ms, not waited for !"),
                static_cast<int64_t>(stuck), static_cast<int64_t>(bound));
    if (hasConnectionManager()) {
      getConnectionManager()->reportRunningStatements(OCT_TRACE_ERROR, 0, false);
    }
  }
  if (gInitCount.load() == 0) return OCT_OK;
  trace(nullptr, OCT_TRACE_DETAIL, OCT_T("OCTTerminate"));
  if (gInitCount.fetch_sub(1) - 1 > 0) return OCT_OK;

  if (stuck != 0 || gTriggersInProgress.load() != 0) {
    // What the firings still use stays alive; so does the host's table,
    // through which they trace and free the host's value blocks.
    abandonSingletons();
    return OCT_OK;
  }

  releaseConnectionManager();
  releaseConfigDbParser();
  setHostTable(nullptr);
  return OCT_OK;
}

OCT_EXPORT OCTRESULT OCT_CALL OCTAddTask(OCTHANDLE taskHandle,
                                         const OCTCHAR* configText,
                                         uint32_t triggerCount,
                                         const OCTTriggerDef* triggers,
                                         uint32_t itemCount, OCTItem* items,
                                         uint32_t* slotOut,
                                         uint32_t** triggerKeysOut,
                                         OCTItem*** itemRefsOut) {
  const CurrentTaskScope scope(taskHandle);
  trace(taskHandle, OCT_TRACE_DETAIL, OCT_T("OCTAddTask"));
  const uint32_t slot = takeTaskSlot(taskHandle);
  if (slot == 0) return OCT_E_FAIL;

  traceOCTItems(taskHandle, itemCount, items);

  ConfigDbParser* parser = getConfigDbParser();
  if (parser == nullptr) return OCT_OK;
  parser->parse(configText, nullptr);
  parser->applyTimeZone();

  ConnectionManager* manager = getConnectionManager();
  if (manager != nullptr) manager->serveNewTasks();
  prepareStoreFiles(parser);

  if (itemRefsOut != nullptr && *itemRefsOut != nullptr && items != nullptr) {
    for (uint32_t i = 0; i < itemCount; ++i) (*itemRefsOut)[i] = &items[i];
  }
  if (triggers != nullptr) {
    uint32_t* keys = triggerKeysOut != nullptr ? *triggerKeysOut : nullptr;
    const size_t tasksBefore = parser->tasks().count();
    for (uint32_t i = 0; i < triggerCount; ++i) {
      if (keys != nullptr) keys[i] = triggers[i].triggerKey;
      if (manager != nullptr) manager->addTrigger(&triggers[i]);
    }
    // A database line in a trigger's own text creates its task only now:
    // serve it and prepare its store too, so that its statements are not
    // refused for want of a timer until the next OCTAddTask. Tasks served
    // and prepared above are left as they are.
    if (manager != nullptr && parser->tasks().count() != tasksBefore) {
      manager->serveNewTasks();
      prepareStoreFiles(parser);
    }
  }

  if (slotOut != nullptr) *slotOut = slot;
  return OCT_OK;
}

OCT_EXPORT OCTRESULT OCT_CALL OCTRemoveTask(OCTHANDLE taskHandle) {
  trace(taskHandle, OCT_TRACE_DETAIL, OCT_T("OCTRemoveTask"));
  if (ConnectionManager* manager = getConnectionManager()) {
    manager->stopTimers();
  }
  return OCT_OK;
}

OCT_EXPORT OCTRESULT OCT_CALL OCTFireTrigger(uint32_t taskSlot,
                                             uint32_t triggerKey,
                                             OCTTriggerRecord* trigger) {
  gTriggersInProgress.fetch_add(1);
  const OCTHANDLE handle = taskHandleOfSlot(taskSlot);
  const CurrentTaskScope scope(handle);
  const OCTItemValues* changed =
      trigger != nullptr ? trigger->dataChanged : nullptr;
  trace(handle, OCT_TRACE_DETAIL, OCT_T("OCTFireTrigger - SQL Database"));
  traceFormat(handle, OCT_TRACE_DETAIL,
              OCT_T("  Number of datachanged items: %lu"),
              changed != nullptr ? changed->count : 0);
  traceFormat(handle, OCT_TRACE_DETAIL, OCT_T("  Trigger type: %lu"),
              trigger != nullptr ? trigger->triggerType : 0);
  if (ConnectionManager* manager = getConnectionManager()) {
    manager->executeActions(taskSlot, triggerKey, trigger);
  }
  gTriggersInProgress.fetch_sub(1);
  trace(handle, OCT_TRACE_DETAIL, OCT_T("OCTFireTrigger: terminated !"));
  return OCT_OK;
}

}  // extern "C"

#ifdef _WIN32

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      octdb::loadLibrary();
      break;
    case DLL_PROCESS_DETACH:
      // reserved is non-null when the process ends: its other threads are
      // gone already and the system takes back the memory, so nothing is
      // joined or released then (a join under the loader lock could hang).
      // FreeLibrary runs the unload step.
      if (reserved == nullptr) octdb::unloadLibrary();
      break;
    default:  // thread attach and detach: nothing to do
      break;
  }
  return TRUE;
}

#else

__attribute__((constructor)) static void octdbLoad() { octdb::loadLibrary(); }
__attribute__((destructor)) static void octdbUnload() {
  octdb::unloadLibrary();
}

#endif

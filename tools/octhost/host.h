// The host side of the add-on's interface: the callback table, the item
// and trigger records of the task, and one trigger firing.
//
// The callbacks carry no context of their own, so they reach the host
// through a process-wide pointer: one Host exists at a time. What they do:
//
//   hostTrace               counts the trace (Stats) and hands it to the
//                           console, with the task's name for its handle
//   hostAlloc / hostFree    the C heap; hostFree recognises the blocks
//                           hostAlloc handed out (and no others)
//   hostResolvePlaceholder  answers from the firing (resolver.h) with a
//                           block allocated through hostAlloc
//   hostEvaluateCondition   the named condition on the block's value of
//                           its item, else on the item at the firing
//   hostGetStoreFolder      the run's store folder, through hostAlloc
//
// Everything the add-on hands back is checked against the interface's
// rules; a breach is counted and reported (Stats::violation).

#ifndef OCTHOST_HOST_H_
#define OCTHOST_HOST_H_

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "library.h"
#include "resolver.h"
#include "scenario.h"
#include "simulation.h"
#include "utf.h"

namespace octhost {

class Host {
 public:
  // configText and triggerTexts are the expanded configuration texts.
  Host(const Scenario& scenario, Console& console, Stats& stats,
       const std::string& storeFolder, const std::string& configText,
       const std::vector<std::string>& triggerTexts);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostCallbackTable* table() const { return &table_; }

  // OCTAddTask with this task's records; checks what the add-on reports
  // back. Returns the add-on's result.
  OCTRESULT addTask(const Library& library);
  uint32_t taskSlot() const { return taskSlot_; }
  OCTHANDLE taskHandle() const { return const_cast<Host*>(this); }

  // One OCTFireTrigger for firing, on the calling thread.
  void fire(const Library& library, const Firing& firing);

  // Blocks handed out by hostAlloc and not freed yet.
  int64_t outstanding() const;

 private:
  struct ItemRecord {
    OctString name, id;
    OCTItem item{};
  };

  static void OCT_CALL onTrace(OCTHANDLE task, uint32_t level, const OCTCHAR* text);
  static void* OCT_CALL onAlloc(uint32_t size);
  static void OCT_CALL onFree(void* block);
  static int32_t OCT_CALL onEvaluateCondition(uint32_t taskSlot, uint32_t triggerContext,
                                              const OCTCHAR* conditionName,
                                              OCTItemValues* values);
  static int32_t OCT_CALL onResolvePlaceholder(uint32_t taskSlot, OCTTriggerRecord* trigger,
                                               const OCTCHAR* placeholder,
                                               OCTItemValues** valuesOut, int32_t* fanOutOut);
  static void OCT_CALL onGetStoreFolder(OCTCHAR** folderOut);

  OCTItemValues* makeBlock(const std::vector<Entry>& entries);
  bool itemMatches(const OCTItem& record, size_t item) const;
  void warnOnce(const std::string& key, const std::string& text);

  const Scenario& scenario_;
  Console& console_;
  Stats& stats_;
  HostCallbackTable table_{};
  OctString storeFolder_;
  OctString configText_;
  std::vector<OctString> triggerTexts_;
  std::deque<ItemRecord> records_;      // by item index; stable addresses
  std::vector<OCTItem> taskItems_;      // the items given to OCTAddTask
  std::vector<size_t> taskItemIndex_;   // item index -> position in taskItems_
  std::vector<OCTTriggerDef> triggerDefs_;
  uint32_t taskSlot_ = 0;
  std::mutex onceMutex_;
  std::vector<std::string> warned_;
};

}  // namespace octhost

#endif  // OCTHOST_HOST_H_

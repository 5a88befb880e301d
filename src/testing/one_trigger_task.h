// Adding a host task with one trigger through the exports, as the export
// tests of a single counter do: the task's configuration text, and one
// trigger on the item "Line.Counter" whose own text holds the action lines.

#ifndef OCTDB_TESTING_ONE_TRIGGER_TASK_H_
#define OCTDB_TESTING_ONE_TRIGGER_TASK_H_

#include <cstdint>

#include "octdb/octdb.h"
#include "port/platform.h"

namespace octdb::testing {

// OCTAddTask(handle, config, one trigger of key with triggerText); *slot
// receives the task slot. The texts must outlive the task.
inline OCTRESULT addOneTriggerTask(OCTHANDLE handle, const WString& config, uint32_t key,
                                   const WString& triggerText, uint32_t* slot) {
  OCTItem item{};
  item.itemId = OCT_T("Line.Counter");
  OCTTriggerDef trigger{key, triggerText.c_str(), &item};
  uint32_t keyOut = 0;
  OCTItem* ref = nullptr;
  uint32_t* keys = &keyOut;
  OCTItem** refs = &ref;
  return OCTAddTask(handle, config.c_str(), 1, &trigger, 1, &item, slot, &keys, &refs);
}

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_ONE_TRIGGER_TASK_H_

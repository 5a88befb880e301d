#include "host/host_interface.h"

#include <cstring>

namespace octdb {

namespace {
HostCallbackTable gHostTable{};
}  // namespace

const HostCallbackTable& hostTable() { return gHostTable; }

void setHostTable(const HostCallbackTable* table) {
  if (table == nullptr) {
    std::memset(&gHostTable, 0, sizeof(gHostTable));
  } else {
    std::memcpy(&gHostTable, table, sizeof(gHostTable));
  }
}

namespace {
#if defined(__GNUC__) && !defined(_WIN32)
// One word per thread, read on every trace: the initial-exec model reads it
// without a call.
__attribute__((tls_model("initial-exec")))
#endif
thread_local OCTHANDLE tCurrentTask = nullptr;
}  // namespace

OCTHANDLE currentTask() { return tCurrentTask; }

CurrentTaskScope::CurrentTaskScope(OCTHANDLE task) : previous_(tCurrentTask) {
  tCurrentTask = task;
}

CurrentTaskScope::~CurrentTaskScope() { tCurrentTask = previous_; }

void trace(OCTHANDLE task, uint32_t level, const Char* text) {
  auto fn = gHostTable.hostTrace;
  if (fn != nullptr) fn(task != nullptr ? task : tCurrentTask, level, text);
}

}  // namespace octdb

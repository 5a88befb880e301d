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

void trace(OCTHANDLE task, uint32_t level, const Char* text) {
  auto fn = gHostTable.hostTrace;
  if (fn != nullptr) fn(task, level, text);
}

}  // namespace octdb

#include "host/host_interface.h"

#include <algorithm>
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

void traceNumber(OCTHANDLE task, uint32_t level, WStringView prefix,
                 uint32_t number) {
  const auto fn = gHostTable.hostTrace;
  if (fn == nullptr) return;
  constexpr size_t kDigits = 10;  // of the largest 32-bit number
  Char digits[kDigits];
  size_t start = kDigits;
  do {
    digits[--start] = static_cast<Char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  // Cut to the message capacity as the formatter cuts.
  Char message[port::kMessageCapacity];
  const size_t room = port::kMessageCapacity - 1;
  const size_t first = std::min(prefix.size(), room);
  std::memcpy(message, prefix.data(), first * sizeof(Char));
  // At most ten digits: copied one by one rather than through memcpy.
  const size_t second = std::min(kDigits - start, room - first);
  Char* to = message + first;
  for (size_t i = 0; i < second; ++i) to[i] = digits[start + i];
  to[second] = 0;
  fn(task != nullptr ? task : tCurrentTask, level, message);
}

}  // namespace octdb

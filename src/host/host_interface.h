// The add-on's side of the host callback table: the process-wide copy of the
// table and the calls through it that every component uses.
//
// The table is copied by the first OCTInitialize and cleared by the last
// OCTTerminate. Every message for the host's user goes through trace(); a
// missing hostTrace entry drops the message. Messages are formatted into a
// caller-owned buffer of 400 units (port::kMessageCapacity), so threads never
// share a message buffer and no message allocates.

#ifndef OCTDB_HOST_HOST_INTERFACE_H_
#define OCTDB_HOST_HOST_INTERFACE_H_

#include <cstdint>

#include "octdb/octdb.h"
#include "port/format.h"
#include "port/platform.h"

namespace octdb {

// The copied callback table (all null before the first OCTInitialize).
const HostCallbackTable& hostTable();

// Replaces the whole copy (OCTInitialize, OCTTerminate and tests); null
// clears it.
void setHostTable(const HostCallbackTable* table);

// The host task on whose behalf this thread runs in the add-on: set by
// OCTAddTask and OCTFireTrigger for their duration, null elsewhere (the
// add-on's own threads, the other exports). trace() fills it in for a
// message given no task, so that the host can tell which task a report is
// about.
OCTHANDLE currentTask();
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(OCTHANDLE task);
  ~CurrentTaskScope();
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  OCTHANDLE previous_;
};

// Passes text to hostTrace when the table holds it; a null task becomes
// currentTask().
void trace(OCTHANDLE task, uint32_t level, const Char* text);

// Formats the message into a 400-unit buffer and traces it.
template <typename... A>
void traceFormat(OCTHANDLE task, uint32_t level, const Char* format,
                 const A&... args) {
  if (hostTable().hostTrace == nullptr) return;
  Char buffer[port::kMessageCapacity];
  port::formatMessage(buffer, format, args...);
  trace(task, level, buffer);
}

}  // namespace octdb

#endif  // OCTDB_HOST_HOST_INTERFACE_H_

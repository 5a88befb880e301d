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

#include <cstddef>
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

// Traces prefix (no '%' in it) followed by number in decimal: the message
// that formatting prefix + "%lu" with number gives, put together without
// reading a format (the firing path traces counts on every call).
void traceNumber(OCTHANDLE task, uint32_t level, WStringView prefix,
                 uint32_t number);

// A text literal as a view whose length the compiler knows: a view made
// from the pointer alone counts the units on every call.
template <size_t N>
constexpr WStringView literalView(const Char (&text)[N]) {
  return WStringView(text, N - 1);
}

// traceNumber with a literal prefix, its length known.
template <size_t N>
void traceNumber(OCTHANDLE task, uint32_t level, const Char (&prefix)[N],
                 uint32_t number) {
  traceNumber(task, level, literalView(prefix), number);
}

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

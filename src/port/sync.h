// Events, waits and thread identity.
//
// Events behave like Win32 events: an auto-reset event is consumed by the one
// waiter it wakes; a manual-reset event stays signalled until reset. A wait
// for any of several events reports the lowest signalled index and consumes
// only that event (when it is auto-reset).

#ifndef OCTDB_PORT_SYNC_H_
#define OCTDB_PORT_SYNC_H_

#include <cstddef>
#include <cstdint>

#include "port/platform.h"

namespace octdb::port {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

class Event;  // opaque
using EventHandle = Event*;

EventHandle createEvent(bool manualReset, bool initialState);  // null on failure
bool setEvent(EventHandle event);
bool resetEvent(EventHandle event);
void closeEvent(EventHandle event);  // accepts null

// 0 when the event was signalled, kWaitTimeout or kWaitFailed.
int waitForEvent(EventHandle event, uint32_t timeoutMs);

// The index of the lowest signalled event, kWaitTimeout or kWaitFailed
// (a null handle, a count of 0 or above 64).
int waitForAnyEvent(const EventHandle* events, size_t count,
                    uint32_t timeoutMs);

// The calling thread's id: small, non-zero, stable for the thread's life.
uint32_t currentThreadId();

}  // namespace octdb::port

#endif  // OCTDB_PORT_SYNC_H_

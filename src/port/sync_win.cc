// Events, waits and thread identity on Win32: the kernel's own objects.

#include "port/sync.h"

#include <windows.h>

namespace octdb::port {

namespace {

// An EventHandle here is the kernel's HANDLE under another pointer type. No Event object stands
// behind it, so cast it back and never dereference it.
HANDLE toHandle(EventHandle event) { return reinterpret_cast<HANDLE>(event); }

constexpr size_t kMaxWaitObjects = MAXIMUM_WAIT_OBJECTS;  // 64

// An index is accepted only below count: with count 2, WAIT_OBJECT_0 + 1 gives 1. Other results,
// WAIT_FAILED included, become kWaitFailed.
int waitResult(DWORD result, size_t count) {
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
    return static_cast<int>(result - WAIT_OBJECT_0);
  }
  return kWaitFailed;
}

}  // namespace

EventHandle createEvent(bool manualReset, bool initialState) {
  HANDLE h = CreateEventW(nullptr, manualReset ? TRUE : FALSE,
                          initialState ? TRUE : FALSE, nullptr);
  return reinterpret_cast<EventHandle>(h);
}

bool setEvent(EventHandle event) {
  return event != nullptr && SetEvent(toHandle(event)) != FALSE;
}

bool resetEvent(EventHandle event) {
  return event != nullptr && ResetEvent(toHandle(event)) != FALSE;
}

void closeEvent(EventHandle event) {
  if (event != nullptr) CloseHandle(toHandle(event));
}

int waitForEvent(EventHandle event, uint32_t timeoutMs) {
  if (event == nullptr) return kWaitFailed;
  // kInfinite has the value of Win32's INFINITE, so the timeout passes through unchanged.
  return waitResult(WaitForSingleObject(toHandle(event), timeoutMs), 1);
}

int waitForAnyEvent(const EventHandle* events, size_t count,
                    uint32_t timeoutMs) {
  if (events == nullptr || count == 0 || count > kMaxWaitObjects) {
    return kWaitFailed;
  }
  // The array holds kMaxWaitObjects entries, so count must be checked before the copy.
  HANDLE handles[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) return kWaitFailed;
    handles[i] = toHandle(events[i]);
  }
  // FALSE ends the wait on any one event; TRUE would require them all at once.
  DWORD result = WaitForMultipleObjects(static_cast<DWORD>(count), handles,
                                        FALSE, timeoutMs);
  return waitResult(result, count);
}

uint32_t currentThreadId() { return GetCurrentThreadId(); }

}  // namespace octdb::port

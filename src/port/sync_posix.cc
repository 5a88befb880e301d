// Win32-style events on top of the C++ standard library.
//
// All events share one process-wide mutex that guards their state. A thread
// that has to block registers a Waiter (its own condition variable) with
// every event it waits for; setEvent wakes the waiters of that one event
// only, and each woken waiter scans its events again under the mutex, so an
// auto-reset event is consumed by exactly one of them.
//
// Events are reference counted under the same mutex: a blocked wait holds a
// reference to each of its events, so closing an event while another thread
// still waits for it (which Win32 allows) frees nothing under that thread.

#include "port/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace octdb::port {

namespace {

struct Waiter {
  std::condition_variable cv;
  bool woken = false;
};

// Guards every field of every Event and every Waiter::woken.
std::mutex gEventMutex;

constexpr size_t kMaxWaitObjects = 64;

}  // namespace

class Event {
 public:
  Event(bool manual, bool initial) : manualReset(manual), signalled(initial) {}

  bool manualReset;
  bool signalled;
  int references = 1;  // the creator's handle, plus one per blocked wait
  std::vector<Waiter*> waiters;
};

namespace {

// Drops one reference; the caller holds gEventMutex.
void dropReference(Event* event) {
  if (--event->references == 0) delete event;
}

// The lowest signalled index, consuming an auto-reset event; -1 when none.
// The caller holds gEventMutex.
int takeSignalled(const EventHandle* events, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Event* e = events[i];
    if (e->signalled) {
      if (!e->manualReset) e->signalled = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void registerWaiter(Waiter* waiter, const EventHandle* events, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    events[i]->waiters.push_back(waiter);
    ++events[i]->references;
  }
}

// Undoes registerWaiter, one entry per array element (an event listed twice
// was registered twice).
void unregisterWaiter(Waiter* waiter, const EventHandle* events, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Event* e = events[i];
    auto it = std::find(e->waiters.begin(), e->waiters.end(), waiter);
    if (it != e->waiters.end()) e->waiters.erase(it);
    dropReference(e);
  }
}

}  // namespace

EventHandle createEvent(bool manualReset, bool initialState) {
  return new (std::nothrow) Event(manualReset, initialState);
}

bool setEvent(EventHandle event) {
  if (event == nullptr) return false;
  std::lock_guard<std::mutex> lock(gEventMutex);
  event->signalled = true;
  // Every waiter of this event looks again; for an auto-reset event the
  // first one to rescan consumes it and the others go back to waiting.
  for (Waiter* w : event->waiters) {
    w->woken = true;
    w->cv.notify_one();
  }
  return true;
}

bool resetEvent(EventHandle event) {
  if (event == nullptr) return false;
  std::lock_guard<std::mutex> lock(gEventMutex);
  event->signalled = false;
  return true;
}

void closeEvent(EventHandle event) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> lock(gEventMutex);
  dropReference(event);
}

int waitForEvent(EventHandle event, uint32_t timeoutMs) {
  return waitForAnyEvent(&event, 1, timeoutMs);
}

int waitForAnyEvent(const EventHandle* events, size_t count,
                    uint32_t timeoutMs) {
  if (events == nullptr || count == 0 || count > kMaxWaitObjects) {
    return kWaitFailed;
  }
  for (size_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) return kWaitFailed;
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(gEventMutex);
  int index = takeSignalled(events, count);
  if (index >= 0 || timeoutMs == 0) return index >= 0 ? index : kWaitTimeout;

  Waiter waiter;
  registerWaiter(&waiter, events, count);
  for (;;) {
    bool timedOut = false;
    if (timeoutMs == kInfinite) {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    } else {
      timedOut =
          !waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; });
    }
    waiter.woken = false;
    index = takeSignalled(events, count);
    if (index >= 0 || timedOut) break;
  }
  unregisterWaiter(&waiter, events, count);
  return index >= 0 ? index : kWaitTimeout;
}

uint32_t currentThreadId() {
  // The kernel's thread id: what debuggers and ps show. Cached, because the
  // locks of the toolkit ask for it on every acquisition.
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace octdb::port

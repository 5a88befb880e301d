#include "timers/work_timer.h"

#include "port/sync.h"

namespace octdb {

WorkTimer::WorkTimer() {
  wakeEventIndex_ = events().addEvent(false, false, nullptr);
}

WorkTimer::~WorkTimer() {
  // run() belongs to this class: end the thread before this part is gone.
  stop(-1);
  // Timers still listed (the pool was destroyed under them) become inert.
  timers_.lock();
  for (size_t i = 0; i < timers_.count(); ++i) {
    if (Timer* timer = timers_.peek(i)) timer->detachFromWorker();
  }
  timers_.unlock();
  timers_.clear();
}

int WorkTimer::wakeUp() {
  if (wakeEventIndex_ < 0 || wakeEventIndex_ >= events().count()) return 0;
  return events().set(wakeEventIndex_);
}

uint32_t WorkTimer::pass() {
  if (wakeEventIndex_ < 0) return port::kInfinite;
  timers_.clearChanged();
  // Lock order: this list's lock, then (inside tick and the callbacks) the
  // timers' own locks.
  timers_.lock();
  const size_t count = timers_.count();
  for (size_t i = 0; i < count; ++i) {
    Timer* timer = timers_.peek(i);
    if (timers_.isChanged() || timer == nullptr) {
      // A callback changed the list: start a new pass at once.
      timers_.unlock();
      return 0;
    }
    timer->addRef();
    timer->tick();
    timer->release();
  }
  timers_.unlock();
  return 1;
}

int WorkTimer::run() {
  for (;;) {
    uint32_t wait = pass();
    int signalled = events().waitAny(wait);
    if (signalled == kStopEventIndex) return 0;
    // Time-out, wake-up or a failed wait: the next pass.
  }
}

}  // namespace octdb

// Timer: a one-shot timer with a millisecond interval, served by a worker
// thread of the timer pool.
//
// A timer is created unarmed and registered with a worker thread (a
// WorkTimer) that checks it about once per millisecond and at once after
// start or cancel. start(interval) arms it; when the interval has run out
// the worker thread disarms it and calls the callback with the timer and the
// context. A callback returning 0 means "not done": the timer is armed again
// and the callback runs once more at the next pass, without a new interval.
// cancel() disarms it. unregister() ends the registration for good; every
// operation then does nothing and returns 0. The owner releases the timer
// after unregistering it (the worker's list holds a reference until then).
//
// Intervals below 5 milliseconds become 5.
//
// Threads: start, cancel, isArmed and unregister may be called from any
// thread. Callbacks run on the worker thread while it holds its list lock
// (see WorkTimer); a callback may call start, cancel and isArmed on any
// timer, but must not create timers nor unregister one (that would wait for
// the worker thread it runs on, or take the pool lock out of order).
//
// Lock order of the timer subsystem, outermost first:
//   pool lock -> the pool's workTimers lock -> a worker's timers lock
//   -> a timer's timerLock.
// No code takes a lock to the left while holding one to its right, so no two
// threads can wait on each other.

#ifndef OCTDB_TIMERS_TIMER_H_
#define OCTDB_TIMERS_TIMER_H_

#include <atomic>
#include <cstdint>

#include "toolkit/kel_cmn_mutex.h"
#include "toolkit/kel_cmn_object.h"

namespace octdb {

class Timer;
class WorkTimer;

// Non-zero: done; zero: call again at the next pass.
using TimerCallback = int (*)(Timer* timer, void* context);

class Timer : public KelCmnObject {
 public:
  static constexpr uint32_t kMinimumInterval = 5;

  // Registers the timer with a worker thread of the pool; the timer stays
  // unregistered (and inert) when no worker thread accepts it.
  Timer(uint32_t intervalMs, void* context, TimerCallback callback);

  // 1 while armed; 0 when unarmed or unregistered.
  int isArmed();

  // Arms the timer to fall due intervalMs from now and wakes its worker
  // thread. 1 on success; 0 when unregistered or the worker cannot be woken
  // (the timer is then left unarmed).
  int start(uint32_t intervalMs);

  // Disarms the timer and wakes its worker thread. 1, or 0 when unregistered.
  int cancel();

  // Detaches the timer from its worker thread for good. A worker thread left
  // without timers ends, and the pool goes with its last worker thread.
  // Must not be called from a timer callback.
  void unregister();

  // The worker thread's check: calls the callback when the armed interval
  // has run out.
  void tick();

  int isRegistered() const { return registered_.load() ? 1 : 0; }
  uint32_t interval() const { return interval_.load(); }
  void* context() const { return context_; }
  // The worker thread serving the timer; null when unregistered.
  WorkTimer* workTimer();

 protected:
  ~Timer() override;

 private:
  friend class WorkTimer;

  // Called by a worker thread that is deleted while it still serves the
  // timer: the timer becomes unregistered and inert.
  void detachFromWorker();

  static uint32_t clampInterval(uint32_t intervalMs) {
    return intervalMs < kMinimumInterval ? kMinimumInterval : intervalMs;
  }

  KelCmnMutex timerLock_;         // guards the changes of the fields below
  WorkTimer* workTimer_ = nullptr;  // not owned
  void* context_;
  // Read by tick() on the worker thread without timerLock_, hence atomic.
  std::atomic<int32_t> armed_{0};
  std::atomic<int32_t> registered_{0};
  TimerCallback callback_;
  std::atomic<uint64_t> startTime_{0};  // FILETIME units
  std::atomic<uint32_t> interval_{kMinimumInterval};
};

}  // namespace octdb

#endif  // OCTDB_TIMERS_TIMER_H_

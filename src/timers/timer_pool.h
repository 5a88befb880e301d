// TimerPool: the process-wide set of worker threads that serve the timers.
//
// There is at most one pool per process. It is created when the first timer
// asks for a worker thread and deleted when its last worker thread ends
// (when the last timer is unregistered). A new timer goes to the first
// worker thread with fewer than ten timers; when every thread is full, a new
// one is started for it.
//
// The process-wide pool pointer is guarded by the pool lock, which is held
// for the whole of getWorkTimer and for the structural part of
// Timer::unregister, so that a timer registering on one thread and the
// pool's last timer going away on another never meet a half-deleted pool.

#ifndef OCTDB_TIMERS_TIMER_POOL_H_
#define OCTDB_TIMERS_TIMER_POOL_H_

#include <cstddef>

#include "timers/work_timer.h"
#include "toolkit/kel_cmn_list.h"

namespace octdb {

class TimerPool {
 public:
  TimerPool() = default;
  // Deletes every worker thread (stopping it), then the list.
  virtual ~TimerPool();
  TimerPool(const TimerPool&) = delete;
  TimerPool& operator=(const TimerPool&) = delete;

  // Owned worker threads, in creation order.
  KelCmnPointerList<WorkTimer>& workTimers() { return workTimers_; }

 private:
  KelCmnPointerList<WorkTimer> workTimers_{true};
};

// The pool, created when there is none.
TimerPool* getTimerPool();

// Registers timer with a worker thread of the pool and returns that thread,
// or null when none accepted it. Called by the Timer constructor.
WorkTimer* getWorkTimer(Timer* timer);

// For diagnostics and tests: whether a pool exists, and how many worker
// threads it has (0 without a pool).
bool timerPoolExists();
size_t timerPoolThreadCount();

// Deletes the pool and its worker threads if they still exist (the
// library's unload step); timers still registered become inert.
void destroyTimerPool();

namespace timer_pool_internal {
// Structural part of Timer::unregister: removes timer from worker under the
// pool lock and returns the worker thread to delete, if the timer was its
// last (the pool itself is deleted when that was its last worker thread).
WorkTimer* removeTimer(Timer* timer, WorkTimer* worker);
}  // namespace timer_pool_internal

}  // namespace octdb

#endif  // OCTDB_TIMERS_TIMER_POOL_H_

// WorkTimer: a worker thread of the timer pool, serving up to ten timers.
//
// The thread repeats one pass over its timers and then waits for its stop
// event (index 0) or its wake-up event (index 1) for the wait time the pass
// gave: 1 millisecond after a full pass, 0 when the list changed during the
// pass (a new pass starts at once). The stop event ends the thread.
//
// A pass clears the list's change mark and holds the list's lock while it
// ticks every timer, so callbacks of one worker thread run one at a time.
// Timers are added and removed only by the pool (getWorkTimer,
// Timer::unregister), which takes the list's lock as well.

#ifndef OCTDB_TIMERS_WORK_TIMER_H_
#define OCTDB_TIMERS_WORK_TIMER_H_

#include <cstdint>

#include "timers/timer.h"
#include "toolkit/kel_cmn_list.h"
#include "toolkit/kel_cmn_thread.h"

namespace octdb {

class WorkTimer : public KelCmnThread {
 public:
  static constexpr size_t kMaxTimers = 10;

  // Adds the wake-up event (auto-reset, not signalled). The thread is
  // started by the pool.
  WorkTimer();
  // Stops the thread without a time limit, then releases the timers.
  ~WorkTimer() override;

  int run() override;

  // One pass over the timers; returns the wait time in milliseconds
  // (port::kInfinite when the list is unusable).
  uint32_t pass();

  // Sets the wake-up event: 1, or 0 when it cannot be set.
  int wakeUp();

  KelCmnList<Timer>& timers() { return timers_; }
  int wakeEventIndex() const { return wakeEventIndex_; }

 private:
  int wakeEventIndex_ = -1;
  KelCmnList<Timer> timers_{true};
};

}  // namespace octdb

#endif  // OCTDB_TIMERS_WORK_TIMER_H_

#include "timers/timer.h"

#include "port/time.h"
#include "timers/timer_pool.h"
#include "timers/work_timer.h"

namespace octdb {

namespace {
uint64_t now() { return port::fileTimeToUint64(port::currentFileTime()); }
constexpr uint64_t kUnitsPerMillisecond = 10000;
}  // namespace

Timer::Timer(uint32_t intervalMs, void* context, TimerCallback callback)
    : KelCmnObject(kObjectTypeOther), context_(context), callback_(callback) {
  interval_.store(clampInterval(intervalMs));
  startTime_.store(now());
  // The worker thread may look at the timer from here on; it is unarmed, so
  // its ticks do nothing until start.
  WorkTimer* worker = getWorkTimer(this);
  KelCmnMutexLock lock(&timerLock_);
  workTimer_ = worker;
  registered_.store(worker != nullptr ? 1 : 0);
}

Timer::~Timer() = default;

WorkTimer* Timer::workTimer() {
  KelCmnMutexLock lock(&timerLock_);
  return workTimer_;
}

int Timer::isArmed() {
  KelCmnMutexLock lock(&timerLock_);
  if (!registered_.load()) return 0;
  return armed_.load() ? 1 : 0;
}

int Timer::start(uint32_t intervalMs) {
  KelCmnMutexLock lock(&timerLock_);
  if (!registered_.load() || workTimer_ == nullptr) return 0;
  interval_.store(clampInterval(intervalMs));
  startTime_.store(now());
  armed_.store(1);
  // While registered (checked under timerLock_, which unregister takes
  // before the worker can go away) the worker thread exists.
  if (!workTimer_->wakeUp()) {
    armed_.store(0);
    return 0;
  }
  return 1;
}

int Timer::cancel() {
  KelCmnMutexLock lock(&timerLock_);
  if (!registered_.load() || workTimer_ == nullptr) return 0;
  armed_.store(0);
  workTimer_->wakeUp();
  return 1;
}

void Timer::unregister() {
  if (!registered_.load()) return;
  // Keep the timer alive while the worker's list drops its reference.
  KelCmnRef<Timer> hold = KelCmnRef<Timer>::share(this);
  WorkTimer* worker = nullptr;
  {
    KelCmnMutexLock lock(&timerLock_);
    if (!registered_.load()) return;  // another thread was first
    armed_.store(0);
    registered_.store(0);
    worker = workTimer_;
    workTimer_ = nullptr;
  }
  // timerLock_ is released before the pool and list locks are taken: a
  // worker's pass holds its list lock while callbacks take timer locks.
  if (worker == nullptr) return;
  WorkTimer* emptied = timer_pool_internal::removeTimer(this, worker);
  // Deleting the worker waits for its thread; no lock is held here, so a
  // pass that is still running can finish.
  delete emptied;
}

void Timer::detachFromWorker() {
  KelCmnMutexLock lock(&timerLock_);
  armed_.store(0);
  registered_.store(0);
  workTimer_ = nullptr;
}

void Timer::tick() {
  if (!armed_.load()) return;
  uint64_t elapsed = (now() - startTime_.load()) / kUnitsPerMillisecond;
  if (elapsed < interval_.load()) return;
  armed_.store(0);
  if (callback_ == nullptr) return;
  if (callback_(this, context_) == 0) {
    // Not done: stays due, runs again at the next pass.
    armed_.store(1);
  }
}

}  // namespace octdb

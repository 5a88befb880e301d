#include "timers/timer_pool.h"

#include "toolkit/kel_cmn_mutex.h"

namespace octdb {

namespace {

// The pool lock: guards gPool and, while held, the pool's structure.
KelCmnMutex& poolLock() {
  static KelCmnMutex* lock = new KelCmnMutex();  // lives until exit
  return *lock;
}

TimerPool* gPool = nullptr;

// With the pool lock held.
TimerPool* poolLocked() {
  if (gPool == nullptr) gPool = new TimerPool();
  return gPool;
}

// With the pool lock held: deletes the pool when it has no worker thread.
void deletePoolIfIdleLocked() {
  if (gPool != nullptr && gPool->workTimers().count() == 0) {
    delete gPool;
    gPool = nullptr;
  }
}

}  // namespace

TimerPool::~TimerPool() {
  while (WorkTimer* worker = workTimers_.takeAt(0)) delete worker;
}

TimerPool* getTimerPool() {
  KelCmnMutexLock lock(&poolLock());
  return poolLocked();
}

WorkTimer* getWorkTimer(Timer* timer) {
  if (timer == nullptr) return nullptr;
  // Lock order: pool lock, workTimers lock, a worker's timers lock.
  KelCmnMutexLock lock(&poolLock());
  TimerPool* pool = poolLocked();
  KelCmnPointerList<WorkTimer>& workers = pool->workTimers();

  workers.lock();
  for (size_t i = 0; i < workers.count(); ++i) {
    WorkTimer* worker = workers.peek(i);
    KelCmnList<Timer>& timers = worker->timers();
    timers.lock();
    bool accepted = timers.count() < WorkTimer::kMaxTimers &&
                    timers.append(timer) == 1;
    timers.unlock();
    if (accepted) {
      workers.unlock();
      return worker;
    }
  }
  workers.unlock();

  // Every worker thread is full: start a new one for this timer.
  WorkTimer* worker = new WorkTimer();
  if (worker->wakeEventIndex() < 0 || worker->start() != 1 ||
      worker->timers().append(timer) != 1 || workers.append(worker) != 1) {
    worker->timers().remove(timer);
    delete worker;
    deletePoolIfIdleLocked();
    return nullptr;
  }
  return worker;
}

bool timerPoolExists() {
  KelCmnMutexLock lock(&poolLock());
  return gPool != nullptr;
}

size_t timerPoolThreadCount() {
  KelCmnMutexLock lock(&poolLock());
  return gPool != nullptr ? gPool->workTimers().count() : 0;
}

void destroyTimerPool() {
  TimerPool* pool = nullptr;
  {
    KelCmnMutexLock lock(&poolLock());
    pool = gPool;
    gPool = nullptr;
  }
  delete pool;
}

namespace timer_pool_internal {

WorkTimer* removeTimer(Timer* timer, WorkTimer* worker) {
  KelCmnMutexLock lock(&poolLock());
  if (gPool == nullptr) return nullptr;
  KelCmnPointerList<WorkTimer>& workers = gPool->workTimers();
  if (workers.indexOf(worker) == KelCmnListBase::kNotFound) return nullptr;
  KelCmnList<Timer>& timers = worker->timers();
  timers.lock();
  timers.remove(timer);
  bool empty = timers.count() == 0;
  timers.unlock();
  if (!empty) return nullptr;
  // The worker's last timer: it leaves the pool now and is deleted by the
  // caller, outside the pool lock.
  workers.remove(worker);
  deletePoolIfIdleLocked();
  return worker;
}

}  // namespace timer_pool_internal

}  // namespace octdb

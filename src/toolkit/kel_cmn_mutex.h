// KelCmnMutex: a recursive mutex with a time-out.
//
// lock(timeoutMs) acquires it, waiting at most timeoutMs milliseconds (a
// negative value, -1 by convention, waits without limit; 0 only tries), and
// returns 1 when acquired, 0 on time-out, leaving the mutex as it was. The
// holder may lock it again; each lock needs its unlock. unlock() returns 1,
// or 0 when the calling thread does not hold the mutex (nothing changes
// then). Each final unlock lets one waiter in.
//
// Built on a standard mutex and condition variable that guard the holder's
// thread id and recursion count, so a waiter whose time-out runs out just as
// the mutex is handed over either takes it or leaves it for the next one;
// two threads never hold it at once and no wake-up is lost.
//
// A mutex must not be destroyed while a thread holds or waits for it.
//
// Example:
//   KelCmnMutex mu;
//   {
//     KelCmnMutexLock lock(&mu);   // waits without limit
//     ...
//   }
//   KelCmnMutexLock tryLock(&mu, 100);
//   if (tryLock.acquired()) { ... }

#ifndef OCTDB_TOOLKIT_KEL_CMN_MUTEX_H_
#define OCTDB_TOOLKIT_KEL_CMN_MUTEX_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace octdb {

class KelCmnMutex {
 public:
  KelCmnMutex() = default;
  ~KelCmnMutex() = default;
  KelCmnMutex(const KelCmnMutex&) = delete;
  KelCmnMutex& operator=(const KelCmnMutex&) = delete;

  int lock(int32_t timeoutMs = -1);
  int unlock();

  // 1 when the calling thread holds the mutex.
  int isHeldByCurrentThread() const;

 private:
  mutable std::mutex state_;
  std::condition_variable released_;
  uint32_t ownerThread_ = 0;  // port::currentThreadId() of the holder
  uint32_t recursion_ = 0;    // how often the holder acquired it
};

// Holds a KelCmnMutex for the lifetime of a scope. With a time-out the
// acquisition may fail; acquired() tells, and only an acquired mutex is
// unlocked by the destructor.
class KelCmnMutexLock {
 public:
  explicit KelCmnMutexLock(KelCmnMutex* mutex, int32_t timeoutMs = -1)
      : mutex_(mutex), acquired_(mutex->lock(timeoutMs) == 1) {}
  ~KelCmnMutexLock() {
    if (acquired_) mutex_->unlock();
  }
  KelCmnMutexLock(const KelCmnMutexLock&) = delete;
  KelCmnMutexLock& operator=(const KelCmnMutexLock&) = delete;

  bool acquired() const { return acquired_; }

 private:
  KelCmnMutex* mutex_;
  bool acquired_;
};

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_MUTEX_H_

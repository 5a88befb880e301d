// KelCmnMutex: a recursive mutex with a time-out.
//
// lock(timeoutMs) acquires it, waiting at most timeoutMs milliseconds (a
// negative value, -1 by convention, waits without limit; 0 only tries), and
// returns 1 when acquired, 0 on time-out, leaving the mutex as it was. The
// holder may lock it again; each lock needs its unlock. unlock() returns 1,
// or 0 when the calling thread does not hold the mutex (nothing changes
// then). Each final unlock lets one waiter in.
//
// Built on a standard timed mutex, taken once by the holder; the holder's
// thread id (atomic, so that any thread may compare it with its own) and the
// recursion count, which only the holder touches, sit beside it. An
// uncontended lock and unlock is one acquisition and release of that mutex:
// the toolkit's lists are locked on every firing. A waiter whose time-out
// runs out just as the mutex is handed over either takes it or leaves it for
// the next one; two threads never hold it at once.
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

#include <atomic>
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
  std::timed_mutex mutex_;
  // port::currentThreadId() of the holder, 0 when free: set after the
  // mutex is taken and cleared before it is given back, so a thread reads
  // its own id here only while it holds the mutex.
  std::atomic<uint32_t> ownerThread_{0};
  uint32_t recursion_ = 0;  // how often the holder acquired it; the holder's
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

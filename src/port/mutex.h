// A lock that clang's thread-safety analysis knows (port/thread_annotations.h),
// with the scope object that holds it: the standard library's mutex under an
// annotated name; the fields it guards say so with OCTDB_GUARDED_BY.
//
//   port::Mutex lock_;
//   int count_ OCTDB_GUARDED_BY(lock_);
//   ...
//   port::MutexLock hold(&lock_);
//   ++count_;

#ifndef OCTDB_PORT_MUTEX_H_
#define OCTDB_PORT_MUTEX_H_

#include <mutex>

#include "port/thread_annotations.h"

namespace octdb::port {

class OCTDB_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() OCTDB_ACQUIRE() { mutex_.lock(); }
  void unlock() OCTDB_RELEASE() { mutex_.unlock(); }
  bool try_lock() OCTDB_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for the life of the scope.
class OCTDB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) OCTDB_ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
  ~MutexLock() OCTDB_RELEASE() { mutex_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mutex_;
};

}  // namespace octdb::port

#endif  // OCTDB_PORT_MUTEX_H_

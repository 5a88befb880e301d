// Locks that clang's thread-safety analysis knows (port/thread_annotations.h):
// a mutex and a reader-writer lock, each with the scope objects that hold it.
// They are the standard library's locks under annotated names; the fields
// they guard say so with OCTDB_GUARDED_BY.
//
//   port::Mutex lock_;
//   int count_ OCTDB_GUARDED_BY(lock_);
//   ...
//   port::MutexLock hold(&lock_);
//   ++count_;

#ifndef OCTDB_PORT_MUTEX_H_
#define OCTDB_PORT_MUTEX_H_

#include <mutex>
#include <shared_mutex>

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

// A lock that many readers or one writer hold.
class OCTDB_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() OCTDB_ACQUIRE() { mutex_.lock(); }
  void unlock() OCTDB_RELEASE() { mutex_.unlock(); }
  bool try_lock() OCTDB_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lock_shared() OCTDB_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() OCTDB_RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool try_lock_shared() OCTDB_TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for the life of the scope.
class OCTDB_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mutex) OCTDB_ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
  ~WriterLock() OCTDB_RELEASE() { mutex_->unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mutex_;
};

// Holds a SharedMutex shared for the life of the scope.
class OCTDB_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mutex) OCTDB_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_->lock_shared();
  }
  ~ReaderLock() OCTDB_RELEASE() { mutex_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mutex_;
};

}  // namespace octdb::port

#endif  // OCTDB_PORT_MUTEX_H_

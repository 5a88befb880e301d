/*
 * Layers recursion over a timed mutex: both operations first compare the stored owner id with the
 * caller's, so nested calls change just the count and the outermost pair reaches the mutex itself.
 */
#include "toolkit/kel_cmn_mutex.h"

#include <chrono>

#include "port/sync.h"

namespace octdb {

int KelCmnMutex::lock(int32_t timeoutMs) {
  const uint32_t self = port::currentThreadId();
  if (ownerThread_.load(std::memory_order_relaxed) == self) {
    ++recursion_;
    return 1;
  }
  if (timeoutMs < 0) {
    mutex_.lock();
  } else if (timeoutMs == 0) {
    if (!mutex_.try_lock()) return 0;
  } else if (!mutex_.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
    return 0;
  }
  ownerThread_.store(self, std::memory_order_relaxed);
  recursion_ = 1;
  return 1;
}

int KelCmnMutex::unlock() {
  const uint32_t self = port::currentThreadId();
  if (ownerThread_.load(std::memory_order_relaxed) != self || recursion_ == 0) {
    return 0;
  }
  if (--recursion_ > 0) return 1;
  // Must precede the mutex's unlock; a later store could wipe out the id of the next holder.
  ownerThread_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
  return 1;
}

int KelCmnMutex::isHeldByCurrentThread() const {
  return ownerThread_.load(std::memory_order_relaxed) == port::currentThreadId()
             ? 1
             : 0;
}

}  // namespace octdb

#include "toolkit/kel_cmn_mutex.h"

#include <chrono>

#include "port/sync.h"

namespace octdb {

int KelCmnMutex::lock(int32_t timeoutMs) {
  const uint32_t self = port::currentThreadId();
  std::unique_lock<std::mutex> guard(state_);
  if (ownerThread_ == self) {
    ++recursion_;
    return 1;
  }
  auto isFree = [this] { return ownerThread_ == 0; };
  if (timeoutMs < 0) {
    released_.wait(guard, isFree);
  } else if (!released_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 isFree)) {
    return 0;
  }
  ownerThread_ = self;
  recursion_ = 1;
  return 1;
}

int KelCmnMutex::unlock() {
  const uint32_t self = port::currentThreadId();
  std::unique_lock<std::mutex> guard(state_);
  if (ownerThread_ != self || recursion_ == 0) return 0;
  if (--recursion_ > 0) return 1;
  ownerThread_ = 0;
  guard.unlock();
  released_.notify_one();
  return 1;
}

int KelCmnMutex::isHeldByCurrentThread() const {
  const uint32_t self = port::currentThreadId();
  std::lock_guard<std::mutex> guard(state_);
  return ownerThread_ == self ? 1 : 0;
}

}  // namespace octdb

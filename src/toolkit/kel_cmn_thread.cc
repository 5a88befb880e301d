#include "toolkit/kel_cmn_thread.h"

#include "port/time.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb {

KelCmnThread::KelCmnThread() {
  events_.addEvent(false, false, nullptr);  // the stop event, index 0
}

KelCmnThread::~KelCmnThread() {
  if (!detached_) stop(-1);
}

int KelCmnThread::start(KelCmnThreadFunction threadFunction, void* argument) {
  KelCmnMutexLock lock(&startLock_);
  if (threadStarted_) return 1;
  if (events_.handle(kStopEventIndex) == nullptr) return 0;
  threadFunction_ = threadFunction;
  threadArgument_ = argument;
  if (!thread_.start([this] { entry(); })) return 0;
  threadId_ = thread_.id();
  threadStarted_ = 1;
  detached_ = 0;
  return 1;
}

int KelCmnThread::stop(int32_t timeoutMs) {
  if (!threadStarted_) return 0;
  port::EventHandle stopEvent = events_.handle(kStopEventIndex);
  if (stopEvent == nullptr) return 0;
  port::setEvent(stopEvent);
  if (detached_) return 0;
  const bool ended = thread_.join(
      timeoutMs < 0 ? port::kInfinite : static_cast<uint32_t>(timeoutMs));
  threadId_ = 0;
  threadStarted_ = 0;
  if (ended) {
    // A body that ended on its own left the signal unconsumed.
    port::resetEvent(stopEvent);
  } else {
    // The thread runs on, detached by the join; it may still wait for our
    // events.
    events_.closeOnDestroy();
  }
  return ended ? 1 : 0;
}

void KelCmnThread::detach() {
  if (!threadStarted_ || detached_) return;
  detached_ = 1;
  thread_.detach();
  events_.closeOnDestroy();
}

int KelCmnThread::run() {
  port::waitForEvent(events_.handle(kStopEventIndex), port::kInfinite);
  return 0;
}

void KelCmnThread::entry() {
  // start() holds the lock until it has stored the thread's handle and id.
  startLock_.lock();
  startLock_.unlock();
  // Copied, so that a restart of this object cannot change them under a
  // body that is called again after an exception.
  const KelCmnThreadFunction function = threadFunction_;
  void* const argument = threadArgument_;
  for (;;) {
    try {
      if (function != nullptr) {
        function(argument);
      } else {
        run();
      }
      return;
    } catch (...) {
      toolkitTrace(KelCmnTrace::kLevelError, KelCmnTrace::kGroupThread,
                   OCT_T("THREAD"), OCT_T("EXCEPTION in thread"));
      port::sleepMs(100);
    }
  }
}

}  // namespace octdb

// KelCmnThread: a thread object with a stop event and a bounded stop.
//
// The object owns an event list whose index 0 is the thread's stop event
// (auto-reset, not signalled); further events can be added for the body to
// wait for, before start. start() runs either the given thread function
// with its argument or, without a function, the virtual run(), whose
// default waits for the stop event and returns 0. stop(timeoutMs) signals
// the stop event and waits for the thread to end; a thread that has not
// ended in time is left running, detached (a thread cannot be ended from
// outside portably), and stop returns 0. Either way the object is then
// without a thread and can be started again.
//
// A body that throws is reported on the toolkit trace ("EXCEPTION in
// thread", trace id "THREAD", error level, group 0x200), and after 100
// milliseconds it is called again.
//
// start, stop and detach are meant for the thread that owns the object;
// they must not be called concurrently with each other.
//
// DERIVED CLASSES THAT OVERRIDE run() MUST STOP THE THREAD IN THEIR OWN
// DESTRUCTOR. The base destructor also stops a running thread, but by then
// the derived part is gone while run() may still be executing on it, which
// is undefined behaviour:
//
//   class Worker : public KelCmnThread {
//    public:
//     ~Worker() override { stop(-1); }  // first, while run() is still ours
//     int run() override { ... events().waitAny(...) ... }
//   };
//
// For the same reason, a thread abandoned by a bounded stop or by detach
// must not run code of this object any more once the object is deleted:
// only a thread function that keeps to its own argument may outlive it. The
// events of such an object are closed, not given back to the event pool,
// so that no other thread object is handed an event the abandoned thread
// may still use.

#ifndef OCTDB_TOOLKIT_KEL_CMN_THREAD_H_
#define OCTDB_TOOLKIT_KEL_CMN_THREAD_H_

#include <cstdint>

#include "port/thread.h"
#include "toolkit/kel_cmn_event_list.h"
#include "toolkit/kel_cmn_mutex.h"

namespace octdb {

// A thread function: gets the argument given to start and returns the
// thread's exit code.
using KelCmnThreadFunction = uint32_t (*)(void* argument);

class KelCmnThread {
 public:
  static constexpr int kStopEventIndex = 0;

  KelCmnThread();
  // Unless detached, stops the thread without a time limit (see above).
  virtual ~KelCmnThread();
  KelCmnThread(const KelCmnThread&) = delete;
  KelCmnThread& operator=(const KelCmnThread&) = delete;

  // Starts a thread when none runs and the stop event exists. Returns
  // whether a thread runs for this object afterwards: 1 also when one was
  // already running (no second one is started), 0 when the thread could not
  // be created or there is no stop event.
  virtual int start(KelCmnThreadFunction threadFunction = nullptr,
                    void* argument = nullptr);

  // Signals the stop event and waits up to timeoutMs milliseconds (a
  // negative value: without limit) for the thread to end. 1 when it ended;
  // 0 when no thread runs, there is no stop event, the thread is detached
  // (it is only signalled then), or it did not end in time (it runs on,
  // detached). After a successful stop the stop event is reset, so that a
  // new start begins unsignalled.
  virtual int stop(int32_t timeoutMs);

  // Gives the running thread up: it runs on, and later stops only signal
  // its stop event.
  virtual void detach();

  // The default body: waits for the stop event, returns 0.
  virtual int run();

  KelCmnEventList& events() { return events_; }
  const KelCmnEventList& events() const { return events_; }

  int isStarted() const { return threadStarted_; }
  int isDetached() const { return detached_; }
  uint32_t threadId() const { return threadId_; }

 private:
  void entry();

  KelCmnEventList events_;
  uint8_t threadStarted_ = 0;
  uint8_t detached_ = 0;
  port::Thread thread_;
  uint32_t threadId_ = 0;
  KelCmnThreadFunction threadFunction_ = nullptr;
  void* threadArgument_ = nullptr;
  KelCmnMutex startLock_;
};

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_THREAD_H_

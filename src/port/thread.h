// One operating-system thread running a function, with a bounded join.

#ifndef OCTDB_PORT_THREAD_H_
#define OCTDB_PORT_THREAD_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace octdb::port {

class Thread {
 public:
  Thread();
  ~Thread();  // a running, undetached thread is left detached
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the body on a new thread; false when one runs or creation failed.
  bool start(std::function<void()> body);

  // Waits up to timeoutMs (kInfinite: without limit) for the body to end.
  // True when it ended and the thread was joined. On time-out the thread is
  // detached (it cannot be ended from outside) and false is returned; the
  // object can then start a new thread.
  bool join(uint32_t timeoutMs);

  // Gives up the thread: it runs on, and join no longer waits for it.
  void detach();

  bool started() const;
  uint32_t id() const;  // the thread's currentThreadId(), 0 when none

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace octdb::port

#endif  // OCTDB_PORT_THREAD_H_

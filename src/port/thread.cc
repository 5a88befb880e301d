// port::Thread on std::thread.
//
// Everything the running thread touches lives in a State shared between the
// Thread object and the thread itself, so a thread that was given up
// (detached, or abandoned by a join that timed out) may end long after its
// Thread object is gone without touching freed memory. Each start() makes a
// fresh State: an abandoned thread keeps its own.

#include "port/thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "port/sync.h"

namespace octdb::port {

struct Thread::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool idKnown = false;  // the thread has published its id
  bool done = false;     // the body has returned
  uint32_t id = 0;
  std::thread thread;  // used only by the owning Thread object
};

Thread::Thread() = default;

Thread::~Thread() {
  if (!state_) return;
  bool done;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    done = state_->done;
  }
  // An ended thread is joined (it is at most leaving its function); a
  // running one is left to run on.
  if (done && state_->thread.get_id() != std::this_thread::get_id()) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

bool Thread::start(std::function<void()> body) {
  if (state_) return false;
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
    state->thread = std::thread([state, body = std::move(body)]() {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->id = currentThreadId();
        state->idKnown = true;
      }
      state->cv.notify_all();
      body();
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
      }
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Wait for the id, so that id() is valid as soon as start() returns.
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cv.wait(lock, [&] { return state->idKnown; });
  lock.unlock();
  state_ = std::move(state);
  return true;
}

bool Thread::join(uint32_t timeoutMs) {
  if (!state_) return false;
  std::shared_ptr<State> state = state_;
  bool ended = false;
  if (state->thread.get_id() != std::this_thread::get_id()) {
    std::unique_lock<std::mutex> lock(state->mutex);
    auto isDone = [&] { return state->done; };
    if (timeoutMs == kInfinite) {
      state->cv.wait(lock, isDone);
      ended = true;
    } else {
      ended = state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 isDone);
    }
  }
  // A thread cannot wait for itself: joining from the thread's own body is
  // treated as a time-out.
  if (ended) {
    state->thread.join();
  } else {
    state->thread.detach();
  }
  state_.reset();
  return ended;
}

void Thread::detach() {
  if (!state_) return;
  state_->thread.detach();
  state_.reset();
}

bool Thread::started() const { return state_ != nullptr; }

uint32_t Thread::id() const { return state_ ? state_->id : 0; }

}  // namespace octdb::port

#include "toolkit/kel_cmn_thread.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "port/sync.h"
#include "toolkit/kel_cmn_testing.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a thread function works with; owned by the test, so it must outlive
// the thread (the test waits for `finished`).
struct Job {
  port::EventHandle gate = port::createEvent(true, false);
  port::EventHandle finished = port::createEvent(true, false);
  port::EventHandle waitFor = nullptr;  // optional: ends the job when set
  std::atomic<int> calls{0};
  std::atomic<uint32_t> threadId{0};
  ~Job() {
    port::closeEvent(gate);
    port::closeEvent(finished);
  }
};

// Ignores every stop event: ends only when the test opens the gate (or
// waitFor is set).
uint32_t gatedJob(void* argument) {
  auto* job = static_cast<Job*>(argument);
  ++job->calls;
  job->threadId = port::currentThreadId();
  port::EventHandle events[2] = {job->gate, job->waitFor};
  port::waitForAnyEvent(events, job->waitFor ? 2 : 1, port::kInfinite);
  port::setEvent(job->finished);
  return 7;
}

TEST(KelCmnThreadTest, DefaultRunEndsWhenStopped) {
  KelCmnThread thread;
  EXPECT_EQ(thread.events().count(), 1);     // the stop event
  EXPECT_EQ(thread.stop(0), 0);              // nothing runs yet
  for (int round = 0; round < 2; ++round) {  // can be started again
    SCOPED_TRACE(round);
    ASSERT_EQ(thread.start(), 1);
    EXPECT_EQ(thread.isStarted(), 1);
    EXPECT_NE(thread.threadId(), 0u);
    std::this_thread::sleep_for(milliseconds(20));
    auto start = Clock::now();
    EXPECT_EQ(thread.stop(20000), 1);
    EXPECT_LT(Clock::now() - start, milliseconds(10000));
    EXPECT_EQ(thread.isStarted(), 0);
    EXPECT_EQ(thread.threadId(), 0u);
    // The stop event is reset for the next start.
    EXPECT_EQ(port::waitForEvent(thread.events().handle(0), 0),
              port::kWaitTimeout);
  }
}

TEST(KelCmnThreadTest, ThreadFunctionGetsItsArgumentOnce) {
  Job job;
  port::setEvent(job.gate);
  KelCmnThread thread;
  ASSERT_EQ(thread.start(&gatedJob, &job), 1);
  EXPECT_EQ(thread.start(&gatedJob, &job), 1);  // already runs: no second
  ASSERT_EQ(port::waitForEvent(job.finished, 10000), 0);
  EXPECT_EQ(thread.stop(10000), 1);
  EXPECT_EQ(job.calls.load(), 1);
  EXPECT_NE(job.threadId.load(), port::currentThreadId());
}

TEST(KelCmnThreadTest, BoundedStopOfAnUnresponsiveThreadReturnsZero) {
  Job job;
  {
    KelCmnThread thread;
    ASSERT_EQ(thread.start(&gatedJob, &job), 1);
    auto start = Clock::now();
    EXPECT_EQ(thread.stop(100), 0);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(90));
    EXPECT_LT(waited, milliseconds(10000));
    EXPECT_EQ(thread.isStarted(), 0);
    EXPECT_EQ(thread.threadId(), 0u);
    EXPECT_EQ(port::waitForEvent(job.finished, 0), port::kWaitTimeout);
  }
  // The abandoned thread still runs and ends when let go.
  port::setEvent(job.gate);
  EXPECT_EQ(port::waitForEvent(job.finished, 10000), 0);
}

TEST(KelCmnThreadTest, DetachedThreadIsOnlySignalled) {
  Job job;
  {
    KelCmnThread thread;
    job.waitFor = thread.events().handle(KelCmnThread::kStopEventIndex);
    ASSERT_EQ(thread.start(&gatedJob, &job), 1);
    thread.detach();
    EXPECT_EQ(thread.isDetached(), 1);
    EXPECT_EQ(thread.stop(-1), 0);  // signals, does not wait
    EXPECT_EQ(port::waitForEvent(job.finished, 10000), 0);
  }
  // The object is gone; the thread ended on the signal it got.
  EXPECT_EQ(job.calls.load(), 1);
}

// The pattern for a derived body: its own events, and a destructor that
// stops the thread while run() still belongs to a whole object.
class Worker : public KelCmnThread {
 public:
  Worker() { workEvent_ = events().addEvent(false, false, nullptr); }
  ~Worker() override { stop(-1); }

  int run() override {
    for (;;) {
      int signalled = events().waitAny(port::kInfinite);
      if (signalled == kStopEventIndex) return 0;
      if (signalled == workEvent_) {
        ++work;
        port::setEvent(done);
      }
    }
  }

  int workEvent() const { return workEvent_; }

  std::atomic<int> work{0};
  port::EventHandle done = port::createEvent(false, false);

 private:
  int workEvent_;
};

TEST(KelCmnThreadTest, DerivedRunServesItsEventsUntilStopped) {
  auto* worker = new Worker;
  port::EventHandle done = worker->done;
  ASSERT_EQ(worker->workEvent(), 1);
  ASSERT_EQ(worker->start(), 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(worker->events().set(worker->workEvent()), 1);
    ASSERT_EQ(port::waitForEvent(done, 10000), 0);
  }
  EXPECT_EQ(worker->work.load(), 3);
  delete worker;  // stops the thread in ~Worker
  port::closeEvent(done);
}

// Throws on the first call, returns on the second.
uint32_t throwingOnceJob(void* argument) {
  auto* job = static_cast<Job*>(argument);
  if (++job->calls == 1) throw std::string("boom");
  port::setEvent(job->finished);
  return 0;
}

TEST(KelCmnThreadTest, BodyIsCalledAgainAfterAnException) {
  struct Case {
    uint32_t errorMask;
    size_t lines;
  };
  const Case cases[] = {
      {KelCmnTrace::kDefaultErrorMask, 0},  // group 0x200 is off
      {KelCmnTrace::kGroupThread, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorMask);
    testutil::TraceMasks masks(c.errorMask, 0, 0, 0);
    testutil::DebugCapture capture;
    Job job;
    KelCmnThread thread;
    auto start = Clock::now();
    ASSERT_EQ(thread.start(&throwingOnceJob, &job), 1);
    ASSERT_EQ(port::waitForEvent(job.finished, 10000), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(90));  // the pause
    EXPECT_EQ(thread.stop(10000), 1);
    EXPECT_EQ(job.calls.load(), 2);
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), c.lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].substr(0, 6), "E SRV ");
      EXPECT_NE(lines[0].find(" THREAD "), std::string::npos);
      EXPECT_NE(lines[0].find("EXCEPTION in thread\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace octdb

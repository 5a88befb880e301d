#include "timers/timer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "port/time.h"
#include "timers/timer.h"
#include "timers/work_timer.h"
#include "toolkit/kel_cmn_object.h"

namespace octdb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts callback calls; returns 0 ("call again") for the first
// `retries` calls.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> retries{0};
  std::atomic<int64_t> firstCallUs{0};
  std::atomic<int64_t> lastCallUs{0};
  Clock::time_point origin = Clock::now();
};

int probeCallback(Timer*, void* context) {
  auto* probe = static_cast<Probe*>(context);
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                   Clock::now() - probe->origin)
                   .count();
  if (probe->calls.fetch_add(1) == 0) probe->firstCallUs = us;
  probe->lastCallUs = us;
  if (probe->retries.load() > 0) {
    probe->retries.fetch_sub(1);
    return 0;
  }
  return 1;
}

template <typename Pred>
bool waitFor(Pred pred, milliseconds limit = milliseconds(5000)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return pred();
}

struct StressShared {
  std::vector<Timer*> targets;  // fixed during the run
  std::atomic<bool> stop{false};
  std::atomic<int> callbacks{0};
};

int stressCallback(Timer* self, void* context) {
  auto* shared = static_cast<StressShared*>(context);
  int n = shared->callbacks.fetch_add(1);
  Timer* other = shared->targets[static_cast<size_t>(n) %
                                 shared->targets.size()];
  other->cancel();
  other->start(5);
  other->isArmed();
  if (!shared->stop.load()) self->start(5);
  return 1;
}

// Creates timers and guarantees they are unregistered and released before
// the objects their callbacks use (members of the fixture) go away.
class TimerPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Unregister all before releasing any: a callback still running on one
    // worker thread may touch timers of another (it holds no reference).
    for (Timer* t : timers_) t->unregister();
    for (Timer* t : timers_) t->release();
    timers_.clear();
    EXPECT_FALSE(timerPoolExists()) << "the pool outlived its last timer";
  }
  Timer* make(uint32_t interval, Probe* probe) {
    Timer* t = new Timer(interval, probe, probeCallback);
    timers_.push_back(t);
    return t;
  }
  std::vector<Timer*> timers_;
  Probe probe;
  StressShared shared;
};

TEST_F(TimerPoolTest, IntervalsBelowFiveBecomeFive) {
  struct Case {
    uint32_t requested, expected;
  } cases[] = {{0, 5}, {3, 5}, {5, 5}, {6, 6}, {5000, 5000}};
  for (const Case& c : cases) {
    Timer* t = make(c.requested, &probe);
    EXPECT_EQ(t->interval(), c.expected) << "constructed with " << c.requested;
    ASSERT_EQ(t->start(c.requested + 100000), 1);
    t->cancel();
    ASSERT_EQ(t->start(c.requested), 1);
    t->cancel();
    EXPECT_EQ(t->interval(), c.expected) << "started with " << c.requested;
  }
}

TEST_F(TimerPoolTest, FiresOnceAfterItsIntervalAndDisarms) {
  Timer* t = make(1000, &probe);
  EXPECT_TRUE(t->isRegistered());
  EXPECT_EQ(t->isArmed(), 0) << "created unarmed";
  probe.origin = Clock::now();
  ASSERT_EQ(t->start(60), 1);
  EXPECT_EQ(t->isArmed(), 1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() >= 1; }));
  EXPECT_GE(probe.firstCallUs.load(), 55000) << "fired before its interval";
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(probe.calls.load(), 1) << "a one-shot timer fires once";
  EXPECT_EQ(t->isArmed(), 0);
}

TEST_F(TimerPoolTest, CancelledBeforeItsIntervalNeverFires) {
  Timer* t = make(5, &probe);
  ASSERT_EQ(t->start(80), 1);
  std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(t->cancel(), 1);
  EXPECT_EQ(t->isArmed(), 0);
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(probe.calls.load(), 0);
}

TEST_F(TimerPoolTest, CallbackReturningZeroRunsAgainWithoutNewInterval) {
  probe.retries = 3;
  Timer* t = make(5, &probe);
  probe.origin = Clock::now();
  ASSERT_EQ(t->start(50), 1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() >= 4; }));
  // Three retries follow the first call about a millisecond apart, far
  // sooner than another interval of 50 ms each would allow (generous bound
  // for a loaded machine).
  int64_t spreadUs = probe.lastCallUs.load() - probe.firstCallUs.load();
  EXPECT_LT(spreadUs, 140000);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(probe.calls.load(), 4) << "done after the callback returned 1";
  EXPECT_EQ(t->isArmed(), 0);
}

TEST_F(TimerPoolTest, EleventhTimerGetsSecondWorkerThatEndsWithItsTimers) {
  for (int i = 0; i < 10; ++i) make(1000, &probe);
  EXPECT_EQ(timerPoolThreadCount(), 1u);
  WorkTimer* first = timers_[0]->workTimer();
  for (Timer* t : timers_) EXPECT_EQ(t->workTimer(), first);

  Timer* eleventh = make(1000, &probe);
  EXPECT_EQ(timerPoolThreadCount(), 2u);
  EXPECT_NE(eleventh->workTimer(), first);
  EXPECT_NE(eleventh->workTimer(), nullptr);

  eleventh->unregister();
  EXPECT_EQ(timerPoolThreadCount(), 1u) << "emptied thread ends";
  EXPECT_EQ(eleventh->workTimer(), nullptr);

  // The first thread goes on serving its timers.
  probe.origin = Clock::now();
  ASSERT_EQ(timers_[3]->start(10), 1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
}

TEST_F(TimerPoolTest, UnregisteredTimerIsInert) {
  Timer* t = make(5, &probe);
  ASSERT_EQ(t->start(1000), 1);
  t->unregister();
  EXPECT_FALSE(t->isRegistered());
  EXPECT_EQ(t->isArmed(), 0);
  EXPECT_EQ(t->start(5), 0);
  EXPECT_EQ(t->cancel(), 0);
  t->unregister();  // a second call is harmless
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(probe.calls.load(), 0);
}

TEST_F(TimerPoolTest, LastTimerTakesThePoolAlongAndNextTimerMakesANewOne) {
  Timer* t = make(5, &probe);
  ASSERT_TRUE(timerPoolExists());
  t->unregister();
  EXPECT_FALSE(timerPoolExists());
  EXPECT_EQ(timerPoolThreadCount(), 0u);

  Timer* again = make(5, &probe);
  EXPECT_TRUE(timerPoolExists());
  EXPECT_TRUE(again->isRegistered());
  ASSERT_EQ(again->start(5), 1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
}

// Callbacks that start and cancel timers (their own, others on the same
// worker thread and on another one) while another thread keeps creating and
// unregistering timers: with the lock order of the timer subsystem nothing
// can wait on anything else, so the run ends. A watchdog turns a deadlock
// into a failure instead of a hung test.
TEST_F(TimerPoolTest, CallbacksStartAndCancelWhileAnotherThreadUnregisters) {
  // 15 long-lived timers: a full first worker thread and part of a second.
  for (int i = 0; i < 15; ++i) {
    Timer* t = new Timer(5, &shared, stressCallback);
    timers_.push_back(t);
    shared.targets.push_back(t);
  }
  ASSERT_EQ(timerPoolThreadCount(), 2u);
  for (Timer* t : shared.targets) ASSERT_EQ(t->start(5), 1);

  auto churn = std::async(std::launch::async, [&] {
    Probe probe;
    int rounds = 0;
    auto end = Clock::now() + milliseconds(1500);
    while (Clock::now() < end) {
      std::vector<Timer*> batch;
      for (int i = 0; i < 12; ++i) {
        Timer* t = new Timer(5, &probe, probeCallback);
        t->start(5);
        batch.push_back(t);
      }
      for (Timer* t : batch) {
        t->unregister();
        t->release();
      }
      ++rounds;
    }
    return rounds;
  });

  ASSERT_EQ(churn.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "deadlock between callbacks and unregister";
  EXPECT_GT(churn.get(), 0);
  shared.stop = true;
  EXPECT_GT(shared.callbacks.load(), 100) << "callbacks kept running";
  // Let callbacks that are still starting themselves wind down.
  std::this_thread::sleep_for(milliseconds(50));
}

}  // namespace
}  // namespace octdb

#include "port/sync.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace octdb::port {
namespace {

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               since)
      .count();
}

// Closes an event at the end of a test, whatever happens.
struct EventCloser {
  EventHandle handle;
  explicit EventCloser(EventHandle h) : handle(h) {}
  ~EventCloser() { closeEvent(handle); }
};

TEST(EventTest, SignalStateByKind) {
  struct Case {
    bool manualReset;
    bool initialState;
    int firstWait;   // wait(0) right after creation
    int secondWait;  // wait(0) once more
  };
  const Case cases[] = {
      {false, false, kWaitTimeout, kWaitTimeout},
      {false, true, 0, kWaitTimeout},  // consumed by the first wait
      {true, false, kWaitTimeout, kWaitTimeout},
      {true, true, 0, 0},  // stays signalled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << " initial "
                                    << c.initialState);
    EventHandle e = createEvent(c.manualReset, c.initialState);
    ASSERT_NE(e, nullptr);
    EventCloser closer(e);
    EXPECT_EQ(waitForEvent(e, 0), c.firstWait);
    EXPECT_EQ(waitForEvent(e, 0), c.secondWait);
    // After set, both kinds are signalled; after reset neither is.
    EXPECT_TRUE(setEvent(e));
    EXPECT_TRUE(resetEvent(e));
    EXPECT_EQ(waitForEvent(e, 0), kWaitTimeout);
  }
}

TEST(EventTest, SettingTwiceSignalsOnce) {
  EventHandle e = createEvent(false, false);
  EventCloser closer(e);
  setEvent(e);
  setEvent(e);
  EXPECT_EQ(waitForEvent(e, 0), 0);
  EXPECT_EQ(waitForEvent(e, 0), kWaitTimeout);
}

TEST(EventTest, BadArgumentsFail) {
  EventHandle e = createEvent(false, true);
  EventCloser closer(e);
  std::vector<EventHandle> many(65, e);
  EventHandle withNull[2] = {e, nullptr};

  EXPECT_EQ(waitForEvent(nullptr, 0), kWaitFailed);
  EXPECT_EQ(waitForAnyEvent(nullptr, 1, 0), kWaitFailed);
  EXPECT_EQ(waitForAnyEvent(&e, 0, 0), kWaitFailed);
  EXPECT_EQ(waitForAnyEvent(many.data(), 65, 0), kWaitFailed);
  EXPECT_EQ(waitForAnyEvent(withNull, 2, 0), kWaitFailed);
  EXPECT_FALSE(setEvent(nullptr));
  EXPECT_FALSE(resetEvent(nullptr));
  closeEvent(nullptr);
  // None of the failed waits consumed the event; 64 events are accepted.
  EXPECT_EQ(waitForAnyEvent(many.data(), 64, 0), 0);
}

TEST(EventTest, WaitForAnyGivesLowestAndConsumesOnlyIt) {
  EventHandle autoA = createEvent(false, false);
  EventHandle autoB = createEvent(false, false);
  EventHandle manual = createEvent(true, false);
  EventCloser c1(autoA), c2(autoB), c3(manual);
  EventHandle events[3] = {autoA, autoB, manual};

  setEvent(autoB);
  setEvent(manual);
  setEvent(autoA);
  EXPECT_EQ(waitForAnyEvent(events, 3, 0), 0);
  EXPECT_EQ(waitForAnyEvent(events, 3, 0), 1);
  EXPECT_EQ(waitForAnyEvent(events, 3, 0), 2);
  EXPECT_EQ(waitForAnyEvent(events, 3, 0), 2);  // manual: not consumed

  // A manual-reset event at a low index hides the ones behind it.
  EventHandle reversed[2] = {manual, autoA};
  setEvent(autoA);
  EXPECT_EQ(waitForAnyEvent(reversed, 2, 0), 0);
  resetEvent(manual);
  EXPECT_EQ(waitForAnyEvent(reversed, 2, 0), 1);
}

TEST(EventTest, TimeOutWaitsAboutTheGivenTime) {
  EventHandle a = createEvent(false, false);
  EventHandle b = createEvent(true, false);
  EventCloser c1(a), c2(b);
  EventHandle events[2] = {a, b};
  auto start = Clock::now();
  EXPECT_EQ(waitForAnyEvent(events, 2, 100), kWaitTimeout);
  long long ms = elapsedMs(start);
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 5000);
}

TEST(EventTest, SetFromAnotherThreadWakesTheWaiter) {
  EventHandle a = createEvent(false, false);
  EventHandle b = createEvent(false, false);
  EventCloser c1(a), c2(b);
  EventHandle events[2] = {a, b};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    setEvent(b);
  });
  EXPECT_EQ(waitForAnyEvent(events, 2, kInfinite), 1);
  setter.join();
  EXPECT_EQ(waitForAnyEvent(events, 2, 0), kWaitTimeout);
}

TEST(EventTest, ManualResetReleasesEveryWaiter) {
  EventHandle gate = createEvent(true, false);
  EventCloser closer(gate);
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (waitForEvent(gate, 10000) == 0) ++released;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  setEvent(gate);
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 4);
}

// Several consumers wait for one auto-reset work event together with a
// manual-reset stop event; every signal of the work event must be consumed
// by exactly one of them, none lost and none doubled.
TEST(EventTest, AutoResetWakesExactlyOneOfManyWaiters) {
  constexpr int kConsumers = 4;
  constexpr int kSignals = 300;
  EventHandle stop = createEvent(true, false);
  EventHandle work = createEvent(false, false);
  EventHandle ack = createEvent(false, false);
  EventCloser c1(stop), c2(work), c3(ack);
  std::atomic<int> consumed{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      EventHandle events[2] = {stop, work};
      for (;;) {
        int r = waitForAnyEvent(events, 2, kInfinite);
        if (r != 1) return;
        ++consumed;
        setEvent(ack);
      }
    });
  }
  int acknowledged = 0;
  for (int i = 0; i < kSignals; ++i) {
    setEvent(work);
    if (waitForEvent(ack, 10000) == 0) ++acknowledged;
  }
  setEvent(stop);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(acknowledged, kSignals);
  EXPECT_EQ(consumed.load(), kSignals);
  EXPECT_EQ(waitForEvent(work, 0), kWaitTimeout);
}

TEST(ThreadIdTest, NonZeroStableAndDistinct) {
  uint32_t mine = currentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(currentThreadId(), mine);
  std::set<uint32_t> ids{mine};
  std::vector<uint32_t> seen(3);
  // All threads stay alive until each has read its id, so no id can be
  // reused by the system in between.
  std::latch allRead(static_cast<ptrdiff_t>(seen.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = currentThreadId();
      allRead.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  for (uint32_t id : seen) {
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

}  // namespace
}  // namespace octdb::port

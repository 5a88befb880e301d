/*
 * Exercises the pool through its public functions, first from one thread and then from four at
 * once. Equal handles prove reuse, the spare count shows what was kept, and waits with a time-out
 * of 0 reveal the signal state. The pool is process-wide, so the fixture replaces it around each
 * test to keep spares from leaking into the next.
 */
#include "toolkit/kel_cmn_event_pool.h"

#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

// Empties the pool before and after each test, so counts start at 0.
class EventPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { recreate(); }
  void TearDown() override { recreate(); }
  static void recreate() {
    // Destroying comes first because createEventPool returns early while a pool exists.
    destroyEventPool();
    createEventPool();
  }
};

TEST_F(EventPoolTest, GivenBackEventIsHandedOutAgainReset) {
  port::EventHandle e = takeEvent();
  ASSERT_NE(e, nullptr);
  // Signalled on purpose: if giveBackEvent did not reset it, the wait below would return 0 instead
  // of timing out.
  port::setEvent(e);
  giveBackEvent(e);
  EXPECT_EQ(spareEventCount(), 1u);
  port::EventHandle again = takeEvent();
  EXPECT_EQ(again, e);
  EXPECT_EQ(spareEventCount(), 0u);
  EXPECT_EQ(port::waitForEvent(again, 0), port::kWaitTimeout);
  giveBackEvent(again);
}

TEST_F(EventPoolTest, SparesAreHandedOutInOrder) {
  // Both are taken before either goes back, which forces two different handles. Giving back
  // appends and taking removes from the front, so a, returned first, comes out first.
  port::EventHandle a = takeEvent();
  port::EventHandle b = takeEvent();
  ASSERT_NE(a, b);
  giveBackEvent(a);
  giveBackEvent(b);
  EXPECT_EQ(takeEvent(), a);
  EXPECT_EQ(takeEvent(), b);
  giveBackEvent(a);
  giveBackEvent(b);
}

TEST_F(EventPoolTest, NewEventsAreAutoResetAndUnsignalled) {
  port::EventHandle e = takeEvent();
  EXPECT_EQ(port::waitForEvent(e, 0), port::kWaitTimeout);
  port::setEvent(e);
  // This wait consumes the signal, which is what makes the following one time out; a manual-reset
  // event would give 0 again.
  EXPECT_EQ(port::waitForEvent(e, 0), 0);
  EXPECT_EQ(port::waitForEvent(e, 0), port::kWaitTimeout);
  giveBackEvent(e);
}

TEST_F(EventPoolTest, WithoutPoolEventsAreCreatedAndClosed) {
  port::EventHandle kept = takeEvent();
  giveBackEvent(kept);
  createEventPool();  // exists already: keeps its spares
  EXPECT_EQ(spareEventCount(), 1u);

  // Closes the kept spare too, so kept must not be used from here on, and the pool created below
  // starts at 0 rather than 1.
  destroyEventPool();
  EXPECT_EQ(hasEventPool(), 0);
  port::EventHandle e = takeEvent();
  ASSERT_NE(e, nullptr);
  giveBackEvent(e);  // closed (checked for leaks by the sanitizer build)
  EXPECT_EQ(spareEventCount(), 0u);
  giveBackEvent(nullptr);

  createEventPool();
  EXPECT_EQ(hasEventPool(), 1);
  EXPECT_EQ(spareEventCount(), 0u);
}

TEST_F(EventPoolTest, ConcurrentTakeAndGiveBack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        port::EventHandle a = takeEvent();
        port::EventHandle b = takeEvent();
        EXPECT_NE(a, b);  // never handed out twice
        giveBackEvent(b);
        giveBackEvent(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  // All threads have joined, so every event is back. A thread holds at most two, and a new one is
  // created only when no spare is left, so four threads produce at most 8; one thread alone
  // already needs 2.
  size_t spares = spareEventCount();
  EXPECT_GE(spares, 2u);
  EXPECT_LE(spares, 2u * kThreads);
  // The set drops duplicates, so a handle stored twice in the pool would leave it smaller than
  // spares.
  std::set<port::EventHandle> distinct;
  for (size_t i = 0; i < spares; ++i) distinct.insert(takeEvent());
  EXPECT_EQ(distinct.size(), spares);
  for (port::EventHandle e : distinct) giveBackEvent(e);
}

}  // namespace
}  // namespace octdb

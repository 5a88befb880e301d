#include "port/thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "gtest/gtest.h"
#include "port/sync.h"

namespace octdb::port {
namespace {

using Clock = std::chrono::steady_clock;

// A body's view of the test: shared, so that a thread the test gives up may
// outlive the test's locals.
struct Shared {
  EventHandle release = createEvent(true, false);
  EventHandle finished = createEvent(true, false);
  std::atomic<uint32_t> id{0};
  ~Shared() {
    closeEvent(release);
    closeEvent(finished);
  }
};

// Waits until the test lets it go, then reports that it finished.
std::function<void()> blockingBody(std::shared_ptr<Shared> s) {
  return [s] {
    s->id = currentThreadId();
    waitForEvent(s->release, kInfinite);
    setEvent(s->finished);
  };
}

TEST(ThreadTest, RunsBodyAndJoins) {
  auto s = std::make_shared<Shared>();
  Thread t;
  EXPECT_FALSE(t.started());
  EXPECT_EQ(t.id(), 0u);
  ASSERT_TRUE(t.start(blockingBody(s)));
  EXPECT_TRUE(t.started());
  // The id is known when start returns and is the body's own.
  uint32_t id = t.id();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, currentThreadId());
  EXPECT_FALSE(t.start([] {}));  // one thread at a time
  setEvent(s->release);
  EXPECT_TRUE(t.join(kInfinite));
  EXPECT_EQ(s->id.load(), id);
  EXPECT_FALSE(t.started());
  EXPECT_EQ(t.id(), 0u);
  EXPECT_FALSE(t.join(0));  // nothing left to join
}

TEST(ThreadTest, JoinOfEndedThreadSucceeds) {
  auto s = std::make_shared<Shared>();
  Thread t;
  setEvent(s->release);
  ASSERT_TRUE(t.start(blockingBody(s)));
  ASSERT_EQ(waitForEvent(s->finished, 10000), 0);
  EXPECT_TRUE(t.join(5000));
  EXPECT_FALSE(t.started());
}

TEST(ThreadTest, BoundedJoinGivesUpARunningThread) {
  auto s = std::make_shared<Shared>();
  Thread t;
  ASSERT_TRUE(t.start(blockingBody(s)));
  auto start = Clock::now();
  EXPECT_FALSE(t.join(50));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(t.started());
  // The object can start anew while the old thread still runs.
  auto s2 = std::make_shared<Shared>();
  ASSERT_TRUE(t.start(blockingBody(s2)));
  setEvent(s2->release);
  EXPECT_TRUE(t.join(kInfinite));
  // The abandoned thread ends on its own and touches nothing of t.
  setEvent(s->release);
  EXPECT_EQ(waitForEvent(s->finished, 10000), 0);
}

TEST(ThreadTest, DestroyingTheObjectLeavesTheThreadRunning) {
  auto s = std::make_shared<Shared>();
  {
    Thread t;
    ASSERT_TRUE(t.start(blockingBody(s)));
  }
  setEvent(s->release);
  EXPECT_EQ(waitForEvent(s->finished, 10000), 0);
}

TEST(ThreadTest, DetachGivesUpTheThread) {
  auto s = std::make_shared<Shared>();
  Thread t;
  ASSERT_TRUE(t.start(blockingBody(s)));
  t.detach();
  EXPECT_FALSE(t.started());
  EXPECT_FALSE(t.join(kInfinite));  // returns at once: nothing to wait for
  setEvent(s->release);
  EXPECT_EQ(waitForEvent(s->finished, 10000), 0);
}

TEST(ThreadTest, JoinFromTheBodyItselfFailsInsteadOfHanging) {
  auto s = std::make_shared<Shared>();
  auto t = std::make_shared<Thread>();
  std::atomic<int> result{-1};
  ASSERT_TRUE(t->start([t, s, &result] {
    waitForEvent(s->release, kInfinite);
    result = t->join(kInfinite) ? 1 : 0;
    setEvent(s->finished);
  }));
  setEvent(s->release);
  ASSERT_EQ(waitForEvent(s->finished, 10000), 0);
  EXPECT_EQ(result.load(), 0);
  // The lambda holds the last reference: the thread destroys its own
  // Thread object when the body's closure goes away.
  t.reset();
}

}  // namespace
}  // namespace octdb::port

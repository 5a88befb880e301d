#include "toolkit/kel_cmn_mutex.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace octdb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs f on another thread and returns its result.
template <typename F>
int onOtherThread(F f) {
  int result = -1;
  std::thread t([&] { result = f(); });
  t.join();
  return result;
}

TEST(KelCmnMutexTest, RecursiveHolderReleasesOnlyAfterLastUnlock) {
  KelCmnMutex mu;
  ASSERT_EQ(mu.lock(), 1);
  ASSERT_EQ(mu.lock(0), 1);
  ASSERT_EQ(mu.lock(100), 1);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    if (mu.lock(20000) == 1) {
      acquired = true;
      mu.unlock();
    }
  });
  EXPECT_EQ(mu.unlock(), 1);
  EXPECT_EQ(mu.unlock(), 1);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(acquired.load());  // one acquisition is still held
  EXPECT_EQ(mu.isHeldByCurrentThread(), 1);
  EXPECT_EQ(mu.unlock(), 1);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(mu.unlock(), 0);  // no longer the holder
}

TEST(KelCmnMutexTest, ZeroTimeOutOnHeldMutexFailsAtOnceAndChangesNothing) {
  KelCmnMutex mu;
  ASSERT_EQ(mu.lock(), 1);
  auto start = Clock::now();
  EXPECT_EQ(onOtherThread([&] { return mu.lock(0); }), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  // Still held by this thread, once: one unlock frees it.
  EXPECT_EQ(mu.isHeldByCurrentThread(), 1);
  EXPECT_EQ(mu.unlock(), 1);
  EXPECT_EQ(onOtherThread([&] { return mu.lock(0) + mu.unlock(); }), 2);
}

TEST(KelCmnMutexTest, TimedLockWaitsThenGivesUp) {
  KelCmnMutex mu;
  ASSERT_EQ(mu.lock(), 1);
  auto start = Clock::now();
  EXPECT_EQ(onOtherThread([&] { return mu.lock(60); }), 0);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, milliseconds(5000));
  EXPECT_EQ(mu.unlock(), 1);
}

TEST(KelCmnMutexTest, UnlockByNonHolderFailsAndChangesNothing) {
  KelCmnMutex mu;
  EXPECT_EQ(mu.unlock(), 0);  // free
  ASSERT_EQ(mu.lock(), 1);
  EXPECT_EQ(onOtherThread([&] { return mu.unlock(); }), 0);
  EXPECT_EQ(onOtherThread([&] { return mu.lock(0); }), 0);  // still held
  EXPECT_EQ(mu.unlock(), 1);
  EXPECT_EQ(mu.isHeldByCurrentThread(), 0);
}

TEST(KelCmnMutexTest, GuardUnlocksOnlyWhatItAcquired) {
  KelCmnMutex mu;
  {
    KelCmnMutexLock lock(&mu);
    EXPECT_TRUE(lock.acquired());
    EXPECT_EQ(onOtherThread([&] {
                KelCmnMutexLock timed(&mu, 0);
                return timed.acquired() ? 1 : 0;
              }),
              0);
    EXPECT_EQ(mu.isHeldByCurrentThread(), 1);  // the failed guard left it
  }
  EXPECT_EQ(mu.isHeldByCurrentThread(), 0);
  EXPECT_EQ(onOtherThread([&] { return mu.lock(0) + mu.unlock(); }), 2);
}

// Many threads lock with short time-outs, so that time-outs regularly
// coincide with hand-overs. At no moment may two threads hold the mutex.
TEST(KelCmnMutexTest, MutualExclusionUnderShortTimeOuts) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  KelCmnMutex mu;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> acquisitions{0};
  std::atomic<long> timeOuts{0};
  long protectedCounter = 0;  // changed only under mu

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (mu.lock((i + t) % 3) != 1) {
          ++timeOuts;
          continue;
        }
        if (holders.fetch_add(1) != 0) ++overlaps;
        if (i % 7 == 0) {  // a recursive acquisition in between
          mu.lock(0);
          mu.unlock();
        }
        ++protectedCounter;
        if (i % 50 == 0) std::this_thread::yield();
        holders.fetch_sub(1);
        ++acquisitions;
        mu.unlock();
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(protectedCounter, acquisitions.load());
  EXPECT_EQ(acquisitions.load() + timeOuts.load(),
            static_cast<long>(kThreads) * kRounds);
  // Nothing was left behind: the mutex is free.
  EXPECT_EQ(onOtherThread([&] { return mu.lock(0) + mu.unlock(); }), 2);
}

}  // namespace
}  // namespace octdb

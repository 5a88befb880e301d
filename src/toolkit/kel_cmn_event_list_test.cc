/*
 * Checks the event list against the real pool, reading the spare count to learn where a handle
 * came from and where it went. Waits use a time-out of 0, so a test never blocks and the result
 * shows the signal state directly.
 */
#include "toolkit/kel_cmn_event_list.h"

#include <memory>

#include "gtest/gtest.h"
#include "toolkit/kel_cmn_event_pool.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// The variable exists to run the registration during static initialization, before the tests
// start; googletest takes ownership of the environment.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

class KelCmnEventListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // createEventPool keeps an existing pool with its spares, so without this call an earlier
    // test's events would distort the counts.
    destroyEventPool();
    createEventPool();
  }
};

TEST_F(KelCmnEventListTest, AddEventByKind) {
  struct Case {
    bool manualReset;
    bool initialState;
    const Char* name;
    bool pooled;
    int firstWait;   // wait(0) right after adding
    int secondWait;  // and once more
  };
  // A wait result of 0 means signalled. In the second row the first wait uses up the auto-reset
  // signal and the next one times out; in the fourth row the manual-reset event gives 0 twice.
  const Case cases[] = {
      {false, false, nullptr, true, port::kWaitTimeout, port::kWaitTimeout},
      {false, true, OCT_T(""), true, 0, port::kWaitTimeout},
      {false, false, OCT_T("Named"), false, port::kWaitTimeout,
       port::kWaitTimeout},
      {true, true, nullptr, false, 0, 0},
      {true, false, OCT_T("Named"), false, port::kWaitTimeout,
       port::kWaitTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    // A spare in the pool shows whether the list took it.
    giveBackEvent(port::createEvent(false, false));
    ASSERT_EQ(spareEventCount(), 1u);
    {
      KelCmnEventList list;
      EXPECT_EQ(list.addEvent(c.manualReset, c.initialState, c.name), 0);
      // takeEvent prefers a spare, so a pooled row lowers the count from 1 to 0, while createEvent
      // leaves it at 1.
      EXPECT_EQ(spareEventCount(), c.pooled ? 0u : 1u);
      EXPECT_EQ(port::waitForEvent(list.handle(0), 0), c.firstWait);
      EXPECT_EQ(port::waitForEvent(list.handle(0), 0), c.secondWait);
    }
    // Destroyed: the pooled event came back, the other one was closed.
    EXPECT_EQ(spareEventCount(), 1u);
    // Empties the pool again, or the next row would start with two spares and fail its ASSERT.
    port::closeEvent(takeEvent());
  }
}

TEST_F(KelCmnEventListTest, IndexesAccessAndSignals) {
  KelCmnEventList list;
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.handles(), nullptr);
  EXPECT_EQ(list.waitAny(0), port::kWaitFailed);

  EXPECT_EQ(list.addEvent(false, false, nullptr), 0);
  EXPECT_EQ(list.addEvent(true, false, nullptr), 1);
  EXPECT_EQ(list.addEvent(false, false, nullptr), 2);
  ASSERT_EQ(list.count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.handles()[i], list.handle(i));
  EXPECT_EQ(list.handle(-1), nullptr);
  EXPECT_EQ(list.handle(3), nullptr);
  EXPECT_EQ(list.set(3), 0);
  EXPECT_EQ(list.set(-1), 0);

  EXPECT_EQ(list.waitAny(0), port::kWaitTimeout);
  // Event 2 is signalled before event 1, yet the wait reports 1: position decides, not the order
  // of signalling.
  EXPECT_EQ(list.set(2), 1);
  EXPECT_EQ(list.set(1), 1);
  EXPECT_EQ(list.waitAny(0), 1);  // lowest, manual: stays set
  EXPECT_EQ(list.reset(1), 1);
  // The wait that returned 1 left event 2 signalled. This one consumes that signal, so the next
  // wait times out.
  EXPECT_EQ(list.waitAny(0), 2);
  EXPECT_EQ(list.waitAny(0), port::kWaitTimeout);
}

TEST_F(KelCmnEventListTest, CloseOnDestroyKeepsEventsOutOfThePool) {
  {
    KelCmnEventList list;
    list.addEvent(false, false, nullptr);
    list.addEvent(false, false, nullptr);
    // Both handles came from takeEvent; without this call the destructor would give them back and
    // the count would be 2.
    list.closeOnDestroy();
  }
  EXPECT_EQ(spareEventCount(), 0u);
}

}  // namespace
}  // namespace octdb

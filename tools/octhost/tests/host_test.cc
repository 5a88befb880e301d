// The host's side of the interface, driven by a stand-in for the add-on
// that calls back the way the add-on does (and, in some tests, breaks the
// rules on purpose).

#include "host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "console.h"
#include "utf.h"

namespace octhost {
namespace {

// Used only as the simulation's first instant; the expectations are written as offsets from it.
constexpr SimTime kStart = 133590000000000000;

// SetUp points this to the new host's table for each test, so that the free functions below can
// reach the host without the fixture.
const HostCallbackTable* gTable = nullptr;
// The running test's body for the add-on's callback. fakeFire calls it unchecked, and an empty
// std::function throws, so a test must set it before host_->fire.
std::function<void(uint32_t, uint32_t, OCTTriggerRecord*)> gOnFire;

// Accepts the task as a well-behaved add-on would: it echoes the trigger keys, gives back a
// reference for each item and reports slot 1. The arrays behind keysOut and refsOut belong to the
// caller and must already hold triggerCount and itemCount entries, because the function fills them
// and allocates nothing.
OCTRESULT OCT_CALL fakeAddTask(OCTHANDLE, const OCTCHAR*, uint32_t triggerCount,
                               const OCTTriggerDef* triggers, uint32_t itemCount, OCTItem* items,
                               uint32_t* slotOut, uint32_t** keysOut, OCTItem*** refsOut) {
  for (uint32_t i = 0; i < triggerCount; ++i) (*keysOut)[i] = triggers[i].triggerKey;
  // The references are addresses inside the caller's own item array, so they are good only as long
  // as that array is.
  for (uint32_t i = 0; i < itemCount; ++i) (*refsOut)[i] = &items[i];
  *slotOut = 1;
  return OCT_OK;
}

// Does the normal registration first and then raises the first reported key by one. It still
// returns OCT_OK, so the host can notice the mismatch only by comparing keys. At least one trigger
// must have been passed.
OCTRESULT OCT_CALL fakeAddTaskWrongKey(OCTHANDLE h, const OCTCHAR* c, uint32_t tc, const OCTTriggerDef* t,
                                       uint32_t ic, OCTItem* i, uint32_t* s, uint32_t** k, OCTItem*** r) {
  fakeAddTask(h, c, tc, t, ic, i, s, k, r);
  (*k)[0] += 1;
  return OCT_OK;
}

// Runs the test's callback synchronously, inside host_->fire, so the record and its blocks are
// examined while the host is still in the call.
OCTRESULT OCT_CALL fakeFire(uint32_t slot, uint32_t key, OCTTriggerRecord* record) {
  gOnFire(slot, key, record);
  return OCT_OK;
}

// Releases a block as the add-on does: each VARIANT cleared and freed, then
// the arrays, then the header.
void release(OCTItemValues* block) {
  // The loop reads the values array, so that array and the header have to outlive it; freeing from
  // the inside out keeps each pointer readable until it has been used.
  for (int32_t i = 0; i < block->count; ++i) {
    // Two steps are needed: VariantClear releases what the VARIANT owns, such as a BSTR, while the
    // VARIANT's own memory came from the host and goes back through hostFree.
    VariantClear(block->values[i].value);
    gTable->hostFree(block->values[i].value);
  }
  gTable->hostFree(block->items);
  gTable->hostFree(block->reserved);
  gTable->hostFree(block->values);
  gTable->hostFree(block);
}

std::string text(const OCTCHAR* t) { return toUtf8(t); }

// Gives each test a fresh host with a registered task and two firings made in advance. With the
// ramp's start of 80 and step of 5, they lie on either side of the condition's limit of 82. Tests
// hand the firings to host_->fire themselves, so nothing has fired when a test body starts.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> errors;
    // The streamed errors[0] is evaluated only if the assertion fails, so the list may be empty
    // after a good parse.
    ASSERT_TRUE(parseScenario("item Level id=PLC.Level type=r8 sim=ramp start=80 step=5\n"
                              "item Name type=str sim=const value=\"it's\"\n"
                              "variable Shift type=str sim=const value=B\n"
                              "group Both Level Name\n"
                              "condition High Level > 82\n"
                              "trigger levels on=change item=Level {\nSQL\t\tdb\tINSERT\n}\n",
                              "host.scenario", &scenario_, &errors))
        << errors[0];
    host_ = std::make_unique<Host>(scenario_, console_, stats_, "/run/store", "DB\tdb\tDSN\t\tx\r\n",
                                   std::vector<std::string>{scenario_.triggers[0].configText});
    gTable = host_->table();
    library_.addTask = &fakeAddTask;
    library_.fireTrigger = &fakeFire;
    ASSERT_EQ(host_->addTask(library_), OCT_OK);
    Simulation sim(scenario_, kStart);
    // An instant may give no firing or several, so the loop counts firings and not steps. It has
    // no other exit: the scenario must go on producing changes, which the ramp does.
    while (firings_.size() < 2) {
      for (Firing& f : sim.advance()) firings_.push_back(std::move(f));
    }
  }
  // Destroys the host before the other members, and drops the callback, whose captures refer to
  // locals of a test body that has already returned.
  void TearDown() override {
    host_.reset();
    gOnFire = nullptr;
  }

  Scenario scenario_;
  Console console_{Console::Options{-1, false, true, ""}};
  Stats stats_;
  std::unique_ptr<Host> host_;
  Library library_;
  std::vector<Firing> firings_;  // Level 80 at 0 s, 85 at 1 s
};

// What the summary counts, by the add-on's messages: every statement that
// could not run at once is counted once, as stored or as dropped; the store's
// own line about a full store or a failed write is not counted again (the
// manager's line says what became of the statement).
TEST(TraceCount, EachStatementThatCouldNotRunIsCountedOnce) {
  // The level alone does not settle the result: level 1 appears with both None and Dropped, so the
  // wording has to be examined. Two timeout messages differ only in what became of the statement,
  // and only the one that lost it counts.
  const struct {
    uint32_t level;
    const char* text;
    TraceEvent event;
  } cases[] = {
      {2, "Connection: Store statement \"1\": INSERT. \n", TraceEvent::Stored},
      {1, "Connection: Maximum number of storable statements: 3 excedeed !", TraceEvent::None},
      {1, "ConnectionManager: Statement of task L dropped, its store is full: INSERT",
       TraceEvent::Dropped},
      {1, "Connection: Error during store of statement: INSERT !", TraceEvent::None},
      {0, "ConnectionManager: Statement of task L dropped, its store could not write it: INSERT",
       TraceEvent::Dropped},
      {0, "Store File: Could not create file \"\" for writing.\n", TraceEvent::Dropped},
      {1, "ConnectionManager: Statement of task L timed out after 2 s, dropped (no "
          "store-and-forward): INSERT [x]",
       TraceEvent::Dropped},
      {1, "ConnectionManager: Statement of task L timed out after 2 s, kept in the store: INSERT [x]",
       TraceEvent::None},
      {1, "ConnectionManager: Statement of task L still running after 5 s: INSERT", TraceEvent::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyTrace(c.level, c.text), c.event) << c.text;
  }
}

// The tests below call these entries without checking them. The slot must be the 1 that
// fakeAddTask reported, and registering with matching keys must leave no violation.
TEST_F(HostTest, TheTableHasEverythingTheAddOnCalls) {
  EXPECT_NE(gTable->hostTrace, nullptr);
  EXPECT_NE(gTable->hostAlloc, nullptr);
  EXPECT_NE(gTable->hostFree, nullptr);
  EXPECT_NE(gTable->hostEvaluateCondition, nullptr);
  EXPECT_NE(gTable->hostResolvePlaceholder, nullptr);
  EXPECT_NE(gTable->hostGetStoreFolder, nullptr);
  EXPECT_EQ(host_->taskSlot(), 1u);
  EXPECT_EQ(stats_.violations.load(), 0u);
}

// Plays a whole callback in the add-on's role: read the record, evaluate conditions, resolve
// placeholders, fetch the store folder, trace, and return the memory received. The counters are
// compared after the firing, so adding a call inside the lambda usually changes the totals
// expected below.
TEST_F(HostTest, AFiringAsTheAddOnSeesIt) {
  bool fired = false;
  // An ASSERT in here leaves only the lambda, not the test. The fired flag shows that the callback
  // ran at all; without it, a firing that never arrived would skip these checks silently.
  gOnFire = [&](uint32_t slot, uint32_t key, OCTTriggerRecord* record) {
    fired = true;
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(key, scenario_.triggers[0].key);
    EXPECT_EQ(record->triggerType, 1);  // data change
    ASSERT_EQ(record->dataChanged->count, 1);
    EXPECT_EQ(text(record->dataChanged->items[0].itemId), "PLC.Level");
    EXPECT_EQ(text(record->dataChanged->items[0].subscriptionItemName), "Level");
    EXPECT_EQ(record->dataChanged->values[0].value->vt, VT_R8);
    EXPECT_EQ(record->dataChanged->values[0].value->dblVal, 85.0);
    EXPECT_EQ(record->dataChanged->values[0].quality, 0xC0);
    // The timestamp comes as two 32-bit halves. The high one is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    const uint64_t ts = (static_cast<uint64_t>(record->dataChanged->values[0].timestamp.dwHighDateTime) << 32) |
                        record->dataChanged->values[0].timestamp.dwLowDateTime;
    EXPECT_EQ(ts, static_cast<uint64_t>(kStart + kTicksPerSecond));

    // The condition on the data-changed block: 85 > 82.
    EXPECT_EQ(gTable->hostEvaluateCondition(slot, record->triggerContext, OCTTEXT("High"), record->dataChanged), 1);
    EXPECT_EQ(gTable->hostEvaluateCondition(slot, record->triggerContext, OCTTEXT(""), nullptr), 1);
    // An undeclared condition evaluates as false; the zero violations expected at the end show
    // that asking for one is not a breach.
    EXPECT_EQ(gTable->hostEvaluateCondition(slot, record->triggerContext, OCTTEXT("Undeclared"), nullptr), 0);

    // A group: two entries, fan-out flag 1, values of the firing's instant.
    OCTItemValues* block = nullptr;
    // Starts at a value that is neither 0 nor 1, so the 1 expected below proves that the host
    // wrote the flag.
    int32_t fanOut = -1;
    ASSERT_EQ(gTable->hostResolvePlaceholder(slot, record, OCTTEXT("#%-ItemValue%Both-%#"), &block, &fanOut), 1);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->count, 2);
    EXPECT_EQ(fanOut, 1);
    // Entries follow the order in the group's declaration, Level and then Name, so index 0 is the
    // number and index 1 the text.
    EXPECT_EQ(block->values[0].value->dblVal, 85.0);
    ASSERT_EQ(block->values[1].value->vt, VT_BSTR);
    EXPECT_EQ(text(block->values[1].value->bstrVal), "it's");
    // Name is declared without id=, so its name serves as its id too.
    EXPECT_EQ(text(block->items[1].itemId), "Name");
    // The condition's item is not in this block: its value at the firing.
    EXPECT_EQ(gTable->hostEvaluateCondition(slot, record->triggerContext, OCTTEXT("High"), block), 1);
    // A resolved block belongs to the caller. Without this the outstanding count below would not
    // come back to 0.
    release(block);

    // A variable: its item record has an id and no subscription name.
    block = nullptr;
    ASSERT_EQ(gTable->hostResolvePlaceholder(slot, record, OCTTEXT("#%-VariableValue%Shift-%#"), &block, &fanOut), 1);
    ASSERT_EQ(block->count, 1);
    EXPECT_EQ(block->items[0].subscriptionItemName, nullptr);
    EXPECT_EQ(text(block->items[0].itemId), "Shift");
    release(block);

    // Not resolved: nothing handed out.
    block = nullptr;
    // The null set just before makes this meaningful: otherwise the pointer would still hold the
    // released block.
    EXPECT_EQ(gTable->hostResolvePlaceholder(slot, record, OCTTEXT("#%-ItemValue%Nobody-%#"), &block, &fanOut), 0);
    EXPECT_EQ(block, nullptr);

    OCTCHAR* folder = nullptr;
    gTable->hostGetStoreFolder(&folder);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(text(folder), "/run/store");
    // The folder text is also a host allocation that the caller must return.
    gTable->hostFree(folder);
    // Freeing null is allowed: it raises nullFrees and is not a violation.
    gTable->hostFree(nullptr);

    // One message for each outcome, in this order: executed, stored, skipped and dropped. Each
    // counter is expected to reach 1 below. The first message carries the task handle and the
    // others pass null, so both forms are covered.
    gTable->hostTrace(host_->taskHandle(), 2, OCTTEXT("ConnectionManager: Executed statement: INSERT"));
    gTable->hostTrace(nullptr, 2, OCTTEXT("Connection: Store statement \"1\": INSERT. \n"));
    gTable->hostTrace(nullptr, 1, OCTTEXT("ConnectionManager: Condition evaluated as FALSE - could not execute statement: x"));
    gTable->hostTrace(nullptr, 0, OCTTEXT("Store File: Could not create file \"\" for writing.\n"));
  };
  host_->fire(library_, firings_[1]);
  EXPECT_TRUE(fired);
  EXPECT_EQ(stats_.firings.load(), 1u);
  // The group and the variable were answered; the request for Nobody is the one counted as not
  // resolved.
  EXPECT_EQ(stats_.answered.load(), 2u);
  EXPECT_EQ(stats_.notResolved.load(), 1u);
  EXPECT_EQ(stats_.executed.load(), 1u);
  EXPECT_EQ(stats_.stored.load(), 1u);
  EXPECT_EQ(stats_.skipped.load(), 1u);
  EXPECT_EQ(stats_.dropped.load(), 1u);
  EXPECT_EQ(stats_.errors.load(), 1u);
  // The false condition is a routine report, shown as information: no
  // warning.
  EXPECT_EQ(stats_.warnings.load(), 0u);
  // Each statement that could not run at once is stored or dropped.
  EXPECT_EQ(stats_.down.load(), stats_.stored.load() + stats_.dropped.load());
  EXPECT_EQ(stats_.nullFrees.load(), 1u);
  // Two blocks and the folder text were handed out, and all their parts came back.
  EXPECT_EQ(host_->outstanding(), 0);
  EXPECT_EQ(stats_.violations.load(), 0u) << (stats_.violationMessages().empty() ? "" : stats_.violationMessages()[0]);
}

// Evaluates one condition against two firings: 80 > 82 gives 0 and 85 > 82 gives 1. The result
// starts at -1, so a callback that did not run would fail the first check.
TEST_F(HostTest, TheConditionFollowsTheFiringsValues) {
  int32_t result = -1;
  gOnFire = [&](uint32_t slot, uint32_t, OCTTriggerRecord* record) {
    result = gTable->hostEvaluateCondition(slot, record->triggerContext, OCTTEXT("High"), record->dataChanged);
  };
  host_->fire(library_, firings_[0]);  // 80
  EXPECT_EQ(result, 0);
  host_->fire(library_, firings_[1]);  // 85
  EXPECT_EQ(result, 1);
}

TEST_F(HostTest, BreachesAreCounted) {
  // Declared outside the callback because the header is kept past the firing and freed at the end
  // of the test.
  OCTItemValues* block = nullptr;
  gOnFire = [&](uint32_t slot, uint32_t, OCTTriggerRecord* record) {
    int32_t fanOut = 0;
    ASSERT_EQ(gTable->hostResolvePlaceholder(slot, record, OCTTEXT("#%-ItemValue%Level-%#"), &block, &fanOut), 1);
    VariantClear(block->values[0].value);
    gTable->hostFree(block->values[0].value);
    // The pointer is still readable, as the values array is freed only further down; the host gets
    // the same address a second time.
    gTable->hostFree(block->values[0].value);  // twice
    char notOurs[64] = {};
    // An address in the middle of a stack array, which the host must report and not pass on to an
    // allocator.
    gTable->hostFree(notOurs + 32);            // never handed out
    // One call with two breaches: slot 2 where the task has slot 1, and a trigger context that is
    // off by one. Each has its own message below.
    gTable->hostEvaluateCondition(slot + 1, record->triggerContext + 1, OCTTEXT("High"), nullptr);
    record->dataChanged->count = 0;            // the host's block is not the add-on's to change
    gTable->hostFree(block->items);
    gTable->hostFree(block->reserved);
    gTable->hostFree(block->values);
    // The header is left allocated.
  };
  host_->fire(library_, firings_[1]);
  const auto messages = stats_.violationMessages();
  // The messages are joined so that the checks do not depend on the order in which the breaches
  // were reported.
  std::string all;
  for (const auto& m : messages) all += m + "\n";
  EXPECT_NE(all.find("freed before"), std::string::npos) << all;
  EXPECT_NE(all.find("did not hand out"), std::string::npos) << all;
  EXPECT_NE(all.find("task slot 2"), std::string::npos) << all;
  EXPECT_NE(all.find("trigger context"), std::string::npos) << all;
  EXPECT_NE(all.find("changed the data-changed block"), std::string::npos) << all;
  // Only the header remains. Freeing it after the firing has returned still brings the count to 0,
  // so blocks are not tied to the callback's duration.
  EXPECT_EQ(host_->outstanding(), 1);
  gTable->hostFree(block);
  EXPECT_EQ(host_->outstanding(), 0);
}

// SetUp has already registered once with correct keys, so the single violation comes from this
// second call. The scenario's one trigger has key 1, and the fake reports 2.
TEST_F(HostTest, WrongTriggerKeysReportedByAddTask) {
  library_.addTask = &fakeAddTaskWrongKey;
  host_->addTask(library_);
  ASSERT_EQ(stats_.violations.load(), 1u);
  EXPECT_NE(stats_.violationMessages()[0].find("trigger key"), std::string::npos);
}

}  // namespace
}  // namespace octhost

/*
 * Exercises the toolkit's lists and maps through their return values, reference counts and change
 * mark. Items from the fixture keep a creator's reference until the test ends, so an expected
 * count is one plus whatever containers and callers hold. Tests of deletion instead drop the
 * creator's reference after insertion, which leaves the container as sole owner, and watch a
 * counter that each dying item raises. The pointer containers store addresses of plain ints, and
 * the string list is checked for holding copies.
 */
#include "toolkit/kel_cmn_list.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// Runs during static initialization, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

constexpr size_t kNotFound = KelCmnListBase::kNotFound;

// A reference-counted element that counts its deletions.
class Item : public KelCmnObject {
 public:
  explicit Item(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}

 private:
  // Private, so an Item can neither live on the stack nor be deleted directly; the last release()
  // destroys it through the virtual destructor.
  ~Item() override {
    if (deleted_) ++*deleted_;
  }
  std::atomic<int>* deleted_;
};

// Creates items; the fixture holds the creator's references.
class ItemsTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so deleted_ is still alive when these releases
  // delete items.
  ~ItemsTest() override {
    for (Item* item : items_) item->release();
  }
  Item* make() {
    // A new item starts with count 1, and that reference belongs to items_. The returned pointer
    // carries none of its own, so a test must not release it.
    items_.push_back(new Item(&deleted_));
    return items_.back();
  }
  std::vector<Item*> items_;
  std::atomic<int> deleted_{0};
};

using KelCmnListTest = ItemsTest;

TEST_F(KelCmnListTest, HoldsOneReferencePerElement) {
  Item* a = make();
  Item* b = make();
  {
    KelCmnList<Item> list;
    EXPECT_EQ(list.append(a), 1);
    EXPECT_EQ(list.append(b), 1);
    EXPECT_EQ(list.append(a), 1);  // twice: two references
    EXPECT_EQ(a->refCount(), 3);
    EXPECT_EQ(b->refCount(), 2);
    EXPECT_EQ(list.count(), 3u);

    EXPECT_EQ(list.peek(1), b);
    EXPECT_EQ(b->refCount(), 2);  // peek adds none
    Item* got = list.at(1);
    EXPECT_EQ(got, b);
    EXPECT_EQ(b->refCount(), 3);  // at hands out a new one
    got->release();

    // The two entries of a go one at a time: removeAt takes the count from 3 to 2, remove finds
    // the remaining entry and takes it to 1, and a further remove finds nothing.
    EXPECT_EQ(list.removeAt(0), 1);
    EXPECT_EQ(a->refCount(), 2);
    EXPECT_EQ(list.remove(a), 1);
    EXPECT_EQ(a->refCount(), 1);
    EXPECT_EQ(list.remove(a), 0);
  }
  // The list's destructor released b.
  EXPECT_EQ(b->refCount(), 1);
  EXPECT_EQ(deleted_.load(), 0);
}

TEST_F(KelCmnListTest, ElementsOnlyTheListHoldsDieWithIt) {
  std::atomic<int> deleted{0};
  KelCmnList<Item> list;
  for (int i = 0; i < 3; ++i) {
    // Adopts the creation reference and gives it up at the end of each round, after append took
    // its own. Each item is then left with the list's reference alone.
    KelCmnRef<Item> item(new Item(&deleted));
    list.append(item.get());
  }
  EXPECT_EQ(deleted.load(), 0);
  // No other reference exists, so the removal itself deletes the item; clear() then deletes the
  // other two.
  EXPECT_EQ(list.removeAt(1), 1);
  EXPECT_EQ(deleted.load(), 1);
  list.clear();
  EXPECT_EQ(deleted.load(), 3);
  EXPECT_EQ(list.count(), 0u);
}

TEST_F(KelCmnListTest, PositionsAndRefusals) {
  Item* a = make();
  Item* b = make();
  Item* c = make();
  KelCmnList<Item> list;
  // One insertion attempt with its expected result; the steps build on each other, and the remarks
  // show the list after each.
  struct Step {
    size_t index;
    Item* item;
    int result;
  };
  const Step steps[] = {
      {0, a, 1},          // [a]
      {0, b, 1},          // [b a]
      {2, c, 1},          // [b a c]
      {1, c, 1},          // [b c a c]
      {5, a, 0},          // beyond the end
      {kNotFound, b, 1},  // [b c a c b]
      {0, nullptr, 0},
  };
  for (const Step& s : steps)
    EXPECT_EQ(list.insertAt(s.index, s.item), s.result);
  const Item* expected[] = {b, c, a, c, b};
  ASSERT_EQ(list.count(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list.peek(i), expected[i]) << i;
  EXPECT_EQ(list.peek(5), nullptr);
  EXPECT_EQ(list.at(5), nullptr);
  EXPECT_EQ(list.removeAt(5), 0);
  // c stands at positions 1 and 3; the first match is reported.
  EXPECT_EQ(list.indexOf(c), 1u);
  EXPECT_EQ(list.indexOf(make()), kNotFound);
  EXPECT_EQ(list.append(nullptr), 0);

  Item* taken = list.takeAt(2);  // the list's reference goes to the caller
  EXPECT_EQ(taken, a);
  // Creator and caller: taking the element out moves the list's reference without changing the
  // count.
  EXPECT_EQ(a->refCount(), 2);
  taken->release();
  EXPECT_EQ(list.takeAt(9), nullptr);
}

TEST_F(KelCmnListTest, ChangeMarkIsSetByInsertionsAndRemovalsOnly) {
  Item* a = make();
  KelCmnList<Item> list;
  EXPECT_EQ(list.isChanged(), 0);
  list.append(a);
  EXPECT_EQ(list.isChanged(), 1);
  list.clearChanged();
  EXPECT_EQ(list.isChanged(), 0);

  Item* got = list.at(0);
  got->release();
  list.peek(0);
  list.indexOf(a);
  list.count();
  // The list has one element, so index 4 is out of range for both calls, and a refused call must
  // leave the mark alone.
  list.removeAt(4);     // nothing removed
  list.insertAt(4, a);  // nothing inserted
  EXPECT_EQ(list.isChanged(), 0);

  list.remove(a);
  EXPECT_EQ(list.isChanged(), 1);
  list.clearChanged();
  list.clear();  // already empty: no change
  EXPECT_EQ(list.isChanged(), 0);
  list.append(a);
  // Resets the mark set by append, so that the final check sees the effect of clear() alone.
  list.clearChanged();
  list.clear();
  EXPECT_EQ(list.isChanged(), 1);
}

TEST_F(KelCmnListTest, OwnLockIsHeldAcrossOperations) {
  // Without a lock of its own, a list still answers lock and unlock with 1, so callers need no
  // special case.
  KelCmnList<Item> plain;
  EXPECT_EQ(plain.hasLock(), 0);
  EXPECT_EQ(plain.lock(), 1);
  EXPECT_EQ(plain.unlock(), 1);

  Item* a = make();
  KelCmnList<Item> locked(true);
  EXPECT_EQ(locked.hasLock(), 1);
  ASSERT_EQ(locked.lock(), 1);
  locked.append(a);  // the holder may use it (recursive)
  std::atomic<bool> appended{false};
  // A plain int is enough: the other thread writes it and this one reads it after join(), which
  // orders the two.
  int otherTry = -1;
  std::thread other([&] {
    otherTry = locked.lock(0);
    locked.append(a);  // waits for the unlock
    appended = true;
  });
  // Gives the other thread time to reach its blocked append. A slow start cannot fail the test,
  // since the append cannot finish before the unlock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(appended.load());
  EXPECT_EQ(locked.count(), 1u);
  EXPECT_EQ(locked.unlock(), 1);
  other.join();
  EXPECT_EQ(otherTry, 0);
  EXPECT_EQ(locked.count(), 2u);
}

// A reader in the manner of the timer pool's pass: clears the mark, then
// walks the list under its lock and starts over when the mark shows a
// change, while other threads add and remove elements.
TEST_F(KelCmnListTest, ConcurrentChangesUnderTheLock) {
  constexpr int kWriters = 3;
  constexpr int kRounds = 300;
  KelCmnList<Item> list(true);
  std::atomic<bool> writing{true};
  std::atomic<int> deleted{0};
  std::thread reader([&] {
    while (writing) {
      // Cleared before locking: a change that slips in between sets the mark again, so the walk
      // stops before its first element and the outer loop starts over.
      list.clearChanged();
      list.lock();
      for (size_t i = 0; i < list.count() && !list.isChanged(); ++i) {
        // peek adds no reference, so the pointer is good only while the lock keeps writers from
        // removing the item.
        EXPECT_NE(list.peek(i), nullptr);
      }
      list.unlock();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        KelCmnRef<Item> item(new Item(&deleted));
        EXPECT_EQ(list.append(item.get()), 1);
        // Even rounds remove their item again, and it dies with the local reference. With 300
        // rounds that is 150 per writer, so three writers leave 450 items listed and 450 deleted.
        if (i % 2 == 0) {
          EXPECT_EQ(list.remove(item.get()), 1);
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  // Set once the writers are done, so the reader keeps walking throughout their changes.
  writing = false;
  reader.join();
  EXPECT_EQ(list.count(), static_cast<size_t>(kWriters * kRounds / 2));
  EXPECT_EQ(deleted.load(), kWriters * kRounds / 2);
  list.clear();
  EXPECT_EQ(deleted.load(), kWriters * kRounds);
}

TEST(KelCmnPointerListTest, StoresPointersWithoutOwnership) {
  int x = 1, y = 2;
  KelCmnPointerList<int> list(true);
  EXPECT_EQ(list.append(&x), 1);
  EXPECT_EQ(list.insertAt(0, &y), 1);
  EXPECT_EQ(list.at(0), &y);
  EXPECT_EQ(list.indexOf(&x), 1u);
  EXPECT_EQ(list.remove(&y), 1);
  EXPECT_EQ(list.count(), 1u);
  list.clear();
  EXPECT_EQ(x, 1);  // untouched
}

using KelCmnMapTest = ItemsTest;

TEST_F(KelCmnMapTest, StringMapInsertRefusesExistingKeys) {
  Item* a = make();
  Item* b = make();
  KelCmnStringMap<Item> map(true);
  EXPECT_EQ(map.insert(OCT_T("task"), a), 1);
  EXPECT_EQ(map.insert(OCT_T("task"), b), 0);  // exists: refused, no ref
  EXPECT_EQ(b->refCount(), 1);
  EXPECT_EQ(map.insert(OCT_T("Task"), b), 1);  // letter case counts
  EXPECT_EQ(map.insert(OCT_T("empty"), nullptr), 0);
  EXPECT_EQ(map.count(), 2u);
  EXPECT_EQ(a->refCount(), 2);

  Item* found = map.find(OCT_T("task"));
  EXPECT_EQ(found, a);
  EXPECT_EQ(a->refCount(), 3);  // a new reference for the caller
  found->release();
  EXPECT_EQ(map.peek(OCT_T("Task")), b);
  EXPECT_EQ(b->refCount(), 2);
  // Matches neither "task" nor "Task", as keys are compared exactly.
  EXPECT_EQ(map.find(OCT_T("TASK")), nullptr);
  EXPECT_EQ(map.contains(OCT_T("Task")), 1);

  EXPECT_EQ(map.remove(OCT_T("task")), 1);
  EXPECT_EQ(a->refCount(), 1);
  EXPECT_EQ(map.remove(OCT_T("task")), 0);
  Item* taken = map.take(OCT_T("Task"));
  EXPECT_EQ(taken, b);
  EXPECT_EQ(b->refCount(), 2);  // the map's reference, now the caller's
  taken->release();
  EXPECT_EQ(map.count(), 0u);
  EXPECT_EQ(map.take(OCT_T("Task")), nullptr);
}

TEST_F(KelCmnMapTest, KeyMapKeepsInsertionOrderAcrossRemovals) {
  KelCmnKeyMap<Item> map;
  // Removing 7 and 99 leaves 50, 1000, 3, so 1000 moves from position 2 to 1 and 3 from 3 to 2.
  // The key index must follow these shifts.
  std::vector<uint32_t> keys = {50, 7, 1000, 3, 99};
  for (uint32_t k : keys) ASSERT_EQ(map.insert(k, make()), 1);
  ASSERT_EQ(map.remove(7), 1);
  ASSERT_EQ(map.remove(99), 1);
  ASSERT_EQ(map.insert(7, make()), 1);  // goes to the end
  const uint32_t expected[] = {50, 1000, 3, 7};
  ASSERT_EQ(map.count(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(map.keyAt(i), expected[i]);
    // Look-up by key still finds the entry at its new position.
    EXPECT_EQ(map.peek(expected[i]), map.peekAt(i));
  }
  EXPECT_EQ(map.keyAt(4), 0u);
  EXPECT_EQ(map.peekAt(4), nullptr);
  Item* first = map.at(0);
  EXPECT_EQ(first->refCount(), 3);  // creator, map, caller
  first->release();
}

TEST_F(KelCmnMapTest, DestroyingTheMapReleasesItsReferences) {
  std::atomic<int> deleted{0};
  {
    KelCmnKeyMap<Item> map;
    for (uint32_t k = 1; k <= 3; ++k) {
      KelCmnRef<Item> item(new Item(&deleted));
      map.insert(k, item.get());
    }
    EXPECT_EQ(deleted.load(), 0);
    // The map holds the sole reference, so this deletes item 2 at once; the other two die at the
    // end of the scope.
    map.remove(2);
    EXPECT_EQ(deleted.load(), 1);
  }
  EXPECT_EQ(deleted.load(), 3);
}

TEST(KelCmnPointerMapTest, StoresPointersWithoutOwnership) {
  int x = 1, y = 2;
  KelCmnStringPointerMap<int> byName;
  EXPECT_EQ(byName.insert(OCT_T("x"), &x), 1);
  EXPECT_EQ(byName.insert(OCT_T("x"), &y), 0);
  EXPECT_EQ(byName.find(OCT_T("x")), &x);
  EXPECT_EQ(byName.keyAt(0), KelCmnString(OCT_T("x")));
  KelCmnKeyPointerMap<int> byKey;
  EXPECT_EQ(byKey.insert(1, &y), 1);
  EXPECT_EQ(byKey.take(1), &y);
  EXPECT_EQ(byKey.count(), 0u);
}

TEST(KelCmnStringListTest, OrderedCopiesOfTexts) {
  KelCmnStringList list;
  Char buffer[] = OCT_T("#%-ItemValue-%#");
  EXPECT_EQ(list.append(buffer), 1);
  buffer[0] = u'X';  // the list has its own copy
  EXPECT_EQ(list.append(OCT_T("Second")), 1);
  EXPECT_EQ(list.insertAt(0, OCT_T("first")), 1);
  EXPECT_EQ(list.insertAt(9, OCT_T("late")), 0);
  ASSERT_EQ(list.count(), 3u);
  EXPECT_EQ(list.at(1), KelCmnString(OCT_T("#%-ItemValue-%#")));
  // Position 3 is just past the end: at gives an empty string there, peek a null pointer.
  EXPECT_EQ(list.at(3), KelCmnString());
  EXPECT_EQ(list.peek(3), nullptr);
  EXPECT_EQ(list.peek(2)->str(), OCT_T("Second"));

  EXPECT_EQ(list.indexOf(OCT_T("second")), kNotFound);  // case-sensitive
  EXPECT_EQ(list.indexOfNoCase(OCT_T("second")), 2u);
  EXPECT_EQ(list.contains(OCT_T("first")), 1);
  EXPECT_EQ(list.indexOf(static_cast<const Char*>(nullptr)), kNotFound);

  list.clearChanged();
  EXPECT_EQ(list.removeAt(0), 1);
  EXPECT_EQ(list.isChanged(), 1);
  EXPECT_EQ(list.removeAt(5), 0);
  // The former second entry has moved down to position 0.
  EXPECT_EQ(list.at(0).str(), OCT_T("#%-ItemValue-%#"));
  list.clear();
  EXPECT_EQ(list.count(), 0u);
}

}  // namespace
}  // namespace octdb

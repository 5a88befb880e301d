/*
 * Plays the host for tests: static callbacks in table_ answer condition, placeholder and store
 * folder requests from data a test has set, and record the requests for later checks. They receive
 * no object pointer, so they find the living TestHost through gTestHost. The mutex guards the data
 * and records, which lets a test change or read them while callbacks run on other threads. Blocks
 * answering placeholders are built with allocateOwn and handed to the caller; those of
 * makeChangedBlock stay owned by the host until it is destroyed.
 */
#include "testing/test_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "port/oleauto.h"
#include "port/time.h"

namespace octdb::testing {

namespace {

// Null while no TestHost lives; the callbacks then give 0 or no folder.
std::atomic<TestHost*> gTestHost{nullptr};

constexpr WStringView kStart = OCT_T("#%-");
constexpr WStringView kEnd = OCT_T("-%#");

// The pieces of a placeholder text between its markers, cut at '%' with
// empty pieces skipped (as the add-on reads them).
std::vector<WString> placeholderPieces(WString text) {
  // The markers contain '%' themselves, so they must go before the text is cut.
  // "#%-X%Line.Counter-%#" becomes "X%Line.Counter" and gives the pieces "X" and "Line.Counter".
  for (WStringView marker : {kStart, kEnd}) {
    size_t at;
    while ((at = text.find(marker)) != WString::npos) {
      text.erase(at, marker.size());
    }
  }
  std::vector<WString> pieces;
  size_t begin = 0;
  // Ends for any text: the last piece sets begin to size + 1. An empty text gives no pieces.
  while (begin <= text.size()) {
    size_t end = text.find(OCT_T('%'), begin);
    if (end == WString::npos) end = text.size();
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

}  // namespace

TestHost::TestHost() {
  TestHost* expected = nullptr;
  // Claims the slot atomically, so a second instance stops the test run instead of taking over the
  // first one's callbacks.
  if (!gTestHost.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "TestHost: only one instance may exist at a time\n");
    std::abort();
  }
  table_.hostEvaluateCondition = &TestHost::onEvaluateCondition;
  table_.hostResolvePlaceholder = &TestHost::onResolvePlaceholder;
  table_.hostGetStoreFolder = &TestHost::onGetStoreFolder;
}

TestHost::~TestHost() {
  // Cleared first, so a callback that starts from here on finds no host. One already running still
  // uses this object and must have ended before.
  gTestHost.store(nullptr);
  for (auto& entry : items_) VariantClear(&entry.second->value);
  // Only the variants need clearing by hand, since they may own strings; the vectors free the
  // rest.
  for (auto& block : changedBlocks_) {
    for (VARIANT& v : block->variants) VariantClear(&v);
  }
}

VARIANT TestHost::i4(int32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT TestHost::i8(int64_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I8;
  v.llVal = value;
  return v;
}

VARIANT TestHost::r8(double value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

VARIANT TestHost::boolean(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so the bool cannot be assigned directly.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// The variant owns the new string until VariantClear. Passing it to setItem hands that duty to the
// host; otherwise the caller has to clear it.
VARIANT TestHost::text(const WString& value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(value.c_str());
  return v;
}

VARIANT TestHost::empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

FILETIME TestHost::fileTime(int year, int month, int day, int hour,
                            int minute, int second, int millisecond) {
  SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(year);
  st.wMonth = static_cast<uint16_t>(month);
  st.wDay = static_cast<uint16_t>(day);
  st.wHour = static_cast<uint16_t>(hour);
  st.wMinute = static_cast<uint16_t>(minute);
  st.wSecond = static_cast<uint16_t>(second);
  st.wMilliseconds = static_cast<uint16_t>(millisecond);
  FILETIME ft{0, 0};
  port::systemTimeToFileTime(st, &ft);
  return ft;
}

// Takes over value without copying it, so the caller must neither clear it nor pass it for a
// second item.
void TestHost::setItem(const WString& itemId, const WString& subscriptionName,
                       VARIANT value, uint16_t quality, FILETIME timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new id gives an empty slot. For a known id the old value is cleared before it is replaced,
  // or its string would leak.
  auto& slot = items_[itemId];
  if (slot) {
    VariantClear(&slot->value);
  } else {
    slot = std::make_unique<Item>();
    slot->itemId = itemId;
  }
  // The texts keep their storage while the item lives, since blocks point
  // at them; a new subscription name is only taken for a new item.
  if (slot->subscriptionName.empty()) slot->subscriptionName = subscriptionName;
  slot->value = value;
  slot->quality = quality;
  slot->timestamp = timestamp;
}

// Ids are looked up when a request comes, so a group may name items that are set later. Setting
// the same name again replaces the group.
void TestHost::setGroup(const WString& name, std::vector<WString> itemIds,
                        int32_t fanOutFlag) {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_[name] = Group{std::move(itemIds), fanOutFlag};
}

void TestHost::setCondition(const WString& name, int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  conditions_[name] = result;
}

// A result set here takes precedence over the one setCondition gives for the same name.
void TestHost::setConditionForItem(const WString& name, const WString& itemId,
                                   int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  itemConditions_[{name, itemId}] = result;
}

void TestHost::setDefaultConditionResult(int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultConditionResult_ = result;
}

void TestHost::setStoreFolder(const WString& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  storeFolder_ = folder;
}

void TestHost::setResolveHook(std::function<void(const WString&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  resolveHook_ = std::move(hook);
}

std::vector<WString> TestHost::placeholderRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<TestHost::ConditionCall> TestHost::conditionCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conditionCalls_;
}

size_t TestHost::conditionCallCount(const WString& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Counts exact matches of the name since the last clearRecords.
  for (const auto& call : conditionCalls_) n += call.name == name ? 1 : 0;
  return n;
}

uint64_t TestHost::storeFolderCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storeFolderCalls_;
}

uint64_t TestHost::blocksHandedOut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocksHandedOut_;
}

void TestHost::clearRecords() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    conditionCalls_.clear();
    storeFolderCalls_ = 0;
    blocksHandedOut_ = 0;
  }
  clearTraces();
}

// Zeroes the record first, so fields not set here are null or 0. The texts are pointers into the
// Item, not copies, so the record is valid only while the item lives; an empty text becomes null.
void TestHost::fillItem(OCTItem* out, const Item& item) {
  std::memset(out, 0, sizeof(*out));
  out->itemId = item.itemId.empty() ? nullptr : item.itemId.c_str();
  out->subscriptionItemName =
      item.subscriptionName.empty() ? nullptr : item.subscriptionName.c_str();
}

// Ids that match no item are skipped, so count can be lower than the number of ids asked for; an
// id given twice appears twice.
OCTItemValues* TestHost::makeChangedBlock(
    const std::vector<WString>& itemIds) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto block = std::make_unique<ChangedBlock>();
  std::vector<const Item*> found;
  for (const WString& id : itemIds) {
    if (const Item* item = findItem(id)) found.push_back(item);
  }
  for (const Item* item : found) {
    OCTItem record;
    fillItem(&record, *item);
    block->items.push_back(record);
    VARIANT v;
    VariantInit(&v);
    // A deep copy, so a later setItem changes neither the value nor the string in this block.
    VariantCopy(&v, const_cast<VARIANT*>(&item->value));
    block->variants.push_back(v);
    block->reserved.push_back(0);
  }
  // The values point into variants, which no longer grows.
  for (size_t i = 0; i < found.size(); ++i) {
    OCTItemValue value{};
    value.value = &block->variants[i];
    value.quality = found[i]->quality;
    value.timestamp = found[i]->timestamp;
    block->values.push_back(value);
  }
  block->header.count = static_cast<int32_t>(block->items.size());
  // An empty block has count 0 and null arrays.
  block->header.items = block->items.empty() ? nullptr : block->items.data();
  block->header.values = block->values.empty() ? nullptr : block->values.data();
  block->header.reserved =
      block->reserved.empty() ? nullptr : block->reserved.data();
  // The header lies inside the heap block, so its address stays valid when the owning pointer
  // moves into changedBlocks_.
  OCTItemValues* header = &block->header;
  changedBlocks_.push_back(std::move(block));
  return header;
}

// An item id wins over an equal subscription name; the names are searched only when no id matches.
// The caller must hold mutex_, because the pointer leads into items_.
const TestHost::Item* TestHost::findItem(const WString& name) const {
  auto it = items_.find(name);
  if (it != items_.end()) return it->second.get();
  for (const auto& entry : items_) {
    if (!entry.second->subscriptionName.empty() &&
        entry.second->subscriptionName == name) {
      return entry.second.get();
    }
  }
  return nullptr;
}

bool TestHost::lookUp(const WString& request, std::vector<const Item*>* found,
                      int32_t* fanOutFlag) const {
  const std::vector<WString> pieces = placeholderPieces(request);
  // The name is the second piece; the first and those after the second are ignored. With fewer
  // than two the request is unresolved.
  if (pieces.size() < 2) return false;
  const WString& name = pieces[1];
  // A group hides an item of the same name. It resolves even when none of its ids is known, which
  // gives an empty list and still true.
  auto group = groups_.find(name);
  if (group != groups_.end()) {
    for (const WString& id : group->second.itemIds) {
      if (const Item* item = findItem(id)) found->push_back(item);
    }
    *fanOutFlag = group->second.fanOutFlag;
    return true;
  }
  const Item* item = findItem(name);
  if (item == nullptr) return false;
  // A single item leaves *fanOutFlag alone, so the caller has to preset it.
  found->push_back(item);
  return true;
}

// Unlike a changed block, each array and each VARIANT is an allocation of its own from
// allocateOwn. Failure of the first gives null; a later one aborts, so no half-built block is
// returned.
OCTItemValues* TestHost::makeBlock(const std::vector<const Item*>& items) {
  const uint32_t count = static_cast<uint32_t>(items.size());
  auto* block =
      static_cast<OCTItemValues*>(allocateOwn(sizeof(OCTItemValues)));
  if (block == nullptr) return nullptr;
  block->count = static_cast<int32_t>(count);
  block->items = static_cast<OCTItem*>(allocateOwn(count * sizeof(OCTItem)));
  block->values =
      static_cast<OCTItemValue*>(allocateOwn(count * sizeof(OCTItemValue)));
  block->reserved =
      static_cast<uint32_t*>(allocateOwn(count * sizeof(uint32_t)));
  if (block->items == nullptr || block->values == nullptr ||
      block->reserved == nullptr) {
    std::abort();  // the test machine is out of memory
  }
  for (uint32_t i = 0; i < count; ++i) {
    fillItem(&block->items[i], *items[i]);
    block->reserved[i] = 0;
    OCTItemValue& value = block->values[i];
    std::memset(&value, 0, sizeof(value));
    value.value = static_cast<VARIANT*>(allocateOwn(sizeof(VARIANT)));
    if (value.value == nullptr) std::abort();
    // VariantCopy clears its target first, so the fresh memory must be a valid empty variant
    // before the copy.
    VariantInit(value.value);
    VariantCopy(value.value, const_cast<VARIANT*>(&items[i]->value));
    value.quality = items[i]->quality;
    value.timestamp = items[i]->timestamp;
  }
  return block;
}

int32_t OCT_CALL TestHost::onEvaluateCondition(uint32_t taskSlot,
                                               uint32_t triggerContext,
                                               const OCTCHAR* conditionName,
                                               OCTItemValues* values) {
  TestHost* host = gTestHost.load();
  if (host == nullptr) return 0;
  std::lock_guard<std::mutex> lock(host->mutex_);
  ConditionCall call;
  call.taskSlot = taskSlot;
  call.triggerContext = triggerContext;
  call.name = conditionName != nullptr ? WString(conditionName) : WString();
  // Only the address of the block is kept; count and ids are copied so that a test can check them
  // after the block is gone.
  call.block = values;
  if (values != nullptr) {
    call.count = values->count;
    for (int32_t i = 0; i < values->count && values->items != nullptr; ++i) {
      const OCTCHAR* id = values->items[i].itemId;
      call.itemIds.push_back(id != nullptr ? WString(id) : WString());
    }
  }
  auto it = host->conditions_.find(call.name);
  int32_t result = it != host->conditions_.end()
                       ? it->second
                       : host->defaultConditionResult_;
  // The first item in block order with a result of its own decides. If the condition gives 1 by
  // name and 0 for item B, a block of A and B gives 0.
  for (const WString& id : call.itemIds) {
    auto byItem = host->itemConditions_.find({call.name, id});
    if (byItem != host->itemConditions_.end()) {
      result = byItem->second;
      break;
    }
  }
  // Moves call away, so this has to follow the lookups that use its name and ids.
  host->conditionCalls_.push_back(std::move(call));
  return result;
}

int32_t OCT_CALL TestHost::onResolvePlaceholder(uint32_t /*taskSlot*/,
                                                OCTTriggerRecord* /*trigger*/,
                                                const OCTCHAR* placeholder,
                                                OCTItemValues** valuesOut,
                                                int32_t* fanOutOut) {
  TestHost* host = gTestHost.load();
  if (host == nullptr || valuesOut == nullptr) return 0;
  const WString request =
      placeholder != nullptr ? WString(placeholder) : WString();
  std::function<void(const WString&)> hook;
  {
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->requests_.push_back(request);
    // The hook is copied under the lock but run without it, so it may call setItem and the other
    // setters, which lock the same mutex. What it changes already counts for this request, since
    // the lookup comes after.
    hook = host->resolveHook_;
  }
  if (hook) hook(request);

  std::lock_guard<std::mutex> lock(host->mutex_);
  int32_t fanOut = 0;
  std::vector<const Item*> items;
  // An unresolved request returns 0 and leaves both outputs untouched, though it has been recorded
  // above.
  if (!host->lookUp(request, &items, &fanOut)) return 0;
  OCTItemValues* block = host->makeBlock(items);
  if (block == nullptr) return 0;
  // Counts only blocks really handed out, so it can be lower than the number of requests.
  ++host->blocksHandedOut_;
  *valuesOut = block;
  if (fanOutOut != nullptr) *fanOutOut = fanOut;
  return 1;
}

void OCT_CALL TestHost::onGetStoreFolder(OCTCHAR** folderOut) {
  TestHost* host = gTestHost.load();
  if (folderOut == nullptr) return;
  *folderOut = nullptr;
  if (host == nullptr) return;
  std::lock_guard<std::mutex> lock(host->mutex_);
  // Counted even when no folder is set and the caller gets null.
  ++host->storeFolderCalls_;
  if (host->storeFolder_.empty()) return;
  // Includes the terminating zero, which memcpy copies along: a folder of four units takes five.
  const size_t units = host->storeFolder_.size() + 1;
  auto* text = static_cast<OCTCHAR*>(
      host->allocateOwn(static_cast<uint32_t>(units * sizeof(OCTCHAR))));
  if (text == nullptr) return;
  std::memcpy(text, host->storeFolder_.c_str(), units * sizeof(OCTCHAR));
  *folderOut = text;
}

}  // namespace octdb::testing

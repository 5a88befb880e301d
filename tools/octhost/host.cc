/*
 * Plays the data gateway towards the add-on. The constructor turns the scenario into the item,
 * trigger and text records the interface wants, addTask hands them over and checks what comes
 * back, and fire passes in one firing at a time. While OCTFireTrigger runs, the add-on calls the
 * static callbacks, which find the host through gHost and the firing through two thread-local
 * pointers that fire sets and clears, so conditions and placeholders are answered only on a firing
 * thread. Counts and breaches go to the shared Stats. The registry of memory blocks is
 * process-wide and outlives a Host.
 */
#include "host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace octhost {

namespace {

// Set by the constructor and cleared by the destructor. While it is null the callbacks return
// without an answer, except that hostAlloc and hostFree still serve memory, uncounted.
std::atomic<Host*> gHost{nullptr};

// The blocks hostAlloc handed out and hostFree has not taken back; hostFree
// recognises a foreign or repeated free without touching the memory.
std::mutex gBlocksMutex;
std::unordered_set<void*> gBlocks;
// Blocks freed before, so that a second free can be told from a foreign
// one (bounded: the oldest are forgotten).
std::unordered_map<void*, uint64_t> gFreed;  // block -> when it was freed
// Oldest first, one pair for each free. The number tells a current pair from a stale one: a block
// freed as number 5, handed out again and freed as number 9 has two pairs here, and dropping the
// first must not erase the gFreed entry that now says 9.
std::deque<std::pair<void*, uint64_t>> gFreedOrder;
// Guarded by gBlocksMutex like the containers above; the first free gets number 1.
uint64_t gFreeCount = 0;
constexpr size_t kFreedRemembered = 4096;

// The trigger record octhost passes: the add-on's 12 bytes and the host's
// own data behind them.
struct HostTriggerRecord {
  // The add-on receives the address of this member, and onResolvePlaceholder compares the pointer
  // it gets back with it.
  OCTTriggerRecord head;
  uint32_t magic;
  const Firing* firing;
};
constexpr uint32_t kRecordMagic = 0x46495245;  // "FIRE"

// The firing in progress on this thread.
thread_local const Firing* tFiring = nullptr;
// Set and cleared together with tFiring, so a callback that has found tFiring non-null may
// dereference this one too.
thread_local const HostTriggerRecord* tRecord = nullptr;

}  // namespace

// triggerTexts must hold one text for each scenario trigger, in the same order. The records built
// here point into other members (strings, texts, taskItems_), so each container is filled
// completely, or has stable addresses, before a pointer into it is taken. The scenario, console
// and stats are kept by reference and must outlive the host.
Host::Host(const Scenario& scenario, Console& console, Stats& stats,
           const std::string& storeFolder, const std::string& configText,
           const std::vector<std::string>& triggerTexts)
    : scenario_(scenario), console_(console), stats_(stats) {
  Host* expected = nullptr;
  // A second Host would take over the callbacks of the first, so the process ends here instead.
  if (!gHost.compare_exchange_strong(expected, this)) std::abort();
  table_.hostTrace = &Host::onTrace;
  table_.hostAlloc = &Host::onAlloc;
  table_.hostFree = &Host::onFree;
  table_.hostEvaluateCondition = &Host::onEvaluateCondition;
  table_.hostResolvePlaceholder = &Host::onResolvePlaceholder;
  table_.hostGetStoreFolder = &Host::onGetStoreFolder;
  storeFolder_ = toUtf16(storeFolder);
  configText_ = toUtf16(configText);
  for (const std::string& t : triggerTexts) triggerTexts_.push_back(toUtf16(t));

  // SIZE_MAX marks a variable, which has no place in taskItems_. Items A, variable V and B give 0,
  // SIZE_MAX and 1.
  taskItemIndex_.assign(scenario.items.size(), SIZE_MAX);
  for (size_t i = 0; i < scenario.items.size(); ++i) {
    const ItemDecl& decl = scenario.items[i];
    // Growing a deque at its end leaves the earlier elements where they are. The host context and
    // the string pointers set below depend on that, as a short string may keep its characters
    // inside the object itself.
    ItemRecord& r = records_.emplace_back();
    r.name = toUtf16(decl.name);
    r.id = toUtf16(decl.id);
    r.item.hostContext = &r;
    r.item.subscriptionItemName = decl.name.empty() ? nullptr : r.name.c_str();
    r.item.itemId = decl.id.empty() ? nullptr : r.id.c_str();
    r.item.hostData[0] = static_cast<uint32_t>(i);
    if (!decl.variable) {
      taskItemIndex_[i] = taskItems_.size();
      // This is a copy, but its pointers still lead to the entry in records_, so itemMatches can
      // recognise it by hostContext.
      taskItems_.push_back(r.item);
    }
  }
  // Runs after the loop over the items because it takes addresses in taskItems_, which a later
  // push_back could move.
  for (size_t t = 0; t < scenario.triggers.size(); ++t) {
    const TriggerDecl& decl = scenario.triggers[t];
    OCTTriggerDef def{};
    def.triggerKey = decl.key;
    def.triggerConfig = triggerTexts_[t].c_str();
    def.item = decl.item ? &taskItems_[taskItemIndex_[*decl.item]] : nullptr;
    triggerDefs_.push_back(def);
  }
}

// The add-on has to be terminated before this, since its later callbacks would find no host to
// answer them.
Host::~Host() { gHost.store(nullptr); }

// The checks read the two vectors made here, so the add-on has to write the keys and item
// addresses into them. A breach is only counted and the call still succeeds; on a failed call
// nothing is checked and taskSlot_ keeps its value.
OCTRESULT Host::addTask(const Library& library) {
  std::vector<uint32_t> keys(triggerDefs_.size(), 0);
  std::vector<OCTItem*> refs(taskItems_.size(), nullptr);
  uint32_t* keysOut = keys.data();
  OCTItem** refsOut = refs.data();
  uint32_t slot = 0;
  const OCTRESULT result = library.addTask(
      taskHandle(), configText_.c_str(), static_cast<uint32_t>(triggerDefs_.size()),
      triggerDefs_.data(), static_cast<uint32_t>(taskItems_.size()), taskItems_.data(), &slot,
      &keysOut, &refsOut);
  if (result != OCT_OK) return result;
  // Stored before the range check: even a slot outside 1 to 256 is the one used for firing and
  // expected back in the callbacks.
  taskSlot_ = slot;
  if (slot < 1 || slot > 256) stats_.violation("OCTAddTask gave the task slot " + std::to_string(slot));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != triggerDefs_[i].triggerKey) {
      stats_.violation("OCTAddTask reported trigger key " + std::to_string(keys[i]) + " for " +
                       scenario_.triggers[i].name + " (key " +
                       std::to_string(triggerDefs_[i].triggerKey) + ")");
    }
  }
  for (size_t i = 0; i < refs.size(); ++i) {
    if (refs[i] != &taskItems_[i]) {
      stats_.violation("OCTAddTask did not report the address of item " + std::to_string(i));
    }
  }
  return result;
}

// Needs the slot from addTask. All that the add-on is shown lives in locals of this call, so its
// pointers end with the return. The callbacks for this firing run inside library.fireTrigger, on
// this same thread.
void Host::fire(const Library& library, const Firing& firing) {
  const TriggerDecl& trigger = scenario_.triggers[firing.trigger];
  // The data-changed block belongs to the host for the whole firing.
  const size_t n = firing.data.size();
  // Sized once and not resized afterwards, because values[i] points at variants[i] and the add-on
  // holds pointers to all four arrays.
  std::vector<OCTItem> items(n);
  std::vector<OCTItemValue> values(n);
  std::vector<VARIANT> variants(n);
  std::vector<uint32_t> reserved(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Sample& s = *firing.data[i];
    items[i] = records_[s.item].item;
    toVariant(s.value, scenario_.items[s.item].type, &variants[i]);
    values[i].value = &variants[i];
    values[i].quality = s.quality;
    // The 64-bit timestamp is split into halves: 0x0000000500000007 gives low 7 and high 5.
    values[i].timestamp.dwLowDateTime = static_cast<uint32_t>(static_cast<uint64_t>(s.timestamp));
    values[i].timestamp.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(s.timestamp) >> 32);
  }
  OCTItemValues dataChanged{};
  dataChanged.count = static_cast<int32_t>(n);
  dataChanged.items = n > 0 ? items.data() : nullptr;
  dataChanged.values = n > 0 ? values.data() : nullptr;
  dataChanged.reserved = n > 0 ? reserved.data() : nullptr;

  HostTriggerRecord record{};
  record.head.triggerType = trigger.mode == TriggerMode::Change ? 1 : 2;
  // Only the low 32 bits of the sequence number fit; onEvaluateCondition cuts the number the same
  // way before it compares.
  record.head.triggerContext = static_cast<uint32_t>(firing.sequence);
  record.head.dataChanged = &dataChanged;
  record.magic = kRecordMagic;
  record.firing = &firing;

  // Set just around the call, so a callback from another thread, or after the return, sees null
  // and is reported as a breach.
  tFiring = &firing;
  tRecord = &record;
  library.fireTrigger(taskSlot_, trigger.key, &record.head);
  tFiring = nullptr;
  tRecord = nullptr;
  // Counted after the return, so a firing still inside the add-on is not included.
  stats_.firings.fetch_add(1);

  if (dataChanged.count != static_cast<int32_t>(n) ||
      dataChanged.items != (n > 0 ? items.data() : nullptr) ||
      dataChanged.values != (n > 0 ? values.data() : nullptr)) {
    stats_.violation("OCTFireTrigger changed the data-changed block of trigger " + trigger.name);
  }
  for (size_t i = 0; i < n; ++i) {
    // Compares the pointer and the type of each value, not its contents.
    if (values[i].value != &variants[i] ||
        variants[i].vt != variantType(scenario_.items[firing.data[i]->item].type)) {
      stats_.violation("OCTFireTrigger changed a value of the data-changed block of trigger " +
                       trigger.name);
      // Stops at the first difference, so one firing reports at most one changed value.
      break;
    }
  }
  // Comes after the type check, because VariantClear resets vt to empty.
  for (VARIANT& v : variants) VariantClear(&v);
}

// The two counters are read one after the other, so the result is exact only while no callback
// runs. It is signed because a block allocated while no host existed counts only when it is freed.
int64_t Host::outstanding() const {
  return static_cast<int64_t>(stats_.allocations.load()) - static_cast<int64_t>(stats_.frees.load());
}

// Remembers up to 200 keys; once the list is full, a new key warns every time. The lock is
// released before the console is called.
void Host::warnOnce(const std::string& key, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(onceMutex_);
    for (const std::string& k : warned_) {
      if (k == key) return;
    }
    if (warned_.size() < 200) warned_.push_back(key);
  }
  console_.warn(text);
}

// Tries the context pointer first, then the id, then the name, so a record that lost its context
// can still be matched by text. An empty id or name in the declaration matches nothing.
bool Host::itemMatches(const OCTItem& record, size_t item) const {
  const ItemDecl& decl = scenario_.items[item];
  if (record.hostContext == &records_[item]) return true;
  if (record.itemId != nullptr && !decl.id.empty() && toUtf8(record.itemId) == decl.id) return true;
  return record.subscriptionItemName != nullptr && !decl.name.empty() &&
         toUtf8(record.subscriptionItemName) == decl.name;
}

// The add-on owns the result and has to return each part through hostFree. One entry takes five
// blocks (the head, three arrays and a VARIANT), two take six, and an empty list just the head.
OCTItemValues* Host::makeBlock(const std::vector<Entry>& entries) {
  const size_t n = entries.size();
  auto* block = static_cast<OCTItemValues*>(onAlloc(sizeof(OCTItemValues)));
  block->count = static_cast<int32_t>(n);
  block->items = nullptr;
  block->values = nullptr;
  block->reserved = nullptr;
  if (n == 0) return block;
  block->items = static_cast<OCTItem*>(onAlloc(static_cast<uint32_t>(n * sizeof(OCTItem))));
  block->values = static_cast<OCTItemValue*>(onAlloc(static_cast<uint32_t>(n * sizeof(OCTItemValue))));
  block->reserved = static_cast<uint32_t*>(onAlloc(static_cast<uint32_t>(n * sizeof(uint32_t))));
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    auto* v = static_cast<VARIANT*>(onAlloc(sizeof(VARIANT)));
    OCTItemValue& out = block->values[i];
    std::memset(&out, 0, sizeof out);
    out.value = v;
    block->reserved[i] = 0;
    if (e.item && e.sample) {
      block->items[i] = records_[*e.item].item;
      toVariant(e.sample->value, scenario_.items[*e.item].type, v);
      out.quality = e.sample->quality;
      const auto ts = static_cast<uint64_t>(e.sample->timestamp);
      out.timestamp.dwLowDateTime = static_cast<uint32_t>(ts);
      out.timestamp.dwHighDateTime = static_cast<uint32_t>(ts >> 32);
    } else {
      // An entry without an item or a sample keeps its place, with a zeroed item and an empty
      // value, so positions still agree with entries.
      std::memset(&block->items[i], 0, sizeof(OCTItem));
      VariantInit(v);
      out.quality = 0xC0;
    }
  }
  return block;
}

void OCT_CALL Host::onTrace(OCTHANDLE task, uint32_t level, const OCTCHAR* text) {
  Host* host = gHost.load();
  if (host == nullptr) return;
  const std::string message = toUtf8(text);
  Stats& stats = host->stats_;
  stats.traces.fetch_add(1);
  const TraceEvent event = classifyTrace(level, message);
  // Counted as shown: a routine report the console shows as information (a
  // condition that was false) is not a warning.
  const uint32_t shown = displayLevel(level, event);
  if (shown == 0) stats.errors.fetch_add(1);
  if (shown == 1) stats.warnings.fetch_add(1);
  if (stats.keepTraces) stats.keep(level, message);
  switch (event) {
    case TraceEvent::Executed: stats.executed.fetch_add(1); break;
    // Stored and Dropped also count as down, and the Down event itself adds nothing: three stored
    // and one dropped make down 4.
    case TraceEvent::Stored:
      stats.stored.fetch_add(1);
      stats.down.fetch_add(1);
      break;
    case TraceEvent::Replayed: stats.replayed.fetch_add(1); break;
    case TraceEvent::ReplayFailed: stats.replayFailed.fetch_add(1); break;
    case TraceEvent::Dropped:
      stats.dropped.fetch_add(1);
      stats.down.fetch_add(1);
      break;
    case TraceEvent::Refused: stats.refused.fetch_add(1); break;
    case TraceEvent::Skipped: stats.skipped.fetch_add(1); break;
    case TraceEvent::Failed: stats.failed.fetch_add(1); break;
    case TraceEvent::Down: break;  // counted by what became of it
    case TraceEvent::None: break;
  }
  if (level > 3) stats.violation("hostTrace with level " + std::to_string(level));
  std::string name;
  if (task == nullptr) {
    name = "-";
  } else if (task == host->taskHandle()) {
    name = host->scenario_.taskName;
  } else {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", task);
    name = buffer;
    stats.violation("hostTrace with an unknown task handle " + name);
  }
  host->console_.trace(name, level, displayLevel(level, event), message);
}

void* OCT_CALL Host::onAlloc(uint32_t size) {
  // A request for zero bytes gets one byte, so null can only mean that memory ran out.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(gBlocksMutex);
    gBlocks.insert(block);
    gFreed.erase(block);  // its entry in gFreedOrder is now stale
  }
  if (Host* host = gHost.load()) host->stats_.allocations.fetch_add(1);
  return block;
}

void OCT_CALL Host::onFree(void* block) {
  Host* host = gHost.load();
  if (block == nullptr) {
    if (host != nullptr) host->stats_.nullFrees.fetch_add(1);
    return;
  }
  bool known, freedBefore = false;
  {
    std::lock_guard<std::mutex> lock(gBlocksMutex);
    // The block leaves the registry before std::free runs. The other way round, another thread
    // could be handed the same address and have its new registration erased here.
    known = gBlocks.erase(block) != 0;
    if (known) {
      gFreed[block] = ++gFreeCount;
      gFreedOrder.emplace_back(block, gFreeCount);
      // Each free adds one pair, so removing one is enough to stay at the limit: the 4097th free
      // drops the first.
      if (gFreedOrder.size() > kFreedRemembered) {
        const auto [oldest, when] = gFreedOrder.front();
        const auto it = gFreed.find(oldest);
        if (it != gFreed.end() && it->second == when) gFreed.erase(it);
        gFreedOrder.pop_front();
      }
    } else {
      freedBefore = gFreed.count(block) != 0;
    }
  }
  if (!known) {
    // Not a block of hostAlloc, or one freed before: leave it alone.
    if (host != nullptr) {
      host->stats_.violation(freedBefore ? "hostFree of a block freed before"
                                         : "hostFree of a block hostAlloc did not hand out");
    }
    return;
  }
  if (host != nullptr) host->stats_.frees.fetch_add(1);
  std::free(block);
}

// Returns 1 for true and 0 for false. A wrong slot or trigger context is reported, but the
// condition is still evaluated against the firing of this thread.
int32_t OCT_CALL Host::onEvaluateCondition(uint32_t taskSlot, uint32_t triggerContext,
                                           const OCTCHAR* conditionName, OCTItemValues* values) {
  Host* host = gHost.load();
  if (host == nullptr) return 0;
  Stats& stats = host->stats_;
  stats.conditions.fetch_add(1);
  const Firing* firing = tFiring;
  if (firing == nullptr) {
    stats.violation("hostEvaluateCondition outside of OCTFireTrigger");
    return 0;
  }
  if (taskSlot != host->taskSlot_) {
    stats.violation("hostEvaluateCondition with task slot " + std::to_string(taskSlot));
  }
  if (triggerContext != static_cast<uint32_t>(firing->sequence)) {
    stats.violation("hostEvaluateCondition with trigger context " + std::to_string(triggerContext) +
                    ", not that of the firing (" + std::to_string(static_cast<uint32_t>(firing->sequence)) + ")");
  }
  const std::string name = toUtf8(conditionName);
  // An action without a condition name counts as true.
  if (name.empty()) return 1;
  const auto index = host->scenario_.findCondition(name);
  if (!index) {
    host->warnOnce("condition:" + name, "the configuration names the condition \"" + name +
                                            "\", which the scenario does not declare: it counts as false");
    return 0;
  }
  const ConditionDecl& c = host->scenario_.conditions[*index];
  // The value of the condition's item in the block, if it is there.
  if (values != nullptr && values->count > 0 && values->items != nullptr && values->values != nullptr) {
    // The first matching item decides, even if a later one matches too.
    for (int32_t i = 0; i < values->count; ++i) {
      if (host->itemMatches(values->items[i], c.item)) {
        return compareCondition(c, simValueOfVariant(values->values[i].value), values->values[i].quality) ? 1 : 0;
      }
    }
  }
  // The snapshot is indexed like the scenario's items; without a sample the condition is false.
  const SamplePtr& s = firing->snapshot[c.item];
  if (!s) return 0;
  return compareCondition(c, s->value, s->quality) ? 1 : 0;
}

// On 1, the block in valuesOut belongs to the add-on; on 0, neither out-parameter has been
// written.
int32_t OCT_CALL Host::onResolvePlaceholder(uint32_t taskSlot, OCTTriggerRecord* trigger,
                                            const OCTCHAR* placeholder, OCTItemValues** valuesOut,
                                            int32_t* fanOutOut) {
  Host* host = gHost.load();
  if (host == nullptr) return 0;
  Stats& stats = host->stats_;
  const Firing* firing = tFiring;
  if (firing == nullptr) {
    stats.violation("hostResolvePlaceholder outside of OCTFireTrigger");
    return 0;
  }
  if (trigger != &tRecord->head) {
    stats.violation("hostResolvePlaceholder with another trigger record than the firing's");
  }
  if (taskSlot != host->taskSlot_) {
    stats.violation("hostResolvePlaceholder with task slot " + std::to_string(taskSlot));
  }
  if (valuesOut == nullptr || fanOutOut == nullptr) {
    stats.violation("hostResolvePlaceholder without its out-parameters");
    return 0;
  }
  const std::string request = toUtf8(placeholder);
  const Answer answer = resolvePlaceholder(host->scenario_, *firing, request);
  if (!answer.resolved) {
    // Not a breach. The warning's key is the placeholder alone, so the same text failing for
    // another trigger is counted but not warned of again.
    stats.notResolved.fetch_add(1);
    host->warnOnce("placeholder:" + request,
                   "cannot resolve " + request + " for trigger " +
                       host->scenario_.triggers[firing->trigger].name + ": " + answer.reason);
    return 0;
  }
  stats.answered.fetch_add(1);
  *valuesOut = host->makeBlock(answer.entries);
  *fanOutOut = answer.fanOutAll ? 1 : 0;
  return 1;
}

void OCT_CALL Host::onGetStoreFolder(OCTCHAR** folderOut) {
  Host* host = gHost.load();
  if (host == nullptr || folderOut == nullptr) return;
  host->stats_.storeFolders.fetch_add(1);
  const OctString& folder = host->storeFolder_;
  // The add-on gets its own copy, to be returned through hostFree. The extra character is the
  // terminating zero.
  auto* text = static_cast<OCTCHAR*>(onAlloc(static_cast<uint32_t>((folder.size() + 1) * sizeof(OCTCHAR))));
  std::memcpy(text, folder.c_str(), (folder.size() + 1) * sizeof(OCTCHAR));
  *folderOut = text;
}

}  // namespace octhost

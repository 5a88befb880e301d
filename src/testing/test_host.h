// TestHost: an in-process stand-in for the data-gateway host, for tests
// that drive the add-on through its exports.
//
// On top of CountingHost (counted hostAlloc/hostFree, recorded traces with
// level and task handle) it fills the rest of the callback table the add-on
// uses:
//
//   hostResolvePlaceholder  answers from a table of items. The request's
//                           item part (the second '%'-separated piece
//                           between the markers) names either a group (a
//                           list of items answered as one block of several
//                           entries, with the group's fan-out flag) or one
//                           item, by OCT item ID or by subscription name.
//                           Anything else is not resolved (result 0, no
//                           block). Every request text is recorded.
//   hostEvaluateCondition   answers from a table of condition names
//                           (unknown names get the default result, 1 unless
//                           changed), optionally per item of the block; every
//                           call is recorded with the values block it got.
//   hostGetStoreFolder      gives a copy of the configured folder, or null
//                           when none is set.
//
// Every block and text the host hands out comes from CountingHost's own
// allocation, so outstanding() is 0 exactly when the add-on gave everything
// back. Blocks are laid out as a host lays them out: header, items, values,
// reserved, then one VARIANT per entry; the item texts in a block point into
// the host's table and stay valid while the host lives.
//
// Values are VARIANTs built with the OLE Automation functions (the helpers
// below); the host owns the ones in its table and clears them when it goes.
//
// The callbacks reach the host through a process-wide pointer: at most one
// TestHost may exist at a time (as for CountingHost). All tables and records
// are guarded by one mutex, since the add-on calls back from several host
// threads at once.

#ifndef OCTDB_TESTING_TEST_HOST_H_
#define OCTDB_TESTING_TEST_HOST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "octdb/octdb.h"
#include "port/platform.h"
#include "testing/counting_host.h"

namespace octdb::testing {

class TestHost : public CountingHost {
 public:
  // One hostEvaluateCondition call and what its values block held.
  struct ConditionCall {
    uint32_t taskSlot = 0;
    uint32_t triggerContext = 0;
    WString name;
    const OCTItemValues* block = nullptr;  // identity only; may be freed
    int32_t count = 0;
    std::vector<WString> itemIds;  // the entries' OCT item IDs
  };

  TestHost();
  ~TestHost() override;

  // VARIANT builders (OLE Automation); the caller owns the result.
  static VARIANT i4(int32_t value);
  static VARIANT i8(int64_t value);
  static VARIANT r8(double value);
  static VARIANT boolean(bool value);
  static VARIANT text(const WString& value);
  static VARIANT empty();

  // A FILETIME of a UTC calendar time.
  static FILETIME fileTime(int year, int month, int day, int hour, int minute,
                           int second, int millisecond);

  // Adds or replaces the item named itemId (an empty subscription name is
  // null in the records). The host takes value over.
  void setItem(const WString& itemId, const WString& subscriptionName,
               VARIANT value, uint16_t quality, FILETIME timestamp);
  // Makes a group: a request for name answers with one entry per item (in
  // order; unknown items are skipped, so a group of none answers a block of
  // count 0) and the fan-out flag.
  void setGroup(const WString& name, std::vector<WString> itemIds,
                int32_t fanOutFlag);

  // The result for a condition name; unknown names get defaultResult.
  void setCondition(const WString& name, int32_t result);
  void setDefaultConditionResult(int32_t result);
  // The result for name when the block holds an entry of item itemId; wins
  // over setCondition (the first matching entry of the block decides).
  void setConditionForItem(const WString& name, const WString& itemId,
                           int32_t result);

  // The store folder hostGetStoreFolder gives (empty: null).
  void setStoreFolder(const WString& folder);

  // Runs inside hostResolvePlaceholder before the answer is made, outside
  // the host's lock (a test may block a trigger there).
  void setResolveHook(std::function<void(const WString& request)> hook);

  // Records.
  std::vector<WString> placeholderRequests() const;
  std::vector<ConditionCall> conditionCalls() const;
  size_t conditionCallCount(const WString& name) const;
  uint64_t storeFolderCalls() const;
  // Blocks handed out by hostResolvePlaceholder.
  uint64_t blocksHandedOut() const;
  void clearRecords();

  // A host-owned block for a trigger's data-changed entries (the named
  // items, in order). It lives until the host goes; the add-on only reads it.
  OCTItemValues* makeChangedBlock(const std::vector<WString>& itemIds);

 private:
  struct Item {
    WString itemId;
    WString subscriptionName;
    VARIANT value;
    uint16_t quality = 0;
    FILETIME timestamp{0, 0};
  };
  struct Group {
    std::vector<WString> itemIds;
    int32_t fanOutFlag = 0;
  };
  // Storage of a data-changed block.
  struct ChangedBlock {
    OCTItemValues header{};
    std::vector<OCTItem> items;
    std::vector<OCTItemValue> values;
    std::vector<VARIANT> variants;
    std::vector<uint32_t> reserved;
  };

  static int32_t OCT_CALL onEvaluateCondition(uint32_t taskSlot,
                                              uint32_t triggerContext,
                                              const OCTCHAR* conditionName,
                                              OCTItemValues* values);
  static int32_t OCT_CALL onResolvePlaceholder(uint32_t taskSlot,
                                               OCTTriggerRecord* trigger,
                                               const OCTCHAR* placeholder,
                                               OCTItemValues** valuesOut,
                                               int32_t* fanOutOut);
  static void OCT_CALL onGetStoreFolder(OCTCHAR** folderOut);

  // The items a request's item part names; false when it names nothing
  // (not resolved). Under mutex_.
  bool lookUp(const WString& request, std::vector<const Item*>* found,
              int32_t* fanOutFlag) const;
  const Item* findItem(const WString& name) const;
  // A block in host memory for the items; null when memory runs out.
  OCTItemValues* makeBlock(const std::vector<const Item*>& items);
  static void fillItem(OCTItem* out, const Item& item);

  mutable std::mutex mutex_;
  std::map<WString, std::unique_ptr<Item>> items_;
  std::map<WString, Group> groups_;
  std::map<WString, int32_t> conditions_;
  std::map<std::pair<WString, WString>, int32_t> itemConditions_;
  int32_t defaultConditionResult_ = 1;
  WString storeFolder_;
  std::function<void(const WString&)> resolveHook_;
  std::vector<WString> requests_;
  std::vector<ConditionCall> conditionCalls_;
  uint64_t storeFolderCalls_ = 0;
  uint64_t blocksHandedOut_ = 0;
  std::vector<std::unique_ptr<ChangedBlock>> changedBlocks_;
};

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_TEST_HOST_H_

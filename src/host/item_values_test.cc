/*
 * Checks the deep copy and release of item-values blocks, and the copying and clearing of single
 * VARIANTs, by counting what goes through a test host's callbacks. A fixture pairs that host with
 * a three-entry source block whose memory comes from elsewhere, so the counters show just what the
 * code under test requests and returns. The block tests copy a block, compare or disturb the two
 * sides, release the copy and then require a balance of zero. Failures are provoked by a refused
 * allocation, an unknown type code or a header that promises entries without arrays. The last test
 * covers the counting host itself, on whose numbers the others rely.
 */
#include "host/item_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/counting_host.h"

namespace octdb {
namespace {

using testing::CountingHost;

// Three entries on the C heap, outside the counting host: a VT_I8, a VT_BSTR
// and a VT_ARRAY|VT_I4 holding 10, 20, 30 with lower bound 1.
class SourceBlock {
 public:
  SourceBlock() {
    for (int i = 0; i < 3; ++i) {
      VariantInit(&variants_[i]);
      items_[i].hostContext = &items_[i];
      items_[i].subscriptionItemName = kNames[i];
      items_[i].itemId = kIds[i];
      // Gives each word its own value, so that a mixed-up copy shows: entry 2 holds 200, 201 and
      // 202.
      for (int k = 0; k < 3; ++k) items_[i].hostData[k] = 100u * i + k;
      values_[i].value = &variants_[i];
      values_[i].quality = static_cast<uint16_t>(0xC0 + i);
      // Nonzero on purpose: the copy must show 0 here, which proves that the padding is not
      // carried over.
      values_[i].padding = 0xBEEF;
      values_[i].timestamp = {0x11111111u * (i + 1), 0x01D00000u + i};
    }
    variants_[0].vt = VT_I8;
    // Needs all 64 bits: cut to its low 32 bits, this value would read as 1.
    variants_[0].llVal = INT64_MIN + 1;
    variants_[1].vt = VT_BSTR;
    variants_[1].bstrVal = SysAllocString(OCT_T("text"));
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 1, 3);
    for (octdb::ArrayIndex i = 1; i <= 3; ++i) {
      int32_t value = i * 10;
      SafeArrayPutElement(numbers, &i, &value);
    }
    variants_[2].vt = VT_ARRAY | VT_I4;
    variants_[2].parray = numbers;
    // The header points into this object's own arrays, so the block is valid no longer than the
    // object, and a member-wise copy of the object would still point at the first one's arrays.
    header_ = {3, items_, values_, reserved_};
  }
  // Tests may clear the variants early: a cleared one is VT_EMPTY, and clearing it again does
  // nothing.
  ~SourceBlock() {
    for (VARIANT& v : variants_) VariantClear(&v);
  }

  OCTItemValues* block() { return &header_; }
  VARIANT& variant(int i) { return variants_[i]; }

 private:
  // The null name here and the null id below sit in different entries, so items with either
  // pointer missing are copied too.
  static constexpr const Char* kNames[3] = {OCT_T("sub.a"), OCT_T("sub.b"),
                                            nullptr};
  static constexpr const Char* kIds[3] = {OCT_T("id.a"), nullptr,
                                          OCT_T("id.c")};
  OCTItem items_[3] = {};
  OCTItemValue values_[3] = {};
  uint32_t reserved_[3] = {7, 8, 9};
  VARIANT variants_[3];
  OCTItemValues header_{};
};

// For arrays of 4-byte elements only, since the element is written into a 32-bit local. A failed
// read is reported and gives -1.
int32_t elementOf(SAFEARRAY* sa, octdb::ArrayIndex index) {
  int32_t value = -1;
  EXPECT_EQ(S_OK, SafeArrayGetElement(sa, &index, &value));
  return value;
}

class ItemValuesTest : public ::testing::Test {
 protected:
  // Also requires that no null pointer reached hostFree: the release has to skip missing parts
  // itself.
  void expectAllReturned() {
    EXPECT_EQ(0, host_.outstanding());
    EXPECT_EQ(0u, host_.nullFrees());
  }

  CountingHost host_;
  SourceBlock source_;
};

TEST_F(ItemValuesTest, ThreeEntriesReturnEveryAllocation) {
  OCTItemValues* copy = copyItemValues(host_.table(), source_.block());
  ASSERT_NE(nullptr, copy);
  // One header, items, reserved and values, and three VARIANTs.
  EXPECT_EQ(7u, host_.allocations());
  EXPECT_EQ(7, host_.outstanding());

  releaseItemValues(host_.table(), copy);
  EXPECT_EQ(7u, host_.frees());
  expectAllReturned();
}

TEST_F(ItemValuesTest, CopyIsDeepAndIndependentOfTheSource) {
  OCTItemValues* copy = copyItemValues(host_.table(), source_.block());
  ASSERT_NE(nullptr, copy);
  const OCTItemValues* original = source_.block();
  ASSERT_EQ(3, copy->count);
  ASSERT_NE(nullptr, copy->reserved);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Byte equality includes the pointers, so the copied items share their strings and hostContext
    // with the source; the deep part of the copy is the values.
    EXPECT_EQ(
        0, std::memcmp(&original->items[i], &copy->items[i], sizeof(OCTItem)));
    EXPECT_EQ(original->values[i].quality, copy->values[i].quality);
    EXPECT_EQ(original->values[i].timestamp.dwLowDateTime,
              copy->values[i].timestamp.dwLowDateTime);
    EXPECT_EQ(original->values[i].timestamp.dwHighDateTime,
              copy->values[i].timestamp.dwHighDateTime);
    EXPECT_EQ(0, copy->values[i].padding);  // not copied
    EXPECT_NE(original->values[i].value, copy->values[i].value);
  }

  // Change and clear the source; the copy keeps its own values.
  source_.variant(1).bstrVal[0] = OCT_T('T');
  octdb::ArrayIndex index = 2;
  int32_t changed = -5;
  SafeArrayPutElement(source_.variant(2).parray, &index, &changed);
  const VARIANT& i8 = *copy->values[0].value;
  const VARIANT& text = *copy->values[1].value;
  const VARIANT& numbers = *copy->values[2].value;
  ASSERT_EQ(VT_I8, i8.vt);
  EXPECT_EQ(INT64_MIN + 1, i8.llVal);
  ASSERT_EQ(VT_BSTR, text.vt);
  EXPECT_EQ(octdb::WString(OCT_T("text")),
            octdb::WString(text.bstrVal, SysStringLen(text.bstrVal)));
  ASSERT_EQ(VT_ARRAY | VT_I4, numbers.vt);
  EXPECT_NE(source_.variant(2).parray, numbers.parray);
  EXPECT_EQ(20, elementOf(numbers.parray, 2));
  // Destroys the source's string and array while the copy lives, so the read of element 3 that
  // follows can succeed only from the copy's own array.
  for (int i = 0; i < 3; ++i) VariantClear(&source_.variant(i));
  EXPECT_EQ(30, elementOf(numbers.parray, 3));

  releaseItemValues(host_.table(), copy);
  expectAllReturned();
}

TEST_F(ItemValuesTest, AllocationFailureAtEachPositionLeaksNothing) {
  // The requests come in the order header, items, reserved, values, then three VARIANTs. With 3,
  // reserved fails and values is never requested; with 6, entry 0 already has its VARIANT while
  // entries 1 and 2 are still null from the memset, and the release skips them.
  for (uint64_t failing = 1; failing <= 7; ++failing) {
    SCOPED_TRACE(failing);
    // The call counter runs on across the rounds, so each round is measured as a difference.
    const uint64_t callsBefore = host_.allocCalls();
    host_.failAllocation(failing);
    EXPECT_EQ(nullptr, copyItemValues(host_.table(), source_.block()));
    EXPECT_EQ(failing,
              host_.allocCalls() - callsBefore);  // stops at the failure
    expectAllReturned();
  }
  // The source is untouched by the failed copies.
  EXPECT_EQ(VT_BSTR, source_.variant(1).vt);
  EXPECT_EQ(10, elementOf(source_.variant(2).parray, 1));
}

TEST_F(ItemValuesTest, WideIntegerArraysAreCopiedAndDestroyed) {
  // Every entry a wide integer: scalar VT_UI8, VT_ARRAY|VT_I8 with bounds
  // -1..1, and VT_ARRAY|VT_UI8 without an array.
  SourceBlock wide;
  for (int i = 0; i < 3; ++i) VariantClear(&wide.variant(i));
  wide.variant(0).vt = VT_UI8;
  wide.variant(0).ullVal = UINT64_MAX;
  SAFEARRAY* numbers = SafeArrayCreateVector(VT_I8, -1, 3);
  for (octdb::ArrayIndex i = -1; i <= 1; ++i) {
    // Gives INT64_MAX, INT64_MAX - 1 and INT64_MAX - 2 for indexes -1, 0 and 1. Subtracting 1
    // first keeps index -1 from overflowing.
    int64_t value = INT64_MAX - 1 - i;
    SafeArrayPutElement(numbers, &i, &value);
  }
  wide.variant(1).vt = VT_ARRAY | VT_I8;
  wide.variant(1).parray = numbers;
  wide.variant(2).vt = VT_ARRAY | VT_UI8;
  wide.variant(2).parray = nullptr;

  OCTItemValues* copy = copyItemValues(host_.table(), wide.block());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(VT_UI8, copy->values[0].value->vt);
  EXPECT_EQ(UINT64_MAX, copy->values[0].value->ullVal);
  const VARIANT& array = *copy->values[1].value;
  ASSERT_EQ(VT_ARRAY | VT_I8, array.vt);
  ASSERT_NE(numbers, array.parray);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(S_OK, SafeArrayGetVartype(array.parray, &vt));
  EXPECT_EQ(VT_I8, vt);
  octdb::ArrayIndex lower = 0, upper = 0;
  SafeArrayGetLBound(array.parray, 1, &lower);
  SafeArrayGetUBound(array.parray, 1, &upper);
  EXPECT_EQ(-1, lower);
  EXPECT_EQ(1, upper);
  for (octdb::ArrayIndex i = -1; i <= 1; ++i) {
    int64_t value = 0;
    SafeArrayGetElement(array.parray, &i, &value);
    EXPECT_EQ(INT64_MAX - 1 - i, value);
  }
  EXPECT_EQ(VT_ARRAY | VT_UI8, copy->values[2].value->vt);
  EXPECT_EQ(nullptr, copy->values[2].value->parray);

  // Releasing destroys the copied array (a leak would show under ASan).
  releaseItemValues(host_.table(), copy);
  expectAllReturned();
}

TEST(ItemVariantTest, ClearResetsWideIntegersAndDestroysTheirArrays) {
  const VARTYPE kTypes[] = {VT_I8, VT_UI8, VT_ARRAY | VT_I8, VT_ARRAY | VT_UI8};
  for (VARTYPE type : kTypes) {
    SCOPED_TRACE(type);
    VARIANT v;
    VariantInit(&v);
    v.vt = type;
    // The array pointer shares this storage, so for the array types the next statement replaces
    // the 42.
    v.llVal = 42;
    if (type & VT_ARRAY)
      v.parray = SafeArrayCreateVector(type & ~VT_ARRAY, 0, 4);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(S_OK, copyItemVariant(&copy, &v));
    EXPECT_EQ(type, copy.vt);
    EXPECT_EQ(S_OK, clearItemVariant(&v));
    EXPECT_EQ(VT_EMPTY, v.vt);
    EXPECT_EQ(S_OK, clearItemVariant(&copy));
    EXPECT_EQ(VT_EMPTY, copy.vt);
  }
  // A VT_ARRAY|VT_I8 whose array does not hold 8-byte elements is refused.
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_ARRAY | VT_I8;
  bad.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  VARIANT copy;
  VariantInit(&copy);
  // The elements are 4 bytes, not 8. The refusal comes after the destination is cleared and before
  // anything is stored in it, hence the VT_EMPTY below.
  EXPECT_EQ(E_INVALIDARG, copyItemVariant(&copy, &bad));
  EXPECT_EQ(VT_EMPTY, copy.vt);
  SafeArrayDestroy(bad.parray);
}

TEST_F(ItemValuesTest, ValueThatCannotBeCopiedFailsTheCopy) {
  // Not a wide integer, so it goes to VariantCopy, which rejects it. By then the header, the three
  // arrays and the first VARIANT exist, and all five must come back.
  source_.variant(0).vt = 0x0FFF;  // unknown to OLE Automation
  EXPECT_EQ(nullptr, copyItemValues(host_.table(), source_.block()));
  expectAllReturned();
  // Restores a valid type before the fixture's destructor clears the variant.
  source_.variant(0).vt = VT_I8;
}

TEST_F(ItemValuesTest, EmptyAndNullBlocks) {
  EXPECT_EQ(nullptr, copyItemValues(host_.table(), nullptr));
  releaseItemValues(host_.table(), nullptr);
  EXPECT_EQ(0u, host_.allocCalls());
  EXPECT_EQ(0u, host_.frees());

  // Counts of 0 or less: a header only, released without touching entries.
  for (int32_t count : {0, -3}) {
    SCOPED_TRACE(count);
    OCTItemValues source = {count, nullptr, nullptr, nullptr};
    OCTItemValues* copy = copyItemValues(host_.table(), &source);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(count, copy->count);
    EXPECT_EQ(nullptr, copy->items);
    EXPECT_EQ(nullptr, copy->values);
    EXPECT_EQ(nullptr, copy->reserved);
    releaseItemValues(host_.table(), copy);
    expectAllReturned();
  }
  // One header for each of the two counts; the null source added none.
  EXPECT_EQ(2u, host_.allocations());

  // A host block with no entries but allocated arrays: the arrays are freed,
  // the (uninitialised) values are not read.
  auto* block = static_cast<OCTItemValues*>(
      host_.table().hostAlloc(sizeof(OCTItemValues)));
  block->count = 0;
  block->items =
      static_cast<OCTItem*>(host_.table().hostAlloc(sizeof(OCTItem)));
  block->values =
      static_cast<OCTItemValue*>(host_.table().hostAlloc(sizeof(OCTItemValue)));
  block->reserved =
      static_cast<uint32_t*>(host_.table().hostAlloc(sizeof(uint32_t)));
  releaseItemValues(host_.table(), block);
  expectAllReturned();

  // An inconsistent source (entries without arrays) allocates nothing.
  const uint64_t callsBefore = host_.allocCalls();
  OCTItemValues broken = {2, nullptr, nullptr, nullptr};
  EXPECT_EQ(nullptr, copyItemValues(host_.table(), &broken));
  // The arrays are checked before the header is requested, so not even one call is made.
  EXPECT_EQ(callsBefore, host_.allocCalls());
}

TEST(CountingHostTest, CountsFailsOnceAndRecordsTraces) {
  CountingHost host;
  const HostCallbackTable& table = host.table();
  host.failAllocation(2);
  void* first = table.hostAlloc(16);
  void* second = table.hostAlloc(16);
  // A request for zero bytes still yields a pointer that has to be freed.
  void* third = table.hostAlloc(0);
  EXPECT_NE(nullptr, first);
  EXPECT_EQ(nullptr, second);
  EXPECT_NE(nullptr, third);
  // Calls include the refused one, while allocations count the two that succeeded.
  EXPECT_EQ(3u, host.allocCalls());
  EXPECT_EQ(2u, host.allocations());
  table.hostFree(first);
  table.hostFree(third);
  table.hostFree(nullptr);
  EXPECT_EQ(2u, host.frees());
  // The null free has a counter of its own and leaves the count of real frees at 2.
  EXPECT_EQ(1u, host.nullFrees());
  EXPECT_EQ(0, host.outstanding());

  int task = 0;
  table.hostTrace(&task, OCT_TRACE_WARNING, OCT_T("Store File: full"));
  table.hostTrace(nullptr, OCT_TRACE_DETAIL, nullptr);
  auto traces = host.traces();
  ASSERT_EQ(2u, traces.size());
  EXPECT_EQ(&task, traces[0].task);
  EXPECT_EQ(OCT_TRACE_WARNING, traces[0].level);
  EXPECT_EQ(WString(OCT_T("Store File: full")), traces[0].text);
  // A null text is recorded as an empty string.
  EXPECT_EQ(WString(), traces[1].text);
  host.clearTraces();
  EXPECT_TRUE(host.traces().empty());
}

}  // namespace
}  // namespace octdb

/*
 * Exercises KelCmnObject and its owning reference KelCmnRef through Probe, a subclass that counts
 * its own deletion and state hooks. The deletion counter is an int owned by the test, so it can
 * still be read after the last release has destroyed the object. The tracing tests also change
 * process-wide state, the trace masks and the debugger sink, through scope guards that put the
 * defaults back, so objects created by one test do not show up in the next.
 */
#include "toolkit/kel_cmn_object.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "port/text.h"
#include "toolkit/kel_cmn_testing.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb {
namespace {

// Runs during static initialisation, before any test starts. gtest takes ownership of the
// environment, so it must come from new and must not be deleted here.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

// Counts its deletion and the state hooks.
class Probe : public KelCmnObject {
 public:
  explicit Probe(int* deleted = nullptr, uint32_t type = kObjectTypeOther)
      : KelCmnObject(type), deleted_(deleted) {}

  void onObjectStateSet() override { ++objectHooks; }
  void onTargetStateSet() override { ++targetHooks; }

  int objectHooks = 0;
  int targetHooks = 0;

 private:
  // Private, so a Probe can neither live on the stack nor be deleted directly by a test; it goes
  // away through release(), which reaches this destructor virtually.
  ~Probe() override {
    if (deleted_) ++*deleted_;
  }
  int* deleted_;
};

// Pads to eight upper-case digits, as the trace id does: 0x1A2B gives "00001A2B". The buffer needs
// nine characters, including the terminator.
std::string hex8(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", v);
  return buffer;
}

std::string utf8(const Char* text) { return port::toUtf8(text); }

// A new object already carries its creator's reference, so the count runs 1, 2, 1, 0. After the
// last release p dangles, and only the outside counter may be read.
TEST(KelCmnObjectTest, LastReleaseDeletes) {
  int deleted = 0;
  Probe* p = new Probe(&deleted);
  EXPECT_EQ(p->refCount(), 1);
  EXPECT_EQ(p->addRef(), 2);
  EXPECT_EQ(p->release(), 1);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(p->release(), 0);
  EXPECT_EQ(deleted, 1);
}

// The test keeps its own reference while 4 threads make 8000 addRef/release pairs, so the count
// cannot reach 0 early. A lost update would show as a final count other than 1 or as an early
// deletion.
TEST(KelCmnObjectTest, ConcurrentReferencesDeleteExactlyOnce) {
  int deleted = 0;
  Probe* p = new Probe(&deleted);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([p] {
      for (int i = 0; i < 2000; ++i) {
        p->addRef();
        p->release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p->refCount(), 1);
  EXPECT_EQ(deleted, 0);
  p->release();
  EXPECT_EQ(deleted, 1);
}

TEST(KelCmnObjectTest, TraceIdIsBuiltFromTypeTextAndAddress) {
  KelCmnRef<Probe> p(new Probe);
  // These two checks must come before getTraceId(): getTraceIdText() returns the stored text
  // without building it, while getTraceId() builds and stores it.
  EXPECT_EQ(p->hasTraceId(), 0);
  EXPECT_EQ(utf8(p->getTraceIdText()), "");
  // The id holds the address of the KelCmnObject part, which may differ from the Probe address,
  // hence the cast to the base first. Only the low 32 bits are kept on 64-bit platforms.
  const uint32_t low = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(static_cast<KelCmnObject*>(p.get())));
  const std::string expected = "[OTH|" + hex8(low) + "|]";
  EXPECT_EQ(utf8(p->getTraceId()), expected);
  EXPECT_EQ(p->hasTraceId(), 1);
  EXPECT_EQ(utf8(p->getTraceIdText()), expected);

  EXPECT_EQ(p->setTraceId(OCT_T("[own]")), 1);
  EXPECT_EQ(utf8(p->getTraceId()), "[own]");
  p->setTraceId(nullptr);  // emptied: built again on request
  EXPECT_EQ(p->hasTraceId(), 0);
  EXPECT_EQ(utf8(p->getTraceId()), expected);
}

TEST(KelCmnObjectTest, TraceIdAskedByManyThreadsAtOnce) {
  KelCmnRef<Probe> p(new Probe);
  // Sized before the threads start and not resized later, so each thread writes its own element
  // without a lock. The index is captured by value because the loop variable changes.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = utf8(p->getTraceId()); });
  }
  for (auto& th : threads) th.join();
  for (const std::string& s : seen) EXPECT_EQ(s, utf8(p->getTraceIdText()));
}

TEST(KelCmnObjectTest, TypeTexts) {
  KelCmnRef<Probe> other(new Probe(nullptr, kObjectTypeOther));
  KelCmnRef<Probe> unknown(new Probe(nullptr, 0x1234));
  KelCmnString text;
  // The text comes back both as the return value and in the caller's string. The same string is
  // reused below to show that a second call replaces its content.
  EXPECT_EQ(utf8(other->getObjectTypeText(&text)), "OTH");
  EXPECT_EQ(utf8(text.c_str()), "OTH");
  EXPECT_EQ(utf8(unknown->getObjectTypeText(&text)), "???");
  EXPECT_EQ(utf8(text.c_str()), "???");
  EXPECT_EQ(utf8(unknown->getTraceId()).substr(0, 5), "[???|");
  EXPECT_EQ(other->objectType(), kObjectTypeOther);
}

TEST(KelCmnObjectTest, KeyIdentifiesTheObject) {
  KelCmnRef<Probe> a(new Probe);
  KelCmnRef<Probe> b(new Probe);
  KelCmnString key;
  ASSERT_EQ(a->getKey(&key), 1);
  EXPECT_GE(key.length(), 8u);
  // The key is made of upper-case hexadecimal digits only, so lower-case output would fail here.
  for (Char c : key.str()) {
    EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
  }
  EXPECT_EQ(a->hasKey(key.c_str()), 1);
  EXPECT_EQ(b->hasKey(key.c_str()), 0);
  EXPECT_EQ(a->hasKey(nullptr), 0);
  EXPECT_EQ(a->getKey(nullptr), 0);

  KelCmnObject* self = nullptr;
  EXPECT_EQ(a->getObject(&self), 1);
  EXPECT_EQ(self, a.get());
  EXPECT_EQ(a->isObject(self), 1);
  EXPECT_EQ(a->isObject(b.get()), 0);
  // Indexed by key type: 1 and 2 are accepted, while 0 and 3 check the values just outside them.
  const int expectedKeyTypes[] = {0, 1, 1, 0};
  for (int type = 0; type < 4; ++type) {
    EXPECT_EQ(a->hasKeyType(type), expectedKeyTypes[type]) << type;
  }
}

TEST(KelCmnObjectTest, StateBytesAndHooks) {
  KelCmnRef<Probe> p(new Probe);
  EXPECT_EQ(p->getObjectState(), 0);
  EXPECT_EQ(p->getTargetState(), 0);
  EXPECT_EQ(p->getUserByte(), 0);
  EXPECT_EQ(p->setObjectState(3), 1);
  EXPECT_EQ(p->setTargetState(4), 1);
  p->setUserByte(5);
  EXPECT_EQ(p->getObjectState(), 3);
  EXPECT_EQ(p->getTargetState(), 4);
  EXPECT_EQ(p->getUserByte(), 5);
  // Each setter ran its own hook once. The counts are read after setUserByte() and the getters, so
  // they also show that those run neither hook.
  EXPECT_EQ(p->objectHooks, 1);
  EXPECT_EQ(p->targetHooks, 1);
}

TEST(KelCmnObjectTest, LifecycleTracesOnlyWhenEnabled) {
  testutil::DebugCapture capture;
  {
    Probe* quiet = new Probe;
    quiet->release();
  }
  EXPECT_TRUE(capture.lines().empty());  // default masks

  // Info and debug are both enabled for the object group, since the lifecycle lines use two
  // levels: create and free carry 'I', the count changes a blank.
  testutil::TraceMasks masks(0, 0, KelCmnTrace::kGroupObject,
                             KelCmnTrace::kGroupObject);
  Probe* p = new Probe;
  p->addRef();
  p->release();
  // Copied now, because the next release deletes the object and its trace id with it.
  std::string id = utf8(p->getTraceIdText());
  p->release();
  // Creation alone gives two lines, "create" and "addRef 1"; the final release likewise gives
  // "release 0" and then "free".
  const char* expected[] = {"create",    "addRef 1",  "addRef 2",
                            "release 1", "release 0", "free"};
  const char letters[] = {'I', ' ', ' ', ' ', ' ', 'I'};
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i][0], letters[i]);
    EXPECT_EQ(lines[i].substr(2, 3), "REF");
    EXPECT_NE(lines[i].find(id), std::string::npos);
    // Compares the end of the line, whose start varies. For "free" the tail is 4 + 2 = 6
    // characters, the text plus the line break.
    EXPECT_EQ(lines[i].substr(lines[i].size() - 2 - std::strlen(expected[i])),
              std::string(expected[i]) + "\r\n");
  }
}

TEST(KelCmnObjectTest, LiveObjectListFollowsTheDebugMask) {
  KelCmnTrace* trace = getTrace();
  // Created under the default masks, so it does not enter the list, and its release at the end
  // must leave the count at 0.
  Probe* unlisted = new Probe;
  {
    testutil::TraceMasks masks(0, 0, 0, KelCmnTrace::kGroupLiveObjects);
    Probe* listed = new Probe;
    EXPECT_EQ(trace->liveObjects(), std::vector<const KelCmnObject*>{listed});
    listed->release();
    EXPECT_EQ(trace->liveObjectCount(), 0u);
    listed = new Probe;
    EXPECT_EQ(trace->liveObjectCount(), 1u);
    // Leaves the list even when the mask changed meanwhile.
    testutil::TraceMasks off(0, 0, 0, 0);
    listed->release();
    EXPECT_EQ(trace->liveObjectCount(), 0u);
  }
  unlisted->release();
  EXPECT_EQ(trace->liveObjectCount(), 0u);
}

// The count follows ownership: adopting leaves it at 1, share and copy raise it to 2 and 3, a move
// keeps 3, and reset lowers it to 2.
TEST(KelCmnRefTest, HoldsAndReleases) {
  int deleted = 0;
  Probe* raw = new Probe(&deleted);
  {
    KelCmnRef<Probe> adopted(raw);  // takes over the creator's reference
    EXPECT_EQ(raw->refCount(), 1);
    KelCmnRef<Probe> shared = KelCmnRef<Probe>::share(raw);
    EXPECT_EQ(raw->refCount(), 2);
    KelCmnRef<Probe> copy = shared;
    EXPECT_EQ(raw->refCount(), 3);
    KelCmnRef<Probe> moved = std::move(copy);
    EXPECT_FALSE(copy);  // NOLINT: moved-from is empty by contract
    EXPECT_EQ(raw->refCount(), 3);
    moved.reset();
    EXPECT_EQ(raw->refCount(), 2);
    // take() empties the holder without releasing, so the count stays 2 and the raw pointer now
    // owes a release. That leaves 1, held by adopted, which deletes the object at the end of the
    // scope.
    Probe* taken = shared.take();
    EXPECT_EQ(raw->refCount(), 2);
    taken->release();
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);
  KelCmnRef<Probe> empty = KelCmnRef<Probe>::share(nullptr);
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace octdb

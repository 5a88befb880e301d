// The heap allocations the add-on itself makes while a trigger fires.
//
// This program replaces operator new and malloc/calloc/realloc with versions
// that count a call when it comes from the code of the add-on's shared
// library (its return address lies in one of the library's executable
// segments) on the thread that fires, while counting is switched on. The
// host's callbacks, the ODBC driver manager and the driver allocate as they
// please and are not counted. A warm-up firing comes first, so that what is
// set up once (the statement's reading, the buffers kept on the action) is
// not counted. The count per firing is printed for each value type of the
// item, and checked to be none; rows are checked in the database so that
// the firings counted are firings that did their work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"
#include "testing/test_host.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define OCTDB_COUNT_ALLOCATIONS 1
#include <dlfcn.h>
#include <link.h>
#endif

namespace {

#ifdef OCTDB_COUNT_ALLOCATIONS

// The executable segments of the add-on's library, found before counting.
struct CodeRange {
  uintptr_t begin;
  uintptr_t end;
};
CodeRange gRanges[8];
int gRangeCount = 0;
thread_local bool tCounting = false;
thread_local long tCount = 0;

bool fromAddon(const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  for (int i = 0; i < gRangeCount; ++i) {
    if (address >= gRanges[i].begin && address < gRanges[i].end) return true;
  }
  return false;
}

void noteCall(const void* caller) {
  if (tCounting && fromAddon(caller)) ++tCount;
}

int collectRange(dl_phdr_info* info, size_t, void*) {
  const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.find("liboctdb") == std::string::npos) return 0;
  for (int i = 0; i < info->dlpi_phnum && gRangeCount < 8; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    gRanges[gRangeCount++] = CodeRange{begin, begin + segment.p_memsz};
  }
  return 0;
}

// malloc and its kin resolved behind this program's own definitions; dlsym
// may allocate while they are looked up, which a static buffer serves.
using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
MallocFn gMalloc = nullptr;
CallocFn gCalloc = nullptr;
ReallocFn gRealloc = nullptr;
using FreeFn = void (*)(void*);
FreeFn gFree = nullptr;
alignas(16) char gBootstrap[4096];
size_t gBootstrapUsed = 0;
bool gResolving = false;

void resolve() {
  if (gMalloc != nullptr || gResolving) return;
  gResolving = true;
  gCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  gRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  gFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  gMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  gResolving = false;
}

void* bootstrap(size_t size) {
  const size_t rounded = (size + 15) & ~static_cast<size_t>(15);
  if (gBootstrapUsed + rounded > sizeof gBootstrap) return nullptr;
  void* p = gBootstrap + gBootstrapUsed;
  gBootstrapUsed += rounded;
  return p;
}

bool isBootstrap(const void* p) {
  const char* c = static_cast<const char*>(p);
  return c >= gBootstrap && c < gBootstrap + sizeof gBootstrap;
}

void* allocate(size_t size) {
  resolve();
  if (gMalloc == nullptr) return bootstrap(size);
  return gMalloc(size);
}

#endif  // OCTDB_COUNT_ALLOCATIONS

}  // namespace

#ifdef OCTDB_COUNT_ALLOCATIONS

extern "C" void* malloc(size_t size) {
  noteCall(__builtin_return_address(0));
  return allocate(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  noteCall(__builtin_return_address(0));
  resolve();
  if (gCalloc == nullptr) return bootstrap(count * size);  // zeroed: static
  return gCalloc(count, size);
}

extern "C" void* realloc(void* old, size_t size) {
  noteCall(__builtin_return_address(0));
  resolve();
  if (isBootstrap(old)) {
    void* p = allocate(size);
    const size_t left = static_cast<size_t>(
        gBootstrap + sizeof gBootstrap - static_cast<const char*>(old));
    if (p != nullptr) std::memcpy(p, old, size < left ? size : left);
    return p;
  }
  return gRealloc(old, size);
}

extern "C" void free(void* p) {
  if (p == nullptr || isBootstrap(p)) return;
  resolve();
  if (gFree != nullptr) gFree(p);
}

void* operator new(size_t size) {
  noteCall(__builtin_return_address(0));
  void* p = allocate(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) {
  noteCall(__builtin_return_address(0));
  void* p = allocate(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

#endif  // OCTDB_COUNT_ALLOCATIONS

namespace octdb {
namespace {

using testing::DbServers;
using testing::OdbcConnection;
using testing::TestHost;
using testing::toU16;

#ifdef OCTDB_COUNT_ALLOCATIONS
// The fire-to-row statement of the benchmark: value, quality, quality text
// and timestamp of one item.
std::string rowAction(const std::string& table) {
  return "SQL\t\tCount\tINSERT INTO " + table +
         " (v, q, qt, ts) VALUES (#%-ItemValue%I1-%#, #%-ItemQuality%I1-%#, "
         "'#%-ItemQualityString%I1-%#', '#%-ItemTimestampMS%I1-%#')\n";
}
#endif

TEST(FiringAllocationsExportsTest, CountsTheAddonsAllocationsPerFiring) {
#ifndef OCTDB_COUNT_ALLOCATIONS
  GTEST_SKIP() << "counting needs glibc and no sanitizer";
#else
  constexpr int kFirings = 50;
  const DbServers& servers = DbServers::instance();
  const std::string table = "alloc_rows_" + std::to_string(::getpid());
  OdbcConnection admin;
  ASSERT_TRUE(admin
                  .connect(testing::adminConnectionText(
                      servers, testing::TestDb::kSqlite, false))
                  .ok());
  admin.exec("DROP TABLE " + table);
  ASSERT_TRUE(admin
                  .exec("CREATE TABLE " + table +
                        " (v INTEGER, q INTEGER, qt VARCHAR(64), ts VARCHAR(64))")
                  .ok());

  TestHost host;
  ASSERT_EQ(OCTInitialize(&host.table()), OCT_OK);
  const WString id = toU16("I1");
  const WString action = toU16(rowAction(table));
  OCTItem item{};
  item.itemId = id.c_str();
  OCTTriggerDef trigger{1, action.c_str(), &item};
  const WString config = toU16(
      testing::taskDbLine(servers, testing::TestDb::kSqlite, "Count", false));
  uint32_t key = 0;
  OCTItem* ref = nullptr;
  uint32_t* keysOut = &key;
  OCTItem** refsOut = &ref;
  uint32_t slot = 0;
  ASSERT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(1), config.c_str(), 1,
                       &trigger, 1, &item, &slot, &keysOut, &refsOut),
            OCT_OK);
  dl_iterate_phdr(collectRange, nullptr);
  ASSERT_GT(gRangeCount, 0) << "the add-on's library is not loaded";

  // The value types of the item; none of them may cost an allocation (the
  // texts of floating-point and currency values are written into a buffer
  // of the renderer's, not into a BSTR). A 17-digit real and a real at a
  // tie of its 15th digit take the exact path of the number text.
  VARIANT single = TestHost::empty();
  single.vt = VT_R4;
  single.fltVal = 0.1f;
  VARIANT currency = TestHost::empty();
  currency.vt = VT_CY;
  currency.cyVal.int64 = -123456789;
  struct Case {
    const char* name;
    VARIANT value;
  };
  const Case cases[] = {
      {"I4", TestHost::i4(7)},
      {"BOOL", TestHost::boolean(true)},
      {"BSTR", TestHost::text(toU16("tank 7"))},
      {"R8", TestHost::r8(21.5)},
      {"R8 17 digits", TestHost::r8(0.1 + 0.2)},
      {"R8 tie", TestHost::r8(100000000000000.5)},
      {"R4", single},
      {"CY", currency},
  };
  int rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.setItem(id, OCT_T(""), c.value, 0xC0, {0x5d3e1000, 0x01d9b2c4});
    OCTItemValues* changed = host.makeChangedBlock({id});
    auto fire = [&] {
      OCTTriggerRecord record{};
      record.dataChanged = changed;
      OCTFireTrigger(slot, 1, &record);
      ++rows;
    };
    fire();  // warm-up
    tCount = 0;
    tCounting = true;
    for (int i = 0; i < kFirings; ++i) fire();
    tCounting = false;
    const long counted = tCount;
    std::cout << "heap allocations by the add-on, " << c.name << " value: "
              << counted << " in " << kFirings << " firings, "
              << static_cast<double>(counted) / kFirings << " per firing\n";
    RecordProperty(std::string("allocations_per_firing_") + c.name,
                   std::to_string(static_cast<double>(counted) / kFirings));
    EXPECT_EQ(counted, 0);
  }
  EXPECT_EQ(OCTTerminate(), OCT_OK);

  EXPECT_EQ(admin.queryText("SELECT COUNT(*) FROM " + table),
            std::optional<std::string>(std::to_string(rows)));
  admin.exec("DROP TABLE " + table);
  EXPECT_EQ(host.outstanding(), 0);
#endif
}

}  // namespace
}  // namespace octdb

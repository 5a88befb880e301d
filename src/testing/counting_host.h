// A small test host: a HostCallbackTable whose memory callbacks count what
// they hand out and take back, whose allocator can be told to fail, and whose
// trace callback records every message.
//
// hostAlloc and hostFree use malloc and free, so blocks from the add-on's own
// OLE code and from this host may be mixed as they are in a real process.
// The callbacks carry no context, so they reach the host object through a
// process-wide pointer: at most one CountingHost may exist at a time (a
// second one aborts the test program). Callbacks that arrive while no
// CountingHost exists still allocate and free, but count and record nothing.
//
// Counters and recording are thread-safe: the add-on calls back from host
// threads, timer threads and store threads.
//
// Hosts for other tests build on this one: they set further entries of
// table() (hostResolvePlaceholder, hostEvaluateCondition, ...), by
// derivation or by composition.

#ifndef OCTDB_TESTING_COUNTING_HOST_H_
#define OCTDB_TESTING_COUNTING_HOST_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "octdb/octdb.h"
#include "port/platform.h"

namespace octdb::testing {

class CountingHost {
 public:
  // One hostTrace call. A null text is recorded as an empty one.
  struct TraceRecord {
    OCTHANDLE task;
    uint32_t level;
    WString text;

    // "level|text", the text in UTF-8: how the tests compare traces.
    std::string line() const;
  };

  CountingHost();
  virtual ~CountingHost();

  CountingHost(const CountingHost&) = delete;
  CountingHost& operator=(const CountingHost&) = delete;

  // The callback table: hostTrace, hostAlloc and hostFree are this host's,
  // every other entry is null until a test or a derived host sets it.
  HostCallbackTable& table() { return table_; }
  const HostCallbackTable& table() const { return table_; }

  // hostAlloc calls, the failed ones included.
  uint64_t allocCalls() const { return allocCalls_.load(); }
  // Blocks hostAlloc handed out.
  uint64_t allocations() const { return allocations_.load(); }
  // hostFree calls with a block (not null).
  uint64_t frees() const { return frees_.load(); }
  // hostFree calls with null (the add-on hands back a missing store-folder
  // text this way).
  uint64_t nullFrees() const { return nullFrees_.load(); }
  // Blocks handed out and not freed yet.
  int64_t outstanding() const {
    return static_cast<int64_t>(allocations()) - static_cast<int64_t>(frees());
  }

  // Makes the n-th hostAlloc call from now return null (1: the next call);
  // later calls succeed again. 0 cancels a pending failure.
  void failAllocation(uint64_t n);

  // The hostTrace calls so far, oldest first.
  std::vector<TraceRecord> traces() const;
  // The same as line() each.
  std::vector<std::string> traceLines() const;
  void clearTraces();

 protected:
  // Memory the host hands out on its own account (the blocks it answers
  // with, texts it gives): malloc'ed like hostAlloc's blocks and counted in
  // allocations(), so that outstanding() also shows what the add-on has not
  // given back, but not a hostAlloc call, and never made to fail. Null only
  // when malloc fails.
  void* allocateOwn(uint32_t size);

  HostCallbackTable table_{};

 private:
  static void OCT_CALL onTrace(OCTHANDLE task, uint32_t level,
                               const OCTCHAR* text);
  static void* OCT_CALL onAlloc(uint32_t size);
  static void OCT_CALL onFree(void* block);

  std::atomic<uint64_t> allocCalls_{0};
  std::atomic<uint64_t> allocations_{0};
  std::atomic<uint64_t> frees_{0};
  std::atomic<uint64_t> nullFrees_{0};
  std::atomic<uint64_t> failAt_{0};  // the allocCalls_ value that fails; 0 none

  mutable std::mutex traceMutex_;
  std::vector<TraceRecord> traces_;  // guarded by traceMutex_
};

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_COUNTING_HOST_H_

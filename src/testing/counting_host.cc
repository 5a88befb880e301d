/*
 * Counts and records the calls a program makes through a host callback table. The constructor puts
 * three static callbacks into the table and publishes the object in gCurrent, which each callback
 * loads first. Block counts rise only after malloc succeeds, and the trace list is touched only
 * under its mutex.
 */
#include "testing/counting_host.h"

#include <cstdio>
#include <cstdlib>

#include "port/text.h"

namespace octdb::testing {

namespace {
std::atomic<CountingHost*> gCurrent{nullptr};
}  // namespace

CountingHost::CountingHost() {
  table_.hostTrace = &CountingHost::onTrace;
  table_.hostAlloc = &CountingHost::onAlloc;
  table_.hostFree = &CountingHost::onFree;
  // The exchange succeeds only while gCurrent is null, so a second host cannot replace the first.
  CountingHost* expected = nullptr;
  if (!gCurrent.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr,
                 "CountingHost: only one instance may exist at a time\n");
    std::abort();
  }
}

CountingHost::~CountingHost() { gCurrent.store(nullptr); }

void CountingHost::failAllocation(uint64_t n) {
  // Stored as an absolute call number: after 5 calls, n = 1 stores 6, the number onAlloc computes
  // for the next call.
  failAt_.store(n == 0 ? 0 : allocCalls_.load() + n);
}

void* CountingHost::allocateOwn(uint32_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr) allocations_.fetch_add(1);
  return block;
}

std::vector<CountingHost::TraceRecord> CountingHost::traces() const {
  std::lock_guard<std::mutex> lock(traceMutex_);
  return traces_;
}

std::string CountingHost::TraceRecord::line() const {
  return std::to_string(level) + "|" + port::toUtf8(text);
}

std::vector<std::string> CountingHost::traceLines() const {
  std::vector<std::string> out;
  // traces() returns a copy, so the text conversion runs without the lock.
  for (const TraceRecord& t : traces()) out.push_back(t.line());
  return out;
}

void CountingHost::clearTraces() {
  std::lock_guard<std::mutex> lock(traceMutex_);
  traces_.clear();
}

void OCT_CALL CountingHost::onTrace(OCTHANDLE task, uint32_t level,
                                    const OCTCHAR* text) {
  CountingHost* host = gCurrent.load();
  if (host == nullptr) return;
  std::lock_guard<std::mutex> lock(host->traceMutex_);
  host->traces_.push_back(
      {task, level, text != nullptr ? WString(text) : WString()});
}

void* OCT_CALL CountingHost::onAlloc(uint32_t size) {
  CountingHost* host = gCurrent.load();
  if (host != nullptr) {
    const uint64_t call = host->allocCalls_.fetch_add(1) + 1;
    // A copy, because a failed exchange overwrites it with the current failAt_. Comparing and
    // clearing in one step keeps the failure to one thread.
    uint64_t failAt = call;
    // Only the one call that was chosen fails, and only once.
    if (host->failAt_.compare_exchange_strong(failAt, 0)) return nullptr;
  }
  // A request for 0 bytes still gets a block of its own.
  void* block = std::malloc(size != 0 ? size : 1);
  if (host != nullptr && block != nullptr) host->allocations_.fetch_add(1);
  return block;
}

void OCT_CALL CountingHost::onFree(void* block) {
  CountingHost* host = gCurrent.load();
  if (host != nullptr) {
    // Counted apart, so that a null free does not lower outstanding().
    if (block == nullptr) {
      host->nullFrees_.fetch_add(1);
    } else {
      host->frees_.fetch_add(1);
    }
  }
  std::free(block);
}

}  // namespace octdb::testing

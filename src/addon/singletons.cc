#include "addon/singletons.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "addon/connection_manager.h"
#include "config/config_db_parser.h"
#include "toolkit/kel_cmn_mutex.h"

namespace octdb {

namespace {

// Both locks are recursive: the creating thread may come back through the
// accessor while the constructor runs (the manager's constructor reads the
// parser, the parser's tasks trace). The instances are atomic: an instance
// that exists already is handed out without the lock (every firing asks for
// both), and hasConnectionManager looks without it too.
KelCmnMutex gConnectionManagerLock;
std::atomic<ConnectionManager*> gConnectionManager{nullptr};
bool gCreatingConnectionManager = false;  // guarded by its lock

KelCmnMutex gConfigDbParserLock;
std::atomic<ConfigDbParser*> gConfigDbParser{nullptr};
bool gCreatingConfigDbParser = false;  // guarded by its lock

std::array<std::atomic<OCTHANDLE>, kTaskSlotCount> gTaskSlots{};

}  // namespace

ConnectionManager* getConnectionManager() {
  ConnectionManager* manager = gConnectionManager.load(std::memory_order_acquire);
  if (manager != nullptr) return manager;
  KelCmnMutexLock lock(&gConnectionManagerLock);
  manager = gConnectionManager.load();
  if (manager == nullptr) {
    // A call from inside the constructor on the creating thread gets no
    // instance instead of building a second one.
    if (gCreatingConnectionManager) return nullptr;
    gCreatingConnectionManager = true;
    try {
      manager = new ConnectionManager(kRetryIntervalMs);
    } catch (...) {
      gCreatingConnectionManager = false;
      throw;
    }
    gCreatingConnectionManager = false;
    gConnectionManager.store(manager);
  }
  return manager;
}

ConfigDbParser* getConfigDbParser() {
  ConfigDbParser* parser = gConfigDbParser.load(std::memory_order_acquire);
  if (parser != nullptr) return parser;
  KelCmnMutexLock lock(&gConfigDbParserLock);
  parser = gConfigDbParser.load();
  if (parser == nullptr) {
    if (gCreatingConfigDbParser) return nullptr;
    gCreatingConfigDbParser = true;
    try {
      parser = new ConfigDbParser();
    } catch (...) {
      gCreatingConfigDbParser = false;
      throw;
    }
    gCreatingConfigDbParser = false;
    gConfigDbParser.store(parser);
  }
  return parser;
}

void releaseConnectionManager() {
  ConnectionManager* manager = nullptr;
  {
    KelCmnMutexLock lock(&gConnectionManagerLock);
    manager = gConnectionManager.load();
  }
  if (manager == nullptr) return;
  // shutdown waits for the manager's own timers and store threads; it runs
  // while the instance is still published and without the lock, so that a
  // host call asking for the manager meanwhile is not held up behind that
  // wait.
  manager->shutdown();
  KelCmnMutexLock lock(&gConnectionManagerLock);
  gConnectionManager.store(nullptr);
  manager->release();
}

void releaseConfigDbParser() {
  KelCmnMutexLock lock(&gConfigDbParserLock);
  ConfigDbParser* parser = gConfigDbParser.exchange(nullptr);
  if (parser != nullptr) parser->release();
}

// The objects given up by abandonSingletons, kept reachable: they are
// alive on purpose, not lost.
std::mutex gAbandonedLock;
std::vector<const void*>& abandoned() {
  static auto* objects = new std::vector<const void*>;
  return *objects;
}

void abandonSingletons() {
  ConnectionManager* manager = nullptr;
  {
    KelCmnMutexLock lock(&gConnectionManagerLock);
    manager = gConnectionManager.load();
  }
  if (manager != nullptr) manager->shutdown();
  {
    KelCmnMutexLock lock(&gConnectionManagerLock);
    gConnectionManager.store(nullptr);
  }
  ConfigDbParser* parser = nullptr;
  {
    KelCmnMutexLock lock(&gConfigDbParserLock);
    parser = gConfigDbParser.exchange(nullptr);
  }
  std::lock_guard<std::mutex> lock(gAbandonedLock);
  if (manager != nullptr) abandoned().push_back(manager);
  if (parser != nullptr) abandoned().push_back(parser);
}

bool hasConnectionManager() { return gConnectionManager.load() != nullptr; }

OCTHANDLE taskHandleOfSlot(uint32_t slotNumber) {
  if (slotNumber < 1 || slotNumber > kTaskSlotCount) return nullptr;
  return gTaskSlots[slotNumber - 1].load(std::memory_order_acquire);
}

uint32_t takeTaskSlot(OCTHANDLE handle) {
  for (uint32_t i = 0; i < kTaskSlotCount; ++i) {
    if (gTaskSlots[i].load(std::memory_order_acquire) == nullptr) {
      gTaskSlots[i].store(handle, std::memory_order_release);
      return i + 1;
    }
  }
  return 0;
}

void clearTaskSlots() {
  for (auto& slot : gTaskSlots) slot.store(nullptr, std::memory_order_release);
}

}  // namespace octdb

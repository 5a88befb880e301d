#include "toolkit/kel_cmn_event_pool.h"

#include <mutex>
#include <new>
#include <vector>

#include "toolkit/kel_cmn_exception.h"

namespace octdb {

namespace {

// Guards gPool and its contents. Constant-initialized, so it is usable
// before and after any other static object of the library.
std::mutex gPoolMutex;
std::vector<port::EventHandle>* gPool = nullptr;

}  // namespace

void createEventPool() {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  if (gPool != nullptr) return;
  gPool = new (std::nothrow) std::vector<port::EventHandle>();
  if (gPool == nullptr) throw KelCmnException();
}

void destroyEventPool() {
  std::vector<port::EventHandle>* pool;
  {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    pool = gPool;
    gPool = nullptr;
  }
  if (pool == nullptr) return;
  for (port::EventHandle e : *pool) port::closeEvent(e);
  delete pool;
}

int hasEventPool() {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  return gPool != nullptr ? 1 : 0;
}

port::EventHandle takeEvent() {
  {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    if (gPool != nullptr && !gPool->empty()) {
      port::EventHandle e = gPool->front();
      gPool->erase(gPool->begin());
      return e;
    }
  }
  return port::createEvent(false, false);
}

void giveBackEvent(port::EventHandle event) {
  if (event == nullptr) return;
  port::resetEvent(event);
  {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    if (gPool != nullptr) {
      try {
        gPool->push_back(event);
        return;
      } catch (const std::bad_alloc&) {
        // Falls through: the event is closed instead of kept.
      }
    }
  }
  port::closeEvent(event);
}

size_t spareEventCount() {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  return gPool != nullptr ? gPool->size() : 0;
}

}  // namespace octdb

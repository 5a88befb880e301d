/*
 * Keeps the mode in one atomic; a reader that sees a new value also sees its setter's earlier
 * writes.
 */
#include "config/time_zone_mode.h"

#include <atomic>

namespace octdb {

namespace {
std::atomic<int> gTimeZoneMode{0};
}  // namespace

int timeZoneMode() { return gTimeZoneMode.load(std::memory_order_acquire); }

void setTimeZoneMode(int mode) {
  gTimeZoneMode.store(mode, std::memory_order_release);
}

}  // namespace octdb

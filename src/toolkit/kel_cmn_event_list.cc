/*
 * Each event is held as a handle and a flag byte in two parallel vectors, which addEvent grows
 * together and the destructor reads together to decide where the handle goes. Signals pass through
 * the bounds check in handle(), while waitAny hands over the whole array, so its result is an
 * addEvent index.
 */
#include "toolkit/kel_cmn_event_list.h"

#include <new>
#include <stdexcept>

#include "toolkit/kel_cmn_event_pool.h"

namespace octdb {

KelCmnEventList::~KelCmnEventList() {
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (pooledFlags_[i] & 1) {
      giveBackEvent(handles_[i]);
    } else {
      port::closeEvent(handles_[i]);
    }
  }
}

int KelCmnEventList::addEvent(bool manualReset, bool initialState,
                              const Char* name) {
  const bool pooled = !manualReset && (name == nullptr || name[0] == 0);
  try {
    // Make room first, so that a failure to grow loses no event.
    handles_.reserve(handles_.size() + 1);
    pooledFlags_.reserve(pooledFlags_.size() + 1);
  } catch (const std::bad_alloc&) {
    return -1;
  } catch (const std::length_error&) {
    return -1;
  }
  port::EventHandle e =
      pooled ? takeEvent() : port::createEvent(manualReset, initialState);
  if (e == nullptr) return -1;
  // takeEvent gives an unsignalled event, so the requested state is set here; createEvent has
  // already received it as an argument.
  if (pooled && initialState) port::setEvent(e);
  // After the reserves neither push_back reallocates, so both vectors stay equally long: a third
  // event lands at 2 in each, and 2 is returned.
  handles_.push_back(e);
  pooledFlags_.push_back(pooled ? 1 : 0);
  return static_cast<int>(handles_.size() - 1);
}

port::EventHandle KelCmnEventList::handle(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return handles_[static_cast<size_t>(index)];
}

int KelCmnEventList::set(int index) {
  port::EventHandle e = handle(index);
  return e != nullptr && port::setEvent(e) ? 1 : 0;
}

int KelCmnEventList::reset(int index) {
  port::EventHandle e = handle(index);
  return e != nullptr && port::resetEvent(e) ? 1 : 0;
}

int KelCmnEventList::waitAny(uint32_t timeoutMs) const {
  if (handles_.empty()) return port::kWaitFailed;
  return port::waitForAnyEvent(handles_.data(), handles_.size(), timeoutMs);
}

void KelCmnEventList::closeOnDestroy() {
  // Clearing bit 0 sends the events listed at this moment to the destructor's closing branch.
  for (uint8_t& flags : pooledFlags_) flags &= static_cast<uint8_t>(~1u);
}

}  // namespace octdb

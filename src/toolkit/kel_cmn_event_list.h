// KelCmnEventList: the events a thread waits for.
//
// An ordered, growable set of event handles owned by the list. An
// auto-reset unnamed event is taken from the process-wide event pool and
// goes back to it when the list is destroyed; every other event is created
// for the list and closed with it. Indexes are stable: events are only ever
// added at the end.
//
// Not synchronized: add the events before any other thread waits for them
// (for a thread object, before start). Waiting and signalling from several
// threads at once is fine.
//
// On this platform events have no names; a named event is an ordinary
// private event that is simply not pooled.

#ifndef OCTDB_TOOLKIT_KEL_CMN_EVENT_LIST_H_
#define OCTDB_TOOLKIT_KEL_CMN_EVENT_LIST_H_

#include <cstdint>
#include <vector>

#include "port/platform.h"
#include "port/sync.h"

namespace octdb {

class KelCmnEventList {
 public:
  KelCmnEventList() = default;
  ~KelCmnEventList();
  KelCmnEventList(const KelCmnEventList&) = delete;
  KelCmnEventList& operator=(const KelCmnEventList&) = delete;

  // Adds an event and returns its index, or -1 when it cannot be created.
  // An auto-reset event without a name (null or empty) comes from the pool
  // and is set at once when initialState is set.
  int addEvent(bool manualReset, bool initialState, const Char* name);

  int count() const { return static_cast<int>(handles_.size()); }

  // The event at index, or null for an index outside the list.
  port::EventHandle handle(int index) const;
  // All events, in index order (count() of them); null when empty.
  const port::EventHandle* handles() const {
    return handles_.empty() ? nullptr : handles_.data();
  }

  // Signals or resets the event at index: 1, or 0 for an index outside the
  // list.
  int set(int index);
  int reset(int index);

  // Waits for any of the events (port::kInfinite: without limit); gives the
  // index of the lowest signalled one, port::kWaitTimeout or
  // port::kWaitFailed (also for an empty list).
  int waitAny(uint32_t timeoutMs) const;

  // From now on every event is closed by the destructor instead of being
  // given back to the pool: for events that a thread which was given up may
  // still wait for.
  void closeOnDestroy();

 private:
  std::vector<port::EventHandle> handles_;
  std::vector<uint8_t> pooledFlags_;  // bit 0: the event came from the pool
};

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_EVENT_LIST_H_

// The process-wide pool of spare events.
//
// Auto-reset, unnamed, non-signalled events are created often (one per
// thread object, one per worker thread); the pool keeps the ones given back
// so that they can be handed out again instead of being closed and created
// anew. The library's load step creates the pool and its unload step
// destroys it, closing every spare event. Without a pool, takeEvent creates
// a new event and giveBackEvent closes the event.
//
// All functions are thread-safe.

#ifndef OCTDB_TOOLKIT_KEL_CMN_EVENT_POOL_H_
#define OCTDB_TOOLKIT_KEL_CMN_EVENT_POOL_H_

#include <cstddef>

#include "port/sync.h"

namespace octdb {

// Creates the pool unless it exists. Raises KelCmnException when it cannot
// be allocated.
void createEventPool();

// Closes every spare event and deletes the pool; nothing happens without a
// pool. Events handed out stay valid; given back later, they are closed.
void destroyEventPool();

// 1 while the pool exists.
int hasEventPool();

// The first spare event, taken out of the pool; or, when the pool is empty
// or absent, a new auto-reset, non-signalled event. Null only when no event
// can be created.
port::EventHandle takeEvent();

// Resets the event and keeps it as a spare; closes it when there is no pool
// (or the pool cannot grow). The event must be auto-reset and unnamed and
// must no longer be waited for or signalled by anyone. Null is ignored.
void giveBackEvent(port::EventHandle event);

// The number of spare events in the pool; 0 without a pool.
size_t spareEventCount();

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_EVENT_POOL_H_

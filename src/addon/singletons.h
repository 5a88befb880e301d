// The two process-wide singletons of the add-on and the host's task slots.
//
// getConnectionManager() and getConfigDbParser() create their object on
// first use, each under its own recursive lock, held only for the check, the
// creation and (releaseConnectionManager / releaseConfigDbParser) the
// release, never while the object is used. Callers use the returned object
// without taking a reference of their own; it lives until the last
// OCTTerminate releases it.
//
// Task slots: 256 entries holding the host's task handles; the host sees the
// slot numbers 1 to 256.

#ifndef OCTDB_ADDON_SINGLETONS_H_
#define OCTDB_ADDON_SINGLETONS_H_

#include <cstdint>

#include "octdb/octdb.h"

namespace octdb {

class ConnectionManager;
class ConfigDbParser;

constexpr uint32_t kTaskSlotCount = 256;
// Reconnection interval of the connection manager's timers.
constexpr uint32_t kRetryIntervalMs = 5000;

ConnectionManager* getConnectionManager();
ConfigDbParser* getConfigDbParser();

// Release the singleton (destroying it with its last reference) and clear
// the instance, under the singleton's lock. Nothing happens without one.
void releaseConnectionManager();
void releaseConfigDbParser();

// The last OCTTerminate while firings are still inside the add-on (a
// database that stopped answering): shuts the manager down (its store
// threads and timers, each bounded) and clears both instances without
// releasing them. They stay alive for good, so that the firings still in
// them can come back without touching freed memory; a later OCTInitialize
// starts with new ones.
void abandonSingletons();

// Whether the connection manager exists (without creating it).
bool hasConnectionManager();

// The host task handle of slot number 1..256; null outside that range.
OCTHANDLE taskHandleOfSlot(uint32_t slotNumber);
// Slot number (1..256) of the lowest free slot after storing handle in it,
// or 0 when all are taken.
uint32_t takeTaskSlot(OCTHANDLE handle);
void clearTaskSlots();

}  // namespace octdb

#endif  // OCTDB_ADDON_SINGLETONS_H_

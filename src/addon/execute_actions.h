// Action execution: what happens when the host fires a trigger.
//
// ConnectionManager::executeActions (declared with the manager, defined in
// execute_actions.cc) finds the trigger item of the trigger key and runs its
// actions in order. For each action it
//   1. decides the action's condition: the host evaluates each condition
//      name once per firing, with the trigger's data-changed block; later
//      actions of the same firing reuse the answer;
//   2. asks the host for every placeholder of the statement
//      (hostResolvePlaceholder). A placeholder without item part is asked
//      for with the trigger item's name filled in. Each answer is also
//      checked by the condition (with the answer's block, never cached);
//   3. substitutes single-entry answers at once. An answer of several
//      entries fans the action out: with fan-out flag 1 every remaining
//      placeholder takes its value from entry i, with flag 0 only the
//      placeholders whose item part names entry i's item; the statement is
//      then executed once per entry;
//   4. hands each finished statement to executeStatement, which runs it or
//      stores it (a statement still holding a placeholder is refused there);
//   5. restores the action to its configured statement.
//
// Every host block is released before the next placeholder is handled; the
// one kept for a fan-out (a copy made with the host's allocator) lives until
// its action is done. When that copy cannot be made (hostAlloc fails), the
// fan-out of that answer is dropped with an error trace and the action goes
// on without it.
//
// substitutePlaceholder computes the VARIANT of one placeholder from one
// item and its value and lets the action replace the placeholder with it.
// Timestamps are written by the shared timestamp formatter, each call into a
// text of its own, so triggers of different tasks may run on several host
// threads at once. Actions take no lock: one trigger must not be fired on two
// threads at once (the actions change their statements in place).

#ifndef OCTDB_ADDON_EXECUTE_ACTIONS_H_
#define OCTDB_ADDON_EXECUTE_ACTIONS_H_

#include <cstdint>

#include "octdb/octdb.h"
#include "port/oleauto.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class ConfigDateTimeFormater;
class ConfigTriggerAction;

// The request sent to the host for a placeholder written without item part:
// "#%-" typeName "%" itemId "%" extraText "-%#".
WString placeholderRequestText(const KelCmnString& typeName,
                               const KelCmnString& itemId,
                               const KelCmnString& extraText);

// The time a timestamp placeholder writes for an item timestamp: the
// timestamp itself, or the current time when it is 0; converted to local
// time unless utc is 1.
FILETIME timeToWrite(const FILETIME& timestamp, int utc);

// The milliseconds (0 to 999) of timestamp in local time; 0 for a timestamp
// of 0.
uint16_t localMillisecondPart(const FILETIME& timestamp);

// Substitutes placeholder (as it stands in the action's statement) with the
// value of the placeholder's type taken from item and value: the item's
// value, quality, quality text, timestamp text (by formatter, in the time
// base of timeZoneMode()), millisecond part, ids, or extraText for the
// control types. localeId is the configured locale. Returns 1 when the
// action replaced the placeholder; 0 for an unknown type (traced to the host
// at error level as "Wrong placeholder requested ! Placeholder: %s") or a
// null action. item and value may be null: their fields then count as
// absent.
int substitutePlaceholder(const OCTItem* item, const OCTItemValue* value,
                          const Char* placeholder,
                          const KelCmnString& typeName,
                          const KelCmnString& extraText,
                          ConfigTriggerAction* action,
                          ConfigDateTimeFormater* formatter,
                          uint32_t localeId);

}  // namespace octdb

#endif  // OCTDB_ADDON_EXECUTE_ACTIONS_H_

// ConfigTriggerItem: one trigger as the host registered it for a task, with
// the actions bound to it.
//
// The connection manager creates one per trigger definition when a task is
// added, sets the name of the trigger's item, lets the configuration parser
// attach the actions of the trigger's configuration text with addAction and
// finds it again by the trigger key when the host fires the trigger. The
// actions run in the order in which they were attached.
//
// itemName names the item that the trigger belongs to; a placeholder without
// an item id asks for that item. actionKinds is the bitwise OR of the kinds
// of the attached actions (0 while there are none).
//
// The list holds one reference to each action; the item releases them when
// it is destroyed, after clearing the back pointer of every action that
// still points at it, so that an action kept alive elsewhere never points at
// a deleted item.
//
// Reference counted (KelCmnObject, type "OTH"): the creator holds the first
// reference. Thread safety: none; the item is filled while the task is added
// and only read while a trigger is handled.

#ifndef OCTDB_ACTIONS_CONFIG_TRIGGER_ITEM_H_
#define OCTDB_ACTIONS_CONFIG_TRIGGER_ITEM_H_

#include <cstddef>
#include <cstdint>

#include "actions/config_trigger_action.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_list.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class ConfigTriggerItem : public KelCmnObject {
 public:
  ConfigTriggerItem();

  // Attaches action: sets its trigger item to this item, ORs its kind into
  // actionKinds and appends it (the list takes a reference). Returns 1 when
  // the list accepted it; 0 for a null action or when the list refused it.
  int addAction(ConfigTriggerAction* action);

  // The attached actions in order. at() hands out a new reference.
  const KelCmnList<ConfigTriggerAction>& getActions() const {
    return actions_;
  }
  size_t getActionCount() const { return actions_.count(); }

  const Char* getItemName() const { return itemName_.c_str(); }
  // Copies name; a null name empties it.
  void setItemName(const Char* name) { itemName_.set(name); }

  uint32_t getActionKinds() const { return actionKinds_; }

 protected:
  ~ConfigTriggerItem() override;

 private:
  // Destroyed in reverse order: the text, then the list.
  KelCmnList<ConfigTriggerAction> actions_;
  KelCmnString itemName_;
  uint32_t actionKinds_ = 0;
};

}  // namespace octdb

#endif  // OCTDB_ACTIONS_CONFIG_TRIGGER_ITEM_H_

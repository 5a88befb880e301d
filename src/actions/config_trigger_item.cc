// ConfigTriggerItem: a trigger and its ordered actions.

#include "actions/config_trigger_item.h"

namespace octdb {

ConfigTriggerItem::ConfigTriggerItem() : KelCmnObject(kObjectTypeOther) {}

ConfigTriggerItem::~ConfigTriggerItem() {
  // An action may outlive this item when someone else holds a reference to
  // it; it must not keep pointing here.
  const size_t count = actions_.count();
  for (size_t i = 0; i < count; ++i) {
    ConfigTriggerAction* action = actions_.peek(i);
    if (action != nullptr && action->getTriggerItem() == this) {
      action->setTriggerItem(nullptr);
    }
  }
}

int ConfigTriggerItem::addAction(ConfigTriggerAction* action) {
  if (action == nullptr) return 0;
  action->setTriggerItem(this);
  actionKinds_ |= action->getActionKind();
  return actions_.append(action);
}

}  // namespace octdb

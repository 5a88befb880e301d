// Action execution: ConnectionManager::executeActions and the substitution
// of one placeholder.

#include "addon/execute_actions.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "actions/config_date_time_formater.h"
#include "actions/config_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "actions/placeholder.h"
#include "actions/value_renderer.h"
#include "addon/connection_manager.h"
#include "addon/singletons.h"
#include "config/config_db_parser.h"
#include "config/time_zone_mode.h"
#include "db/config_db_task.h"
#include "host/host_interface.h"
#include "host/item_values.h"
#include "port/time.h"
#include "toolkit/kel_cmn_list.h"
#include "toolkit/kel_cmn_object.h"

namespace octdb {

namespace {

// The language number that selects the English quality texts.
constexpr uint32_t kEnglishQualityLanguage = 2048;

VARIANT emptyVariant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// Replaces buffer by the decimal digits of number and returns them: the
// text a VT_UI2 VARIANT of number renders as.
WStringView decimalText(WString& buffer, uint16_t number) {
  Char digits[5];
  size_t first = sizeof(digits) / sizeof(digits[0]);
  do {
    digits[--first] = static_cast<Char>('0' + number % 10);
    number = static_cast<uint16_t>(number / 10);
  } while (number != 0);
  buffer.assign(digits + first, sizeof(digits) / sizeof(digits[0]) - first);
  return buffer;
}

bool isZero(const FILETIME& time) {
  return time.dwLowDateTime == 0 && time.dwHighDateTime == 0;
}

// The type of a listed placeholder; an undefined one is looked up again
// for its report.
PlaceholderType typeOf(const PlaceholderParts& placeholder) {
  return placeholder.type != kPlaceholderUndefined
             ? placeholder.type
             : placeholderType(placeholder.typeName.c_str());
}

// substitutePlaceholder with the type looked up already.
int substituteTyped(const OCTItem* item, const OCTItemValue* value,
                    const Char* placeholder, PlaceholderType type,
                    const KelCmnString& extraText, ConfigTriggerAction* action,
                    ConfigDateTimeFormater* formatter, uint32_t localeId) {
  if (action == nullptr) return 0;
  const FILETIME noTime{0, 0};
  const FILETIME& timestamp = value != nullptr ? value->timestamp : noTime;
  const uint16_t quality = value != nullptr ? value->quality : 0;

  // One reading of the time base serves the conversion and the formatter.
  const int utc = timeZoneMode();
  // Every text but an item value's goes into the statement as it is,
  // without a VARIANT; an absent text substitutes the empty text.
  auto substituteText = [&](WStringView text) {
    action->replacePlaceholderText(placeholder, text);
    return 1;
  };
  auto formatted = [&](int withFraction) {
    if (formatter == nullptr) return substituteText(WStringView());
    const FILETIME written = timeToWrite(timestamp, utc);
    // The action's own buffer: the formatter is shared.
    WString& text = action->placeholderTextBuffer();
    if (formatter->format(&written, &text, withFraction, utc) != 1) {
      return substituteText(WStringView());
    }
    return substituteText(text);
  };

  switch (type) {
    case kPlaceholderItemValue:
    case kPlaceholderVariableValue:
      if (value != nullptr && value->value != nullptr) {
        // Rendered from the host's block, where it stays until the block is
        // released: no copy.
        action->replacePlaceholderValue(placeholder, *value->value, localeId,
                                        0, 1);
      } else {
        // No value: the empty VARIANT under the rules of item values.
        action->replacePlaceholder(placeholder, emptyVariant(), extraText,
                                   localeId, 0, 1);
      }
      return 1;
    // Numbers and the texts of the host and of the configuration are not
    // item values (isValue 0): their texts are substituted as a VT_UI2 or
    // VT_BSTR VARIANT of them would be, without the VARIANT.
    case kPlaceholderItemQuality:
    case kPlaceholderVariableQuality:
      return substituteText(
          decimalText(action->placeholderTextBuffer(), quality));
    case kPlaceholderItemQualityString:
      return substituteText(
          textView(qualityText(action->placeholderTextBuffer(), quality)));
    case kPlaceholderVariableQualityString:
      return substituteText(textView(
          qualityTextLocalized(action->placeholderTextBuffer(), quality,
                               kEnglishQualityLanguage)));
    case kPlaceholderItemTimestamp:
    case kPlaceholderItemTimestampOCT:
    case kPlaceholderVariableTimestamp:
      return formatted(0);
    case kPlaceholderItemTimestampMS:
    case kPlaceholderItemTimestampOCTMS:
    case kPlaceholderVariableTimestampMS:
      return formatted(1);
    case kPlaceholderItemTimestampMSPart:
    case kPlaceholderItemTimestampOCTMSPart:
      return substituteText(decimalText(action->placeholderTextBuffer(),
                                        localMillisecondPart(timestamp)));
    case kPlaceholderItemSubscriptionID:
      return substituteText(
          textView(item != nullptr ? item->subscriptionItemName : nullptr));
    case kPlaceholderItemItemID:
      return substituteText(
          textView(item != nullptr ? item->itemId : nullptr));
    case kPlaceholderTab:
    case kPlaceholderCrLf:
    case kPlaceholderCr:
    case kPlaceholderLf:
      return substituteText(extraText.view());
    default:
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Wrong placeholder requested ! Placeholder: %s"),
                  placeholder);
      return 0;
  }
}

// The working state of one call of executeActions.
class ActionRun {
 public:
  ActionRun(ConnectionManager* manager, ConfigDbParser* parser,
            ConfigTriggerItem* item, uint32_t taskSlot,
            OCTTriggerRecord* trigger)
      : manager_(manager),
        parser_(parser),
        item_(item),
        host_(hostTable()),
        taskSlot_(taskSlot),
        handle_(taskHandleOfSlot(taskSlot)),
        trigger_(trigger),
        formatter_(manager->dateTimeFormatter()),
        localeId_(parser->getLocaleId()) {}

  // Runs one action; rememberCondition is false for the last action of the
  // firing, whose condition no later action can ask for again.
  void run(ConfigTriggerAction* action, bool rememberCondition);

 private:
  // The answers of several entries kept for one action: each placeholder
  // keeps its own, so that row i takes every placeholder's value from
  // entry i of that placeholder's answer. An answer with flag 1 fills its
  // placeholder from every entry; with flag 0 only from the entries of the
  // item its placeholder names.
  struct Answer {
    const PlaceholderParts* placeholder;  // in the run's snapshot of the list
    OCTItemValues* block;                 // a copy made with copyItemValues
    bool all;
  };
  struct FanOut {
    std::vector<Answer> answers;
    bool any() const { return !answers.empty(); }
    // The number of rows: the most entries of any answer. In a row beyond
    // a shorter answer's entries its placeholder stays, and the statement
    // is reported as not completed.
    int32_t rows() const {
      int32_t most = 0;
      for (const Answer& answer : answers) {
        if (answer.block->count > most) most = answer.block->count;
      }
      return most;
    }
  };

  // name: the action's condition name, never null (borrowed: the action
  // keeps it while it runs).
  int32_t evaluateCondition(const Char* name, OCTItemValues* block) {
    if (host_.hostEvaluateCondition == nullptr) return 0;
    return host_.hostEvaluateCondition(
        taskSlot_, trigger_ != nullptr ? trigger_->triggerContext : 0, name,
        block);
  }

  // Decides the condition before any placeholder is asked for; each name
  // goes to the host once per firing (remember: the answer is kept for the
  // actions that follow).
  void decideCondition(ConfigTriggerAction* action, const Char* name,
                       bool remember);

  // Asks the host for every placeholder, substitutes single-entry answers
  // and keeps the fan-out answer in *fanOut.
  void resolvePlaceholders(ConfigTriggerAction* action,
                           const PlaceholderPartsList& placeholders,
                           const Char* conditionName, FanOut* fanOut);

  // Keeps a copy of block as placeholder's answer; false when it cannot be
  // made (the answer is then dropped).
  bool keepFanOut(const PlaceholderParts& placeholder,
                  const OCTItemValues* block, bool all, FanOut* fanOut);

  // Releases the kept answers.
  void releaseFanOut(FanOut* fanOut) {
    for (Answer& answer : fanOut->answers) {
      releaseItemValues(host_, answer.block);
    }
    fanOut->answers.clear();
  }

  // A statement that still holds a placeholder is refused by the manager
  // with detail traces only; the operator hears of it here, with the
  // placeholder that is left.
  void reportIncomplete(ConfigTriggerAction* action);

  // Executes the statement once per entry of the fan-out answer. Returns
  // true when the action kept the row start itself (keepRowStart): the
  // placeholder list was then left as it is.
  bool runFanOut(ConfigTriggerAction* action, const FanOut& fanOut);

  // The task of the action's task id, resolved once per action and reused
  // while the tasks stay as they are (the manager's bindings).
  void execute(ConfigTriggerAction* action) {
    reportIncomplete(action);
    manager_->executeActionStatement(parser_, action);
  }

  void substitute(const OCTItem* item, const OCTItemValue* value,
                  const PlaceholderParts& placeholder,
                  ConfigTriggerAction* action) {
    substituteTyped(item, value, placeholder.text.c_str(),
                    typeOf(placeholder), placeholder.extraText, action,
                    formatter_, localeId_);
  }

  ConnectionManager* manager_;
  ConfigDbParser* parser_;
  ConfigTriggerItem* item_;
  const HostCallbackTable& host_;
  uint32_t taskSlot_;
  OCTHANDLE handle_;
  OCTTriggerRecord* trigger_;
  ConfigDateTimeFormater* formatter_;  // borrowed from the manager
  uint32_t localeId_;
  // The conditions remembered for the actions that follow; made with the
  // first one remembered (most firings remember none).
  std::optional<KelCmnStringList> trueConditions_;
  std::optional<KelCmnStringList> falseConditions_;
};

void ActionRun::decideCondition(ConfigTriggerAction* action,
                                const Char* name, bool remember) {
  if (trueConditions_ && trueConditions_->contains(name)) {
    action->setConditionResult(1);
  } else if (falseConditions_ && falseConditions_->contains(name)) {
    action->setConditionResult(0);
  } else {
    const int32_t result = evaluateCondition(
        name, trigger_ != nullptr ? trigger_->dataChanged : nullptr);
    action->setConditionResult(result);
    if (!remember) return;
    std::optional<KelCmnStringList>& list =
        result == 1 ? trueConditions_ : falseConditions_;
    if (!list) list.emplace();
    list->append(KelCmnString(name));
  }
}

bool ActionRun::keepFanOut(const PlaceholderParts& placeholder,
                           const OCTItemValues* block, bool all,
                           FanOut* fanOut) {
  OCTItemValues* copy = copyItemValues(host_, block);
  if (copy == nullptr) {
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("executeActions: Could not copy the values of "
                      "placeholder %s - its rows are dropped"),
                placeholder.text.c_str());
    return false;
  }
  fanOut->answers.push_back(Answer{&placeholder, copy, all});
  return true;
}

void ActionRun::reportIncomplete(ConfigTriggerAction* action) {
  size_t length = 0;
  if (!action->statementHasMarker(&length)) return;
  const WStringView statement = textView(action->getStatement());
  const WStringView start(kPlaceholderStart);
  const WStringView end(kPlaceholderEnd);
  size_t from = statement.find(start);
  size_t to = WStringView::npos;
  if (from != WStringView::npos) {
    to = statement.find(end, from);
    if (to != WStringView::npos) to += end.size();
  } else {
    from = statement.find(end);
    if (from == WStringView::npos) return;
    to = from + end.size();
  }
  const WString left(statement.substr(from, to == WStringView::npos
                                                ? WStringView::npos
                                                : to - from));
  traceFormat(handle_, OCT_TRACE_WARNING,
              OCT_T("executeActions: Statement not completed, placeholder %s "
                    "is left - the statement is not executed: %s"),
              left.c_str(), action->getStatement());
}

void ActionRun::resolvePlaceholders(ConfigTriggerAction* action,
                                    const PlaceholderPartsList& placeholders,
                                    const Char* conditionName,
                                    FanOut* fanOut) {
  for (const PlaceholderParts& placeholder : placeholders) {
    if (placeholder.text.isEmpty()) continue;
    const Char* text = placeholder.text.c_str();

    WString rebuilt;
    const Char* request = text;
    if (placeholder.itemId.isEmpty()) {
      const KelCmnString itemId(item_->getItemName());
      if (itemId.isEmpty()) {
        traceFormat(nullptr, OCT_TRACE_WARNING,
                    OCT_T("executeActions: Invalid placeholders requested for "
                          "this type of trigger: %s"),
                    action->getStatement());
      }
      rebuilt = placeholderRequestText(placeholder.typeName, itemId,
                                       placeholder.extraText);
      request = rebuilt.c_str();
    }

    OCTItemValues* block = nullptr;
    int32_t fanOutFlag = 0;
    int32_t resolved = 0;
    if (host_.hostResolvePlaceholder != nullptr) {
      resolved = host_.hostResolvePlaceholder(taskSlot_, trigger_, request,
                                              &block, &fanOutFlag);
    }
    if (resolved == 0 || block == nullptr) {
      releaseItemValues(host_, block);
      action->setPlaceholdersValid(0);
      traceFormat(nullptr, OCT_TRACE_INFO,
                  OCT_T("executeActions: Invalid placeholders %s requested"),
                  text);
      continue;
    }

    if (evaluateCondition(conditionName, block) != 1) {
      action->setConditionResult(0);
      releaseItemValues(host_, block);
      continue;
    }

    // A block whose arrays are missing has no entries to offer.
    const bool hasEntries =
        block->count > 0 && block->items != nullptr && block->values != nullptr;
    if (hasEntries && block->count == 1) {
      substitute(&block->items[0], &block->values[0], placeholder, action);
    } else if (hasEntries && (fanOutFlag == 1 || fanOutFlag == 0)) {
      (void)keepFanOut(placeholder, block, fanOutFlag == 1, fanOut);
    }
    releaseItemValues(host_, block);
  }
}

bool ActionRun::runFanOut(ConfigTriggerAction* action, const FanOut& fanOut) {
  // The single-entry placeholders are in the statement already; each row
  // starts from that text and fills in what remains. An action that can go
  // back to it by itself, reading the rows as with the list of that text,
  // needs neither the list collected from it nor the text set per row.
  const bool started = action->getStatement()[0] != 0;
  if (started) action->setSavedStatement(action->getStatement());
  const bool kept = started && action->keepRowStart();
  if (!kept) action->collectPlaceholders();

  const int32_t rows = fanOut.rows();
  for (int32_t entry = 0; entry < rows; ++entry) {
    if (kept) {
      action->backToRowStart();
    } else if (action->getSavedStatement()[0] != 0) {
      action->setStatement(action->getSavedStatement());
    }
    for (const Answer& answer : fanOut.answers) {
      if (entry >= answer.block->count) continue;
      const OCTItem* item = &answer.block->items[entry];
      const OCTItemValue* value = &answer.block->values[entry];
      const KelCmnString& itemId = answer.placeholder->itemId;
      // A placeholder without item part names no entry.
      const bool take =
          answer.all ||
          (!itemId.isEmpty() &&
           ((item->subscriptionItemName != nullptr &&
             itemId.equals(item->subscriptionItemName)) ||
            (item->itemId != nullptr && itemId.equals(item->itemId))));
      if (take) substitute(item, value, *answer.placeholder, action);
    }
    execute(action);
  }
  return kept;
}

void ActionRun::run(ConfigTriggerAction* action, bool rememberCondition) {
  // A snapshot: a fan-out may collect the list anew.
  const std::shared_ptr<const PlaceholderPartsList> placeholders =
      action->placeholderParts();
  const Char* const conditionName = action->getConditionName();

  decideCondition(action, conditionName, rememberCondition);
  if (action->getConditionResult() != 1) {
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("ConnectionManager: Condition evaluated as FALSE - could "
                      "not execute statement: %s"),
                action->getStatement());
    action->restoreStatement();
    return;
  }

  FanOut fanOut;
  if (placeholders != nullptr) {
    resolvePlaceholders(action, *placeholders, conditionName, &fanOut);
  }
  // A fan-out collects the list of the partly filled statement unless the
  // action keeps the row start itself.
  bool listCollected = fanOut.any();

  if (action->getConditionResult() != 1) {
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("ConnectionManager: Condition evaluated as FALSE for "
                      "items used in action - could not execute statement: "
                      "%s"),
                action->getStatement());
  } else if (!fanOut.any()) {
    execute(action);
  } else {
    listCollected = !runFanOut(action, fanOut);
  }
  releaseFanOut(&fanOut);

  action->restoreStatement();
  // The template's list again, where it was collected (or could have been)
  // from another text.
  if (listCollected) action->collectPlaceholders();
}

}  // namespace

WString placeholderRequestText(const KelCmnString& typeName,
                               const KelCmnString& itemId,
                               const KelCmnString& extraText) {
  return port::formatToString(OCT_T("%s%s%s%s%s%s%s"), kPlaceholderStart,
                              typeName.c_str(), OCT_T("%"), itemId.c_str(),
                              OCT_T("%"), extraText.c_str(), kPlaceholderEnd);
}

FILETIME timeToWrite(const FILETIME& timestamp, int utc) {
  const FILETIME time = isZero(timestamp) ? port::currentFileTime() : timestamp;
  if (utc == 1) return time;
  FILETIME local;
  return port::fileTimeToLocalFileTime(time, &local) ? local : time;
}

uint16_t localMillisecondPart(const FILETIME& timestamp) {
  if (isZero(timestamp)) return 0;
  FILETIME local;
  if (!port::fileTimeToLocalFileTime(timestamp, &local)) local = timestamp;
  SYSTEMTIME st;
  if (!port::fileTimeToSystemTime(local, &st)) return 0;
  return st.wMilliseconds;
}

int substitutePlaceholder(const OCTItem* item, const OCTItemValue* value,
                          const Char* placeholder,
                          const KelCmnString& typeName,
                          const KelCmnString& extraText,
                          ConfigTriggerAction* action,
                          ConfigDateTimeFormater* formatter,
                          uint32_t localeId) {
  if (action == nullptr) return 0;
  return substituteTyped(item, value, placeholder,
                         placeholderType(typeName.c_str()), extraText, action,
                         formatter, localeId);
}

int ConnectionManager::executeActions(uint32_t taskSlot, uint32_t triggerKey,
                                      OCTTriggerRecord* trigger) {
  const OCTHANDLE handle = taskHandleOfSlot(taskSlot);
  trace(handle, OCT_TRACE_DETAIL, OCT_T("executeActions"));

  // The manager keeps its trigger items, and they their actions, for its
  // own life: neither needs a reference of the firing.
  ConfigTriggerItem* item = peekTriggerItem(triggerKey);
  if (item == nullptr) {
    traceFormat(handle, OCT_TRACE_WARNING,
                OCT_T("executeActions: Invalid trigger key: 0x%X"), triggerKey);
    return 0;
  }

  ConfigDbParser* parser = getConfigDbParser();
  if (parser == nullptr || parser->taskCount() == 0) return 0;

  const size_t actionCount = item->getActionCount();
  traceNumber(handle, OCT_TRACE_DETAIL, OCT_T("  Defined Actions: "),
              static_cast<uint32_t>(actionCount));
  if (actionCount == 0) {
    trace(handle, OCT_TRACE_DETAIL,
          OCT_T("executeActions: There are no configured actions"));
    return 0;
  }

  ActionRun run(this, parser, item, taskSlot, trigger);
  const KelCmnList<ConfigTriggerAction>& actions = item->getActions();
  for (size_t i = 0; i < actionCount; ++i) {
    ConfigTriggerAction* action = actions.peek(i);
    if (action != nullptr) run.run(action, i + 1 < actionCount);
  }

  trace(handle, OCT_TRACE_DETAIL, OCT_T("executeActions: terminated !"));
  return 1;
}

}  // namespace octdb

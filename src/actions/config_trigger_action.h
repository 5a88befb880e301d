// ConfigTriggerAction: one action of a trigger, a statement template with
// marked placeholders (see placeholder.h).
//
// An action carries the template twice: configuredStatement as configured
// (control placeholders already resolved) and statement, the working copy in
// which the placeholders are replaced while one trigger is handled.
// savedStatement keeps a partly filled statement while one trigger produces
// several rows. Between firings statement equals configuredStatement,
// savedStatement is empty and placeholders lists every distinct placeholder
// of the statement in the order of its first occurrence.
//
// Further state: the name of the condition that decides whether the
// statement runs, the id of the database task that runs it, the trigger item
// it is attached to (not owned; cleared when that item goes away), and the
// flags placeholdersValid (set by the creator before the first
// collectPlaceholders, cleared when a placeholder cannot be served, after
// which the list is no longer rebuilt), conditionResult and enabled.
//
// Lifecycle: the configuration parser creates the action, fills it, sets
// placeholdersValid to 1, calls collectPlaceholders once and attaches it with
// ConfigTriggerItem::addAction; then each firing copies the placeholder
// list, replaces the placeholders, executes statement and calls
// restoreStatement.
//
//   KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction());
//   action->setStatement(template);
//   action->setConfiguredStatement(template);
//   action->setPlaceholdersValid(1);
//   action->collectPlaceholders();
//   item->addAction(action.get());
//
// Text setters copy their argument; a null argument leaves the text as it
// is. Getters of texts never return null.
//
// A derived class may keep the working statement in pieces while it fills
// it (statementDeferred): every reader of the statement (getStatement,
// statementText, statementHasMarker, collectPlaceholders, the substitution
// of this class) sees it written out by writeDeferredStatement first, so
// that callers never see the difference.
//
// Reference counted (KelCmnObject, type "OTH"): the creator holds the first
// reference. Virtual operations: the 21 of KelCmnObject, then
// replacePlaceholder (slot 21), replacePlaceholderValue,
// replacePlaceholderText, then statementKnownComplete,
// writeDeferredStatement, restoreDeferred, keepRowStart and backToRowStart.
//
// Thread safety: none. replacePlaceholder, collectPlaceholders and
// restoreStatement change the action in place; one action must not be run
// on two threads at once.

#ifndef OCTDB_ACTIONS_CONFIG_TRIGGER_ACTION_H_
#define OCTDB_ACTIONS_CONFIG_TRIGGER_ACTION_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "actions/placeholder.h"
#include "port/oleauto.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_list.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class ConfigTriggerItem;

// One listed placeholder taken apart (splitPlaceholder, with the type of its
// type name looked up without a report), done once when the list is built.
struct PlaceholderParts {
  KelCmnString text;  // the placeholder as it stands in the statement
  KelCmnString typeName;
  KelCmnString itemId;
  KelCmnString extraText;
  PlaceholderType type = kPlaceholderUndefined;
};
using PlaceholderPartsList = std::vector<PlaceholderParts>;

class ConfigTriggerAction : public KelCmnObject {
 public:
  // The kind of the database actions, the only kind this add-on creates.
  static constexpr uint32_t kDatabaseActionKind = 4;

  explicit ConfigTriggerAction(uint32_t actionKind);

  // Slot 21. Substitutes the text of value for every occurrence of
  // placeholder (a marked placeholder as it stands in statement; borrowed)
  // in statement. value is passed by value and belongs to this call: the
  // VARIANT's contents (a BSTR, an array) are released here, so the caller
  // hands them over and must not clear them afterwards. extraText is
  // borrowed for the call. lcid is the
  // task's locale; withFraction and isValue are the flags of the
  // placeholder's type. Always returns 1.
  //
  // This base form renders value with boolAsOne 0 and the "; " array
  // separator and substitutes the text as it is. ConfigDbTriggerAction
  // applies its options and the quoting that SQL needs.
  virtual int replacePlaceholder(const Char* placeholder, VARIANT value,
                                 const KelCmnString& extraText, uint32_t lcid,
                                 int32_t withFraction, int32_t isValue);

  // The same for a value that stays the caller's: it is only read, nothing
  // of it is released, so that a value in the host's block needs no copy.
  virtual int replacePlaceholderValue(const Char* placeholder,
                                      const VARIANT& value, uint32_t lcid,
                                      int32_t withFraction, int32_t isValue);

  // Substitutes text (up to its first NUL) for every occurrence of
  // placeholder as replacePlaceholder does for a VT_BSTR holding it with
  // isValue 0, without the VARIANT: the texts of qualities and timestamps
  // need no BSTR on their way into the statement. Always returns 1.
  virtual int replacePlaceholderText(const Char* placeholder,
                                     WStringView text);

  // Rebuilds placeholders from statement: every start marker with the first
  // end marker from its position on gives one placeholder, markers included;
  // a text already listed is not listed again. Returns 1 when at least one
  // placeholder was found. Returns 0 without touching the list when
  // placeholdersValid is 0, and 0 when nothing was found. A start marker
  // without an end marker is reported as "ConfigTriggerAction: There are no
  // marked placeholder end character sets !" with this action's trace id and
  // gives 0; the placeholders found before it stay listed.
  int collectPlaceholders();

  // Appends a copy of every listed placeholder, in order, to *list; nothing
  // for a null list.
  void copyPlaceholders(KelCmnStringList* list) const;

  // The listed placeholders taken apart, in the order of the list. The
  // snapshot stays as it is when the list is rebuilt later.
  std::shared_ptr<const PlaceholderPartsList> placeholderParts() const {
    return parts_;
  }

  // statement becomes a copy of configuredStatement; savedStatement is
  // emptied.
  void restoreStatement();

  const KelCmnStringList& getPlaceholders() const { return placeholders_; }

  const Char* getConditionName() const { return conditionName_.c_str(); }
  void setConditionName(const Char* text) { setText(&conditionName_, text); }
  const Char* getTaskId() const { return taskId_.c_str(); }
  void setTaskId(const Char* text) { setText(&taskId_, text); }
  // Whether the working statement holds a start or an end marker of a
  // placeholder; when it holds none, *length receives its length up to its
  // first NUL. Worked out once per text of the statement, from what a
  // derived class knows of it where it can (statementKnownComplete).
  bool statementHasMarker(size_t* length);

  const Char* getStatement() const { return statementText().c_str(); }
  void setStatement(const Char* text) {
    if (text != nullptr) deferred_ = false;
    setText(&statement_, text);
    ++statementVersion_;
  }
  const Char* getConfiguredStatement() const {
    return configuredStatement_.c_str();
  }
  void setConfiguredStatement(const Char* text) {
    setText(&configuredStatement_, text);
    listOfConfigured_ = false;
    ++configuredVersion_;
  }
  const Char* getSavedStatement() const { return savedStatement_.c_str(); }
  void setSavedStatement(const Char* text) { setText(&savedStatement_, text); }

  ConfigTriggerItem* getTriggerItem() const { return triggerItem_; }
  void setTriggerItem(ConfigTriggerItem* item) { triggerItem_ = item; }

  int32_t getPlaceholdersValid() const { return placeholdersValid_; }
  void setPlaceholdersValid(int32_t value) { placeholdersValid_ = value; }
  int32_t getConditionResult() const { return conditionResult_; }
  void setConditionResult(int32_t value) { conditionResult_ = value; }
  int32_t getEnabled() const { return enabled_; }
  void setEnabled(int32_t value) { enabled_ = value; }
  uint32_t getActionKind() const { return actionKind_; }

  // A buffer for the text of one placeholder on its way into the statement
  // (a quality text, a timestamp), kept for its capacity so that a firing
  // does not allocate it anew. Its contents mean nothing between uses.
  WString& placeholderTextBuffer() { return textBuffer_; }

 protected:
  ~ConfigTriggerAction() override;

  // Replaces the working statement by text (for the substitution of derived
  // classes).
  void replaceStatement(WString&& text) {
    deferred_ = false;
    statement_ = KelCmnString(std::move(text));
    ++statementVersion_;
  }

  // The working statement (written out first when it is deferred).
  const WString& statementText() const {
    if (deferred_) writeOutStatement();
    return statement_.str();
  }

  // The working statement is now what writeDeferredStatement writes, until
  // it is set or replaced; counts as a change.
  void statementDeferred() {
    deferred_ = true;
    ++statementVersion_;
  }

  // Whether the placeholder list was collected from the text of the
  // configured statement (a collection of it gives the same list without a
  // report), and not changed since.
  bool listOfConfiguredStatement() const { return listOfConfigured_; }

  // The current snapshot of placeholderParts() without taking a reference:
  // valid until the list is rebuilt.
  const PlaceholderPartsList* currentParts() const { return parts_.get(); }

  // Numbers that change whenever the working statement, or the placeholder
  // list, is set or changed: a derived class that keeps something worked
  // out from them can tell when it is out of date.
  uint64_t statementVersion() const { return statementVersion_; }

  // True when the working statement is known to hold no marker and no NUL
  // without reading it; false when it is not known.
  virtual bool statementKnownComplete() const { return false; }
  uint64_t placeholdersVersion() const { return placeholdersVersion_; }

  // Changes whenever the configured statement is set.
  uint64_t configuredVersion() const { return configuredVersion_; }

  // Writes the deferred working statement into *text (replacing its
  // contents); called only while it is deferred.
  virtual void writeDeferredStatement(WString* text) const { (void)text; }

  // Called by restoreStatement, with the statement version already
  // changed: true when the derived class will write the configured
  // statement itself (writeDeferredStatement), so that it need not be
  // copied now.
  virtual bool restoreDeferred() { return false; }

 public:
  // For the rows of a fan-out: keeps the working statement, as it stands,
  // as the start of every row. True when the action can go back to it by
  // itself (backToRowStart) and reads each row as it would with the list
  // collected from that statement: the caller then neither collects the
  // list nor sets the statement for the rows. False (nothing kept) when the
  // caller must do both; this base form always says so.
  virtual bool keepRowStart() { return false; }
  // The working statement becomes the kept row start again.
  virtual void backToRowStart() {}

 private:
  static void setText(KelCmnString* field, const Char* text) {
    if (text != nullptr) field->set(text);
  }

  // Appends the placeholders of statement to the (emptied) list; the result
  // of collectPlaceholders. *reported tells whether an unterminated start
  // marker was reported.
  int listPlaceholders(bool* reported);
  // Writes the deferred working statement out into statement_.
  void writeOutStatement() const {
    writeDeferredStatement(&statement_.buffer());
    deferred_ = false;
  }
  // Rebuilds parts_ from placeholders_ (a new snapshot).
  void splitPlaceholders();

  // Destroyed in reverse order: the texts, then the list.
  KelCmnStringList placeholders_;
  std::shared_ptr<const PlaceholderPartsList> parts_;
  KelCmnString conditionName_;
  KelCmnString taskId_;
  // Written out when read while deferred_ (see statementDeferred).
  mutable KelCmnString statement_;
  mutable bool deferred_ = false;
  WString textBuffer_;
  KelCmnString configuredStatement_;
  KelCmnString savedStatement_;
  ConfigTriggerItem* triggerItem_ = nullptr;
  int32_t placeholdersValid_ = 0;
  int32_t conditionResult_ = 0;
  int32_t enabled_ = 1;
  uint32_t actionKind_;
  uint64_t statementVersion_ = 0;
  uint64_t placeholdersVersion_ = 0;
  uint64_t configuredVersion_ = 0;
  bool listOfConfigured_ = false;
  // The answer of statementHasMarker for the statement of markerVersion_.
  uint64_t markerVersion_ = static_cast<uint64_t>(-1);
  bool hasMarker_ = false;
  size_t markerFreeLength_ = 0;
};

}  // namespace octdb

#endif  // OCTDB_ACTIONS_CONFIG_TRIGGER_ACTION_H_

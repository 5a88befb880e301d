// ConfigDbTriggerAction: an action whose statement runs on a database task.
//
// Adds the two options of its database task that change how values are
// written into the statement:
//   replaceBool         1: a true VT_BOOL value is written 1 instead of -1.
//   semicolonSeparator  1: array elements are separated by "; " and decimal
//                       commas are kept; 0: elements are separated by ", "
//                       and the decimal commas of floating-point and
//                       currency values become points.
// Both are 0 when constructed; the parser copies them from the task.
//
// Substitution (replacePlaceholder) keeps every value inside SQL text one
// literal or one number:
//   - The text of an item value (isValue 1) has its apostrophes doubled.
//     Where the statement encloses the placeholder in a string literal
//     ('#%-ItemValue-%#', or anywhere inside '...') the text is written as
//     it is. Where the placeholder stands in plain SQL (or in a comment), a
//     text value (a VT_BSTR, or an array that may hold texts) and any value
//     whose text holds a comma are written as a quoted literal: 'O''Brien'.
//     Numbers and booleans stay numbers. A value with a comma whose
//     placeholder has an opening apostrophe right before it but none right
//     behind it is not substituted: the placeholder stays, and the statement
//     is refused before it runs.
//   - Item ids and subscription ids (ItemItemID, DataItemID,
//     ItemSubscriptionID) have their apostrophes doubled and are written
//     where they stand, so that they can also serve as names in the SQL.
//   - Qualities, timestamps (as the configured mask writes them, apostrophes
//     included) and control texts are written as they are.
// Each occurrence of a placeholder is judged by its own position: an
// apostrophe right before and right behind it encloses it; otherwise the
// statement is read by the standard SQL lexical rules ('...' literals with
// '' inside, "..." quoted names, -- and /* */ comments), the text of other
// placeholders still in the statement counting as none of these.
//
// The reading of the statement is kept between the substitutions of one
// firing (see statement_layout.h): a substitution records the text of each
// occurrence, and the statement is written out once when it is read, so
// that filling a statement costs about its length once per firing rather
// than once per placeholder. For the rows of a fan-out the fill keeps a
// checkpoint after the single-entry placeholders (keepRowStart): each row
// starts from it without a new placeholder list and a new reading, and
// reads as it would with the list collected from the partly filled
// statement.
//
// Not guarded against: literals whose escape character is the backslash
// (MySQL's default mode, PostgreSQL's E'...'), strings in double quotes
// (MySQL), and comments that standard SQL does not know (MySQL's #). A
// template should enclose text values in apostrophes.
//
// Reference counted (KelCmnObject): the creator holds the first reference.
// Thread safety: none (see ConfigTriggerAction).

#ifndef OCTDB_ACTIONS_CONFIG_DB_TRIGGER_ACTION_H_
#define OCTDB_ACTIONS_CONFIG_DB_TRIGGER_ACTION_H_

#include <cstddef>
#include <cstdint>

#include "actions/config_trigger_action.h"
#include "actions/statement_layout.h"
#include "port/oleauto.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class ConfigDbTriggerAction : public ConfigTriggerAction {
 public:
  // An action of kind kDatabaseActionKind (4).
  ConfigDbTriggerAction();

  // Slot 21 (replacePlaceholder, the base's: it hands the value to
  // replacePlaceholderValue and releases it) and this: renders value with
  // lcid, withFraction and the two options, turns decimal commas into
  // points when semicolonSeparator is 0, and substitutes the text for every
  // occurrence of placeholder in statement by the quoting rules above; the
  // value stays the caller's. Always returns 1.
  int replacePlaceholderValue(const Char* placeholder, const VARIANT& value,
                              uint32_t lcid, int32_t withFraction,
                              int32_t isValue) override;
  // The same for a text that a VT_BSTR would carry, with isValue 0.
  int replacePlaceholderText(const Char* placeholder,
                             WStringView text) override;

  // See ConfigTriggerAction: the fill's checkpoint, when the statement's
  // markers are only those of its pending placeholders.
  bool keepRowStart() override;
  void backToRowStart() override;

  int32_t getReplaceBool() const { return replaceBool_; }
  void setReplaceBool(int32_t value) { replaceBool_ = value; }
  int32_t getSemicolonSeparator() const { return semicolonSeparator_; }
  void setSemicolonSeparator(int32_t value) { semicolonSeparator_ = value; }

 protected:
  ~ConfigDbTriggerAction() override;

  // Known from the fill when it followed every change of the statement.
  bool statementKnownComplete() const override;
  // The fill's text.
  void writeDeferredStatement(WString* text) const override;
  // Back at the template without a copy where the fill was built from the
  // configured statement.
  bool restoreDeferred() override;

 private:
  // Brings the kept reading up to date with the working statement.
  void syncFill() {
    // Most often the fill has seen every change already.
    if (followedVersion_ != statementVersion() ||
        !fill_.builtFor(placeholdersVersion())) {
      syncFillChanged();
    }
  }
  void syncFillChanged();
  // syncFill, then the list index of placeholder when the substitution may
  // rely on the reading; StatementFill::kNotListed when the statement is to
  // be read in full.
  size_t followStatement(WStringView placeholder);
  // The working statement is now the fill's.
  void filled();
  // The list a full reading of the statement skips: in the rows of a
  // fan-out the placeholders of the row start, as a list collected from it
  // would give them.
  const KelCmnStringList& readingList();

  // A placeholder found in the list by the address of its text.
  struct Listed {
    size_t index = StatementFill::kNotListed;  // in the list and the fill
    WStringView text;
    PlaceholderType type = kPlaceholderUndefined;
  };
  // syncFill, then the entry of the list whose parts' text placeholder is
  // (the caller passes the text of its snapshot of placeholderParts()),
  // when the fill follows the statement and that entry is the placeholder
  // as textView reads it; index kNotListed otherwise (then neither the
  // text nor the hint of the fill was touched).
  Listed listedEntry(const Char* placeholder);

  static bool isIdType(PlaceholderType type);
  // True for the placeholders of item ids and subscription ids; index is
  // the list index of placeholder when known.
  bool isIdPlaceholder(WStringView placeholder, size_t index) const;

  // Substitutes text (up to its first NUL when upToNul) for target by the
  // rules for everything but item values; listed is what listedEntry found.
  void substituteRendered(WStringView target, const Listed& listed,
                          WStringView text, bool upToNul);

  int32_t replaceBool_ = 0;
  int32_t semicolonSeparator_ = 0;
  StatementFill fill_;
  // The statement version the fill has seen, and the one of the last change
  // made here (an other is a change from outside).
  uint64_t followedVersion_ = 0;
  uint64_t ownVersion_ = 0;
  // Whether the fill was built from the configured statement, for the
  // placeholder and configured versions it was found for.
  bool builtFromConfigured_ = false;
  uint64_t configuredCheckedFor_[2] = {static_cast<uint64_t>(-1),
                                       static_cast<uint64_t>(-1)};
  // In the rows of a fan-out (from keepRowStart to a change from outside):
  // whether the list at the row start leaves out the placeholders that are
  // filled there (the caller would have collected it), and that list once
  // a full reading needs it.
  bool inRows_ = false;
  bool rowListReduced_ = false;
  bool rowListBuilt_ = false;
  KelCmnStringList rowList_;
  // The texts of the value being substituted, kept for their capacity.
  WString rendered_;
  WString quoted_;
};

}  // namespace octdb

#endif  // OCTDB_ACTIONS_CONFIG_DB_TRIGGER_ACTION_H_

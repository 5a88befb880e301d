// Marked placeholders of statement templates: their syntax, the table of
// placeholder types, and the helpers that take a placeholder apart.
//
// A marked placeholder is written inside a statement as
//
//   "#%-" TypeName [ "%" ItemId [ "%" ExtraText ] ] "-%#"
//
// e.g. "#%-ItemValue%Plant.Tank1.Level-%#". The whole text from the first
// character of the start marker to the last character of the end marker is
// the placeholder: that text is what an action lists and what is replaced.
// Without an item id the trigger item's own name stands for it.
//
// The four control placeholders "#%-CRLF-%#", "#%-CR-%#", "#%-LF-%#" and
// "#%-TAB-%#", written with nothing but the markers and the name, are turned
// into their characters when an action is created
// (resolveControlPlaceholders); a configuration line cannot hold those
// characters itself. Written with further parts, or in another letter case,
// the names stay ordinary placeholders whose text is the extra part.
//
// Type names are looked up without regard to letter case (ASCII folding).
// The type number decides what the host is asked for and how the value is
// rendered; placeholderIsValue and placeholderWithFraction give the two flags
// of each type that the substitution needs.
//
// Errors go to the toolkit trace at error level in group 0x80000000. Nothing
// here keeps state or takes a lock.

#ifndef OCTDB_ACTIONS_PLACEHOLDER_H_
#define OCTDB_ACTIONS_PLACEHOLDER_H_

#include <cstddef>
#include <cstdint>

#include "port/platform.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

// The markers and the separator of the inner parts.
inline constexpr const Char* kPlaceholderStart = OCT_T("#%-");
inline constexpr const Char* kPlaceholderEnd = OCT_T("-%#");
inline constexpr Char kPlaceholderSeparator = '%';

// Whether the zero-terminated text holds a start or an end marker of a
// placeholder, found in one pass: both have the '%' in the middle. When it
// holds none, *length receives the length of the text.
bool containsPlaceholderMarker(const Char* text, size_t* length);

// The placeholder kinds. The numbers are fixed: action execution switches on
// them.
enum PlaceholderType : int32_t {
  kPlaceholderItemValue = 0,               // ItemValue, DataValue
  kPlaceholderItemQuality = 1,             // ItemQuality, DataQuality
  kPlaceholderItemQualityString = 2,       // ItemQualityString, Data...
  kPlaceholderItemTimestamp = 3,           // ItemTimestamp, DataTimestamp
  kPlaceholderItemTimestampMS = 4,         // ItemTimestampMS, Data...
  kPlaceholderItemTimestampMSPart = 5,     // ItemTimestampMSPart, Data...
  kPlaceholderItemTimestampOCT = 6,        // ItemTimestampOCT, Data...
  kPlaceholderItemTimestampOCTMS = 7,      // ItemTimestampOCTMS, Data...
  kPlaceholderItemTimestampOCTMSPart = 8,  // ItemTimestampOCTMSPart, Data...
  kPlaceholderItemSubscriptionID = 9,      // ItemSubscriptionID
  kPlaceholderItemItemID = 10,             // ItemItemID, DataItemID
  kPlaceholderTab = 11,                    // TAB
  kPlaceholderVariableValue = 12,          // VariableValue
  kPlaceholderVariableQuality = 13,        // VariableQuality
  kPlaceholderVariableQualityString = 14,  // VariableQualityString
  kPlaceholderVariableTimestamp = 15,      // VariableTimestamp
  kPlaceholderVariableTimestampMS = 16,    // VariableTimestampMS
  kPlaceholderCrLf = 17,                   // CRLF
  kPlaceholderCr = 18,                     // CR
  kPlaceholderLf = 19,                     // LF
  kPlaceholderUndefined = 20,              // any other name
};

// The type of typeName (letter case ignored). An unknown name (a null one
// included) is reported as "ConfigTriggerAction: Undefined placeholder type !"
// with the trace id "ConfigTriggerAction" and gives kPlaceholderUndefined.
PlaceholderType placeholderType(const Char* typeName);

// The same look-up without the report, for callers that only classify.
PlaceholderType lookupPlaceholderType(WStringView typeName);

// 1 for the kinds whose value is the item's own value (ItemValue, DataValue,
// VariableValue); they take part in the quoting of the substitution.
int placeholderIsValue(PlaceholderType type);

// 1 for the kinds whose dates carry the fraction of the second (the MS
// timestamps, not the MSPart ones).
int placeholderWithFraction(PlaceholderType type);

// Splits a marked placeholder into its parts. Every start and end marker is
// removed, the rest is cut at '%' (empty pieces are skipped, so separators
// at the ends and runs of them give no piece), and the first three pieces go
// to typeName, itemId and extraText; an output without a piece keeps what it
// held (callers clear the three beforehand). Then the control names, matched
// exactly: "TAB" sets extraText to a TAB character, or to a copy of itemId
// when there is one; "CRLF", "CR" and "LF" set it to their characters.
// A null output is skipped. Returns 0, changing nothing, for an empty or null
// placeholder; 1 otherwise.
int splitPlaceholder(const Char* placeholder, KelCmnString* typeName,
                     KelCmnString* itemId, KelCmnString* extraText);

// The statement text with every complete control placeholder ("#%-CRLF-%#",
// "#%-CR-%#", "#%-LF-%#", "#%-TAB-%#", case-sensitive) replaced by its
// characters, in that order. Used when an action is created from its
// configuration line.
WString resolveControlPlaceholders(WStringView statement);

// Replaces every occurrence of from in *text by to, left to right, without
// rescanning inserted text; returns the number of replacements. An empty
// from replaces nothing.
size_t replaceAllOccurrences(WString* text, WStringView from, WStringView to);

}  // namespace octdb

#endif  // OCTDB_ACTIONS_PLACEHOLDER_H_

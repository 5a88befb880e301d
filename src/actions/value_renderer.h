// Rendering of item values and item qualities as statement text.
//
// Every placeholder value ends up as text inside an SQL statement. These
// functions turn an OLE Automation VARIANT (a scalar or a one-dimensional
// array) into that text under the task's locale, and a 16-bit OPC quality
// word into its quality text. The caller owns the output string; each
// function overwrites it (it never appends), reuses its capacity and returns
// its characters, which are never null.
//
// Nothing here fails loudly: a value that cannot be rendered gives a text
// that stands in the statement as it is (see renderVariant). The functions
// take no lock and keep no state; they are safe to call from any thread.

#ifndef OCTDB_ACTIONS_VALUE_RENDERER_H_
#define OCTDB_ACTIONS_VALUE_RENDERER_H_

#include <cstdint>

#include "port/oleauto.h"
#include "port/platform.h"

namespace octdb {

// Replaces out by the text of value and returns out's characters.
//
// lcid is the task's locale (1033, 1031, 1053, 1036, 1040, 2052 or 1041;
// any other value is rendered as 1033). It selects the decimal separator of
// floating-point and currency values, which come from the OLE conversion to
// text under lcid (VT_R4 cut to 25 characters, VT_R8 to 50), and the date
// form of VT_DATE values. withFraction exactly 1 adds the six-digit
// fraction of the second to dates. boolAsOne exactly 1 writes a true
// VT_BOOL scalar as "1" instead of "-1". semicolonSeparator non-zero
// separates array elements by "; ", zero by ", ".
//
// Integers print as decimals, VT_BSTR as its characters up to the first NUL,
// VT_EMPTY as the empty text. An array of a supported element type prints
// as "[lower,upper] (e1, e2, ...)" over dimension 1; inside arrays true is
// always "-1", and VT_VARIANT elements are rendered by this function with
// withFraction 0, boolAsOne 0 and the "; " separator. Any other type code
// (VT_NULL, by-reference values, ...) gives "VARIANT vt; 0x%8.8X".
//
// The empty text stands for what cannot be rendered: a failing text
// conversion of a floating-point or currency value, a date outside the
// platform's calendar range, a null VT_BSTR, or an array whose descriptor
// cannot be read or whose elements are not of its element type (size, or
// BSTR and VARIANT ownership). Arrays of more than one dimension are
// rendered along dimension 1, every other dimension held at its lower bound,
// where the platform reads such arrays (the port layer elsewhere than
// Windows has vectors only, so they give the empty text there).
const Char* renderVariant(WString& out, const VARIANT& value, uint32_t lcid,
                          int32_t withFraction, int32_t boolAsOne,
                          int32_t semicolonSeparator);

// Splits an OLE Automation date into calendar fields, milliseconds
// included, and stores them in *st. The result is the whole second at or
// before the date with the milliseconds past it, rounded and kept within
// 0 to 999, so a date 0.9996 seconds past a second keeps that second and
// gets 999. Dates a hair below a whole second (float noise under 0.1 ms)
// count as that second. Dates before 1899-12-30 (negative, with the time of
// day as the positive fraction) are handled alike. Returns 1, or 0 leaving
// *st untouched when st is null, the date is not finite or the platform
// conversion rejects it (outside years 100 to 9999).
int variantDateToSystemTime(double date, SYSTEMTIME* st);

// Replaces out by the English quality text of quality and returns out's
// characters: "GOOD", "UNCERTAIN" or "BAD" with the sub-status in
// parentheses where one is named, or " QUALITY 0x%4.4X" for the main status
// that OPC leaves undefined. The limit bits and the vendor byte never change
// the text of the first three.
const Char* qualityText(WString& out, uint16_t quality);

// Replaces out by the quality text for the language number language and
// returns out's characters. The only form is the English one ("GOOD ",
// "UNCERTAIN ", "BAD " followed by the sub-status in parentheses, or
// "QUALITY 0x%4.4X"); 2048 selects it, and every other language number
// gets it too.
const Char* qualityTextLocalized(WString& out, uint16_t quality,
                                 uint32_t language);

}  // namespace octdb

#endif  // OCTDB_ACTIONS_VALUE_RENDERER_H_

// Item-values blocks: the host's records of item data (a VARIANT value, a
// quality and a timestamp per entry), the add-on's deep copy of such a block
// and the release of one.
//
// A block is a 16-byte header and three arrays of count entries (items,
// values, reserved); each value points to a VARIANT of its own. Every part of
// a block is allocated with the host's hostAlloc and given back with its
// hostFree, whichever side made the block.
//
// VT_I8 and VT_UI8 values and arrays of them are copied and cleared by the
// add-on itself rather than by VariantCopy and VariantClear, because older
// OLE Automation libraries do not know these types. Every other type goes
// through OLE Automation.

#ifndef OCTDB_HOST_ITEM_VALUES_H_
#define OCTDB_HOST_ITEM_VALUES_H_

#include "octdb/octdb.h"
#include "port/oleauto.h"

namespace octdb {

// Makes dst a deep copy of src. dst must hold a valid VARIANT (initialised
// or holding a value, which is cleared first); dst may be src. VT_I8 and
// VT_UI8 scalars copy their 8 bytes; arrays of them (one dimension, 8-byte
// elements) become a new vector with the same bounds and elements; a null
// array copies to a null array. Other types are copied by VariantCopy.
// On failure dst is left empty (or as VariantCopy leaves it) and the
// result says why: E_OUTOFMEMORY, or E_INVALIDARG for an array that is not
// a one-dimensional vector of 8-byte elements.
HRESULT copyItemVariant(VARIANT* dst, const VARIANT* src);

// Clears v: for VT_I8, VT_UI8 and arrays of them the array (if any) is
// destroyed and v becomes VT_EMPTY; other types are cleared by VariantClear.
// Fails, leaving v as it is, when the array cannot be destroyed or the type
// is unknown to VariantClear.
HRESULT clearItemVariant(VARIANT* v);

// A new block that is a deep copy of source, every part from host.hostAlloc:
// the header, then items (count OCTItem), reserved (count 32-bit words, left
// as hostAlloc returns them) and values (count OCTItemValue), then one VARIANT
// per entry. Items are copied byte for byte, quality and timestamp are
// copied, the padding of the copy is 0, and each VARIANT is a copy made by
// copyItemVariant (an entry whose value pointer is null gets an empty
// VARIANT).
//
// A source count of 0 or less gives a header with that count and null
// arrays. Returns null, having allocated nothing, when source is null, the
// table lacks hostAlloc or hostFree, or count > 0 comes with a null items or
// values array. Returns null, having released everything it allocated, when
// hostAlloc fails or a value cannot be copied.
OCTItemValues* copyItemValues(const HostCallbackTable& host,
                              const OCTItemValues* source);

// Releases a block from hostResolvePlaceholder or from copyItemValues: for
// each of the count entries, the VARIANT is cleared with clearItemVariant
// (unless it is a scalar that holds its value in place: a number, date,
// boolean, error code, VT_DECIMAL, VT_EMPTY or VT_NULL, which has nothing to
// release) and freed; then items, reserved and values are freed (in that
// order); then the header. The header's fields are read once, before
// anything is freed, and not written. Null parts are skipped, never passed
// to hostFree; a count of 0 or less touches no entry. A VARIANT that cannot
// be cleared is freed all the same. A null block, or a table without
// hostFree, releases nothing.
void releaseItemValues(const HostCallbackTable& host, OCTItemValues* block);

}  // namespace octdb

#endif  // OCTDB_HOST_ITEM_VALUES_H_

// The OLE Automation subset: VARIANT, BSTR, SAFEARRAY, FILETIME, SYSTEMTIME.
// The system's own on Windows; the port layer's implementation elsewhere.

#ifndef OCTDB_PORT_OLEAUTO_H_
#define OCTDB_PORT_OLEAUTO_H_

#include "octdb/oleauto.h"

#ifdef __cplusplus
#include <cstddef>

namespace octdb {

// The index and bound type of the SAFEARRAY functions: Windows' LONG (32
// bits, but a distinct type from int32_t there), int32_t elsewhere.
#if defined(_WIN32)
using ArrayIndex = LONG;
#else
using ArrayIndex = int32_t;
#endif

namespace port {

// Writes the text that VariantChangeTypeEx gives for value converted to
// VT_BSTR under lcid with flags 0 into buffer: the text up to its first NUL,
// at most capacity units of it, without a NUL behind. *length receives the
// number of units written (0 on failure). Returns the conversion's result;
// value is only read.
//
// Elsewhere than Windows the floating-point and currency values (VT_R4,
// VT_R8, VT_CY) and VT_EMPTY are written here without a heap allocation,
// exactly as the conversion writes them; every other type, and every type on
// Windows, goes through the conversion and its BSTR.
HRESULT variantToText(const VARIANT& value, LCID lcid, OLECHAR* buffer,
                      size_t capacity, size_t* length);

}  // namespace port
}  // namespace octdb
#endif

#endif  // OCTDB_PORT_OLEAUTO_H_

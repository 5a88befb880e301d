// The OLE Automation subset: VARIANT, BSTR, SAFEARRAY, FILETIME, SYSTEMTIME.
// The system's own on Windows; the port layer's implementation elsewhere.

#ifndef OCTDB_PORT_OLEAUTO_H_
#define OCTDB_PORT_OLEAUTO_H_

#include "octdb/oleauto.h"

#ifdef __cplusplus
namespace octdb {

// The index and bound type of the SAFEARRAY functions: Windows' LONG (32
// bits, but a distinct type from int32_t there), int32_t elsewhere.
#if defined(_WIN32)
using ArrayIndex = LONG;
#else
using ArrayIndex = int32_t;
#endif

}  // namespace octdb
#endif

#endif  // OCTDB_PORT_OLEAUTO_H_

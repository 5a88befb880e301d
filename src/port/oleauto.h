// The OLE Automation subset: VARIANT, BSTR, SAFEARRAY, FILETIME, SYSTEMTIME.
// The system's own on Windows; the port layer's implementation elsewhere.

#ifndef OCTDB_PORT_OLEAUTO_H_
#define OCTDB_PORT_OLEAUTO_H_

#include "octdb/oleauto.h"

#endif  // OCTDB_PORT_OLEAUTO_H_

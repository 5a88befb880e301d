// The ODBC 3 driver manager's headers and the bridge between the project's
// text unit and SQLWCHAR.
//
// Both are 16-bit UTF-16 code units (unixODBC's unsigned short, Windows'
// wchar_t), so texts cross the boundary by a pointer cast. Only the .cc
// files of the database layer include this header.

#ifndef OCTDB_DB_ODBC_API_H_
#define OCTDB_DB_ODBC_API_H_

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <type_traits>

#include "port/platform.h"

namespace octdb::odbc {

static_assert(sizeof(SQLWCHAR) == sizeof(Char),
              "the wide ODBC entry points take 16-bit units");
static_assert(std::is_same_v<SQLHANDLE, void*>,
              "handles are kept as void* outside the database layer");

inline SQLWCHAR* sqlText(Char* text) {
  return reinterpret_cast<SQLWCHAR*>(text);
}
inline SQLWCHAR* sqlText(const Char* text) {
  // The wide entry points take non-const pointers but do not write input
  // texts.
  return reinterpret_cast<SQLWCHAR*>(const_cast<Char*>(text));
}
inline const Char* fromSqlText(const SQLWCHAR* text) {
  return reinterpret_cast<const Char*>(text);
}

inline bool succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Diagnostic record 1 of a handle.
struct Diagnostic {
  bool found = false;
  SQLINTEGER nativeError = 0;
  WString sqlState;  // five characters when found
  WString message;   // at most 511 characters (the driver manager cuts it)
};

inline Diagnostic readDiagnostic(SQLSMALLINT handleType, SQLHANDLE handle) {
  Diagnostic d;
  if (handle == nullptr) return d;
  SQLWCHAR state[6] = {};
  SQLWCHAR message[512] = {};
  SQLSMALLINT length = 0;
  SQLINTEGER native = 0;
  SQLRETURN rc = SQLGetDiagRecW(handleType, handle, 1, state, &native, message,
                                static_cast<SQLSMALLINT>(512), &length);
  if (!succeeded(rc)) return d;
  message[511] = 0;
  d.found = true;
  d.nativeError = native;
  d.sqlState = fromSqlText(state);
  d.message = fromSqlText(message);
  return d;
}

}  // namespace octdb::odbc

#endif  // OCTDB_DB_ODBC_API_H_

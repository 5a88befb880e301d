// Included by exactly one file of a harness program that connects through
// ODBC: wraps the driver manager's SQLDriverConnectW so that the memory it
// allocates during the call is not reported as leaked.
//
// unixODBC 2.3 keeps the parsed attributes of a connection text whose data
// source name is longer than SQL_MAX_DSN_LENGTH (32): it refuses the name
// with IM010 and returns without freeing them. Its allocations cannot be
// told apart by their stacks (the library has no frame pointers), so the
// leak checker ignores the ones made inside the call. Handles stay checked:
// they are allocated by SQLAllocHandle, outside the call.

#ifndef OCTDB_FUZZ_ODBC_CONNECT_GUARD_H_
#define OCTDB_FUZZ_ODBC_CONNECT_GUARD_H_

#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>

// The add-on's calls bind to this definition at link time; it forwards to
// the driver manager's.
extern "C" SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC hdbc, SQLHWND hwnd,
                                               SQLWCHAR* szConnStrIn,
                                               SQLSMALLINT cbConnStrIn,
                                               SQLWCHAR* szConnStrOut,
                                               SQLSMALLINT cbConnStrOutMax,
                                               SQLSMALLINT* pcbConnStrOut,
                                               SQLUSMALLINT fDriverCompletion) {
  using Connect = SQLRETURN(SQL_API*)(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                      SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);
  static const Connect real =
      reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "SQLDriverConnectW"));
  if (real == nullptr) {
    std::fprintf(stderr, "SQLDriverConnectW of the driver manager not found\n");
    std::abort();
  }
  __lsan_disable();
  const SQLRETURN rc = real(hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut,
                            cbConnStrOutMax, pcbConnStrOut, fDriverCompletion);
  __lsan_enable();
  return rc;
}

#endif  // OCTDB_FUZZ_ODBC_CONNECT_GUARD_H_

// Small raw-ODBC helpers for tests: a connection and a statement that own
// their handles, the diagnostic records of a handle, and text conversions.
// They use the wide entry points, as the product does, and talk to the real
// driver manager; they are for setting up and checking databases around the
// code under test, not a second implementation of it.
//
// SQLWCHAR is a 16-bit UTF-16 unit (unixODBC's unsigned short, Windows'
// wchar_t); texts are given as octdb::WString and copied into SQLWCHAR
// buffers.

#ifndef OCTDB_TESTING_ODBC_UTIL_H_
#define OCTDB_TESTING_ODBC_UTIL_H_

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include "port/platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace octdb::testing {

static_assert(sizeof(SQLWCHAR) == sizeof(octdb::Char), "the wide ODBC API takes UTF-16 units");

// UTF-8 <-> UTF-16 (invalid input becomes U+FFFD).
octdb::WString toU16(std::string_view utf8);
std::string toUtf8(octdb::WStringView text);

// A zero-terminated SQLWCHAR copy of a text.
std::vector<SQLWCHAR> toSqlW(octdb::WStringView text);

bool succeeded(SQLRETURN rc);
// "SQL_SUCCESS", "SQL_NO_DATA", ... or the number.
std::string returnCodeName(SQLRETURN rc);

struct DiagRecord {
  std::string sqlState;  // five characters
  SQLINTEGER nativeError = 0;
  std::string message;
};

// Every diagnostic record of a handle, in order (empty when there is none).
std::vector<DiagRecord> diagRecords(SQLSMALLINT handleType, SQLHANDLE handle);

// "SQLSTATE=08S01 native=35 message=..." for each record, joined by " | ".
std::string describe(const std::vector<DiagRecord>& records);

// The outcome of one ODBC call: its return code and the records it left.
struct CallResult {
  SQLRETURN rc = SQL_ERROR;
  std::vector<DiagRecord> diag;

  bool ok() const { return succeeded(rc); }
  // First record's SQLSTATE and native code ("" and 0 when none).
  std::string sqlState() const { return diag.empty() ? std::string() : diag[0].sqlState; }
  SQLINTEGER nativeError() const { return diag.empty() ? 0 : diag[0].nativeError; }
  std::string message() const { return diag.empty() ? std::string() : diag[0].message; }
  // "SQL_ERROR SQLSTATE=... native=... message=..."
  std::string str() const;
};

class OdbcConnection;

// One statement handle on an OdbcConnection.
class OdbcStatement {
 public:
  // Allocates the handle; allocation() tells how that went.
  explicit OdbcStatement(OdbcConnection& connection);
  ~OdbcStatement();
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;

  SQLHSTMT handle() const { return handle_; }
  const CallResult& allocation() const { return allocation_; }

  CallResult setAttr(SQLINTEGER attribute, SQLULEN value);
  CallResult prepare(octdb::WStringView sql);
  CallResult execute();
  CallResult execDirect(octdb::WStringView sql);
  // SQLRowCount after an execution (-1 when the call fails).
  SQLLEN rowCount();
  CallResult closeCursor();

  // Fetches the next row; nullopt at the end or on error (see lastFetch()).
  // Each column as UTF-8 text; a NULL column gives nullopt in its slot.
  std::optional<std::vector<std::optional<std::string>>> fetchRow();
  const CallResult& lastFetch() const { return lastFetch_; }

 private:
  CallResult result(SQLRETURN rc);

  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  CallResult allocation_;
  CallResult lastFetch_;
};

// An environment (ODBC 3) and one connection handle on it.
class OdbcConnection {
 public:
  OdbcConnection();
  ~OdbcConnection();  // disconnects when connected
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // SQLDriverConnectW without prompting. On success completedText() holds
  // the driver's completed connection text.
  CallResult connect(octdb::WStringView text);
  CallResult connect(std::string_view utf8Text) { return connect(toU16(utf8Text)); }
  CallResult disconnect();
  bool connected() const { return connected_; }

  SQLHENV env() const { return env_; }
  SQLHDBC dbc() const { return dbc_; }
  const octdb::WString& completedText() const { return completedText_; }

  // SQL_ATTR_CONNECTION_DEAD: SQL_CD_TRUE or SQL_CD_FALSE, or nullopt when
  // the call fails (its result in lastAttrCall()).
  std::optional<SQLUINTEGER> connectionDead();
  const CallResult& lastAttrCall() const { return lastAttrCall_; }

  // Runs sql on a statement handle of its own.
  CallResult exec(octdb::WStringView sql);
  CallResult exec(std::string_view utf8Sql) { return exec(toU16(utf8Sql)); }
  // The first column of the first row, as UTF-8 text; nullopt when the query
  // fails, gives no row or the value is NULL (the query's result in
  // lastQuery()).
  std::optional<std::string> queryText(octdb::WStringView sql);
  std::optional<std::string> queryText(std::string_view utf8Sql) {
    return queryText(toU16(utf8Sql));
  }
  // The number of rows a query returns, or -1 when it fails.
  long long countRows(octdb::WStringView sql);
  long long countRows(std::string_view utf8Sql) { return countRows(toU16(utf8Sql)); }
  const CallResult& lastQuery() const { return lastQuery_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  octdb::WString completedText_;
  CallResult lastAttrCall_;
  CallResult lastQuery_;
};

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_ODBC_UTIL_H_

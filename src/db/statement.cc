/*
 * Runs one SQL text on a borrowed connection handle and classifies a failure by the driver's
 * codes. The constructor allocates and configures the statement handle, execute prepares and then
 * executes on it, and readDiagnostic stores the native code and SQLSTATE that the classifying
 * methods test. A success does not clear the codes of an earlier failure, so the instance checks
 * look at failed_ first.
 */
#include "db/statement.h"

#include <atomic>
#include <cstdint>

#include "db/connection.h"
#include "db/odbc_api.h"

namespace octdb {

namespace {

// A text shorter than the prefix fails at its terminator, so nothing is read past its end: "0"
// against "08" stops when 0 meets '8'.
bool startsWith(const Char* text, const Char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

bool equals(const Char* a, const Char* b) {
  return WStringView(a) == WStringView(b);
}

}  // namespace

Statement::Statement(Connection* connection) : connection_(connection) {
  void* connectionHandle =
      connection == nullptr ? nullptr : connection->getConnectionHandle();
  if (connectionHandle == nullptr) {
    // Nothing to allocate on; the driver manager would answer the same.
    lastReturnCode_ = SQL_INVALID_HANDLE;
    return;
  }
  SQLHSTMT handle = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, connectionHandle, &handle);
  lastReturnCode_ = rc;
  if (!odbc::succeeded(rc) || handle == SQL_NULL_HSTMT) {
    if (handle != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle);
    // The record is read from the connection handle, because a failed allocation leaves no
    // statement handle to carry it.
    readDiagnostic(SQL_HANDLE_DBC, connectionHandle);
    return;
  }
  statementHandle_ = handle;
  // ODBC takes integer attributes in the pointer argument, hence the casts. The results are
  // ignored: a driver that refuses either attribute still gets a usable statement.
  SQLSetStmtAttrW(handle, SQL_ATTR_CONCURRENCY,
                  reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_CONCUR_ROWVER)),
                  0);
  SQLSetStmtAttrW(handle, SQL_ATTR_CURSOR_TYPE,
                  reinterpret_cast<SQLPOINTER>(
                      static_cast<uintptr_t>(SQL_CURSOR_KEYSET_DRIVEN)),
                  0);
  if (const uint32_t timeout = defaultTimeout(); timeout > 0) setQueryTimeout(timeout);
}

Statement::~Statement() {
  if (statementHandle_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, statementHandle_);
}

void Statement::readDiagnostic(int16_t handleType, void* handle) {
  odbc::Diagnostic d = odbc::readDiagnostic(handleType, handle);
  nativeError_ = static_cast<int32_t>(d.nativeError);
  sqlState_ = std::move(d.sqlState);
  lastErrorText_ = std::move(d.message);
  if (connection_ != nullptr) connection_->maskPassword(&lastErrorText_);
}

bool Statement::isLostLink(int32_t nativeError, const Char* sqlState) {
  // The native code decides before the state is looked at, so 2006 with a null state is a lost
  // link.
  switch (nativeError) {
    case 233:
    case 2006:
    case 2013:
    case 3135:
    case 10054:
      return true;
    default:
      break;
  }
  if (sqlState == nullptr) return false;
  if (startsWith(sqlState, OCT_T("08"))) return true;
  return equals(sqlState, OCT_T("57P01"));
}

bool Statement::isStatementErrorState(const Char* sqlState) {
  if (sqlState == nullptr) return false;
  const WStringView state(sqlState);
  // The length is checked first, so "4200" is rejected although it starts with class 42.
  if (state.size() != 5) return false;
  static constexpr const Char* kClasses[] = {
      OCT_T("07"), OCT_T("0A"), OCT_T("21"), OCT_T("22"), OCT_T("23"), OCT_T("24"),
      OCT_T("25"), OCT_T("26"), OCT_T("27"), OCT_T("28"), OCT_T("2B"), OCT_T("2D"),
      OCT_T("2F"), OCT_T("34"), OCT_T("3D"), OCT_T("3F"), OCT_T("40"), OCT_T("42"),
      OCT_T("44")};
  for (const Char* c : kClasses) {
    if (startsWith(sqlState, c)) return true;
  }
  return false;
}

// A lost-link code outweighs the state: 1064 with 42000 is a plain refusal, 2013 with 42000 would
// not be.
bool Statement::isPlainRefusal() const {
  return failed_ && !failedBeforeExecution_ &&
         !isLostLink(nativeError_, sqlState_.c_str()) &&
         isStatementErrorState(sqlState_.c_str());
}

namespace {
std::atomic<uint32_t> gDefaultTimeout{0};
}  // namespace

void Statement::setDefaultTimeout(uint32_t seconds) { gDefaultTimeout.store(seconds); }
// Relaxed order is enough, since no other data is published through this value.
uint32_t Statement::defaultTimeout() { return gDefaultTimeout.load(std::memory_order_relaxed); }

bool Statement::isTimeoutDiagnostic(int32_t nativeError, const Char* sqlState) {
  if (nativeError == 1969 || nativeError == 1317) return true;
  if (sqlState == nullptr) return false;
  return equals(sqlState, OCT_T("HYT00")) || equals(sqlState, OCT_T("HYT01")) ||
         equals(sqlState, OCT_T("57014"));
}

bool Statement::isTimedOut() const {
  return failed_ && isTimeoutDiagnostic(nativeError_, sqlState_.c_str());
}

bool Statement::setQueryTimeout(uint32_t seconds) {
  if (statementHandle_ == nullptr) return false;
  const SQLRETURN rc = SQLSetStmtAttrW(
      statementHandle_, SQL_ATTR_QUERY_TIMEOUT,
      reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(seconds)), 0);
  return odbc::succeeded(rc);
}

int32_t Statement::execute(const Char* text) {
  // Both flags start at the worst case, so the early returns below need not set them.
  failed_ = true;
  failedBeforeExecution_ = true;
  if (statementHandle_ == nullptr) return kExecuteFailed;
  const Char* sql = text == nullptr ? OCT_T("") : text;

  SQLRETURN rc = SQLPrepareW(statementHandle_, odbc::sqlText(sql), SQL_NTS);
  lastReturnCode_ = rc;
  if (!odbc::succeeded(rc)) {
    readDiagnostic(SQL_HANDLE_STMT, statementHandle_);
    // isLostLink is not asked here, so even native code 2013 gives kExecuteFailed.
    return kExecuteFailed;
  }

  failedBeforeExecution_ = false;
  rc = SQLExecDirectW(statementHandle_, odbc::sqlText(sql), SQL_NTS);
  lastReturnCode_ = rc;
  if (odbc::succeeded(rc)) {
    failed_ = false;
    return kExecuteOk;
  }

  // After SQL_NO_DATA there is no record to read, so the codes become 0 and empty and the result
  // is kExecuteFailed.
  readDiagnostic(SQL_HANDLE_STMT, statementHandle_);
  return isLostLink(nativeError_, sqlState_.c_str()) ? kExecuteConnectionLost
                                                     : kExecuteFailed;
}

}  // namespace octdb

/*
 * Runs ODBC calls for tests and hands back return codes together with the diagnostic records read
 * right after the call. Text goes in as zero-terminated UTF-16 copies and comes back as UTF-8. A
 * connection sets up its environment and connection handles first; statements are then allocated
 * on it and must be destroyed before it. The query helpers of the connection create a short-lived
 * statement, execute, fetch, and leave the result of the step that failed in lastQuery_.
 */
#include "testing/odbc_util.h"

#include <stdexcept>

namespace octdb::testing {

// Decodes one sequence per turn: the lead byte gives the length and the top bits, each
// continuation byte adds six more. A bad sequence costs one U+FFFD and one byte, so decoding
// resumes at the very next byte: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
octdb::WString toU16(std::string_view utf8) {
  octdb::WString out;
  // Enough for any input: a sequence never yields more units than it has bytes (four bytes give
  // two units).
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      // A stray continuation byte (80 to BF) or F8 to FF cannot start a sequence.
      out.push_back(OCT_T('\uFFFD'));
      ++i;
      continue;
    }
    // The length is checked before the continuation bytes are read, so a sequence cut off at the
    // end of the text is not read past it.
    bool valid = i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (byte(i + k) & 0x3F);
      }
    }
    // Well-formed bits can still be invalid: overlong forms (C0 80 would decode to 0), values
    // above U+10FFFF, and surrogate halves, which UTF-8 must not carry.
    if (!valid || (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(OCT_T('\uFFFD'));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into a surrogate pair: U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<octdb::Char>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<octdb::Char>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<octdb::Char>(cp));
    }
    i += len;
  }
  return out;
}

// The reserved size is only a starting point, since one unit can need up to three bytes; the
// string grows when it must.
std::string toUtf8(octdb::WStringView text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high half counts only with a low half right behind it; the extra ++i then keeps the low
    // half from being read again.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A half without its partner becomes U+FFFD, written below as EF BF BD.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Four, six and six bits: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The vector is writable because the wide ODBC calls take non-const text pointers. The added zero
// lets callers pass SQL_NTS, so a zero inside the text would end it early.
std::vector<SQLWCHAR> toSqlW(octdb::WStringView text) {
  std::vector<SQLWCHAR> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

namespace {

// Stops at the first zero or at length, whichever comes first, so callers may pass a buffer's
// whole capacity.
octdb::WString fromSqlW(const SQLWCHAR* text, size_t length) {
  octdb::WString out;
  out.reserve(length);
  for (size_t i = 0; i < length && text[i] != 0; ++i) out.push_back(static_cast<octdb::Char>(text[i]));
  return out;
}

}  // namespace

// SQL_NO_DATA is not a success here; callers that treat it as a normal end test for it themselves.
bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

std::string returnCodeName(SQLRETURN rc) {
  switch (rc) {
    case SQL_SUCCESS: return "SQL_SUCCESS";
    case SQL_SUCCESS_WITH_INFO: return "SQL_SUCCESS_WITH_INFO";
    case SQL_NO_DATA: return "SQL_NO_DATA";
    case SQL_ERROR: return "SQL_ERROR";
    case SQL_INVALID_HANDLE: return "SQL_INVALID_HANDLE";
    case SQL_STILL_EXECUTING: return "SQL_STILL_EXECUTING";
    case SQL_NEED_DATA: return "SQL_NEED_DATA";
    default: return std::to_string(rc);
  }
}

// ODBC numbers the records from 1 and answers SQL_NO_DATA past the last one, which ends the loop.
// The bound of 99 records keeps the loop finite whatever the driver answers.
std::vector<DiagRecord> diagRecords(SQLSMALLINT handleType, SQLHANDLE handle) {
  std::vector<DiagRecord> records;
  if (handle == nullptr) return records;
  for (SQLSMALLINT number = 1; number < 100; ++number) {
    SQLWCHAR state[6] = {};
    // A message longer than 1023 units arrives cut, with SQL_SUCCESS_WITH_INFO, and its record is
    // still kept.
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, number, state, &native, message,
                                  static_cast<SQLSMALLINT>(sizeof message / sizeof message[0]),
                                  &length);
    if (!succeeded(rc)) break;
    DiagRecord r;
    r.sqlState = toUtf8(fromSqlW(state, 5));
    r.nativeError = native;
    r.message = toUtf8(fromSqlW(message, sizeof message / sizeof message[0]));
    records.push_back(std::move(r));
  }
  return records;
}

std::string describe(const std::vector<DiagRecord>& records) {
  if (records.empty()) return "(no diagnostic record)";
  std::string out;
  for (const DiagRecord& r : records) {
    if (!out.empty()) out += " | ";
    out += "SQLSTATE=" + r.sqlState + " native=" + std::to_string(r.nativeError) +
           " message=" + r.message;
  }
  return out;
}

std::string CallResult::str() const { return returnCodeName(rc) + " " + describe(diag); }

// --- OdbcStatement ------------------------------------------------------------

OdbcStatement::OdbcStatement(OdbcConnection& connection) {
  SQLHANDLE h = SQL_NULL_HANDLE;
  allocation_.rc = SQLAllocHandle(SQL_HANDLE_STMT, connection.dbc(), &h);
  if (succeeded(allocation_.rc)) {
    handle_ = h;
  } else {
    // With no statement handle to ask, the reason for the failure is found on the connection
    // handle.
    allocation_.diag = diagRecords(SQL_HANDLE_DBC, connection.dbc());
  }
}

OdbcStatement::~OdbcStatement() {
  if (handle_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
}

// Must run directly after the call that gave rc, because the next ODBC call on the handle replaces
// its records.
CallResult OdbcStatement::result(SQLRETURN rc) {
  CallResult r;
  r.rc = rc;
  // Records are read after every call but SQL_SUCCESS and SQL_NO_DATA
  // (SQL_NO_DATA may carry records too, so those are read as well).
  if (rc != SQL_SUCCESS) r.diag = diagRecords(SQL_HANDLE_STMT, handle_);
  return r;
}

CallResult OdbcStatement::setAttr(SQLINTEGER attribute, SQLULEN value) {
  // Without a handle the methods that give a CallResult answer with the failed allocation, so a
  // test sees the first cause and not a later SQL_INVALID_HANDLE.
  if (handle_ == SQL_NULL_HSTMT) return allocation_;
  return result(SQLSetStmtAttrW(handle_, attribute, reinterpret_cast<SQLPOINTER>(value), 0));
}

CallResult OdbcStatement::prepare(octdb::WStringView sql) {
  if (handle_ == SQL_NULL_HSTMT) return allocation_;
  // The copy has to live until the ODBC call returns, hence the named local.
  std::vector<SQLWCHAR> text = toSqlW(sql);
  return result(SQLPrepareW(handle_, text.data(), SQL_NTS));
}

CallResult OdbcStatement::execute() {
  if (handle_ == SQL_NULL_HSTMT) return allocation_;
  return result(SQLExecute(handle_));
}

CallResult OdbcStatement::execDirect(octdb::WStringView sql) {
  if (handle_ == SQL_NULL_HSTMT) return allocation_;
  std::vector<SQLWCHAR> text = toSqlW(sql);
  return result(SQLExecDirectW(handle_, text.data(), SQL_NTS));
}

SQLLEN OdbcStatement::rowCount() {
  if (handle_ == SQL_NULL_HSTMT) return -1;
  // A driver may itself give -1 when it does not know the count, so -1 alone does not prove that
  // the call failed.
  SQLLEN count = -1;
  if (!succeeded(SQLRowCount(handle_, &count))) return -1;
  return count;
}

CallResult OdbcStatement::closeCursor() {
  if (handle_ == SQL_NULL_HSTMT) return allocation_;
  // SQL_CLOSE drops the cursor and its pending rows but keeps the handle and a prepared statement,
  // and it is no error when no cursor is open.
  return result(SQLFreeStmt(handle_, SQL_CLOSE));
}

std::optional<std::vector<std::optional<std::string>>> OdbcStatement::fetchRow() {
  if (handle_ == SQL_NULL_HSTMT) {
    lastFetch_ = allocation_;
    return std::nullopt;
  }
  // The result is stored for the end of the rows too: SQL_NO_DATA in lastFetch_ is how callers
  // tell the end from an error.
  lastFetch_ = result(SQLFetch(handle_));
  if (!lastFetch_.ok()) return std::nullopt;
  SQLSMALLINT columns = 0;
  SQLNumResultCols(handle_, &columns);
  std::vector<std::optional<std::string>> row;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
    octdb::WString value;
    bool isNull = false;
    // Long values come in pieces: SQL_SUCCESS_WITH_INFO (01004) until the last.
    while (true) {
      SQLWCHAR buffer[512];
      SQLLEN indicator = 0;
      SQLRETURN rc = SQLGetData(handle_, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!succeeded(rc)) {
        // A column that fails discards the whole row, and its error replaces the successful fetch
        // in lastFetch_.
        lastFetch_ = result(rc);
        return std::nullopt;
      }
      if (indicator == SQL_NULL_DATA) {
        isNull = true;
        break;
      }
      // One unit of the buffer goes to the terminating zero, which leaves 511 for data in each
      // piece.
      const size_t capacity = sizeof buffer / sizeof buffer[0] - 1;
      size_t units = capacity;
      // The indicator tells the bytes left before this piece, not the bytes delivered. A value of
      // 600 units reports 1200, so 511 units are taken; the next piece reports 178 and gives the
      // last 89. With SQL_NO_TOTAL the terminating zero ends the piece.
      if (indicator != SQL_NO_TOTAL && static_cast<size_t>(indicator) / sizeof(SQLWCHAR) < capacity) {
        units = static_cast<size_t>(indicator) / sizeof(SQLWCHAR);
      }
      value += fromSqlW(buffer, units);
      if (rc == SQL_SUCCESS) break;
    }
    if (isNull) {
      row.emplace_back(std::nullopt);
    } else {
      // Converted only once the pieces are joined, so a surrogate pair split between two of them
      // survives.
      row.emplace_back(toUtf8(value));
    }
  }
  return row;
}

// --- OdbcConnection -----------------------------------------------------------

OdbcConnection::OdbcConnection() {
  SQLHANDLE env = SQL_NULL_HANDLE;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    throw std::runtime_error("OdbcConnection: no ODBC environment handle");
  }
  env_ = env;
  // The version has to be set before a connection handle is allocated; the driver manager refuses
  // the allocation otherwise.
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHANDLE dbc = SQL_NULL_HANDLE;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc))) {
    // The destructor does not run when the constructor throws, so the environment is freed here.
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw std::runtime_error("OdbcConnection: no ODBC connection handle");
  }
  dbc_ = dbc;
}

// The order is required by ODBC: a connection handle cannot be freed while connected, nor an
// environment while it has connection handles.
OdbcConnection::~OdbcConnection() {
  if (connected_) SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

CallResult OdbcConnection::connect(octdb::WStringView text) {
  if (connected_) disconnect();
  std::vector<SQLWCHAR> in = toSqlW(text);
  SQLWCHAR out[1024] = {};
  SQLSMALLINT outLength = 0;
  CallResult r;
  r.rc = SQLDriverConnectW(dbc_, nullptr, in.data(), SQL_NTS, out,
                           static_cast<SQLSMALLINT>(sizeof out / sizeof out[0]), &outLength,
                           SQL_DRIVER_NOPROMPT);
  if (r.rc != SQL_SUCCESS) r.diag = diagRecords(SQL_HANDLE_DBC, dbc_);
  connected_ = r.ok();
  // A failed connect clears the text, so that of an earlier connection does not linger.
  completedText_ = connected_ ? fromSqlW(out, sizeof out / sizeof out[0]) : octdb::WString();
  return r;
}

CallResult OdbcConnection::disconnect() {
  CallResult r;
  r.rc = SQLDisconnect(dbc_);
  if (r.rc != SQL_SUCCESS) r.diag = diagRecords(SQL_HANDLE_DBC, dbc_);
  connected_ = false;
  return r;
}

std::optional<SQLUINTEGER> OdbcConnection::connectionDead() {
  SQLUINTEGER value = 0;
  SQLINTEGER length = 0;
  // Starts from an empty result, so records of an earlier call do not stay beside a new
  // SQL_SUCCESS.
  lastAttrCall_ = CallResult{};
  lastAttrCall_.rc = SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &value, sizeof value, &length);
  if (lastAttrCall_.rc != SQL_SUCCESS) lastAttrCall_.diag = diagRecords(SQL_HANDLE_DBC, dbc_);
  if (!lastAttrCall_.ok()) return std::nullopt;
  return value;
}

CallResult OdbcConnection::exec(octdb::WStringView sql) {
  OdbcStatement statement(*this);
  if (!statement.allocation().ok()) return statement.allocation();
  // The result holds its own copies of the records, so it outlives the statement freed on return.
  return statement.execDirect(sql);
}

std::optional<std::string> OdbcConnection::queryText(octdb::WStringView sql) {
  OdbcStatement statement(*this);
  if (!statement.allocation().ok()) {
    lastQuery_ = statement.allocation();
    return std::nullopt;
  }
  lastQuery_ = statement.execDirect(sql);
  if (!lastQuery_.ok()) return std::nullopt;
  auto row = statement.fetchRow();
  if (!row) {
    // Running out of rows leaves the execution's success in lastQuery_. A nullopt with
    // lastQuery().ok() thus means no row or NULL, and otherwise an error.
    if (statement.lastFetch().rc != SQL_NO_DATA) lastQuery_ = statement.lastFetch();
    return std::nullopt;
  }
  if (row->empty()) return std::nullopt;
  return (*row)[0];
}

// Counts by fetching each row with all its columns, so it does not depend on SQLRowCount. An error
// midway gives -1, not the count so far.
long long OdbcConnection::countRows(octdb::WStringView sql) {
  OdbcStatement statement(*this);
  if (!statement.allocation().ok()) {
    lastQuery_ = statement.allocation();
    return -1;
  }
  lastQuery_ = statement.execDirect(sql);
  if (!lastQuery_.ok()) return -1;
  long long rows = 0;
  while (statement.fetchRow()) ++rows;
  if (statement.lastFetch().rc != SQL_NO_DATA) {
    lastQuery_ = statement.lastFetch();
    return -1;
  }
  return rows;
}

}  // namespace octdb::testing

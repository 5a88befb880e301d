#include "db/connection.h"

#include <algorithm>
#include <cstdint>

#include "db/odbc_api.h"
#include "db/statement.h"
#include "port/format.h"

namespace octdb {

namespace {

WString copyText(const Char* text) { return text == nullptr ? WString() : WString(text); }

// Overwrites a text that held a password before it is given back to the
// heap.
void wipe(WString* text) {
  volatile Char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

void wipe(SQLWCHAR* buffer, size_t count) {
  volatile SQLWCHAR* p = buffer;
  for (size_t i = 0; i < count; ++i) p[i] = 0;
}

bool needsBraces(const WString& value) {
  return value.find_first_of(OCT_T(";{}")) != WString::npos;
}

WString doubleClosingBraces(const WString& value) {
  WString out;
  out.reserve(value.size() + 2);
  for (Char c : value) {
    out.push_back(c);
    if (c == OCT_T('}')) out.push_back(c);
  }
  return out;
}

// Whether value is already written in the braced form of a connection
// text: "{", the value with every '}' doubled, "}". The driver manager reads
// such a value whole, so it goes into the text as the configuration wrote it.
bool isBraced(const WString& value) {
  if (value.size() < 2 || value.front() != OCT_T('{') || value.back() != OCT_T('}')) {
    return false;
  }
  const size_t last = value.size() - 1;
  for (size_t i = 1; i < last; ++i) {
    if (value[i] != OCT_T('}')) continue;
    // Inside the braces a '}' stands only doubled; a single one would end
    // the value early.
    if (i + 1 >= last || value[i + 1] != OCT_T('}')) return false;
    ++i;
  }
  return true;
}

}  // namespace

Connection::Connection(const Char* server, const Char* database,
                       const Char* user, const Char* password)
    : Connection(nullptr, server, database, user, password) {}

Connection::Connection(const Char* driver, const Char* server,
                       const Char* database, const Char* user,
                       const Char* password)
    : database_(copyText(database)),
      user_(copyText(user)),
      password_(copyText(password)),
      server_(copyText(server)),
      driver_(copyText(driver)) {}

Connection::~Connection() {
  releaseHandles();
  wipe(&password_);
}

int Connection::connect() { return 0; }

WString Connection::connectionText() const { return WString(); }

int Connection::connectWithText(WString text) {
  int result = connectWithString(text.c_str());
  wipe(&text);
  return result;
}

WString Connection::attributeValue(const WString& value) {
  if (!needsBraces(value) || isBraced(value)) return value;
  return OCT_T("{") + doubleClosingBraces(value) + OCT_T("}");
}

WString Connection::driverValue(const WString& value) {
  return doubleClosingBraces(value);
}

void Connection::setInitString(const Char* text) { initString_ = copyText(text); }

void Connection::maskPassword(WString* text) const {
  if (password_.empty()) return;
  static const WString kMask = OCT_T("***");
  size_t at = 0;
  while ((at = text->find(password_, at)) != WString::npos) {
    text->replace(at, password_.size(), kMask);
    at += kMask.size();
  }
}

void Connection::readConnectionDiagnostic() {
  odbc::Diagnostic d = odbc::readDiagnostic(SQL_HANDLE_DBC, connectionHandle_);
  nativeError_ = static_cast<int32_t>(d.nativeError);
  lastErrorText_ = std::move(d.message);
  maskPassword(&lastErrorText_);
}

void Connection::releaseHandles() {
  if (connectionHandle_ != nullptr) {
    // Harmless on a handle that is not connected; needed on one that is,
    // because SQLFreeHandle refuses a connected handle and would leak it
    // together with its environment.
    SQLDisconnect(connectionHandle_);
    SQLFreeHandle(SQL_HANDLE_DBC, connectionHandle_);
    connectionHandle_ = nullptr;
  }
  if (environmentHandle_ != nullptr) {
    SQLFreeHandle(SQL_HANDLE_ENV, environmentHandle_);
    environmentHandle_ = nullptr;
  }
}

int Connection::connectWithString(const Char* text) {
  const WStringView connection = text == nullptr ? WStringView() : WStringView(text);
  if (connection.size() > kMaxConnectionTextLength) {
    // Checked before anything else: an over-long text would be cut at the
    // buffer and give the driver a text nobody wrote.
    lastReturnCode_ = SQL_ERROR;
    nativeError_ = 0;
    lastErrorText_ = port::formatToString(
        OCT_T("Connection text too long: %d characters, at most %d allowed"),
        static_cast<int64_t>(connection.size()),
        static_cast<int64_t>(kMaxConnectionTextLength));
    return 0;
  }
#ifndef _WIN32
  // unixODBC narrows the driver and data source names to their low bytes:
  // a character whose low byte is 0 would cut the name there, and an empty
  // driver name makes the driver manager abort the whole process.
  for (const Char c : connection) {
    if ((c & 0xFF) == 0) {
      lastReturnCode_ = SQL_ERROR;
      nativeError_ = 0;
      lastErrorText_ = OCT_T(
          "Connection text holds a character the driver manager cannot take");
      return 0;
    }
  }
  // The same abort for an empty driver name written as such.
  constexpr WStringView kEmptyDriver = OCT_T("driver={}");
  bool emptyDriver = connection.size() >= kEmptyDriver.size();
  for (size_t i = 0; emptyDriver && i < kEmptyDriver.size(); ++i) {
    Char c = connection[i];
    if (c >= OCT_T('A') && c <= OCT_T('Z')) c = static_cast<Char>(c + 32);
    emptyDriver = c == kEmptyDriver[i];
  }
  if (emptyDriver) {
    lastReturnCode_ = SQL_ERROR;
    nativeError_ = 0;
    lastErrorText_ = OCT_T("Connection text names no driver");
    return 0;
  }
#endif

  SQLRETURN rc = SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                               reinterpret_cast<SQLPOINTER>(
                                   static_cast<uintptr_t>(SQL_CP_ONE_PER_DRIVER)),
                               SQL_IS_UINTEGER);
  if (!odbc::succeeded(rc)) {
    lastErrorText_.clear();
    lastReturnCode_ = rc;
    return 0;
  }

  std::unique_lock<std::shared_mutex> guard(lock_);

  releaseHandles();

  SQLHENV environment = SQL_NULL_HENV;
  rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment);
  if (!odbc::succeeded(rc) || environment == SQL_NULL_HENV) {
    if (environment != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, environment);
    lastErrorText_.clear();
    lastReturnCode_ = rc;
    return 0;
  }
  environmentHandle_ = environment;

  rc = SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                     reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)),
                     0);
  SQLHDBC handle = SQL_NULL_HDBC;
  if (!odbc::succeeded(rc) ||
      !odbc::succeeded(SQLAllocHandle(SQL_HANDLE_DBC, environment, &handle)) ||
      handle == SQL_NULL_HDBC) {
    connectionHandle_ = handle;
    releaseHandles();
    lastReturnCode_ = -1;
    return 0;
  }
  connectionHandle_ = handle;

  SQLSetConnectAttrW(handle, SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(
                         static_cast<uintptr_t>(kLoginTimeoutSeconds)),
                     0);

  // The completed text is not kept: it may repeat the password.
  SQLWCHAR completed[256] = {};
  SQLSMALLINT completedLength = 0;
  WString input(connection);
  rc = SQLDriverConnectW(handle, nullptr, odbc::sqlText(input.data()),
                         static_cast<SQLSMALLINT>(input.size()), completed, 255,
                         &completedLength, SQL_DRIVER_NOPROMPT);
  wipe(&input);
  const bool connected = odbc::succeeded(rc);
  if (connected) {
    completed[255] = 0;
    WStringView out(odbc::fromSqlText(completed));
    if (out.find(OCT_T("DriverId=25")) != WStringView::npos &&
        out.find(OCT_T("FIL=MS Access")) != WStringView::npos) {
      isMsAccess_ = 1;
    }
  }
  wipe(completed, sizeof(completed) / sizeof(completed[0]));

  lastReturnCode_ = rc;
  if (connected) {
    SQLWCHAR name[128] = {};
    SQLSMALLINT nameLength = 0;
    if (odbc::succeeded(SQLGetInfoW(handle, SQL_DBMS_NAME, name, sizeof(name), &nameLength))) {
      name[127] = 0;
      dbmsName_ = odbc::fromSqlText(name);
    } else {
      dbmsName_.clear();
    }
    linkLost_.store(false);
    applyServerTimeout();
  }
  if (!connected) {
    readConnectionDiagnostic();
    releaseHandles();
  }
  return connected ? 1 : 0;
}

int Connection::isAlive() {
  // The alive check talks to the driver (some drivers ping the server), so
  // it waits for the statements and checks of other threads on this link
  // like a statement does; it never waits for an open in progress.
  UseGuard guard(this);
  return guard.alive();
}

Connection::UseGuard::UseGuard(Connection* connection) : connection_(connection) {
  connection_->useLock_.lock();
  shared_ = connection_->lock_.try_lock_shared();
  if (!shared_) return;  // an open is in progress: not alive, at once
  if (connection_->isMsAccess_) {
    // The probe query runs a statement of its own; the use lock is ours.
    connection_->lock_.unlock_shared();
    shared_ = false;
    alive_ = connection_->probeWithQuery();
    shared_ = connection_->lock_.try_lock_shared();
    if (!shared_) alive_ = 0;
    return;
  }
  alive_ = connection_->isAliveLocked();
}

Connection::UseGuard::~UseGuard() {
  if (shared_) connection_->lock_.unlock_shared();
  connection_->useLock_.unlock();
}

int Connection::UseGuard::verifyLink() {
  if (!shared_) return 0;
  return connection_->verifyLinkLocked();
}

int Connection::verifyLink() {
  UseGuard guard(this);
  return guard.verifyLink();
}

void Connection::applyServerTimeout() {
  const uint32_t seconds = Statement::defaultTimeout();
  if (seconds == 0) return;
  // Connector/ODBC leaves SQL_ATTR_QUERY_TIMEOUT to the client library,
  // which does not end a statement that waits for a lock; the server's own
  // limit does, and rolls the statement back (error 1969).
  WString text;
  const WStringView name(dbmsName_);
  if (name.find(OCT_T("MariaDB")) != WStringView::npos) {
    text = port::formatToString(OCT_T("SET SESSION max_statement_time = %d"),
                                static_cast<int64_t>(seconds));
  } else {
    return;
  }
  // A server that refuses the setting leaves the bound to the driver's own
  // time-out; the statements run all the same.
  Statement session(this);
  (void)session.execute(text.c_str());
}

const Char* Connection::probeStatement() const {
  const WStringView name(dbmsName_);
  if (name.find(OCT_T("Oracle")) != WStringView::npos) return OCT_T("SELECT 1 FROM DUAL");
  if (name.find(OCT_T("DB2")) != WStringView::npos) return OCT_T("VALUES 1");
  return OCT_T("SELECT 1");
}

bool Connection::isFileDatabase() const {
  return WStringView(dbmsName_).find(OCT_T("SQLite")) != WStringView::npos;
}

int Connection::verifyLinkLocked() {
  if (connectionHandle_ == nullptr || environmentHandle_ == nullptr || linkLost_.load()) {
    return 0;
  }
  int answers = 0;
  if (isFileDatabase()) {
    answers = opensAnew();
  } else {
    Statement probe(this);
    probe.setQueryTimeout(kProbeTimeoutSeconds);
    const int32_t result = probe.execute(probeStatement());
    // A server that refuses the probe itself (a product without the
    // table-less SELECT) has answered all the same.
    answers = result == Statement::kExecuteOk || probe.isPlainRefusal() ? 1 : 0;
  }
  if (answers == 0) linkLost_.store(true);
  return answers;
}

int Connection::opensAnew() {
  WString text = connectionText();
  if (text.empty() || text.size() > kMaxConnectionTextLength) {
    wipe(&text);
    return 0;
  }
  SQLHENV environment = SQL_NULL_HENV;
  SQLHDBC handle = SQL_NULL_HDBC;
  int answers = 0;
  if (odbc::succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)) &&
      environment != SQL_NULL_HENV &&
      odbc::succeeded(SQLSetEnvAttr(
          environment, SQL_ATTR_ODBC_VERSION,
          reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)), 0)) &&
      odbc::succeeded(SQLAllocHandle(SQL_HANDLE_DBC, environment, &handle)) &&
      handle != SQL_NULL_HDBC) {
    SQLSetConnectAttrW(handle, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(kProbeTimeoutSeconds)),
                       0);
    SQLWCHAR completed[256] = {};
    SQLSMALLINT completedLength = 0;
    if (odbc::succeeded(SQLDriverConnectW(handle, nullptr, odbc::sqlText(text.data()),
                                          static_cast<SQLSMALLINT>(text.size()), completed, 255,
                                          &completedLength, SQL_DRIVER_NOPROMPT))) {
      SQLHSTMT statement = SQL_NULL_HSTMT;
      if (odbc::succeeded(SQLAllocHandle(SQL_HANDLE_STMT, handle, &statement)) &&
          statement != SQL_NULL_HSTMT) {
        // Reads the schema: the database file itself must be readable.
        answers = odbc::succeeded(SQLExecDirectW(
                      statement, odbc::sqlText(OCT_T("SELECT COUNT(*) FROM sqlite_master")),
                      SQL_NTS))
                      ? 1
                      : 0;
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
      }
      SQLDisconnect(handle);
    }
    wipe(completed, sizeof(completed) / sizeof(completed[0]));
  }
  wipe(&text);
  if (handle != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, handle);
  if (environment != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, environment);
  return answers;
}

int Connection::isAliveLocked() {
  if (connectionHandle_ == nullptr || environmentHandle_ == nullptr) return 0;
  if (linkLost_.load()) return 0;
  // Drivers differ in how wide they write this attribute; a buffer of
  // 64 bits, zeroed, holds either form.
  union {
    SQLUINTEGER value;
    uint64_t wide;
  } dead;
  dead.wide = 0;
  SQLRETURN rc = SQLGetConnectAttrW(connectionHandle_, SQL_ATTR_CONNECTION_DEAD,
                                    &dead, sizeof(SQLUINTEGER), nullptr);
  return odbc::succeeded(rc) && dead.value == SQL_CD_FALSE ? 1 : 0;
}

int Connection::probeWithQuery() {
  void* probed = connectionHandle_;
  int result;
  {
    Statement statement(this);
    result = statement.execute(OCT_T("SELECT 123;")) == Statement::kExecuteOk ? 1 : 0;
  }
  if (result == 1) return 1;
  // Close the broken link, unless an open has started meanwhile (it tears
  // the link down itself) or has already replaced the handles.
  std::unique_lock<std::shared_mutex> guard(lock_, std::try_to_lock);
  if (guard.owns_lock() && connectionHandle_ == probed) releaseHandles();
  return 0;
}

void Connection::disconnect() {
  if (isAlive() == 0) return;
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (connectionHandle_ == nullptr) return;
  lastReturnCode_ = SQLDisconnect(connectionHandle_);
  releaseHandles();
}

int Connection::executeInitString() {
  if (initString_.empty()) {
    initStringExecuted_ = 0;
    return 0;
  }
  // Trigger threads may already run statements on the reopened link.
  std::lock_guard<std::mutex> use(useLock_);
  Statement statement(this);
  initStringExecuted_ = statement.execute(initString_.c_str()) == Statement::kExecuteOk ? 1 : 0;
  return initStringExecuted_;
}

int Connection::isInitStringExecuted() const { return initStringExecuted_; }

}  // namespace octdb

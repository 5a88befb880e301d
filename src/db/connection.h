// One ODBC link to one database.
//
// Connection is the base of the database kinds (DataSourceConnection,
// Db2Connection, MsSQLConnection, MySQLConnection, OracleConnection,
// PostgreSQLConnection). Each kind builds its own connection text from the
// fields; the base opens the link through the ODBC 3 driver manager's wide
// entry points, tells whether an open link is still usable, runs the init
// string after connecting and closes the link.
//
// Every failure is a result (0) plus the fields lastReturnCode, nativeError
// and lastErrorText, which the caller puts into its own trace; the connection
// traces nothing. The password is written into the connection text in plain
// and passed to the driver manager only: it is never part of an error text
// (a driver message that repeats it gets it masked).
//
// Thread safety: the open sequence (connectWithString) and the teardown in
// disconnect hold the open lock exclusively. Statements and alive checks of
// several threads must not use one link at once (the drivers are not safe
// for it, and some ping the server for the alive check): a UseGuard
// serialises them with the use lock and then only tries the open lock
// shared, holding it for the whole statement. So alive checks of several
// threads wait for each other instead of failing each other, a caller never
// waits behind a reconnect that may block up to the login time-out (the
// answer is 0 at once), no handle is freed under an open in progress, and an
// open waits until the statement in hand is done. Lock order: the use lock,
// then the open lock.
// The destructor is for the owner alone.
//
// Lost links: drivers do not always say that a link is gone (psqlODBC keeps
// SQL_ATTR_CONNECTION_DEAD at 0 after a server crash and reports HY000), so
// after a failure that is not plainly the statement's own the caller asks
// verifyLink, which finds out with a cheap statement on a fresh statement
// handle whether the server still answers (for a file database: whether the
// database opens anew). A link found gone is marked lost: isAlive gives 0
// until the next successful connect, so the reconnection replaces it.
//
// Not reference counted: the owner (the database task) deletes it, after a
// disconnect.

#ifndef OCTDB_DB_CONNECTION_H_
#define OCTDB_DB_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "port/platform.h"

namespace octdb {

class Connection {
 public:
  // The connection text is built into a buffer of 512 units: at most 511
  // characters of text. A longer text is refused without any ODBC call.
  static constexpr size_t kMaxConnectionTextLength = 511;
  static constexpr uint32_t kLoginTimeoutSeconds = 15;
  // The bound of the statement that verifies a link after a failure.
  static constexpr uint32_t kProbeTimeoutSeconds = 5;

  // Copies every text; null becomes empty. Does no ODBC work.
  Connection(const Char* server, const Char* database, const Char* user,
             const Char* password);
  // Frees the handles (the link is closed first when it is still open).
  virtual ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the link: 1 when open, 0 otherwise (the reason in the fields).
  // The base has nothing to open and gives 0.
  [[nodiscard]] virtual int connect();

  // 1 when the link is open and usable. Never waits for the open lock: while
  // another thread opens this connection the answer is 0 at once.
  virtual int isAlive();

  // Holds the link for one statement: waits for the statements of other
  // threads on this connection, then tries the open lock shared. alive()
  // tells whether the link is open and usable (0 at once while another
  // thread opens it); the statement runs while the guard lives.
  class UseGuard {
   public:
    explicit UseGuard(Connection* connection);
    ~UseGuard();
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;
    int alive() const { return alive_; }
    // After a failed statement on the held link: 1 when the server still
    // answers a probe statement (success, or a refusal of the probe that
    // only an answering server gives), 0 when the link is gone, which
    // marks it lost. One round trip, bounded by kProbeTimeoutSeconds; 0 at
    // once when the guard does not hold an open link.
    int verifyLink();

   private:
    Connection* connection_;
    bool shared_ = false;
    int alive_ = 0;
  };

  // verifyLink for a caller that holds no guard: takes one for the probe.
  int verifyLink();

  // Marks the link lost (isAlive gives 0 until the next successful
  // connect).
  void markLost() { linkLost_.store(true); }
  bool isMarkedLost() const { return linkLost_.load(); }

  // The database product the driver named at the last successful connect
  // (SQL_DBMS_NAME), empty before one. Written by the open sequence only.
  const Char* getDbmsName() const { return dbmsName_.c_str(); }

  // The probe statement that verifies the link, chosen by the product:
  // "SELECT 1 FROM DUAL" for Oracle, "VALUES 1" for DB2, "SELECT 1"
  // otherwise.
  const Char* probeStatement() const;

  // Closes an alive link and frees both handles; does nothing when isAlive
  // gives 0 (the handles then stay until the next open or destruction).
  virtual void disconnect();

  // Runs initString: 1 when it is not empty and ran without error, else 0.
  // The result is also kept for isInitStringExecuted.
  [[nodiscard]] virtual int executeInitString();
  virtual int isInitStringExecuted() const;

  // The shared open routine: tears down a previous link, allocates a new
  // environment and connection handle and calls SQLDriverConnectW with text
  // (null counts as empty). 1 when the driver connect succeeded.
  int connectWithString(const Char* text);

  // The text connect passes to the driver manager. It holds the password in
  // plain: callers must never trace or show it. Values containing ';', '{'
  // or '}' are written in braces ('}' doubled), so that no value can end its
  // attribute and add another; a value the configuration already wrote in
  // that form ("{pa;ss}") is taken as written. The base has none (empty).
  virtual WString connectionText() const;

  const Char* getDatabase() const { return database_.c_str(); }
  const Char* getServer() const { return server_.c_str(); }
  const Char* getUser() const { return user_.c_str(); }
  const Char* getDriver() const { return driver_.c_str(); }
  const Char* getInitString() const { return initString_.c_str(); }
  const Char* getLastErrorText() const { return lastErrorText_.c_str(); }
  int32_t getNativeError() const { return nativeError_; }
  int16_t getLastReturnCode() const { return lastReturnCode_; }
  int isMsAccessDriver() const { return isMsAccess_; }

  // Replaces the init string with a copy; null becomes empty.
  void setInitString(const Char* text);

  // The ODBC handles (SQLHENV, SQLHDBC), null when not allocated.
  void* getEnvironmentHandle() const { return environmentHandle_; }
  void* getConnectionHandle() const { return connectionHandle_; }

  // Replaces every occurrence of the password in *text by "***". Used on
  // every diagnostic text read on this connection or its statements.
  void maskPassword(WString* text) const;

 protected:
  // For the kinds: the ODBC driver name written between the braces of
  // "Driver={...}"; null becomes empty.
  Connection(const Char* driver, const Char* server, const Char* database,
             const Char* user, const Char* password);

  // Opens with the text and wipes it afterwards.
  int connectWithText(WString text);

  // An attribute value as it goes into a connection text (see
  // connectionText), and a driver name as it goes between braces.
  static WString attributeValue(const WString& value);
  static WString driverValue(const WString& value);

  const WString& password() const { return password_; }

 private:
  // The alive check for MS Access drivers, which do not report a dead link
  // reliably: runs "SELECT 123;" and closes the link when it fails.
  int probeWithQuery();

  // Reads diagnostic record 1 of the connection handle into nativeError and
  // lastErrorText (empty text and 0 when there is none).
  void readConnectionDiagnostic();

  // Frees the connection handle, then the environment handle; both null.
  // A still-connected handle is disconnected first, since the driver
  // manager refuses to free it otherwise.
  void releaseHandles();

  int16_t lastReturnCode_ = -1;
  void* environmentHandle_ = nullptr;
  void* connectionHandle_ = nullptr;
  WString database_;
  WString user_;
  WString password_;
  WString server_;
  WString initString_;
  WString lastErrorText_;
  int32_t nativeError_ = 0;
  int initStringExecuted_ = 0;
  int isMsAccess_ = 0;
  // The alive check without the open lock; the caller holds it.
  int isAliveLocked();
  // After a connect, with a statement time-out set: the session limit of
  // servers whose driver does not bound lock waits itself (MariaDB).
  void applyServerTimeout();
  // verifyLink with the use lock and the open lock (shared) held.
  int verifyLinkLocked();
  // Whether the database opens anew with this connection's text and
  // answers a query there (the check for file databases, whose open link
  // can outlive the file it was opened on).
  int opensAnew();
  // Whether the database is a file the driver opens itself (SQLite).
  bool isFileDatabase() const;

  WString dbmsName_;
  std::atomic<bool> linkLost_{false};

  std::shared_mutex lock_;  // the open lock
  std::mutex useLock_;      // one statement on the link at a time
  WString driver_;
};

}  // namespace octdb

#endif  // OCTDB_DB_CONNECTION_H_

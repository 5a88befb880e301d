// One SQL text executed on one open Connection.
//
// A Statement allocates its ODBC statement handle when it is constructed and
// frees it when it is destroyed; it lives for one execution (or for one pass
// of executions) and must not outlive its connection. execute prepares the
// text and then executes it directly; nothing is fetched. The outcome is one
// of three codes, and the native code, SQLSTATE and message of a failure stay
// in the object for the caller's trace; the statement traces nothing.
//
// A failed execution counts as a lost link (kExecuteConnectionLost) when its
// diagnostic record says the link is gone:
//   - the native codes 233 (SQL Server), 2006 and 2013 (MySQL, MariaDB),
//     3135 (Oracle) and 10054 (Windows sockets, connection reset);
//   - SQLSTATE class 08 (connection exception), whatever the native code:
//     the PostgreSQL driver reports 08S01 with its own native code 35 when
//     the server process is gone, MariaDB's 08S01 comes with 2013;
//   - SQLSTATE 57P01: PostgreSQL ended the session (an administrator's
//     terminate or a server shutdown), again with native code 35.
// A failed preparation is never a lost link.
//
// Codes alone do not prove a lost link, nor a refusal: drivers report a
// broken link with general states (psqlODBC gives HY000 "no connection to
// the server" after a server crash), and a statement can raise a
// connection-class state by itself. isPlainRefusal tells the failures that
// are plainly the statement's own (the server parsed the statement and
// refused it: data, constraint, syntax and access errors); for every other
// failure the caller verifies the link before it decides
// (Connection::UseGuard::verifyLink).
//
// Thread safety: one thread per object. The connection's lock is not taken.

#ifndef OCTDB_DB_STATEMENT_H_
#define OCTDB_DB_STATEMENT_H_

#include <cstdint>

#include "port/platform.h"

namespace octdb {

class Connection;

class Statement {
 public:
  static constexpr int32_t kExecuteOk = 0;
  static constexpr int32_t kExecuteFailed = -1;
  static constexpr int32_t kExecuteConnectionLost = -30080;

  // Allocates the statement handle on connection's connection handle. On
  // failure the handle stays null and the connection's diagnostic is kept.
  explicit Statement(Connection* connection);
  virtual ~Statement();

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares, then executes text (null counts as empty): kExecuteOk,
  // kExecuteFailed (no handle, preparation failed, SQL_NO_DATA, or another
  // error) or kExecuteConnectionLost.
  [[nodiscard]] int32_t execute(const Char* text);

  // Whether a diagnostic record means a lost link (see the class comment).
  static bool isLostLink(int32_t nativeError, const Char* sqlState);

  // Whether sqlState names an error that only a server that answered can
  // raise about the statement itself: the classes of data (22), integrity
  // (23), cursor and transaction state (24, 25), authorisation (28, 42),
  // syntax and access (42), dynamic SQL (07), unsupported features (0A),
  // cardinality (21), transaction rollback (40), invalid names (26, 34,
  // 3D, 3F, 2B-2F) and check options (44). General (HY, S1), warning (01),
  // driver manager (IM), operator intervention (57), system (58, XX),
  // connection (08) and unknown states are not.
  static bool isStatementErrorState(const Char* sqlState);

  // Whether the last execute failed plainly because of the statement (see
  // isStatementErrorState): the statement handle existed, the preparation
  // succeeded, the execution failed with such a state and no lost-link
  // code. false after a success.
  bool isPlainRefusal() const;

  // Whether the last execute failed at the preparation (or had no handle).
  bool failedBeforeExecution() const { return failedBeforeExecution_; }

  // Sets SQL_ATTR_QUERY_TIMEOUT on the handle (0: none). false when there
  // is no handle or the driver refused the value.
  bool setQueryTimeout(uint32_t seconds);

  // The time-out every new statement gets (SQL_STATEMENT_TIMEOUT; 0, the
  // default: none), process-wide like the configuration that sets it.
  static void setDefaultTimeout(uint32_t seconds);
  static uint32_t defaultTimeout();

  // Whether the last execute was cancelled by its time-out (or cancelled
  // by an operator): the driver's HYT00/HYT01, PostgreSQL's 57014
  // (query_canceled), MariaDB's 1969 (max_statement_time exceeded) and
  // 1317 (query interrupted). Such a statement did not run; it is neither a
  // refusal nor a lost link.
  bool isTimedOut() const;
  static bool isTimeoutDiagnostic(int32_t nativeError, const Char* sqlState);

  const Char* getLastErrorText() const { return lastErrorText_.c_str(); }
  int32_t getNativeError() const { return nativeError_; }
  int16_t getLastReturnCode() const { return lastReturnCode_; }
  // The SQLSTATE of the last diagnostic record read; empty when none.
  const Char* getSqlState() const { return sqlState_.c_str(); }
  // The ODBC statement handle (SQLHSTMT), null when allocation failed.
  void* getStatementHandle() const { return statementHandle_; }

 private:
  void readDiagnostic(int16_t handleType, void* handle);

  Connection* connection_;
  void* statementHandle_ = nullptr;
  int16_t lastReturnCode_ = 0;
  WString lastErrorText_;
  int32_t nativeError_ = 0;
  WString sqlState_;
  bool failed_ = false;
  bool failedBeforeExecution_ = false;
};

}  // namespace octdb

#endif  // OCTDB_DB_STATEMENT_H_

// ConfigDbTask: one configured database connection.
//
// A task holds the definition read from one database line of a task's
// configuration (name, connection type, server, port, database, user,
// password, options, init string), the connection objects built from it and
// the state of its store-and-forward file. The database configuration parser
// fills it, marks it validated and, when it is enabled, calls connectDatabase
// at once; the connection manager later reconnects it, runs statements on
// getConnection() and replays the store file on getStoreConnection().
//
// The connection type text is both the ODBC driver name and the kind
// selector: the first of "MySQL", "Oracle", "SQL Server", "DB2", "Postgre"
// and "DSN" that it contains (case-sensitive) picks the connection class.
//
// Every message goes to the host trace with task handle 0 ("ConfigDbTask:
// ..."); the password is never part of one. A missing connection where one
// is expected clears `validated`, which turns the task off for later use.
//
// Store-and-forward is enabled by the store maximum of the configuration
// (SQL_COMMANDSTORE), which the configuration parser holds: it installs a
// reader with setStoreMaximumSource. connectDatabase creates the second
// (store-command) connection only when that maximum is above 0 at the time.
// The store file fields are kept here and worked on by the store-file code.
//
// Reference counted (KelCmnObject, type "OTH"): the creator holds the first
// reference; the last release disconnects and deletes both connections and
// closes the store file.
//
// Thread safety: the task has no lock of its own. The definition is written
// while the configuration is parsed, before other threads see the task; the
// connections guard their own open sequence; `validated` and `replayRunning`
// are atomic words, since they are cleared by one thread and read by others.
// The store file state is guarded by storeLock().

#ifndef OCTDB_DB_CONFIG_DB_TASK_H_
#define OCTDB_DB_CONFIG_DB_TASK_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "db/connection.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class ConfigDbTask : public KelCmnObject {
 public:
  // The database kinds, as chosen from the connection type text.
  enum class Kind { kNone, kMySQL, kOracle, kMsSQL, kDb2, kPostgreSQL, kDataSource };

  // Reads the configured store maximum; installed by the configuration
  // parser. Without one the maximum is 0.
  using StoreMaximumSource = uint32_t (*)();
  static void setStoreMaximumSource(StoreMaximumSource source);
  static uint32_t configuredStoreMaximum();
  // Reads whether the store is kept across restarts (SQL_COMMANDSTORE
  // <maximum> KEEP); installed by the configuration parser. Without one the
  // store is emptied at set-up.
  using StoreKeepSource = bool (*)();
  static void setStoreKeepSource(StoreKeepSource source);
  static bool configuredStoreKeep();

  // The kind a connection type text selects; kNone when it names none.
  static Kind kindOf(const Char* type);

  ConfigDbTask();

  // Builds the main connection (and, with store-and-forward on, the
  // store-command connection, left closed) of the kind `type` selects, and
  // opens the main connection. 0 when the task is not validated or the type
  // names no kind; 1 otherwise, also when the database cannot be reached
  // (traced; the connection manager retries). A second call replaces the
  // connections of the first.
  int connectDatabase();

  // Copies initString into the main connection and runs it. 0 (and
  // `validated` cleared) without a main connection, else 1 whatever the init
  // string did.
  int initConnection();

  // The same on the store-command connection. 0 without one (traced, and
  // `validated` cleared, only when store-and-forward is on).
  [[nodiscard]] int initStoreConnection();

  // The main connection, or null (traced, and `validated` cleared, when the
  // task is enabled).
  Connection* getConnection();

  // The store-command connection, or null (traced, and `validated` cleared,
  // when store-and-forward is on).
  Connection* getStoreConnection();
  // Whether the task has a store-command connection (without the check and
  // trace of getStoreConnection): a task without one cannot replay a store.
  bool hasStoreConnection() const { return storeConnection_ != nullptr; }

  // Text setters copy their argument; a null text leaves the field as it is.
  void setName(const Char* text);
  void setDatabase(const Char* text);
  void setType(const Char* text);
  void setServer(const Char* text);
  void setUser(const Char* text);
  // An enciphered password is decoded on the way in (Helper); any other
  // text is kept as written.
  void setPassword(const Char* text);
  void setInitString(const Char* text);
  void setStorePath(const Char* text);

  void setPort(int32_t port) { port_ = port; }
  void setReplaceBool(int value) { replaceBool_ = value; }
  void setSemicolonSeparator(int value) { semicolonSeparator_ = value; }
  void setValidated(int value) { validated_.store(value); }
  void setEnabled(int value) { enabled_ = value; }
  void setStoreEventIndex(int32_t index) { storeEventIndex_ = index; }

  const Char* getName() const { return name_.c_str(); }
  const Char* getDatabase() const { return database_.c_str(); }
  const Char* getType() const { return type_.c_str(); }
  const Char* getServer() const { return server_.c_str(); }
  const Char* getUser() const { return user_.c_str(); }
  // The plain password. Never trace it.
  const Char* getPassword() const { return password_.c_str(); }
  const Char* getInitString() const { return initString_.c_str(); }
  int32_t getPort() const { return port_; }
  int getReplaceBool() const { return replaceBool_; }
  int getSemicolonSeparator() const { return semicolonSeparator_; }
  int getValidated() const { return validated_.load(); }
  int getEnabled() const { return enabled_; }
  int32_t getStoreEventIndex() const { return storeEventIndex_; }
  // The kind of the connections built by connectDatabase (kNone before).
  Kind getKind() const { return kind_; }

  // Store-and-forward state, worked on by the store-file code under
  // storeLock() (storing against replaying).
  std::mutex& storeLock() { return storeLock_; }
  std::FILE* getStoreFile() const { return storeFile_; }
  // Setting the file (or none) forgets the size of the one before.
  void setStoreFile(std::FILE* file) {
    storeFile_ = file;
    storeFileSize_ = -1;
  }
  // The size in bytes of the open store file as this task has written it,
  // or -1 while it is not known (no file, or not measured since opening).
  int64_t getStoreFileSize() const { return storeFileSize_; }
  void setStoreFileSize(int64_t size) { storeFileSize_ = size; }
  // The size the store file is still to be cut to before it is written or
  // read again (a cut that failed), or -1 when none is owed.
  int64_t getStoreCutPending() const { return storeCutPending_; }
  void setStoreCutPending(int64_t size) { storeCutPending_ = size; }
  const Char* getStorePath() const { return storePath_.c_str(); }
  // Atomic: every OCTAddTask sets it (under the store lock) while firings
  // read it without that lock.
  uint32_t getStoreMaximum() const { return storeMaximum_.load(std::memory_order_relaxed); }
  void setStoreMaximum(uint32_t maximum) {
    storeMaximum_.store(maximum, std::memory_order_relaxed);
  }
  uint32_t getNextStoreNumber() const { return nextStoreNumber_; }
  void setNextStoreNumber(uint32_t number) { nextStoreNumber_ = number; }
  uint32_t getFirstPendingNumber() const { return firstPendingNumber_; }
  void setFirstPendingNumber(uint32_t number) { firstPendingNumber_ = number; }
  int getReplayRunning() const { return replayRunning_.load(); }
  void setReplayRunning(int value) { replayRunning_.store(value); }
  // 1 once prepareStoreFile has emptied the task's store file in this run.
  int getStorePrepared() const { return storePrepared_; }
  void setStorePrepared(int value) { storePrepared_ = value; }
  // Counts the times the store file was emptied. A replay, which reads the
  // file between its statements without the store lock held, tells by it
  // that the records and counters it remembered are gone.
  uint32_t getStoreGeneration() const { return storeGeneration_; }
  void setStoreGeneration(uint32_t generation) { storeGeneration_ = generation; }
  // Whether this task keeps its store across restarts (set at preparing).
  bool getStoreKeep() const { return storeKeep_; }
  void setStoreKeep(bool keep) { storeKeep_ = keep; }
  // The offset in the store file of record number 1: 0, or after a restart
  // the first record that the run before did not replay.
  int64_t getStoreStartOffset() const { return storeStartOffset_; }
  void setStoreStartOffset(int64_t offset) { storeStartOffset_ = offset; }
  // The replay position file (kept stores only): its path, its open
  // descriptor (-1 when closed) and the sequence number of its last write.
  const Char* getPositionPath() const { return positionPath_.c_str(); }
  void setPositionPath(const Char* text) { positionPath_.set(text); }
  int getPositionFd() const { return positionFd_; }
  void setPositionFd(int fd) { positionFd_ = fd; }
  uint64_t getPositionSequence() const { return positionSequence_; }
  void setPositionSequence(uint64_t sequence) { positionSequence_ = sequence; }
  // Whether a failed write of the position was reported (once until one
  // succeeds again).
  bool getPositionFailureReported() const { return positionFailureReported_; }
  void setPositionFailureReported(bool reported) { positionFailureReported_ = reported; }
  // The quarantine file and the number of records in it (-1: not counted
  // yet).
  const Char* getQuarantinePath() const { return quarantinePath_.c_str(); }
  void setQuarantinePath(const Char* text) { quarantinePath_.set(text); }
  int64_t getQuarantineCount() const { return quarantineCount_; }
  void setQuarantineCount(int64_t count) { quarantineCount_ = count; }

 protected:
  ~ConfigDbTask() override;

 private:
  // A new, closed connection of kind_ from the task's definition.
  Connection* createConnection() const;
  // Disconnects and deletes both connections.
  void dropConnections();
  // Copies the init string into connection, runs it and traces success.
  void runInitString(Connection* connection);

  Connection* connection_ = nullptr;
  Connection* storeConnection_ = nullptr;
  KelCmnString name_;
  KelCmnString database_;
  KelCmnString type_;
  KelCmnString server_;
  int32_t port_ = 0;
  int replaceBool_ = 0;
  KelCmnString user_;
  KelCmnString password_;
  KelCmnString initString_;
  std::FILE* storeFile_ = nullptr;
  int64_t storeFileSize_ = -1;
  int64_t storeCutPending_ = -1;
  KelCmnString storePath_;
  std::atomic<uint32_t> storeMaximum_{0};
  uint32_t nextStoreNumber_ = 1;
  uint32_t firstPendingNumber_ = 1;
  uint32_t storeGeneration_ = 0;
  bool storeKeep_ = false;
  int64_t storeStartOffset_ = 0;
  KelCmnString positionPath_;
  int positionFd_ = -1;
  uint64_t positionSequence_ = 0;
  bool positionFailureReported_ = false;
  KelCmnString quarantinePath_;
  int64_t quarantineCount_ = -1;
  int32_t storeEventIndex_ = 0;
  std::atomic<int> validated_{0};
  std::atomic<int> replayRunning_{0};
  int storePrepared_ = 0;  // guarded by storeLock_
  int semicolonSeparator_ = 0;
  int enabled_ = 1;
  Kind kind_ = Kind::kNone;
  std::mutex storeLock_;
};

}  // namespace octdb

#endif  // OCTDB_DB_CONFIG_DB_TASK_H_

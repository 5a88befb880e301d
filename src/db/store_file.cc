#include "db/store_file.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "db/config_db_task.h"
#include "db/connection.h"
#include "db/odbc_api.h"
#include "db/statement.h"
#include "host/host_interface.h"
#include "port/text.h"

namespace octdb {

namespace {

constexpr const Char* kStoreFileSuffix = OCT_T("_store.sql");
constexpr char kEscape = '\\';
constexpr Char kEscapeUnit = OCT_T('\\');

// --- Files -------------------------------------------------------------------
//
// The store file is opened through the operating system's own call, so that
// it is created readable and writable by its owner only whatever the process
// umask allows, and in binary mode, so that the line ends are the ones
// written here. The stream appends every write at the end and reads from
// wherever it was positioned.

#ifdef _WIN32
const wchar_t* nativePath(const Char* path) { return reinterpret_cast<const wchar_t*>(path); }
#else
// Narrows a file left behind with wider permissions to its owner. A file of
// another owner keeps its own; the call then fails, harmlessly.
void restrictToOwner(int fd) {
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return;
}
#endif

std::FILE* openStoreFile(const Char* path) {
  if (path == nullptr || *path == 0) return nullptr;
#ifdef _WIN32
  int fd = -1;
  if (_wsopen_s(&fd, nativePath(path), _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "a+b");
  if (file == nullptr) _close(fd);
  return file;
#else
  const std::string native = port::toUtf8(path);
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  restrictToOwner(fd);
  std::FILE* file = ::fdopen(fd, "a+");
  if (file == nullptr) ::close(fd);
  return file;
#endif
}

// Cuts the file at path to size bytes (0: empties it), creating it when it
// does not exist. false when it cannot be opened or cut.
bool cutStoreFile(const Char* path, int64_t size) {
  if (path == nullptr || *path == 0) return false;
#ifdef _WIN32
  int fd = -1;
  if (_wsopen_s(&fd, nativePath(path), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                _S_IREAD | _S_IWRITE) != 0) {
    return false;
  }
  const bool cut = _chsize_s(fd, size) == 0;
  _close(fd);
  return cut;
#else
  const std::string native = port::toUtf8(path);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  restrictToOwner(fd);
  const bool cut = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return cut;
#endif
}

// The position of the end of the file, or -1.
int64_t endOfFile(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
#ifdef _WIN32
  return _ftelli64(file);
#else
  return static_cast<int64_t>(::ftello(file));
#endif
}

// Reads the records of a file from its start.
class RecordReader {
 public:
  explicit RecordReader(std::FILE* file) : file_(file) {
    std::clearerr(file_);
    std::rewind(file_);
  }

  // The next record without its line end; false at the end of the file
  // (or on a read error, which ends the file as well).
  bool next(std::string* record) {
    record->clear();
    int c = EOF;
    bool any = false;
    while ((c = std::getc(file_)) != EOF) {
      any = true;
      if (c == '\n') break;
      record->push_back(static_cast<char>(c));
    }
    if (!any) return false;
    // A plain record holds no CR, an escaped one none unescaped: a CR at
    // the end belongs to the line end.
    if (!record->empty() && record->back() == '\r') record->pop_back();
    if (first_) {
      first_ = false;
      if (record->compare(0, 3, "\xEF\xBB\xBF") == 0) record->erase(0, 3);
    }
    return true;
  }

 private:
  std::FILE* file_;
  bool first_ = true;
};

// Closes the task's store file, empties it on disk and resets the counters.
// The store lock is held.
void emptyStoreLocked(ConfigDbTask* task) {
  if (std::FILE* file = task->getStoreFile()) {
    std::fclose(file);
    task->setStoreFile(nullptr);
  }
  cutStoreFile(task->getStorePath(), 0);
  task->setNextStoreNumber(1);
  task->setFirstPendingNumber(1);
}

// Whether a failed replayed statement lost the store-command connection.
// MariaDB's driver, for one, notices a lost link already when it prepares,
// which the statement reports as an ordinary failure; its diagnostic and the
// connection's state tell.
bool lostLink(int32_t result, const Statement& statement, Connection* connection) {
  // A statement cancelled by its time-out did not run: like one that met
  // the link down, it stays the first pending record for the next pass.
  if (statement.isTimedOut()) return true;
  if (result == Statement::kExecuteConnectionLost) return true;
  if (Statement::isLostLink(statement.getNativeError(), statement.getSqlState())) return true;
  // Lock order: the task's store lock (held by the replay), then the store
  // connection's use and open locks. Only the store thread uses that
  // connection, and it opens it before taking the store lock.
  return connection->isAlive() != 1;
}

// Closes an open cursor, so that the statement handle takes the next text.
void closeCursor(const Statement& statement) {
  if (void* handle = statement.getStatementHandle()) SQLFreeStmt(handle, SQL_CLOSE);
}

}  // namespace

namespace store_record {

std::string encode(WStringView statement) {
  // A statement that starts with U+FEFF is escaped too: as the first record
  // of a file it would be read as a byte-order mark and lose it.
  bool escape = !statement.empty() && (statement.front() == kEscapeUnit ||
                                       statement.front() == 0xFEFF);
  bool ascii = true;
  for (Char c : statement) {
    if (c == OCT_T('\r') || c == OCT_T('\n')) {
      escape = true;
      break;
    }
    if (c >= 0x80) ascii = false;
  }
  std::string record;
  if (!escape && ascii) {
    // The common case: UTF-8 of ASCII is the same bytes, one per unit.
    record.resize(statement.size());
    for (size_t i = 0; i < statement.size(); ++i) record[i] = static_cast<char>(statement[i]);
  } else if (!escape) {
    record = port::toUtf8(statement);
  } else {
    WString escaped;
    escaped.reserve(statement.size() + 8);
    escaped.push_back(kEscapeUnit);
    for (Char c : statement) {
      switch (c) {
        case OCT_T('\\'):
          escaped.append(OCT_T("\\\\"));
          break;
        case OCT_T('\r'):
          escaped.append(OCT_T("\\r"));
          break;
        case OCT_T('\n'):
          escaped.append(OCT_T("\\n"));
          break;
        default:
          escaped.push_back(c);
          break;
      }
    }
    record = port::toUtf8(escaped);
  }
  record.append("\r\n");
  return record;
}

WString decode(std::string_view record) {
  if (record.empty() || record.front() != kEscape) return port::fromUtf8(record);
  const WString escaped = port::fromUtf8(record.substr(1));
  WString text;
  text.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const Char c = escaped[i];
    if (c != kEscapeUnit || i + 1 == escaped.size()) {
      text.push_back(c);
      continue;
    }
    const Char next = escaped[++i];
    if (next == OCT_T('\\')) {
      text.push_back(OCT_T('\\'));
    } else if (next == OCT_T('r')) {
      text.push_back(OCT_T('\r'));
    } else if (next == OCT_T('n')) {
      text.push_back(OCT_T('\n'));
    } else {
      // Not written by this code: kept as it stands.
      text.push_back(c);
      text.push_back(next);
    }
  }
  return text;
}

}  // namespace store_record

WString storeFilePath(const Char* folder, const Char* taskName) {
  WString path(textView(folder));
  path.push_back(kStorePathSeparator);
  // The task name comes from the configuration text: characters that would
  // lead out of the store folder (separators, drive colons, control
  // characters) become '_', so every store file stays inside the folder.
  // Ordinary names are used as they are.
  for (const Char c : textView(taskName)) {
    const bool unsafe = c == OCT_T('/') || c == OCT_T('\\') ||
                        c == OCT_T(':') || c < 0x20;
    path.push_back(unsafe ? OCT_T('_') : c);
  }
  path.append(kStoreFileSuffix);
  return path;
}

void prepareStoreFile(ConfigDbTask* task) {
  if (task == nullptr) return;
  const uint32_t maximum = ConfigDbTask::configuredStoreMaximum();
  if (maximum == 0) {
    std::lock_guard<std::mutex> lock(task->storeLock());
    task->setStoreMaximum(0);
    return;
  }
  {
    // Every OCTAddTask prepares the stores of all tasks. A task prepared
    // before whose store still holds statements for its database keeps
    // them: emptying would drop statements that only wait for the
    // connection to come back. The file is emptied when the task is new.
    std::lock_guard<std::mutex> lock(task->storeLock());
    if (task->getStorePrepared() &&
        task->getNextStoreNumber() > task->getFirstPendingNumber()) {
      task->setStoreMaximum(maximum);
      return;
    }
  }

  // The host is called without the store lock.
  const HostCallbackTable& host = hostTable();
  OCTCHAR* folder = nullptr;
  if (host.hostGetStoreFolder != nullptr) host.hostGetStoreFolder(&folder);
  const WString path = folder != nullptr ? storeFilePath(folder, task->getName()) : WString();
  if (host.hostFree != nullptr) host.hostFree(folder);

  std::lock_guard<std::mutex> lock(task->storeLock());
  if (!path.empty()) task->setStorePath(path.c_str());
  // The counters go with the records: a store that kept counting records
  // that are gone would refuse new ones as if it were full.
  emptyStoreLocked(task);
  task->setStoreMaximum(maximum);
  task->setStorePrepared(1);
}

int storeStatement(ConfigDbTask* task, const Char* text) {
  if (task == nullptr) return 0;
  const Char* statement = text != nullptr ? text : OCT_T("");

  std::lock_guard<std::mutex> lock(task->storeLock());
  std::FILE* file = task->getStoreFile();
  if (file == nullptr) {
    file = openStoreFile(task->getStorePath());
    if (file == nullptr) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Store File: Could not create file \"%s\" for writing.\n"),
                  task->getStorePath());
      return 0;
    }
    task->setStoreFile(file);
  }

  const uint32_t maximum = task->getStoreMaximum();
  const uint32_t number = task->getNextStoreNumber();
  if (number - task->getFirstPendingNumber() >= maximum) {
    if (maximum != 0) {
      traceFormat(nullptr, OCT_TRACE_WARNING,
                  OCT_T("Connection: Maximum number of storable statements: %d excedeed !"),
                  maximum);
    }
    return 0;
  }

  traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("Connection: Store statement \"%d\": %s. \n"), number,
              statement);
  const std::string record = store_record::encode(statement);
  // The end is measured once per opened stream and then counted along: every
  // write goes to the end (the file is opened for appending) and only this
  // code writes it. A replay that read from the stream positions it again
  // before it hands it back.
  int64_t end = task->getStoreFileSize();
  if (end < 0) end = endOfFile(file);
  const bool written = end >= 0 &&
                       std::fwrite(record.data(), 1, record.size(), file) == record.size() &&
                       std::fflush(file) == 0;
  if (!written) {
    // Whatever part of the record reached the file would run into the next
    // record: the stream is given up and the file cut back to its old end.
    std::fclose(file);
    task->setStoreFile(nullptr);
    if (end >= 0) cutStoreFile(task->getStorePath(), end);
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("Connection: Error during store of statement: %s !"), statement);
    return 0;
  }
  task->setStoreFileSize(end + static_cast<int64_t>(record.size()));
  task->setNextStoreNumber(number + 1);
  return 1;
}

int replayStoredStatements(ConfigDbTask* task) {
  if (task == nullptr) return 0;
  std::lock_guard<std::mutex> lock(task->storeLock());
  task->setReplayRunning(1);
  if (task->getFirstPendingNumber() > task->getNextStoreNumber()) return 0;
  Connection* connection = task->getStoreConnection();
  if (connection == nullptr) return 0;

  std::FILE* file = task->getStoreFile();
  if (file == nullptr) {
    file = openStoreFile(task->getStorePath());
    if (file == nullptr) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Store File: Could not open file \"%s\" for reading."),
                  task->getStorePath());
      return 0;
    }
    task->setStoreFile(file);
  }

  traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("Connection: Start writing %d stored commands"),
              task->getNextStoreNumber());
  Statement statement(connection);
  int allSucceeded = 1;

  RecordReader reader(file);
  std::string record;
  for (uint32_t skip = 1; skip < task->getFirstPendingNumber(); ++skip) {
    if (!reader.next(&record)) break;
  }

  bool linkLost = false;
  bool lastFailed = false;
  while (task->getReplayRunning() == 1) {
    if (!reader.next(&record)) break;
    const WString text = store_record::decode(record);
    const uint32_t number = task->getFirstPendingNumber();
    const int32_t result = statement.execute(text.c_str());
    closeCursor(statement);
    lastFailed = result != Statement::kExecuteOk;
    if (lastFailed) {
      allSucceeded = 0;
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Connection: Could not execute stored statement %d: %s"), number, text);
      traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("Connection: Error %d: %s"), result,
                  statement.getLastErrorText());
      if (lostLink(result, statement, connection)) {
        // The record stays the first pending one for the next pass.
        linkLost = true;
        break;
      }
    } else {
      traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("Connection: Executed stored statement %d: %s"),
                  number, text);
    }
    task->setFirstPendingNumber(number + 1);
  }

  if (allSucceeded == 1) {
    traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("Connection: Succesfully writen %d stored commands"),
                task->getFirstPendingNumber());
  } else {
    trace(nullptr, OCT_TRACE_ERROR, OCT_T("Connection: Could not execute all stored commands"));
  }

  if (!linkLost && task->getReplayRunning() == 1) {
    emptyStoreLocked(task);
    return 1;
  }
  if (!linkLost && lastFailed) {
    // Stopped by the connection manager right after a failure, which was
    // most likely the lost link itself: that record comes first next time.
    task->setFirstPendingNumber(task->getFirstPendingNumber() - 1);
  }
  // The file stays for the next pass. A stream that was read from must be
  // positioned before it is written to again; the next store appends here.
  if (std::fseek(file, 0, SEEK_END) != 0) task->setStoreFileSize(-1);
  return 1;
}

uint32_t pendingStoredStatements(ConfigDbTask* task) {
  if (task == nullptr) return 0;
  std::lock_guard<std::mutex> lock(task->storeLock());
  return task->getNextStoreNumber() - task->getFirstPendingNumber();
}

}  // namespace octdb

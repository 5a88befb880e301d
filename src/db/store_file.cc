#include "db/store_file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/config_db_task.h"
#include "db/connection.h"
#include "db/odbc_api.h"
#include "db/statement.h"
#include "host/host_interface.h"
#include "port/file.h"
#include "port/format.h"
#include "port/text.h"

namespace octdb {

namespace {

constexpr const Char* kStoreFileSuffix = OCT_T("_store.sql");
constexpr const Char* kQuarantineFileSuffix = OCT_T("_quarantine.sql");
constexpr const Char* kPositionFileSuffix = OCT_T("_store.pos");
constexpr char kEscape = '\\';
constexpr Char kEscapeUnit = OCT_T('\\');
// The lost links in a row, each on a link that answered before and each
// followed by a successful reconnect, after which a record is set aside.
constexpr uint32_t kBreakingAttempts = 3;

// --- Files -------------------------------------------------------------------
//
// The store file's calls go through port::fileCalls(): the task's stream
// for reading and appending, created owner only and in binary mode, so that
// the line ends are the ones written here; the replay's read-only
// descriptor; and the cut.

std::FILE* openStoreFile(const Char* path) {
  if (path == nullptr || *path == 0) return nullptr;
  return port::fileCalls().openAppend(path);
}

// Cuts the file at path to size bytes (0: empties it), creating it when it
// does not exist. false when it cannot be opened or cut.
[[nodiscard]] bool cutStoreFile(const Char* path, int64_t size) {
  if (path == nullptr || *path == 0) return false;
  return port::fileCalls().cut(path, size);
}

// The position of the end of the file, or -1.
int64_t endOfFile(std::FILE* file) { return port::fileCalls().seekEnd(file); }

// Gives the task's stream up: closed, and no stream (nor size) known.
void closeStoreFileLocked(ConfigDbTask* task) {
  if (std::FILE* file = task->getStoreFile()) {
    port::fileCalls().close(file);
    task->setStoreFile(nullptr);
  }
}

void writePositionLocked(ConfigDbTask* task, int64_t offset);

// A cut that failed leaves bytes behind the last whole record (a torn
// record, or records that are gone); it is made before the file is written
// or read again. false while it still fails. The store lock is held.
[[nodiscard]] bool makePendingCutLocked(ConfigDbTask* task) {
  const int64_t size = task->getStoreCutPending();
  if (size < 0) return true;
  closeStoreFileLocked(task);
  if (!cutStoreFile(task->getStorePath(), size)) return false;
  task->setStoreCutPending(-1);
  // An emptying made late: the replayed records are gone only now.
  if (size == 0) writePositionLocked(task, 0);
  return true;
}

// Reads the records of the store file at given offsets, through a read-only
// descriptor of its own: the stream of the task is only ever appended to,
// and the replay reads while stores append. The bytes read stay in a buffer
// of this object; the records they hold never change while the file is not
// emptied (a store that fails cuts off only what nobody has read, since
// reads and stores both happen under the store lock), and after an emptying
// the buffer is forgotten.
class RecordSource {
 public:
  enum class Read { kRecord, kEnd, kError };

  RecordSource() = default;
  ~RecordSource() { close(); }
  RecordSource(const RecordSource&) = delete;
  RecordSource& operator=(const RecordSource&) = delete;

  bool open(const Char* path) {
    close();
    if (path == nullptr || *path == 0) return false;
    fd_ = port::fileCalls().openRead(path);
    return fd_ >= 0;
  }

  void close() {
    if (fd_ < 0) return;
    port::fileCalls().closeRead(fd_);
    fd_ = -1;
    forget();
  }

  // The file was emptied: what was read of it is gone.
  void forget() {
    buffer_.clear();
    bufferStart_ = 0;
  }

  // The record that starts at offset, without its line end, and in *next
  // the offset of the record after it. kEnd when the file ends at offset.
  // A last record without a line end ends at the end of the file, and *cut
  // (when given) tells that it has none; the byte-order mark at the start
  // of the file is not part of the first one.
  Read readAt(int64_t offset, std::string* record, int64_t* next, bool* cut = nullptr) {
    record->clear();
    if (cut != nullptr) *cut = false;
    const int64_t bufferEnd = bufferStart_ + static_cast<int64_t>(buffer_.size());
    if (offset < bufferStart_ || offset > bufferEnd) {
      forget();
      bufferStart_ = offset;
    } else if (offset - bufferStart_ >= static_cast<int64_t>(kChunk)) {
      // What lies before offset has been read for good.
      buffer_.erase(0, static_cast<size_t>(offset - bufferStart_));
      bufferStart_ = offset;
    }
    const size_t from = static_cast<size_t>(offset - bufferStart_);
    size_t searched = from;
    size_t end = std::string::npos;
    for (;;) {
      end = buffer_.find('\n', searched);
      if (end != std::string::npos) {
        *next = bufferStart_ + static_cast<int64_t>(end) + 1;
        break;
      }
      searched = buffer_.size();
      const Read more = fill();
      if (more == Read::kError) return Read::kError;
      if (more == Read::kEnd) {
        if (buffer_.size() == from) return Read::kEnd;
        end = buffer_.size();
        *next = bufferStart_ + static_cast<int64_t>(end);
        if (cut != nullptr) *cut = true;
        break;
      }
    }
    record->assign(buffer_, from, end - from);
    // A plain record holds no CR, an escaped one none unescaped: a CR at
    // the end belongs to the line end.
    if (!record->empty() && record->back() == '\r') record->pop_back();
    if (offset == 0 && record->compare(0, 3, "\xEF\xBB\xBF") == 0) record->erase(0, 3);
    return Read::kRecord;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  // Appends the bytes of the file that follow the buffer.
  Read fill() {
    if (fd_ < 0) return Read::kError;
    const int64_t at = bufferStart_ + static_cast<int64_t>(buffer_.size());
    const size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    const int64_t count = port::fileCalls().readAt(fd_, at, &buffer_[old], kChunk);
    buffer_.resize(old + (count > 0 ? static_cast<size_t>(count) : 0));
    if (count < 0) return Read::kError;
    return count == 0 ? Read::kEnd : Read::kRecord;
  }

  int fd_ = -1;
  std::string buffer_;
  int64_t bufferStart_ = 0;
};

// --- The replay position ------------------------------------------------------
//
// A kept store outlives the process, so the first record not yet replayed
// must outlive it too: the position file beside the store file holds its
// offset. It is rewritten after every record the replay is done with, in
// place, one small write at a given offset and no flush or sync (the
// system keeps what a process wrote when the process dies; only a power
// cut can lose it, and the README says what that costs). A record whose
// execution was confirmed but whose position write did not happen yet is
// the one executed twice after a crash: at most one.
//
// The file has two slots of kSlotSize bytes, written by turns, each a line
//   OCTDB-POS seq=<20 digits> offset=<20 digits> chk=<8 hex digits>
// whose check sum covers the text before " chk=". The slot with the highest
// sequence number whose check sum holds is the position: a write that was
// cut short (it cannot be, for a process that dies, but a disk may tear
// it) leaves the other slot, one record behind. The store file being
// emptied sets the position to 0 after the emptying; an emptying that a
// crash interrupted leaves a position beyond the end of the now empty file,
// which is read as 0.

constexpr size_t kSlotSize = 76;

uint32_t checkSum(std::string_view text) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string positionSlot(uint64_t sequence, int64_t offset) {
  char head[64];
  std::snprintf(head, sizeof head, "OCTDB-POS seq=%020" PRIu64 " offset=%020" PRId64, sequence,
                offset);
  char sum[16];
  std::snprintf(sum, sizeof sum, " chk=%08" PRIX32 "\n", checkSum(head));
  std::string line = std::string(head) + sum;
  line.resize(kSlotSize, ' ');
  return line;
}

bool parseSlot(std::string_view slot, uint64_t* sequence, int64_t* offset) {
  if (slot.size() != kSlotSize || slot.back() != '\n') return false;
  const size_t chk = slot.find(" chk=");
  if (chk == std::string_view::npos) return false;
  const std::string head(slot.substr(0, chk));
  unsigned long long seq = 0;
  long long at = 0;
  unsigned sum = 0;
  if (std::sscanf(head.c_str(), "OCTDB-POS seq=%20llu offset=%20lld", &seq, &at) != 2) return false;
  if (std::sscanf(std::string(slot.substr(chk)).c_str(), " chk=%8X", &sum) != 1) return false;
  if (sum != checkSum(head) || at < 0) return false;
  *sequence = seq;
  *offset = at;
  return true;
}

// The position and its sequence number kept in the file at path; false
// when there is no readable position (no file: a store not replayed yet).
bool readPosition(const Char* path, uint64_t* sequence, int64_t* offset) {
  if (path == nullptr || *path == 0) return false;
  const int fd = port::fileCalls().openRead(path);
  if (fd < 0) return false;
  std::string bytes(2 * kSlotSize, '\0');
  const int64_t count = port::fileCalls().readAt(fd, 0, &bytes[0], bytes.size());
  port::fileCalls().closeRead(fd);
  if (count <= 0) return false;
  bytes.resize(static_cast<size_t>(count));
  bool found = false;
  for (size_t at = 0; at + kSlotSize <= bytes.size(); at += kSlotSize) {
    uint64_t seq = 0;
    int64_t off = 0;
    if (!parseSlot(std::string_view(bytes).substr(at, kSlotSize), &seq, &off)) continue;
    if (!found || seq > *sequence) {
      *sequence = seq;
      *offset = off;
      found = true;
    }
  }
  return found;
}

void closePositionLocked(ConfigDbTask* task) {
  if (task->getPositionFd() >= 0) {
    port::fileCalls().closeRead(task->getPositionFd());
    task->setPositionFd(-1);
  }
}

// Records offset as the first record not yet replayed (kept stores only).
// A write that fails is reported once, until one goes through again: the
// replay goes on, and a crash meanwhile would replay the records since the
// last position written. The store lock is held.
void writePositionLocked(ConfigDbTask* task, int64_t offset) {
  if (!task->getStoreKeep()) return;
  const Char* path = task->getPositionPath();
  if (path == nullptr || *path == 0) return;
  const port::FileCalls& calls = port::fileCalls();
  if (task->getPositionFd() < 0) task->setPositionFd(calls.openWrite(path));
  const uint64_t sequence = task->getPositionSequence() + 1;
  const std::string slot = positionSlot(sequence, offset);
  const bool written =
      task->getPositionFd() >= 0 &&
      calls.writeAt(task->getPositionFd(), static_cast<int64_t>((sequence % 2) * kSlotSize),
                    slot.data(), slot.size()) == static_cast<int64_t>(slot.size());
  if (written) {
    task->setPositionSequence(sequence);
    task->setPositionFailureReported(false);
    return;
  }
  const WString reason = port::lastFileError();
  closePositionLocked(task);
  if (task->getPositionFailureReported()) return;
  task->setPositionFailureReported(true);
  traceFormat(nullptr, OCT_TRACE_ERROR,
              OCT_T("Store File: Could not write the replay position to \"%s\": %s. A crash "
                    "now would replay the records since the last position written."),
              path, reason);
}

// Starts the records anew at number 1, in a file that is empty now or will
// be emptied before it is written or read again. The store lock is held.
void restartRecordsLocked(ConfigDbTask* task) {
  task->setNextStoreNumber(1);
  task->setFirstPendingNumber(1);
  task->setStoreStartOffset(0);
  task->setStoreGeneration(task->getStoreGeneration() + 1);
}

// Closes the task's store file, empties it on disk and resets the counters;
// a cut that fails is made before the next write or read. The replay
// position goes to 0 only once the file is empty: before, a crash would
// replay everything that was in it. The store lock is held.
void emptyStoreLocked(ConfigDbTask* task) {
  closeStoreFileLocked(task);
  task->setStoreCutPending(-1);
  const Char* path = task->getStorePath();
  // Without a path there is no file to empty.
  if (path != nullptr && *path != 0) {
    if (cutStoreFile(path, 0)) {
      writePositionLocked(task, 0);
    } else {
      task->setStoreCutPending(0);
    }
  }
  restartRecordsLocked(task);
}

// --- The quarantine --------------------------------------------------------------
//
// Statements that cannot be replayed but must not be thrown away silently
// (refused by the database, set aside, cut short) are appended to the
// task's quarantine file in the store's record format; the add-on never
// reads them back. At most the store maximum of them is kept.

// The records of the file at path, or 0 when it cannot be read.
int64_t countRecords(const Char* path) {
  RecordSource source;
  if (!source.open(path)) return 0;
  std::string record;
  int64_t offset = 0;
  int64_t next = 0;
  int64_t count = 0;
  while (source.readAt(offset, &record, &next) == RecordSource::Read::kRecord) {
    ++count;
    offset = next;
  }
  return count;
}

int quarantineLocked(ConfigDbTask* task, WStringView text, const Char* reason) {
  const Char* path = task->getQuarantinePath();
  const uint32_t maximum = task->getStoreMaximum();
  if (path == nullptr || *path == 0 || maximum == 0) return 0;
  const WString statement(text);
  if (task->getQuarantineCount() < 0) task->setQuarantineCount(countRecords(path));
  if (task->getQuarantineCount() >= static_cast<int64_t>(maximum)) {
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("Store File: Quarantine \"%s\" is full (%d statements), statement "
                      "dropped (%s): %s"),
                path, static_cast<int64_t>(maximum), reason, statement);
    return 0;
  }
  const port::FileCalls& calls = port::fileCalls();
  const std::string record = store_record::encode(statement);
  std::FILE* file = calls.openAppend(path);
  bool written = false;
  if (file != nullptr) {
    const int64_t end = calls.seekEnd(file);
    written = end >= 0 && calls.write(file, record.data(), record.size()) == record.size() &&
              calls.flush(file) == 0;
    const WString failure = written ? WString() : port::lastFileError();
    calls.close(file);
    // A torn record would run into the next one.
    if (!written && end >= 0) (void)cutStoreFile(path, end);
    errno = 0;
    if (!written) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Store File: Could not write quarantine \"%s\": %s. Statement dropped "
                        "(%s): %s"),
                  path, failure, reason, statement);
      return 0;
    }
  } else {
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("Store File: Could not open quarantine \"%s\": %s. Statement dropped "
                      "(%s): %s"),
                path, port::lastFileError(), reason, statement);
    return 0;
  }
  task->setQuarantineCount(task->getQuarantineCount() + 1);
  traceFormat(nullptr, OCT_TRACE_WARNING,
              OCT_T("Store File: Statement put into quarantine \"%s\" (%s): %s"), path, reason,
              statement);
  return 1;
}

// Whether a failed replayed statement lost the store-command connection.
// Codes do not tell (psqlODBC reports a crashed server as HY000 and calls
// the link alive; a statement can raise a connection state by itself), so
// a failure counts as the statement's own only on evidence that the link
// answers: a plain refusal, which only an answering server gives, or else
// a probe statement that gets through. A link that fails the probe is
// marked lost.
bool lostLink(const Statement& statement, Connection* connection) {
  if (statement.isPlainRefusal()) return false;
  // Lock order: the probe takes the store connection's use and open locks;
  // the replay holds no other lock meanwhile (the store lock is held only
  // for file and counter work). Only the store thread uses that connection.
  return connection->verifyLink() != 1;
}

// Opens the store-command connection again after a lost link and runs its
// init string: true when the server took the connection.
bool reconnectStore(ConfigDbTask* task, Connection* connection) {
  if (connection->connect() != 1) return false;
  // 0 only for a task without a store-command connection, which has no
  // replay; a failing init string is the connection's own report, and the
  // record then meets the link as it is.
  (void)task->initStoreConnection();
  return true;
}

// Traces head followed by text, the whole text however long: the message
// buffer of a trace holds kMessageCapacity - 1 characters, so what does not
// fit follows in lines that start with more.
void traceWithWholeText(uint32_t level, const WString& head, const WString& more,
                        WStringView text) {
  const size_t room = port::kMessageCapacity - 1;
  const WString* prefix = &head;
  do {
    const size_t space = room > prefix->size() ? room - prefix->size() : 0;
    size_t take = std::min(space, text.size());
    // A surrogate pair stays in one line.
    if (take > 0 && take < text.size() && text[take - 1] >= 0xD800 && text[take - 1] <= 0xDBFF) {
      --take;
    }
    if (take == 0 && !text.empty()) take = 1;  // a prefix that fills the line alone
    WString line = *prefix;
    line.append(text.substr(0, take));
    trace(nullptr, level, line.c_str());
    text.remove_prefix(take);
    prefix = &more;
  } while (!text.empty());
}

// A stored statement that broke the store-command connection on every try
// of a row, each time on a link that had answered before it, while the
// server took a new connection each time: replaying it again would only
// hold up the records behind it. This is the one place where such a record
// leaves the store; it goes to the quarantine.
void setAside(ConfigDbTask* task, uint32_t number, const WString& text, uint32_t attempts) {
  traceWithWholeText(
      OCT_TRACE_ERROR,
      port::formatToString(
          OCT_T("Connection: Stored statement %d set aside: it broke the connection %d times "
                "in a row: "),
          number, attempts),
      port::formatToString(OCT_T("Connection: Stored statement %d set aside, continued: "),
                           number),
      text);
  const WString reason = port::formatToString(
      OCT_T("set aside: it broke the connection %d times in a row"), attempts);
  std::lock_guard<std::mutex> lock(task->storeLock());
  (void)quarantineLocked(task, text, reason.c_str());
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

namespace {

// Whether c cannot stand in a file name as it is: separators, a drive
// colon, the characters Windows refuses, control characters, and the
// escape character itself.
bool escapedInFileName(Char c) {
  switch (c) {
    case OCT_T('/'):
    case OCT_T('\\'):
    case OCT_T(':'):
    case OCT_T('*'):
    case OCT_T('?'):
    case OCT_T('"'):
    case OCT_T('<'):
    case OCT_T('>'):
    case OCT_T('|'):
    case OCT_T('%'):
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

WString taskFilePath(const Char* folder, const Char* taskName, const Char* suffix) {
  WString path(textView(folder));
  path.push_back(kStorePathSeparator);
  path.append(storeFileName(taskName));
  path.append(suffix);
  return path;
}

// The store files claimed by the tasks alive, by their path as the file
// system compares it (letter case ignored on Windows): two tasks whose
// names map to one file would replay each other's statements.
struct Claim {
  const ConfigDbTask* task;
  WString name;
};
std::mutex gClaimsLock;
std::map<WString, Claim>& claims() {
  static auto* map = new std::map<WString, Claim>;  // alive to the end of the process
  return *map;
}

WString claimKey(const WString& path) {
#ifdef _WIN32
  WString key = path;
  for (Char& c : key) {
    if (c >= OCT_T('A') && c <= OCT_T('Z')) c = static_cast<Char>(c - OCT_T('A') + OCT_T('a'));
  }
  return key;
#else
  return path;
#endif
}

// Claims path for task: false (reported) when another task of another name
// holds it. A task of the same name (one that replaces it) takes it over.
bool claimStoreFile(ConfigDbTask* task, const WString& path) {
  std::lock_guard<std::mutex> lock(gClaimsLock);
  const WString name(textView(task->getName()));
  auto [it, inserted] = claims().try_emplace(claimKey(path), Claim{task, name});
  if (inserted || it->second.task == task || it->second.name == name) {
    it->second = Claim{task, name};
    return true;
  }
  traceFormat(nullptr, OCT_TRACE_ERROR,
              OCT_T("Store File: Task %s would share the store file \"%s\" with task %s: "
                    "store-and-forward is off for task %s !"),
              name, path, it->second.name, name);
  return false;
}

// The records of an earlier run in the store file at set-up: from the
// position that run left (0 without one) to the end, and the last record
// when a crash cut it short (no line end). The store lock is held.
struct EarlierRecords {
  int64_t start = 0;
  int64_t count = 0;  // whole records from start
  bool cut = false;
  int64_t cutStart = 0;
  std::string cutRecord;
};

EarlierRecords scanEarlierRecords(ConfigDbTask* task) {
  EarlierRecords found;
  uint64_t sequence = 0;
  int64_t position = 0;
  if (readPosition(task->getPositionPath(), &sequence, &position)) {
    task->setPositionSequence(sequence);
  }
  RecordSource source;
  if (!source.open(task->getStorePath())) return found;
  if (position > 0) {
    // The position must be the end of a record: the byte before it a line
    // feed. A position beyond the end is that of a file emptied after its
    // last pass.
    std::string record;
    int64_t next = 0;
    bool cut = false;
    const RecordSource::Read read = source.readAt(position - 1, &record, &next, &cut);
    if (read == RecordSource::Read::kEnd) {
      position = 0;
    } else if (read != RecordSource::Read::kRecord || !record.empty() || cut) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Store File: The replay position %d in \"%s\" is not the start of a "
                        "record: the file is replayed from its start."),
                  position, task->getPositionPath());
      position = 0;
    }
    source.forget();
  }
  found.start = position;
  std::string record;
  int64_t offset = position;
  int64_t next = 0;
  bool cut = false;
  while (source.readAt(offset, &record, &next, &cut) == RecordSource::Read::kRecord) {
    if (cut) {
      found.cut = true;
      found.cutStart = offset;
      found.cutRecord = record;
      break;
    }
    ++found.count;
    offset = next;
  }
  return found;
}

}  // namespace

WString storeFileName(const Char* taskName) {
  // Plain names are used as they are. Every other character becomes '%' and
  // two hexadecimal digits (the escape character too), so that different
  // names never give one file and no name leads out of the store folder.
  static constexpr char kHex[] = "0123456789ABCDEF";
  WString name;
  for (const Char c : textView(taskName)) {
    if (!escapedInFileName(c)) {
      name.push_back(c);
      continue;
    }
    name.push_back(OCT_T('%'));
    name.push_back(static_cast<Char>(kHex[(c >> 4) & 0xF]));
    name.push_back(static_cast<Char>(kHex[c & 0xF]));
  }
  return name;
}

WString storeFilePath(const Char* folder, const Char* taskName) {
  return taskFilePath(folder, taskName, kStoreFileSuffix);
}

WString quarantineFilePath(const Char* folder, const Char* taskName) {
  return taskFilePath(folder, taskName, kQuarantineFileSuffix);
}

WString positionFilePath(const Char* folder, const Char* taskName) {
  return taskFilePath(folder, taskName, kPositionFileSuffix);
}

void releaseStoreFiles(ConfigDbTask* task) {
  if (task == nullptr) return;
  closePositionLocked(task);  // the task is going: nobody else holds it
  std::lock_guard<std::mutex> lock(gClaimsLock);
  for (auto it = claims().begin(); it != claims().end();) {
    it = it->second.task == task ? claims().erase(it) : std::next(it);
  }
}

void prepareStoreFile(ConfigDbTask* task) {
  if (task == nullptr) return;
  const uint32_t maximum = ConfigDbTask::configuredStoreMaximum();
  if (maximum == 0) {
    std::lock_guard<std::mutex> lock(task->storeLock());
    task->setStoreMaximum(0);
    return;
  }
  const bool keep = ConfigDbTask::configuredStoreKeep();
  {
    // Every OCTAddTask prepares the stores of all tasks. A task prepared
    // before keeps what its store holds when the store is kept, or when it
    // still holds statements for its database: emptying would drop
    // statements that only wait for the connection to come back. The file
    // is emptied when the task is new or has nothing waiting.
    std::lock_guard<std::mutex> lock(task->storeLock());
    if (task->getStorePrepared() &&
        (task->getStoreKeep() || task->getNextStoreNumber() > task->getFirstPendingNumber())) {
      task->setStoreMaximum(maximum);
      return;
    }
  }

  // The host is called without the store lock.
  const HostCallbackTable& host = hostTable();
  OCTCHAR* folder = nullptr;
  if (host.hostGetStoreFolder != nullptr) host.hostGetStoreFolder(&folder);
  const WString folderText = folder != nullptr ? WString(textView(folder)) : WString();
  const WString path = folder != nullptr ? storeFilePath(folder, task->getName()) : WString();
  const WString quarantine =
      folder != nullptr ? quarantineFilePath(folder, task->getName()) : WString();
  const WString position =
      folder != nullptr ? positionFilePath(folder, task->getName()) : WString();
  if (host.hostFree != nullptr) host.hostFree(folder);

  if (!path.empty() && !claimStoreFile(task, path)) {
    std::lock_guard<std::mutex> lock(task->storeLock());
    task->setStoreMaximum(0);
    return;
  }

  std::lock_guard<std::mutex> lock(task->storeLock());
  const bool first = task->getStorePrepared() == 0;
  if (!path.empty()) {
    task->setStorePath(path.c_str());
    task->setQuarantinePath(quarantine.c_str());
    task->setPositionPath(position.c_str());
  }
  task->setStoreMaximum(maximum);
  task->setStoreKeep(keep);
  task->setStorePrepared(1);
  if (path.empty()) {
    emptyStoreLocked(task);
    return;
  }

  const EarlierRecords earlier = first ? scanEarlierRecords(task) : EarlierRecords();
  if (!keep) {
    // The counters go with the records: a store that kept counting records
    // that are gone would refuse new ones as if it were full.
    const int64_t count = earlier.count + (earlier.cut ? 1 : 0);
    if (count > 0) {
      traceFormat(nullptr, OCT_TRACE_WARNING,
                  OCT_T("Store File: %d statements of an earlier run in \"%s\" are discarded "
                        "(SQL_COMMANDSTORE without KEEP)."),
                  count, path);
    }
    emptyStoreLocked(task);
    const bool cutFailed = task->getStoreCutPending() == 0;
    const WString reason = cutFailed ? port::lastFileError() : WString();
    closePositionLocked(task);
    (void)port::fileCalls().remove(position.c_str());
    if (cutFailed) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Store File: The store folder \"%s\" of task %s cannot be written: %s. "
                        "Its statements cannot be kept while the database is away !"),
                  folderText, task->getName(), reason);
    }
    return;
  }

  // Kept: the records from the position on are pending, ahead of every new
  // statement. A cut last record is never run: cut short, its text may mean
  // something else than the statement stored.
  task->setStoreStartOffset(earlier.start);
  task->setFirstPendingNumber(1);
  task->setNextStoreNumber(static_cast<uint32_t>(earlier.count) + 1);
  task->setStoreGeneration(task->getStoreGeneration() + 1);
  closeStoreFileLocked(task);
  if (earlier.cut) {
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("Store File: The last record of \"%s\" was cut short (no line end): it "
                      "is not executed."),
                path);
    (void)quarantineLocked(task, store_record::decode(earlier.cutRecord),
                           OCT_T("cut short, found without its line end at set-up"));
    if (!cutStoreFile(path.c_str(), earlier.cutStart)) task->setStoreCutPending(earlier.cutStart);
  }
  // The store folder is tried now, not at the first outage.
  std::FILE* file = makePendingCutLocked(task) ? openStoreFile(path.c_str()) : nullptr;
  if (file == nullptr) {
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("Store File: The store folder \"%s\" of task %s cannot be written: %s. "
                      "Its statements cannot be kept while the database is away !"),
                folderText, task->getName(), port::lastFileError());
  } else {
    task->setStoreFile(file);
  }
  if (earlier.count > 0) {
    traceFormat(nullptr, OCT_TRACE_INFO,
                OCT_T("Store File: %d statements of an earlier run kept in \"%s\": they are "
                      "replayed once the connection of task %s is up."),
                earlier.count, path, task->getName());
  }
}

int quarantineStatement(ConfigDbTask* task, const Char* text, const Char* reason) {
  if (task == nullptr) return 0;
  std::lock_guard<std::mutex> lock(task->storeLock());
  return quarantineLocked(task, textView(text), reason != nullptr ? reason : OCT_T(""));
}

int storeStatement(ConfigDbTask* task, const Char* text, bool* full) {
  if (full != nullptr) *full = false;
  if (task == nullptr) return 0;
  const Char* statement = text != nullptr ? text : OCT_T("");

  std::lock_guard<std::mutex> lock(task->storeLock());
  if (!makePendingCutLocked(task)) {
    // The file still holds bytes behind its last whole record: a record
    // appended now would be read together with them.
    const WString reason = port::lastFileError();
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("Connection: Error during store of statement: %s !"), statement);
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("Store File: Could not cut \"%s\" back to its last whole record: %s. "
                      "The statement is not stored: %s"),
                task->getStorePath(), reason, statement);
    return 0;
  }
  std::FILE* file = task->getStoreFile();
  if (file == nullptr) {
    file = openStoreFile(task->getStorePath());
    if (file == nullptr) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Store File: Could not create file \"%s\" for writing.\n"),
                  task->getStorePath());
      // (Without store-and-forward there is no path, and no reason to give.)
      if (!textView(task->getStorePath()).empty()) {
        traceFormat(nullptr, OCT_TRACE_ERROR,
                    OCT_T("Store File: \"%s\": %s. The statement is not stored: %s"),
                    task->getStorePath(), port::lastFileError(), statement);
      }
      return 0;
    }
    task->setStoreFile(file);
  }

  const uint32_t maximum = task->getStoreMaximum();
  const uint32_t number = task->getNextStoreNumber();
  if (number - task->getFirstPendingNumber() >= maximum) {
    if (full != nullptr) *full = maximum != 0;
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
  // code writes it. The replay reads through a descriptor of its own and
  // leaves this stream alone.
  int64_t end = task->getStoreFileSize();
  if (end < 0) end = endOfFile(file);
  const port::FileCalls& calls = port::fileCalls();
  const bool written = end >= 0 &&
                       calls.write(file, record.data(), record.size()) == record.size() &&
                       calls.flush(file) == 0;
  if (!written) {
    const WString reason = port::lastFileError();
    // Whatever part of the record reached the file would run into the next
    // record: the stream is given up and the file cut back to its old end,
    // now or, when that fails, before it is written or read again.
    closeStoreFileLocked(task);
    if (end >= 0 && !cutStoreFile(task->getStorePath(), end)) task->setStoreCutPending(end);
    traceFormat(nullptr, OCT_TRACE_WARNING,
                OCT_T("Connection: Error during store of statement: %s !"), statement);
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("Store File: Could not write to \"%s\": %s. The statement is not "
                      "stored: %s"),
                task->getStorePath(), reason, statement);
    return 0;
  }
  task->setStoreFileSize(end + static_cast<int64_t>(record.size()));
  task->setNextStoreNumber(number + 1);
  return 1;
}

int replayStoredStatements(ConfigDbTask* task) {
  if (task == nullptr) return 0;
  Connection* connection = nullptr;
  RecordSource source;
  WString path;
  uint32_t generation = 0;
  uint32_t announced = 0;
  int64_t startOffset = 0;  // where record 1 starts
  {
    std::lock_guard<std::mutex> lock(task->storeLock());
    task->setReplayRunning(1);
    if (task->getFirstPendingNumber() > task->getNextStoreNumber()) return 0;
    connection = task->getStoreConnection();
    if (connection == nullptr) return 0;
    // The task's stream creates the file when there is none; the replay
    // reads through a descriptor of its own.
    std::FILE* file = nullptr;
    if (makePendingCutLocked(task)) {
      file = task->getStoreFile();
      if (file == nullptr) {
        file = openStoreFile(task->getStorePath());
        if (file != nullptr) task->setStoreFile(file);
      }
    }
    if (file == nullptr || !source.open(task->getStorePath())) {
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Store File: Could not open file \"%s\" for reading."),
                  task->getStorePath());
      return 0;
    }
    path = task->getStorePath();
    generation = task->getStoreGeneration();
    announced = task->getNextStoreNumber();
    startOffset = task->getStoreStartOffset();
  }
  traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("Connection: Start writing %d stored commands"),
              announced);

  // The statement is replaced after a reconnect: its handle belonged to the
  // connection handle that the reconnect freed.
  std::optional<Statement> statement;
  statement.emplace(connection);
  int allSucceeded = 1;
  bool complete = false;
  uint32_t replayedUpTo = 1;  // firstPendingNumber at the end of the pass
  // The record at offset, and its number.
  int64_t offset = startOffset;
  uint32_t numberAt = 1;
  // The lost links in a row of the record in hand (see kBreakingAttempts).
  // Every record runs on a link that answered last: the connect of the
  // pass, a reconnect, a success or a failure judged on evidence.
  uint32_t attempts = 0;

  std::string record;
  for (;;) {
    // Takes the next pending record, or ends the pass when there is none:
    // the store lock is held for this file work only, never while a
    // statement runs, so a store waits at most for one read.
    uint32_t number = 0;
    int64_t next = 0;
    bool readFailed = false;
    {
      std::lock_guard<std::mutex> lock(task->storeLock());
      if (task->getStoreGeneration() != generation) {
        // Emptied meanwhile (a host task was added while nothing was
        // pending): what the file holds now starts at record 1.
        generation = task->getStoreGeneration();
        source.forget();
        offset = task->getStoreStartOffset();
        numberAt = 1;
        attempts = 0;
      }
      replayedUpTo = task->getFirstPendingNumber();
      if (task->getReplayRunning() != 1) break;
      // A store that failed meanwhile and could not cut its torn record
      // off: nothing is read behind the last whole record.
      if (!makePendingCutLocked(task)) readFailed = true;
      while (!readFailed) {
        bool cut = false;
        const RecordSource::Read read = source.readAt(offset, &record, &next, &cut);
        if (read == RecordSource::Read::kEnd) {
          // Nothing was appended since the last record: the pass is
          // complete, and the file goes in the same hold of the lock.
          emptyStoreLocked(task);
          complete = true;
          break;
        }
        if (read == RecordSource::Read::kError) {
          readFailed = true;
          break;
        }
        if (numberAt >= task->getFirstPendingNumber()) {
          if (!cut) break;
          // A last record without its line end was cut short, by a crash
          // or by whatever wrote the file: run, it could mean something
          // else than the statement stored.
          (void)quarantineLocked(task, store_record::decode(record),
                                 OCT_T("cut short, without its line end"));
          task->setFirstPendingNumber(numberAt + 1);
          writePositionLocked(task, next);
        }
        // Replayed by an earlier pass, or cut short.
        offset = next;
        ++numberAt;
      }
      number = numberAt;
    }
    if (complete) break;
    if (readFailed) {
      traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("Store File: Could not read file \"%s\"."),
                  path);
      break;
    }

    const WString text = store_record::decode(record);
    const int32_t result = statement->execute(text.c_str());
    closeCursor(*statement);
    bool advance = true;
    if (result == Statement::kExecuteOk) {
      traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("Connection: Executed stored statement %d: %s"),
                  number, text);
    } else {
      allSucceeded = 0;
      traceFormat(nullptr, OCT_TRACE_ERROR,
                  OCT_T("Connection: Could not execute stored statement %d: %s"), number, text);
      traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("Connection: Error %d: %s"), result,
                  statement->getLastErrorText());
      if (task->getReplayRunning() != 1) {
        // Stopped by the connection manager while this record ran, most
        // likely because of the lost link behind its failure: it comes
        // first next time.
        break;
      }
      if (statement->isTimedOut()) {
        // Cancelled by its time-out (the database is busy or locked): it
        // did not run, and it stays the first pending record for the next
        // pass, the records behind it waiting with it.
        traceFormat(nullptr, OCT_TRACE_WARNING,
                    OCT_T("Connection: Stored statement %d timed out, kept for the next pass: %s"),
                    number, text);
        break;
      }
      if (lostLink(*statement, connection)) {
        statement.reset();
        if (!reconnectStore(task, connection)) {
          // The server does not take a connection: the record stays the
          // first pending one for the next pass.
          traceFormat(nullptr, OCT_TRACE_ERROR,
                      OCT_T("Connection: Could not connect to: %s ! Stored statement %d waits "
                            "for the next pass."),
                      connection->getDatabase(), number);
          break;
        }
        statement.emplace(connection);
        // The server is up: the record broke the link itself, or its
        // session was ended from outside.
        ++attempts;
        traceFormat(nullptr, OCT_TRACE_INFO,
                    OCT_T("Connection: Reconnected to: %s after stored statement %d lost the "
                          "connection (%d of %d)."),
                    connection->getDatabase(), number, attempts, kBreakingAttempts);
        if (attempts < kBreakingAttempts) {
          advance = false;
        } else {
          setAside(task, number, text, attempts);
        }
      } else {
        // The database refused it: passed over, and kept for the operator.
        (void)quarantineStatement(task, text.c_str(), OCT_T("refused during the replay"));
      }
    }
    if (!advance) continue;
    attempts = 0;
    std::lock_guard<std::mutex> lock(task->storeLock());
    // After an emptying the counters belong to the new file; the next read
    // starts on it.
    if (task->getStoreGeneration() == generation) {
      task->setFirstPendingNumber(number + 1);
      offset = next;
      numberAt = number + 1;
      writePositionLocked(task, next);
    }
  }

  if (allSucceeded == 1) {
    traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("Connection: Succesfully writen %d stored commands"),
                replayedUpTo);
  } else {
    trace(nullptr, OCT_TRACE_ERROR, OCT_T("Connection: Could not execute all stored commands"));
  }
  // A pass that was stopped keeps the file for the next one, which starts
  // at firstPendingNumber.
  return 1;
}

uint32_t pendingStoredStatements(ConfigDbTask* task) {
  if (task == nullptr) return 0;
  std::lock_guard<std::mutex> lock(task->storeLock());
  return task->getNextStoreNumber() - task->getFirstPendingNumber();
}

}  // namespace octdb

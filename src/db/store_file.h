// The store-and-forward file of a database task.
//
// A statement that cannot be executed because the task's main connection is
// down is appended to the task's store file; once the connection manager has
// re-established the connection, the task's store thread replays the file on
// the store-command connection, record by record in the order of storing,
// and empties it after a complete pass. The file only bridges outages within
// one run: prepareStoreFile empties it whenever the host adds a task. The
// state lives in the task (ConfigDbTask: storeFile, storePath, storeMaximum,
// nextStoreNumber, firstPendingNumber, replayRunning).
//
// File: <store folder><separator><task name>_store.sql, the separator being
// '\' on Windows and '/' elsewhere. It is created readable and writable by
// its owner only (0600 on POSIX systems) and written in binary mode, so its
// bytes are the same on every platform:
//
//   file   = [BOM] record*
//   record = text CR LF
//
// The text is UTF-8. The reader also accepts LF alone as a record end, a
// leading byte-order mark (EF BB BF) and a last record without a line end,
// and reads records of any length. A statement is written as it stands
// unless it contains CR or LF or starts with a backslash; such a statement is
// written escaped: a backslash as the record's first character marks it, and
// in the rest "\\" stands for a backslash, "\r" for CR and "\n" for LF. So a
// plain record never starts with a backslash, and a backslash anywhere else
// in a plain statement (a Windows path in a literal, say) stays as it is.
//
// Counters: nextStoreNumber is one more than the number of records written
// since the file was last emptied, firstPendingNumber the number of the first
// record not yet replayed (records count from 1); the difference, the number
// of pending statements, never exceeds storeMaximum. Emptying the file sets
// both to 1.
//
// Replay: records are read one at a time, each at the offset where the one
// before ended, and replayed in the order stored; statements stored while a
// pass runs are appended behind and replayed by the same pass. The pass is
// complete when it finds the end of the file: the file is emptied then, in
// the same hold of the store lock, so nothing stored meanwhile goes with it.
// One Statement serves the pass (a new one after a reconnect); its cursor is
// closed after every record, so a record that produced a result set does not
// make the next one fail.
//
// A failed record is the statement's own failure only on evidence that the
// link answers: a plain refusal (Statement::isPlainRefusal), or else a probe
// that gets through (Connection::verifyLink). Such a record is reported and
// passed over (it goes with the file at the end of the pass). Any other
// failure is a lost link: the replay connects the store-command connection
// again at once and runs the init string. When the server does not take the
// connection the pass ends; when it does (the record broke the link itself,
// or its session was ended from outside) the record runs again, and a record
// that broke the link three times in a row is set aside: traced with its
// whole text at level 0 and passed over. The connection manager clearing
// replayRunning (its main connection was lost) ends the pass as well, with a
// failed record in hand kept. A pass that ends early keeps the file, and the
// next pass starts at the record that did not get through.
//
// Messages go to the host trace with task handle 0 ("Store File: ...",
// "Connection: ..."): level 0 errors, 1 dropped statements, 2 progress.
//
// Thread safety: prepareStoreFile (the thread adding a host task),
// storeStatement (trigger threads) and replayStoredStatements (the task's
// store thread) share the task's storeLock(). The first two hold it for
// their whole operation; the replay holds it only for file and counter work
// (reading the next record, advancing firstPendingNumber, emptying the file
// at the end), never while a statement runs, a link is verified or the
// store-command connection reconnects. So a store during a replay waits at
// most for one record read, not for the pass. The replay reads through a
// descriptor of its own; the task's stream is only appended to. A file
// emptied by prepareStoreFile during a pass (possible only while nothing is
// pending) is noticed by the task's store generation, and the pass goes on
// with what the file holds then. The store lock is a leaf: nothing else of
// the add-on is locked while it is held (the host's trace callback is
// called under it). replayRunning is an atomic flag that other threads may
// clear at any time.

#ifndef OCTDB_DB_STORE_FILE_H_
#define OCTDB_DB_STORE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "port/platform.h"

namespace octdb {

class ConfigDbTask;

#ifdef _WIN32
constexpr Char kStorePathSeparator = u'\\';
#else
constexpr Char kStorePathSeparator = u'/';
#endif

// The part of the task's file names that stands for the task: the name as
// it is when it is plain, otherwise with every character that cannot stand
// in a file name (separators, drive colons, the characters Windows refuses,
// control characters, and '%') written as '%' and two hexadecimal digits.
// Different names never give the same file name.
WString storeFileName(const Char* taskName);

// "<folder><separator><storeFileName(taskName)>_store.sql"; null texts
// count as empty. The quarantine is "..._quarantine.sql", the replay
// position of a kept store "..._store.pos".
WString storeFilePath(const Char* folder, const Char* taskName);
WString quarantineFilePath(const Char* folder, const Char* taskName);
WString positionFilePath(const Char* folder, const Char* taskName);

// Takes the configured store maximum; with a maximum of 0 sets the task's
// maximum to 0 and does nothing else. Otherwise asks the host for the store
// folder (the path is left as it was when the host gives none), hands the
// folder text back with hostFree, closes the task's store file, empties the
// file on disk (creating it), resets both counters to 1 and sets the task's
// maximum. Called for every database task whenever a host task is added.
//
// With the store kept (SQL_COMMANDSTORE <maximum> KEEP) nothing is emptied
// the first time: the records that the run before left unreplayed (from
// its replay position on) are pending, ahead of every new statement, and
// count against the maximum without ever being dropped; a last record cut
// short goes to the quarantine and off the file. Without KEEP, records an
// earlier run left are reported as discarded. Either way the store folder
// is tried at once and a folder that cannot be written is reported with
// the system's reason. A task whose file another task (of another name)
// already claimed is reported and gets no store.
void prepareStoreFile(ConfigDbTask* task);

// Appends text to the task's quarantine (store-and-forward on only), in
// the store's record format: 1 when it is there. Each outcome is traced at
// level 1 (level 0 when the file cannot be written), naming the file and
// the reason given. Beyond the store maximum of records the statement is
// dropped with a trace. The caller does not hold the store lock.
int quarantineStatement(ConfigDbTask* task, const Char* text, const Char* reason);

// Closes the task's position file and gives up its claim on its store
// file's name (the task's destructor).
void releaseStoreFiles(ConfigDbTask* task);

// Appends text (null counts as empty) to the task's store file: 1 when it
// is stored and flushed, 0 when the file cannot be opened, the store is
// full or the write fails (a failed write is cut off again, so the file
// holds only whole records). Each outcome is traced, a failed write or open
// at level 0 with the system's reason. *full (when given) tells whether it
// was refused because the store is full.
[[nodiscard]] int storeStatement(ConfigDbTask* task, const Char* text, bool* full = nullptr);

// Replays the pending records on the task's store-command connection, which
// the caller has connected, and those stored while it runs: 1 when a pass
// ran, 0 when nothing was done (no task, no store-command connection,
// counters out of order, file cannot be opened). After a complete pass the
// file is empty and both counters are 1; after a pass that was stopped,
// firstPendingNumber names the first record that did not get through. The
// store-command connection may have been opened again meanwhile (or be
// left lost when the server did not take it). Only the store thread calls
// it: that connection is used by no other thread.
[[nodiscard]] int replayStoredStatements(ConfigDbTask* task);

// nextStoreNumber - firstPendingNumber, read under the store lock; 0 for a
// null task.
uint32_t pendingStoredStatements(ConfigDbTask* task);

// The record format, for the code above and its tests.
namespace store_record {

// The bytes of the record of statement: its UTF-8 text, escaped when it must
// be (see the file comment), and CR LF.
std::string encode(WStringView statement);

// The statement of one record, given without its line end (LF or CR LF).
WString decode(std::string_view record);

}  // namespace store_record

}  // namespace octdb

#endif  // OCTDB_DB_STORE_FILE_H_

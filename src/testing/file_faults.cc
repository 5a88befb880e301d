/*
 * Makes chosen file operations fail on demand, so a test can see how code copes with a full disk,
 * a refused open or an I/O error. While a FileFaults object lives, its static functions are
 * installed through port::replaceFileCalls. Each one asks failsNow, which counts the call, and
 * then either reports failure with errno set or forwards to the system table.
 */
#include "testing/file_faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace octdb::testing {

namespace {

// The live object, or null. The replacements are plain function pointers without a this, so they
// reach the counters through it.
FileFaults* gFaults = nullptr;

// Forwarding through the installed table instead would make the replacements call themselves.
const port::FileCalls& system() { return port::systemFileCalls(); }

}  // namespace

const char* fileCallName(FileCall call) {
  switch (call) {
    case FileCall::kOpenAppend: return "open for appending";
    case FileCall::kOpenRead: return "open for reading";
    case FileCall::kRead: return "read";
    case FileCall::kWrite: return "write";
    case FileCall::kFlush: return "flush";
    case FileCall::kSeek: return "seek";
    case FileCall::kCut: return "cut";
    case FileCall::kOpenWrite: return "open for writing at offsets";
    case FileCall::kWriteAt: return "write at an offset";
    case FileCall::kRemove: return "remove";
    case FileCall::kCount: break;
  }
  return "?";
}

FileFaults::FileFaults() {
  if (gFaults != nullptr) std::abort();  // one at a time
  // Set before the table is installed, because the replacements use the pointer unchecked.
  gFaults = this;
  port::FileCalls calls = system();
  calls.openAppend = &openAppend;
  calls.openRead = &openRead;
  calls.readAt = &readAt;
  calls.write = &write;
  calls.flush = &flush;
  calls.seekEnd = &seekEnd;
  calls.cut = &cut;
  calls.openWrite = &openWrite;
  calls.writeAt = &writeAt;
  calls.remove = &remove;
  previous_ = port::replaceFileCalls(calls);
}

FileFaults::~FileFaults() {
  // The table goes back first, so that no later call enters a replacement once gFaults is null.
  port::replaceFileCalls(previous_);
  gFaults = nullptr;
}

// Restarts the count, so n is counted from here, starting at 1; 0 turns the fault off. With n = 3,
// two calls pass and the third fails; the fourth fails too only if every is set.
void FileFaults::failOn(FileCall call, uint32_t n, bool every) {
  calls_[index(call)] = 0;
  failAt_[index(call)] = n;
  failEvery_[index(call)] = every;
}

bool FileFaults::failsNow(FileCall call) {
  const size_t i = index(call);
  const uint32_t n = ++calls_[i];
  if (failAt_[i] == 0) return false;
  const bool fails = failEvery_[i] ? n >= failAt_[i] : n == failAt_[i];
  if (fails) {
    switch (call) {
      case FileCall::kWrite:
      case FileCall::kFlush:
      case FileCall::kWriteAt:
        errno = ENOSPC;
        break;
      case FileCall::kOpenAppend:
      case FileCall::kOpenRead:
      case FileCall::kOpenWrite:
      case FileCall::kRemove:
        errno = EACCES;
        break;
      default:
        errno = EIO;
        break;
    }
  }
  return fails;
}

std::FILE* FileFaults::openAppend(const Char* path) {
  if (gFaults->failsNow(FileCall::kOpenAppend)) return nullptr;
  return system().openAppend(path);
}

int FileFaults::openRead(const Char* path) {
  if (gFaults->failsNow(FileCall::kOpenRead)) return -1;
  return system().openRead(path);
}

int64_t FileFaults::readAt(int fd, int64_t offset, void* buffer, size_t size) {
  if (gFaults->failsNow(FileCall::kRead)) return -1;
  return system().readAt(fd, offset, buffer, size);
}

size_t FileFaults::write(std::FILE* file, const void* data, size_t size) {
  if (!gFaults->failsNow(FileCall::kWrite)) return system().write(file, data, size);
  // A failing write can be partial: with tornBytes_ 4 and size 10, four bytes are written and 4 is
  // returned.
  const size_t torn = std::min(gFaults->tornBytes_, size);
  // What a full disk lets through reaches the file.
  const size_t written = torn > 0 ? system().write(file, data, torn) : 0;
  // Pushes the torn bytes out of the stdio buffer, bypassing the kFlush count and its faults.
  if (written > 0) system().flush(file);
  return written;
}

int FileFaults::flush(std::FILE* file) {
  // The stream is left untouched, so its buffered data can still reach the file later.
  if (gFaults->failsNow(FileCall::kFlush)) return EOF;
  return system().flush(file);
}

int64_t FileFaults::seekEnd(std::FILE* file) {
  if (gFaults->failsNow(FileCall::kSeek)) return -1;
  return system().seekEnd(file);
}

bool FileFaults::cut(const Char* path, int64_t size) {
  if (gFaults->failsNow(FileCall::kCut)) return false;
  return system().cut(path, size);
}

int FileFaults::openWrite(const Char* path) {
  if (gFaults->failsNow(FileCall::kOpenWrite)) return -1;
  return system().openWrite(path);
}

int64_t FileFaults::writeAt(int fd, int64_t offset, const void* data, size_t size) {
  // Fails whole: tornBytes_ has no effect here.
  if (gFaults->failsNow(FileCall::kWriteAt)) return -1;
  return system().writeAt(fd, offset, data, size);
}

bool FileFaults::remove(const Char* path) {
  if (gFaults->failsNow(FileCall::kRemove)) return false;
  return system().remove(path);
}

}  // namespace octdb::testing

/*
 * Implements the file call table on POSIX descriptors and stdio. Calls that take a path convert it
 * to UTF-8 first, while offset reads and writes use pread and pwrite and so leave the descriptor's
 * position alone. Failures travel as return values with errno, which lastFileError() reads, so it
 * has to run before another call changes errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "port/file.h"
#include "port/text.h"

namespace octdb::port {

namespace {

// Narrows a file left behind with wider permissions to its owner. A file of
// another owner keeps its own; the call then fails, harmlessly.
void restrictToOwner(int fd) { (void)::fchmod(fd, S_IRUSR | S_IWUSR); }

std::FILE* openAppend(const Char* path) {
  const std::string native = toUtf8(path);
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  restrictToOwner(fd);
  std::FILE* file = ::fdopen(fd, "a+");
  // Only a successful fdopen takes over the descriptor; otherwise it would leak here.
  if (file == nullptr) ::close(fd);
  return file;
}

int openRead(const Char* path) {
  const std::string native = toUtf8(path);
  return ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
}

int64_t readAt(int fd, int64_t offset, void* buffer, size_t size) {
  ssize_t count = -1;
  // Retries only interruptions. A short count is returned as is: 16 bytes asked at offset 8 of a
  // 10-byte file give 2.
  do {
    count = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  return count;
}

void closeRead(int fd) { ::close(fd); }

size_t write(std::FILE* file, const void* data, size_t size) {
  return std::fwrite(data, 1, size, file);
}

int flush(std::FILE* file) { return std::fflush(file); }

int64_t seekEnd(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(::ftello(file));
}

void close(std::FILE* file) { std::fclose(file); }

bool cut(const Char* path, int64_t size) {
  const std::string native = toUtf8(path);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  restrictToOwner(fd);
  // Also lengthens: a 40-byte file cut to 100 gains 60 zero bytes.
  const bool done = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return done;
}

int openWrite(const Char* path) {
  const std::string native = toUtf8(path);
  // No O_APPEND: with it, Linux's pwrite would append whatever the offset.
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) restrictToOwner(fd);
  return fd;
}

int64_t writeAt(int fd, int64_t offset, const void* data, size_t size) {
  ssize_t count = -1;
  do {
    count = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  return count;
}

bool remove(const Char* path) {
  const std::string native = toUtf8(path);
  // errno is read only after unlink has failed, so a stale value cannot count.
  return ::unlink(native.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

const FileCalls& systemFileCalls() {
  // Filled by position: openRead and openWrite share a type, so swapping them would still compile.
  static const FileCalls calls{openAppend, openRead, readAt,    closeRead, write, flush,
                               seekEnd,    close,    cut,       openWrite, writeAt, remove};
  return calls;
}

WString lastFileError() { return fromUtf8(std::strerror(errno)); }

}  // namespace octdb::port

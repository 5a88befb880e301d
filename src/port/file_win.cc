/*
 * Implements the same call table on the Microsoft C runtime's wide-character and 64-bit calls.
 * Offset reads and writes are a seek followed by a transfer, which moves the descriptor's
 * position, so calls on one descriptor must not overlap.
 */
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port/file.h"
#include "port/text.h"

namespace octdb::port {

namespace {

// Reinterprets without copying, so the result lives only as long as path.
const wchar_t* nativePath(const Char* path) { return reinterpret_cast<const wchar_t*>(path); }

std::FILE* openAppend(const Char* path) {
  int fd = -1;
  // _O_BINARY stops the runtime from turning \n into \r\n; _SH_DENYNO lets the file be opened
  // again meanwhile.
  if (_wsopen_s(&fd, nativePath(path), _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "a+b");
  // A failed _fdopen leaves the descriptor with this function.
  if (file == nullptr) _close(fd);
  return file;
}

int openRead(const Char* path) {
  int fd = -1;
  if (_wsopen_s(&fd, nativePath(path), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) {
    return -1;
  }
  return fd;
}

int64_t readAt(int fd, int64_t offset, void* buffer, size_t size) {
  // Seeking past the end succeeds, and the read then returns 0.
  if (_lseeki64(fd, offset, SEEK_SET) != offset) return -1;
  return _read(fd, buffer, static_cast<unsigned>(size));
}

void closeRead(int fd) { _close(fd); }

size_t write(std::FILE* file, const void* data, size_t size) {
  return std::fwrite(data, 1, size, file);
}

int flush(std::FILE* file) { return std::fflush(file); }

int64_t seekEnd(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  // long has 32 bits on Windows, so ftell could not report an offset such as 3,000,000,000.
  return _ftelli64(file);
}

void close(std::FILE* file) { std::fclose(file); }

bool cut(const Char* path, int64_t size) {
  int fd = -1;
  if (_wsopen_s(&fd, nativePath(path), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                _S_IREAD | _S_IWRITE) != 0) {
    return false;
  }
  // _chsize_s returns 0 or an error code, and fills with zeros when lengthening.
  const bool done = _chsize_s(fd, size) == 0;
  _close(fd);
  return done;
}

int openWrite(const Char* path) {
  int fd = -1;
  // _O_APPEND is left out because it would move each write to the end, defeating writeAt's seek.
  if (_wsopen_s(&fd, nativePath(path), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                _S_IREAD | _S_IWRITE) != 0) {
    return -1;
  }
  return fd;
}

int64_t writeAt(int fd, int64_t offset, const void* data, size_t size) {
  if (_lseeki64(fd, offset, SEEK_SET) != offset) return -1;
  return _write(fd, data, static_cast<unsigned>(size));
}

bool remove(const Char* path) { return _wremove(nativePath(path)) == 0 || errno == ENOENT; }

}  // namespace

const FileCalls& systemFileCalls() {
  // The order must follow FileCalls' fields.
  static const FileCalls calls{openAppend, openRead, readAt,    closeRead, write, flush,
                               seekEnd,    close,    cut,       openWrite, writeAt, remove};
  return calls;
}

WString lastFileError() { return fromUtf8(std::strerror(errno)); }

}  // namespace octdb::port

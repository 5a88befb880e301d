// The file calls of the store file, through one table that a test can
// replace (to make the n-th open, write, flush, cut or seek fail).
//
// A file is opened either as a stream for reading and appending, created
// readable and writable by its owner only whatever the process umask allows
// and in binary mode (the line ends are the ones written), read-only as a
// descriptor that reads at given offsets, or (the replay position) as a
// descriptor for reading and writing at given offsets, created owner only
// too. The table's calls are plain functions; the table is replaced only
// while no other thread uses a file. A call that fails leaves the system's
// reason in errno, which lastFileError() puts into words.

#ifndef OCTDB_PORT_FILE_H_
#define OCTDB_PORT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "port/platform.h"

namespace octdb::port {

struct FileCalls {
  // The stream of path for reading and appending, created when missing (a
  // file left with wider permissions is narrowed to its owner); null when
  // it cannot be opened.
  std::FILE* (*openAppend)(const Char* path);
  // A read-only descriptor of path, or -1.
  int (*openRead)(const Char* path);
  // Up to size bytes of the descriptor from offset: the count, 0 at the end
  // of the file, -1 on an error.
  int64_t (*readAt)(int fd, int64_t offset, void* buffer, size_t size);
  // Closes a descriptor of openRead or openWrite.
  void (*closeRead)(int fd);
  // Writes size bytes to the stream: the count written.
  size_t (*write)(std::FILE* file, const void* data, size_t size);
  // Flushes the stream: 0 when its bytes reached the file.
  int (*flush)(std::FILE* file);
  // Positions the stream at the end of the file: the end's offset, or -1.
  int64_t (*seekEnd)(std::FILE* file);
  void (*close)(std::FILE* file);
  // Cuts the file at path to size bytes (0 empties it), creating it owner
  // only when missing; false when it cannot be opened or cut.
  bool (*cut)(const Char* path, int64_t size);
  // A descriptor of path for reading and writing, created owner only when
  // missing (a file left with wider permissions is narrowed); -1 on failure.
  int (*openWrite)(const Char* path);
  // Writes size bytes at offset: the count written, -1 on an error.
  int64_t (*writeAt)(int fd, int64_t offset, const void* data, size_t size);
  // Removes the file at path: true when it is gone (also when it was not
  // there).
  bool (*remove)(const Char* path);
};

// The system's reason for the last failed file call of this thread, in
// words ("No space left on device"), taken from errno.
WString lastFileError();

// The operating system's calls.
const FileCalls& systemFileCalls();

// The table in use: the system's unless replaced.
const FileCalls& fileCalls();

// Replaces the table in use and gives back the one before (for tests).
FileCalls replaceFileCalls(const FileCalls& calls);

}  // namespace octdb::port

#endif  // OCTDB_PORT_FILE_H_

// File faults for tests: while a FileFaults lives, the port's file calls
// (port/file.h) go through it, each kind of call is counted, and the n-th
// call of a kind can be made to fail the way the system's would:
//   open for appending or reading  gives no file
//   read                           gives -1
//   write                          writes only the first bytes of the data
//                                  (tornBytes, default 0) and reports that
//   flush, seek                    report a failure
//   cut                            reports a failure and cuts nothing
//   open for writing at offsets    gives no descriptor
//   write at an offset             gives -1
//   remove                         reports a failure and removes nothing
// A failing call leaves the system's reason in errno, as the system's own
// would: no space on the device for writes and flushes, access denied for
// opens and removes, an input/output error for the rest.
// Only one lives at a time, and only while no other thread uses a file.
//
//   testing::FileFaults faults;
//   faults.failOn(testing::FileCall::kCut, 1);   // the next cut fails

#ifndef OCTDB_TESTING_FILE_FAULTS_H_
#define OCTDB_TESTING_FILE_FAULTS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "port/file.h"

namespace octdb::testing {

enum class FileCall {
  kOpenAppend,
  kOpenRead,
  kRead,
  kWrite,
  kFlush,
  kSeek,
  kCut,
  kOpenWrite,
  kWriteAt,
  kRemove,
  kCount
};

const char* fileCallName(FileCall call);

class FileFaults {
 public:
  FileFaults();
  ~FileFaults();
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // The n-th call of the kind from now on fails (n from 1); with every, each
  // call from the n-th on. n == 0: none fails.
  void failOn(FileCall call, uint32_t n, bool every = false);
  // How many bytes a failing write still writes.
  void setTornBytes(size_t bytes) { tornBytes_ = bytes; }
  // The calls of the kind since the fault was last set (or since creation).
  uint32_t calls(FileCall call) const { return calls_[index(call)]; }

 private:
  static size_t index(FileCall call) { return static_cast<size_t>(call); }
  // Counts the call; true when it is to fail.
  bool failsNow(FileCall call);

  static std::FILE* openAppend(const Char* path);
  static int openRead(const Char* path);
  static int64_t readAt(int fd, int64_t offset, void* buffer, size_t size);
  static size_t write(std::FILE* file, const void* data, size_t size);
  static int flush(std::FILE* file);
  static int64_t seekEnd(std::FILE* file);
  static bool cut(const Char* path, int64_t size);
  static int openWrite(const Char* path);
  static int64_t writeAt(int fd, int64_t offset, const void* data, size_t size);
  static bool remove(const Char* path);

  static constexpr size_t kKinds = static_cast<size_t>(FileCall::kCount);
  std::array<uint32_t, kKinds> calls_{};
  std::array<uint32_t, kKinds> failAt_{};
  std::array<bool, kKinds> failEvery_{};
  size_t tornBytes_ = 0;
  port::FileCalls previous_;
};

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_FILE_FAULTS_H_

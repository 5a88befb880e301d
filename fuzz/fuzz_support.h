// Helpers shared by the libFuzzer harnesses: the process-wide toolkit
// objects, a capture of the host trace, texts from fuzz bytes, a private
// ODBC configuration folder, and the check that makes a broken invariant a
// crash the fuzzer records.

#ifndef OCTDB_FUZZ_FUZZ_SUPPORT_H_
#define OCTDB_FUZZ_FUZZ_SUPPORT_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "octdb/octdb.h"
#include "port/debug.h"
#include "port/platform.h"
#include "port/text.h"
#include "toolkit/kel_cmn_event_pool.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb::fuzz {

// A broken invariant: the message, then abort(), which libFuzzer reports as
// a crash and saves the input of.
#define FUZZ_CHECK(condition, message)                                      \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__,       \
                   __LINE__, #condition, std::string(message).c_str());     \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

// A text for a failure message.
inline std::string show(WStringView text) {
  std::string utf8 = port::toUtf8(text);
  if (utf8.size() > 600) utf8 = utf8.substr(0, 600) + "...";
  return "\"" + utf8 + "\"";
}

// The bytes as UTF-16LE code units; an odd last byte is dropped.
inline WString utf16le(const uint8_t* data, size_t size) {
  WString text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<Char>(data[i] | (data[i + 1] << 8)));
  }
  return text;
}

// Reads the fuzz bytes front to back: small numbers and texts. Past the end
// every read gives 0 or the empty text.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t left() const { return size_ - position_; }

  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
  bool flag() { return (byte() & 1) != 0; }

  // A text of UTF-16LE units: a length byte (in units), then the units.
  WString text(size_t maxUnits = 255) {
    size_t units = byte();
    if (units > maxUnits) units = maxUnits;
    WString result;
    for (size_t i = 0; i < units && left() >= 2; ++i) result.push_back(u16());
    return result;
  }

  // Everything that is left, as UTF-16LE units.
  WString rest() {
    WString result = utf16le(data_ + position_, size_ - position_);
    position_ = size_;
    return result;
  }

  // Everything that is left, as bytes.
  std::string restBytes() {
    std::string result(reinterpret_cast<const char*>(data_ + position_),
                       size_ - position_);
    position_ = size_;
    return result;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// One message of the host trace.
struct TraceLine {
  uint32_t level;
  WString text;
};

// The host trace of the harness: every message is checked to fit the
// 400-unit message buffer and kept for the harness's own checks.
class HostTrace {
 public:
  static HostTrace& instance() {
    static HostTrace trace;
    return trace;
  }

  // Installs the callback table whose trace entry collects the messages.
  void install() {
    static HostCallbackTable table{};
    table.hostTrace = &HostTrace::receive;
    setHostTable(&table);
  }

  const std::vector<TraceLine>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  static void OCT_CALL receive(OCTHANDLE /*task*/, uint32_t level,
                               const OCTCHAR* text) {
    FUZZ_CHECK(text != nullptr, "a host trace without text");
    const size_t length = port::textLength(text);
    FUZZ_CHECK(length < port::kMessageCapacity,
               "a host trace longer than its buffer: " + show(text));
    FUZZ_CHECK(level <= OCT_TRACE_DETAIL, "a host trace of level " +
                                              std::to_string(level));
    instance().lines_.push_back(TraceLine{level, WString(text, length)});
    // OCTDB_FUZZ_VERBOSE=1 shows the host trace, for looking at one input.
    static const bool verbose = std::getenv("OCTDB_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "[%u] %s\n", level, port::toUtf8(text).c_str());
  }

  std::vector<TraceLine> lines_;
};

// The debugger output goes nowhere (it would flood the fuzzer's log); the
// text is still formatted and converted.
inline void discardDebugOutput(const std::string& /*line*/, void* /*context*/) {}

// The process-wide objects as the library's load step creates them, with
// every trace group of the add-on switched on at every level, so that the
// reports with their formatting run too.
inline void initializeToolkit() {
  createEventPool();
  createTrace();
  port::setDebugSink(&discardDebugOutput, nullptr);
  if (KelCmnTrace* trace = getTrace()) {
    for (uint32_t level = 0; level < KelCmnTrace::kLevelCount; ++level) {
      trace->setMask(level, 0xFFFFFFFFu);
    }
  }
}

// A folder of the fuzz run: $OCTDB_FUZZ_WORK/<name> when that is set (the
// fuzz script sets it), else a new temporary folder.
inline std::string workFolder(const std::string& name) {
  const char* base = std::getenv("OCTDB_FUZZ_WORK");
  std::string folder;
  if (base != nullptr && *base != 0) {
    folder = std::string(base) + "/" + name;
    ::mkdir(base, 0700);
    ::mkdir(folder.c_str(), 0700);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                          "/octdb-fuzz-" + name + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (::mkdtemp(buffer.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    folder = buffer.data();
  }
  return folder;
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
}

// Points the ODBC driver manager at ini files of its own in folder, before
// the process allocates its first ODBC handle: the drivers and data sources
// are exactly the ones given (none by default), whatever the machine or the
// user has configured. A connection to anything else fails at once, inside
// the real driver manager.
inline void useOwnOdbcConfiguration(const std::string& folder,
                                    const std::string& odbcinst = "",
                                    const std::string& odbc = "") {
  writeFile(folder + "/odbcinst.ini", odbcinst);
  writeFile(folder + "/odbc.ini", odbc);
  ::setenv("ODBCSYSINI", folder.c_str(), 1);
  ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
  ::setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
}

}  // namespace octdb::fuzz

#endif  // OCTDB_FUZZ_FUZZ_SUPPORT_H_

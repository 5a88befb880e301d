// The debugger output on POSIX systems: standard error, as UTF-8.
//
// Each line is written with as few write() calls as the kernel allows (one,
// normally) while a process-wide lock is held, so lines of different threads
// never interleave. Nothing is appended: callers bring their own line ends.

#include "port/debug.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "port/text.h"

namespace octdb::port {

namespace {

// Guards the sink and serialises the output.
std::mutex outputLock;
DebugSink currentSink = nullptr;
void* currentContext = nullptr;

void writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing debugger output
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void outputDebugString(const Char* text) {
  if (text == nullptr) return;
  const std::string line = toUtf8(text);
  std::lock_guard<std::mutex> hold(outputLock);
  if (currentSink != nullptr) {
    currentSink(line, currentContext);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void setDebugSink(DebugSink sink, void* context) {
  std::lock_guard<std::mutex> hold(outputLock);
  currentSink = sink;
  currentContext = sink != nullptr ? context : nullptr;
}

}  // namespace octdb::port

/*
 * Keeps the process's one call table, seeded from the system's on first use and overwritten in
 * place by replacements.
 */
#include "port/file.h"

namespace octdb::port {

namespace {

FileCalls& current() {
  static FileCalls calls = systemFileCalls();
  return calls;
}

}  // namespace

const FileCalls& fileCalls() { return current(); }

FileCalls replaceFileCalls(const FileCalls& calls) {
  const FileCalls previous = current();
  current() = calls;
  return previous;
}

}  // namespace octdb::port

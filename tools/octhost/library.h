// Loading the add-on by path and finding its five exports.

#ifndef OCTHOST_LIBRARY_H_
#define OCTHOST_LIBRARY_H_

#include <string>

#include "octdb/octdb.h"

namespace octhost {

class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at path (dlopen, or LoadLibraryW on Windows) and
  // looks up the five exports by their undecorated names.
  bool load(const std::string& path, std::string* error);
  // Unloads it; the exports are gone afterwards.
  void unload();
  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  OCTInitializeFn initialize = nullptr;
  OCTTerminateFn terminate = nullptr;
  OCTAddTaskFn addTask = nullptr;
  OCTRemoveTaskFn removeTask = nullptr;
  OCTFireTriggerFn fireTrigger = nullptr;

 private:
  void* handle_ = nullptr;
  std::string path_;
};

// The library octhost loads when none is given: $OCTDB_LIBRARY, else the
// add-on of the build tree octhost was built in, else the bare file name
// (found by the system's library search).
std::string defaultLibraryPath(const char* argv0);

}  // namespace octhost

#endif  // OCTHOST_LIBRARY_H_

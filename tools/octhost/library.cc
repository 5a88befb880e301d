#include "library.h"

#include <cstdlib>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "utf.h"

namespace octhost {

namespace {

#if defined(_WIN32)
constexpr const char* kLibraryName = "octdb.dll";
#else
constexpr const char* kLibraryName = "liboctdb.so";
#endif

void* findSymbol(void* handle, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
  return dlsym(handle, name);
#endif
}

// Under the address sanitizer the add-on stays mapped to the end of the
// process, so that the leak report at exit can name its frames (and those of
// the ODBC drivers it loaded).
#if defined(__SANITIZE_ADDRESS__)
#define OCTHOST_KEEP_LIBRARY_MAPPED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OCTHOST_KEEP_LIBRARY_MAPPED 1
#endif
#endif

}  // namespace

Library::~Library() { unload(); }

bool Library::load(const std::string& path, std::string* error) {
  unload();
#if defined(_WIN32)
  const OctString wide = toUtf16(path);
  HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t*>(wide.c_str()));
  if (module == nullptr) {
    *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  handle_ = module;
#else
#ifdef OCTHOST_KEEP_LIBRARY_MAPPED
  // The SQLite driver loads the driver manager's ini library for each
  // connection and unloads it again; kept mapped, its leaks stay
  // attributable (and suppressible). Nothing of it is called here.
  static void* const pinned = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)pinned;
#endif
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return false;
  }
#endif
  path_ = path;
  initialize = reinterpret_cast<OCTInitializeFn>(findSymbol(handle_, "OCTInitialize"));
  terminate = reinterpret_cast<OCTTerminateFn>(findSymbol(handle_, "OCTTerminate"));
  addTask = reinterpret_cast<OCTAddTaskFn>(findSymbol(handle_, "OCTAddTask"));
  removeTask = reinterpret_cast<OCTRemoveTaskFn>(findSymbol(handle_, "OCTRemoveTask"));
  fireTrigger = reinterpret_cast<OCTFireTriggerFn>(findSymbol(handle_, "OCTFireTrigger"));
  std::string missing;
  if (initialize == nullptr) missing += " OCTInitialize";
  if (terminate == nullptr) missing += " OCTTerminate";
  if (addTask == nullptr) missing += " OCTAddTask";
  if (removeTask == nullptr) missing += " OCTRemoveTask";
  if (fireTrigger == nullptr) missing += " OCTFireTrigger";
  if (!missing.empty()) {
    *error = path + " lacks the export(s)" + missing;
    unload();
    return false;
  }
  return true;
}

void Library::unload() {
  if (handle_ == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#elif !defined(OCTHOST_KEEP_LIBRARY_MAPPED)
  dlclose(handle_);
#endif
  handle_ = nullptr;
  initialize = nullptr;
  terminate = nullptr;
  addTask = nullptr;
  removeTask = nullptr;
  fireTrigger = nullptr;
}

std::string defaultLibraryPath(const char* argv0) {
  if (const char* env = std::getenv("OCTDB_LIBRARY"); env != nullptr && *env != 0) return env;
#ifdef OCTHOST_DEFAULT_LIBRARY
  {
    std::error_code ec;
    if (std::filesystem::exists(OCTHOST_DEFAULT_LIBRARY, ec)) return OCTHOST_DEFAULT_LIBRARY;
  }
#endif
  // Beside octhost, or two folders up (build/tools/octhost/octhost).
  if (argv0 != nullptr) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::absolute(argv0, ec);
    for (const auto& candidate : {self.parent_path() / kLibraryName,
                                  self.parent_path().parent_path().parent_path() / kLibraryName}) {
      if (std::filesystem::exists(candidate, ec)) return candidate.string();
    }
  }
  return kLibraryName;
}

}  // namespace octhost

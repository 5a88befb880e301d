// Process settings for tests: environment variables set for a scope, a fixed
// local time zone, and fresh temporary folders, on every platform.

#ifndef OCTDB_TESTING_TEST_ENV_H_
#define OCTDB_TESTING_TEST_ENV_H_

#include <optional>
#include <string>

namespace octdb::testing {

// Sets (value non-null) or removes (null) an environment variable.
void setEnv(const char* name, const char* value);

// Sets an environment variable for its lifetime and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The local time zone CET (CEST in summer, EU rules) for its lifetime.
// Elsewhere than Windows it sets TZ for the process. Windows has one zone
// for the whole system, which a process cannot change: there active() tells
// whether the system's zone is that one (Wine takes it from the TZ of the
// process that starts its server, "Europe/Berlin" for the test runs).
class FixedTimeZone {
 public:
  FixedTimeZone();
  ~FixedTimeZone();
  FixedTimeZone(const FixedTimeZone&) = delete;
  FixedTimeZone& operator=(const FixedTimeZone&) = delete;

  bool active() const { return active_; }

 private:
  std::optional<std::string> old_;
  bool active_ = false;
};

// Creates a new empty folder under the system's temporary folder, its name
// starting with prefix, and gives its path (empty on failure). The folder
// is not removed automatically.
std::string makeTempFolder(const std::string& prefix);

// Removes a folder and everything in it (errors are ignored).
void removeFolderTree(const std::string& path);

}  // namespace octdb::testing

#endif  // OCTDB_TESTING_TEST_ENV_H_

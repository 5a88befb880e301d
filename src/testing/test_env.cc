/*
 * Changes process-wide settings for a test and creates or removes temporary folders. The scope
 * objects read the old value before setting the new one and write it back, or remove the variable,
 * when destroyed. Scopes on the same variable must therefore end in reverse order, and no other
 * thread should use the environment meanwhile.
 */
#include "testing/test_env.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace octdb::testing {

namespace {

// Keeps an unset variable (nullopt) apart from one set to empty text, and copies the value because
// a later change may invalidate getenv's pointer.
std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

#ifndef _WIN32
void applyZone() { tzset(); }
#endif

}  // namespace

void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  // The C run time's copy (getenv) and the process's (GetEnvironmentVariable)
  // both; "name=" removes the variable from the first.
  _putenv_s(name, value == nullptr ? "" : value);
  SetEnvironmentVariableA(name, value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

ScopedEnv::ScopedEnv(const char* name, const char* value)
    : name_(name), old_(getEnv(name)) {
  setEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  setEnv(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

FixedTimeZone::FixedTimeZone() {
#ifdef _WIN32
  TIME_ZONE_INFORMATION info{};
  const DWORD kind = GetTimeZoneInformation(&info);
  // CET: UTC+1, one hour more from the last Sunday of March (02:00) to the
  // last Sunday of October (03:00).
  active_ = kind != TIME_ZONE_ID_INVALID && info.Bias == -60 &&
            info.DaylightBias == -60 && info.DaylightDate.wMonth == 3 &&
            info.DaylightDate.wDay == 5 && info.DaylightDate.wDayOfWeek == 0 &&
            info.StandardDate.wMonth == 10 && info.StandardDate.wDay == 5 &&
            info.StandardDate.wDayOfWeek == 0;
#else
  old_ = getEnv("TZ");
  // POSIX offsets count westward, so -1 means UTC+1. Week 5 means the last Sunday; without a time
  // the change is at 02:00.
  setEnv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  // The C library may keep the zone it has already read until tzset runs.
  applyZone();
  active_ = true;
#endif
}

FixedTimeZone::~FixedTimeZone() {
#ifndef _WIN32
  setEnv("TZ", old_ ? old_->c_str() : nullptr);
  applyZone();
#endif
}

std::string makeTempFolder(const std::string& prefix) {
#ifdef _WIN32
  char base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(MAX_PATH, base);
  if (n == 0 || n > MAX_PATH) return {};
  std::random_device seed;
  std::mt19937 random(seed() ^ GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = std::string(base) + prefix +
                       std::to_string(GetCurrentProcessId()) + "_" +
                       std::to_string(random() % 1000000);
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    // Only a name already taken is worth another try; other errors would repeat.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
#endif
}

void removeFolderTree(const std::string& path) {
  // An empty path is what makeTempFolder gives on failure.
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(path), ignored);
}

}  // namespace octdb::testing

#include "testing/db_servers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <sql.h>
#include <sqlext.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace octdb::testing {

namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

#ifdef _WIN32
namespace {

[[noreturn]] void noServers(const std::string& what) {
  throw std::runtime_error(
      "DbServers: " + what +
      ": this Windows build has no database servers, only the SQLite data "
      "sources of <build>/testdb (tests/db/servers.sh sqlite-i386)");
}

}  // namespace

std::string DbServers::buildDir() {
  std::string dir = envOrEmpty("OCTDB_BUILD_DIR");
  if (dir.empty()) {
    // The test programs sit at the top of the build tree.
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string exe(path, n);
    const std::string::size_type slash = exe.find_last_of("\\/");
    if (slash != std::string::npos) dir = exe.substr(0, slash);
  }
  if (dir.empty()) throw std::runtime_error("DbServers: OCTDB_BUILD_DIR is not set");
  return dir;
}

std::string DbServers::sourceDir() {
  std::string dir = envOrEmpty("OCTDB_SOURCE_DIR");
  if (dir.empty()) throw std::runtime_error("DbServers: OCTDB_SOURCE_DIR is not set");
  return dir;
}

int runServersScript(const std::string& command, const std::string& dir, std::string*,
                     std::string*, const std::string&) {
  noServers("servers.sh " + command + " " + dir);
}

DbServers::DbServers(std::string dir, Exports exports)
    : dir_(std::move(dir)), exports_(exports) {}

// The values come from <build>/testdb/env, which "servers.sh sqlite-i386"
// writes before the Windows programs run. ODBCSYSINI and ODBCINI must be in
// the environment Wine was started with (the driver manager reads the Unix
// side's), so the test run sets them; here they are only checked.
DbServers& DbServers::instance() {
  static DbServers* shared = [] {
    auto* s = new DbServers(buildDir() + "/testdb", kExportNothing);
    std::ifstream in(s->dir() + "/env", std::ios::binary);
    if (!in) {
      throw std::runtime_error("DbServers: " + s->dir() +
                               "/env is missing: run 'tests/db/servers.sh sqlite-i386 " +
                               s->dir() + "' first");
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s->values_ = parseExportLines(text);
    if (envOrEmpty("ODBCSYSINI") != s->value("ODBCSYSINI")) {
      throw std::runtime_error("DbServers: ODBCSYSINI is not " + s->value("ODBCSYSINI") +
                               ": start the Windows test programs with the values of " +
                               s->dir() + "/env in their environment");
    }
    return s;
  }();
  return *shared;
}

DbServers& DbServers::isolated(const std::string& name, Which, Durability) {
  noServers("isolated set '" + name + "'");
}

void DbServers::run(const std::string& command) { noServers(command); }

std::string DbServers::output(const std::string& command, const std::string&) const {
  noServers(command);
}

bool DbServers::hasServers() { return false; }

#else
namespace {

bool fileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

std::string parentOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The nearest folder above the running program that holds CMakeCache.txt.
std::string buildDirFromProgram() {
  char buffer[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string dir = parentOf(std::string(buffer, static_cast<size_t>(n)));
  while (true) {
    if (fileExists(dir + "/CMakeCache.txt")) return dir;
    if (dir == "/" || dir.empty()) return {};
    dir = parentOf(dir);
  }
}

std::string sourceDirFromCache(const std::string& buildDir) {
  std::ifstream cache(buildDir + "/CMakeCache.txt");
  std::string line;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(cache, line)) {
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return {};
}

// Closes every descriptor from 3 on; runs in the child between fork and exec,
// so only system calls.
void closeInheritedDescriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = 3; fd < max; ++fd) ::close(static_cast<int>(fd));
}

// The driver names the driver manager knows, as it sees them now.
std::vector<std::string> installedDrivers() {
  std::vector<std::string> names;
  SQLHANDLE env = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return names;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (true) {
    SQLCHAR name[256] = {};
    SQLCHAR attributes[1024] = {};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT attributesLength = 0;
    SQLRETURN rc = SQLDrivers(env, direction, name, sizeof name, &nameLength, attributes,
                              sizeof attributes, &attributesLength);
    if (!SQL_SUCCEEDED(rc)) break;
    names.emplace_back(reinterpret_cast<const char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return names;
}

// unixODBC takes the folder of odbcinst.ini from ODBCSYSINI once, when the
// process allocates its first environment handle, and keeps it while any
// environment exists. A test that touched ODBC before the variables were set
// would silently get the machine's drivers (or none), so this is checked.
void checkDriverManagerSeesProjectDrivers(const std::string& dir, const std::string& driver) {
  if (driver.empty()) return;
  for (const std::string& name : installedDrivers()) {
    if (name == driver) return;
  }
  throw std::runtime_error(
      "DbServers: the ODBC driver manager does not see the driver '" + driver + "' of " + dir +
      "/odbcinst.ini. It reads ODBCSYSINI when the process allocates its first ODBC "
      "environment: call DbServers::instance() (e.g. in SetUpTestSuite) before any ODBC "
      "handle exists, also before fixtures with connection members are constructed.");
}

// The SQLite driver loads the driver manager's ini library by itself for each
// connection and unloads it again; what that library leaks would then be
// reported from an unknown module, which no suppression can name. Keeping it
// loaded for the life of the process makes those reports attributable.
void keepOdbcInstLoaded() {
  static void* handle = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)handle;
}

}  // namespace

std::string DbServers::buildDir() {
  std::string dir = envOrEmpty("OCTDB_BUILD_DIR");
  if (dir.empty()) dir = buildDirFromProgram();
  if (dir.empty()) {
    throw std::runtime_error(
        "DbServers: OCTDB_BUILD_DIR is not set and no CMakeCache.txt was found "
        "above the test program");
  }
  return dir;
}

std::string DbServers::sourceDir() {
  std::string dir = envOrEmpty("OCTDB_SOURCE_DIR");
  if (dir.empty()) dir = sourceDirFromCache(buildDir());
  if (dir.empty()) {
    throw std::runtime_error(
        "DbServers: OCTDB_SOURCE_DIR is not set and the build folder's "
        "CMakeCache.txt does not name the source folder");
  }
  return dir;
}

int runServersScript(const std::string& command, const std::string& dir,
                     std::string* out, std::string* err, const std::string& argument) {
  const std::string script = DbServers::sourceDir() + "/tests/db/servers.sh";
  if (!fileExists(script)) {
    throw std::runtime_error("DbServers: " + script + " not found");
  }

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (out && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("DbServers: pipe: ") + std::strerror(errno));
  }
  if (err && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    if (out) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
    }
    throw std::runtime_error(std::string("DbServers: pipe: ") + std::strerror(errno));
  }

  // Arguments prepared before fork: the child only calls async-signal-safe
  // functions.
  std::vector<std::string> args = {"/bin/bash", script, command, dir};
  if (!argument.empty()) args.push_back(argument);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("DbServers: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    // Without capture, the script's output goes to standard error: test
    // programs keep standard output for their own results.
    ::dup2(out ? outPipe[1] : 2, 1);
    if (err) ::dup2(errPipe[1], 2);
    // Servers started by the script must not inherit anything of the test
    // process (ODBC sockets, the lock of another script run).
    closeInheritedDescriptors();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  if (out) ::close(outPipe[1]);
  if (err) ::close(errPipe[1]);
  std::vector<pollfd> fds;
  if (out) fds.push_back({outPipe[0], POLLIN, 0});
  if (err) fds.push_back({errPipe[0], POLLIN, 0});
  char buffer[4096];
  while (!fds.empty()) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string* target = (out && fds[i].fd == outPipe[0]) ? out : err;
        target->append(buffer, static_cast<size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

DbServers::DbServers(std::string dir, Exports exports)
    : dir_(std::move(dir)), exports_(exports) {}

DbServers& DbServers::instance() {
  // Built once per process, under the guard of the static initialisation;
  // the script's own lock takes care of other processes.
  static DbServers* shared = [] {
    keepOdbcInstLoaded();
    auto* s = new DbServers(buildDir() + "/testdb", kExportAll);
    s->run("start");
    checkDriverManagerSeesProjectDrivers(s->dir(), s->mariaDbDriver());
    return s;
  }();
  return *shared;
}

bool DbServers::hasServers() { return true; }

DbServers& DbServers::isolated(const std::string& name, Which which, Durability durability) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    throw std::invalid_argument("DbServers::isolated: bad name '" + name + "'");
  }
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<DbServers>> sets;
  std::lock_guard<std::mutex> guard(mutex);
  std::unique_ptr<DbServers>& slot = sets[name];
  if (!slot) {
    const Exports exports =
        std::getenv("ODBCSYSINI") == nullptr ? kExportIniFiles : kExportNothing;
    keepOdbcInstLoaded();
    std::unique_ptr<DbServers> s(
        new DbServers(buildDir() + "/testdb/isolated/" + name, exports));
    if (durability == kDurable && (which & kPostgreSql)) s->run("start-pg-durable");
    if (which == kBoth) {
      s->run("start");
    } else {
      if (which & kPostgreSql) s->run("start-pg");
      if (which & kMariaDb) s->run("start-mariadb");
    }
    if (exports == kExportIniFiles) {
      checkDriverManagerSeesProjectDrivers(s->dir(), s->mariaDbDriver());
    }
    slot = std::move(s);
  }
  return *slot;
}

void DbServers::run(const std::string& command) {
  std::string err;
  int status = runServersScript(command, dir_, nullptr, &err);
  // Progress lines ("starting ...") belong in the test's log either way.
  if (!err.empty()) std::cerr << err;
  if (status != 0) {
    throw std::runtime_error("DbServers: 'servers.sh " + command + " " + dir_ +
                             "' failed with status " + std::to_string(status) +
                             ":\n" + err);
  }
  readValues();
}

std::string DbServers::output(const std::string& command, const std::string& argument) const {
  std::string out;
  std::string err;
  int status = runServersScript(command, dir_, &out, &err, argument);
  if (!err.empty()) std::cerr << err;
  if (status != 0) {
    throw std::runtime_error("DbServers: 'servers.sh " + command + " " + dir_ +
                             (argument.empty() ? "" : " " + argument) +
                             "' failed with status " + std::to_string(status) + ":\n" + err);
  }
  return out;
}

void DbServers::readValues() {
  std::string out;
  std::string err;
  int status = runServersScript("env", dir_, &out, &err);
  if (status != 0) {
    throw std::runtime_error("DbServers: 'servers.sh env " + dir_ +
                             "' failed with status " + std::to_string(status) +
                             ":\n" + err);
  }
  std::map<std::string, std::string> values = parseExportLines(out);
  if (values.find("ODBCSYSINI") == values.end()) {
    throw std::runtime_error("DbServers: 'servers.sh env " + dir_ +
                             "' printed no ODBCSYSINI:\n" + out);
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    values_ = std::move(values);
  }
  if (exports_ != kExportNothing) exportValues();
}

void DbServers::exportValues() const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [name, value] : values_) {
    if (exports_ == kExportIniFiles && name != "ODBCSYSINI" && name != "ODBCINI") {
      continue;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

#endif  // _WIN32

std::map<std::string, std::string> parseExportLines(const std::string& text) {
  std::map<std::string, std::string> result;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    std::string::size_type end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;

    const std::string prefix = "export ";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string::size_type eq = line.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = line.substr(prefix.size(), eq - prefix.size());
    std::string value;
    for (std::string::size_type i = eq + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\'') {
        std::string::size_type close = line.find('\'', i + 1);
        if (close == std::string::npos) close = line.size();
        value.append(line, i + 1, close - i - 1);
        i = close;
      } else if (c == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else {
        value.push_back(c);
      }
    }
    result[name] = value;
  }
  return result;
}

std::string DbServers::value(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

namespace {

std::vector<int> numbersOf(const std::string& lines) {
  std::vector<int> numbers;
  std::string::size_type pos = 0;
  while (pos < lines.size()) {
    std::string::size_type end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(pos, end - pos);
    if (!line.empty()) numbers.push_back(std::atoi(line.c_str()));
    pos = end + 1;
  }
  return numbers;
}

}  // namespace

std::vector<int> DbServers::pgSessions() const { return numbersOf(output("pg-sessions")); }

std::string DbServers::pgSql(const std::string& statement) const {
  return output("pg-sql", statement);
}

std::vector<int> DbServers::mariaDbSessions() const {
  return numbersOf(output("mariadb-sessions"));
}

int DbServers::pgPort() const {
  std::string v = value("OCTDB_PG_PORT");
  return v.empty() ? 0 : std::atoi(v.c_str());
}

int DbServers::mariaDbPort() const {
  std::string v = value("OCTDB_MARIADB_PORT");
  return v.empty() ? 0 : std::atoi(v.c_str());
}

}  // namespace octdb::testing

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OCTDB_TESTING_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OCTDB_TESTING_LSAN 1
#endif

#ifdef OCTDB_TESTING_LSAN
// Leaks of the ODBC drivers and of the driver manager's ini library are not
// ours: psqlODBC leaks the plan of a prepared statement whose SQLExecute
// fails, and the SQLite driver leaks the ini entries it reads through
// libodbcinst. The leak checker of the sanitizer builds takes these from the
// program itself; every program that uses the database servers links this
// file.
extern "C" __attribute__((visibility("default"), used)) const char*
__lsan_default_suppressions() {
  return "leak:psqlodbcw.so\n"
         "leak:libsqlite3odbc\n"
         "leak:libodbcinst.so\n";
}
#endif

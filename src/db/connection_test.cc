// Connection on the real drivers: the same cases against SQLite (a data
// source), PostgreSQL and MariaDB. Open, alive check, disconnect, reopen,
// the init string, failed opens, the alive check during an open that another
// thread has in progress, and the state after a link was lost for real.

#include "db/connection.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db_test_util.h"
#include "db/statement.h"

namespace octdb {
namespace {

using dbtest::Driver;
using dbtest::w;

class ConnectionOnDriver : public dbtest::DriverTest {};

// The cases that need a server: sessions to end, statements that fail
// slowly. Skipped in a build without servers.
class ConnectionOnServer : public ConnectionOnDriver {
 protected:
  void SetUp() override {
    if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the database servers";
    ConnectionOnDriver::SetUp();
  }
};

TEST_P(ConnectionOnDriver, ConnectAliveDisconnect) {
  std::unique_ptr<Connection> c = connection();
  ASSERT_EQ(c->connect(), 1) << port::toUtf8(c->getLastErrorText());
  EXPECT_TRUE(testing::succeeded(c->getLastReturnCode()));
  EXPECT_NE(c->getEnvironmentHandle(), nullptr);
  EXPECT_NE(c->getConnectionHandle(), nullptr);
  EXPECT_EQ(c->isAlive(), 1);
  EXPECT_EQ(c->isMsAccessDriver(), 0);
  {
    Statement statement(c.get());
    EXPECT_EQ(statement.execute(OCT_T("SELECT 1")), 0);
  }
  c->disconnect();
  EXPECT_TRUE(testing::succeeded(c->getLastReturnCode()));
  EXPECT_EQ(c->getEnvironmentHandle(), nullptr);
  EXPECT_EQ(c->getConnectionHandle(), nullptr);
  EXPECT_EQ(c->isAlive(), 0);
  c->disconnect();  // on a closed connection: nothing happens
  EXPECT_EQ(c->getConnectionHandle(), nullptr);
  // A closed connection opens again.
  ASSERT_EQ(c->connect(), 1) << port::toUtf8(c->getLastErrorText());
  EXPECT_EQ(c->isAlive(), 1);
}

TEST_P(ConnectionOnDriver, ConnectOnAnOpenLinkReplacesIt) {
  std::unique_ptr<Connection> c = connection();
  ASSERT_EQ(c->connect(), 1);
  const std::string before = sessionId(*c);
  ASSERT_EQ(c->connect(), 1) << port::toUtf8(c->getLastErrorText());
  EXPECT_EQ(c->isAlive(), 1);
  EXPECT_NE(c->getEnvironmentHandle(), nullptr);
  if (!dbtest::hasServer(driver())) {
    Statement statement(c.get());
    EXPECT_EQ(statement.execute(OCT_T("SELECT 1")), 0);
    return;
  }
  // The old session was closed, a new one opened.
  const std::string after = sessionId(*c);
  EXPECT_NE(before, after);
  auto admin = this->admin();
  EXPECT_TRUE(dbtest::waitFor([&] { return !sessionExists(*admin, before); }));
  EXPECT_TRUE(sessionExists(*admin, after));
}

TEST_P(ConnectionOnServer, DestructionClosesAnOpenSession) {
  std::string id;
  {
    std::unique_ptr<Connection> c = connection();
    ASSERT_EQ(c->connect(), 1);
    id = sessionId(*c);
  }  // destroyed without disconnect
  auto admin = this->admin();
  EXPECT_TRUE(dbtest::waitFor([&] { return !sessionExists(*admin, id); }));
}

TEST_P(ConnectionOnDriver, InitString) {
  std::unique_ptr<Connection> c = connection();
  ASSERT_EQ(c->connect(), 1);
  const std::string table = dbtest::uniqueName("octdb_init");
  // The init string prepares the session: a temporary table exists in this
  // session only, so the insert below succeeds only when it ran here.
  c->setInitString(w(dbtest::createTempTableSql(driver(), table)).c_str());
  EXPECT_EQ(c->executeInitString(), 1);
  EXPECT_EQ(c->isInitStringExecuted(), 1);
  {
    Statement insert(c.get());
    EXPECT_EQ(insert.execute(w("INSERT INTO " + table + " VALUES (1)").c_str()), 0);
  }
  // Running it again fails (the table exists): 0, and the flag follows.
  EXPECT_EQ(c->executeInitString(), 0);
  EXPECT_EQ(c->isInitStringExecuted(), 0);

  struct Case {
    const char* what;
    const Char* initString;
  } failing[] = {
      {"not SQL", OCT_T("THIS IS NOT SQL")},
      {"empty", OCT_T("")},
      {"null", nullptr},
  };
  for (const Case& k : failing) {
    c->setInitString(OCT_T("SELECT 1"));
    ASSERT_EQ(c->executeInitString(), 1) << k.what;
    c->setInitString(k.initString);
    EXPECT_EQ(c->executeInitString(), 0) << k.what;
    EXPECT_EQ(c->isInitStringExecuted(), 0) << k.what;
    // A failing init string leaves its error in the statement only.
    EXPECT_EQ(WString(c->getLastErrorText()), WString()) << k.what;
  }
  EXPECT_EQ(c->isAlive(), 1);
}

TEST_P(ConnectionOnDriver, FailedOpenReportsTheDriverAndHidesThePassword) {
  const std::string secret = "Wr0ng-Pa55word-4711";
  std::unique_ptr<Connection> c;
  if (driver() == Driver::kSqlite) {
    // SQLite has no login; a data source that does not exist fails.
    c = std::make_unique<DataSourceConnection>(nullptr, nullptr, OCT_T("octdb_no_such_source"),
                                               OCT_T("writer"), w(secret).c_str());
  } else {
    c = connection(secret);
  }
  ASSERT_NE(port::toUtf8(c->connectionText()).find(secret), std::string::npos);
  EXPECT_EQ(c->connect(), 0);
  EXPECT_EQ(c->getLastReturnCode(), SQL_ERROR);
  EXPECT_EQ(c->getEnvironmentHandle(), nullptr);
  EXPECT_EQ(c->getConnectionHandle(), nullptr);
  EXPECT_EQ(c->isAlive(), 0);
  const std::string error = port::toUtf8(c->getLastErrorText());
  EXPECT_NE(error, "");
  EXPECT_EQ(error.find(secret), std::string::npos) << error;
  const int32_t native[] = {0, 101, 1045};  // SQLite's data source: the driver manager's
  EXPECT_EQ(c->getNativeError(), native[static_cast<int>(driver())]) << error;
}

TEST_P(ConnectionOnServer, BrokenLinkStaysAllocatedUntilTheNextOpen) {
  std::unique_ptr<Connection> c = connection();
  ASSERT_EQ(c->connect(), 1);
  const std::string id = sessionId(*c);
  auto admin = this->admin();
  ASSERT_TRUE(admin->exec(dbtest::endSessionSql(driver(), id)).ok());
  ASSERT_TRUE(dbtest::waitFor([&] { return !sessionExists(*admin, id); }));
  {
    // PostgreSQL's driver notices the end only when it talks to the server;
    // the statement fails one way or another, the link's state is the point.
    Statement statement(c.get());
    (void)statement.execute(OCT_T("SELECT 1"));
  }
  EXPECT_EQ(c->isAlive(), 0);
  c->disconnect();  // not alive: nothing happens
  EXPECT_NE(c->getEnvironmentHandle(), nullptr);
  EXPECT_NE(c->getConnectionHandle(), nullptr);
  // The next open tears the broken link down and opens a new one.
  ASSERT_EQ(c->connect(), 1) << port::toUtf8(c->getLastErrorText());
  EXPECT_EQ(c->isAlive(), 1);
  Statement statement(c.get());
  EXPECT_EQ(statement.execute(OCT_T("SELECT 1")), 0);
}

// The link check after a failure: a live link answers the probe (and a
// refused statement does not change that); a link whose session the server
// ended does not, is marked lost, and stays not alive until the next open,
// whatever the driver's own liveness answer says.
TEST_P(ConnectionOnDriver, VerifyLinkAnswersOnlyForALiveLink) {
  std::unique_ptr<Connection> c = connection();
  ASSERT_EQ(c->connect(), 1);
  EXPECT_FALSE(std::string(port::toUtf8(c->getDbmsName())).empty());
  {
    Statement refused(c.get());
    EXPECT_EQ(refused.execute(OCT_T("SELECT * FROM octdb_no_such_table")),
              Statement::kExecuteFailed);
  }
  EXPECT_EQ(c->verifyLink(), 1);
  EXPECT_FALSE(c->isMarkedLost());
  EXPECT_EQ(c->isAlive(), 1);
  if (!dbtest::hasServer(driver())) return;

  const std::string id = sessionId(*c);
  auto admin = this->admin();
  ASSERT_TRUE(admin->exec(dbtest::endSessionSql(driver(), id)).ok());
  ASSERT_TRUE(dbtest::waitFor([&] { return !sessionExists(*admin, id); }));
  EXPECT_EQ(c->verifyLink(), 0);
  EXPECT_TRUE(c->isMarkedLost());
  EXPECT_EQ(c->isAlive(), 0);
  EXPECT_EQ(c->verifyLink(), 0);  // no further round trip on a lost link
  ASSERT_EQ(c->connect(), 1) << port::toUtf8(c->getLastErrorText());
  EXPECT_FALSE(c->isMarkedLost());
  EXPECT_EQ(c->isAlive(), 1);
  EXPECT_EQ(c->verifyLink(), 1);
}

// A password that holds the separators of a connection text is written in
// braces and reaches the server intact: it neither ends its attribute nor
// adds another. MariaDB's root account logs in through the server's socket
// for the operating system's root, so the test can make an account of its
// own with such a password. A password the configuration writes in braces
// itself logs in alike.
TEST(ConnectionPasswordText, SeparatorsInThePasswordReachTheServer) {
  if (!testing::DbServers::hasServers()) GTEST_SKIP() << "needs the MariaDB server";
  testing::DbServers& s = testing::DbServers::instance();
  testing::OdbcConnection root;
  testing::CallResult login = root.connect("Driver={" + s.mariaDbDriver() + "};Socket=" +
                                           s.value("OCTDB_MARIADB_SOCKET") + ";Uid=root;");
  if (!login.ok()) GTEST_SKIP() << "no root login on the server's socket: " << login.str();
  const std::string account = dbtest::uniqueName("octdb_braces");
  const std::string password = "a;Database=mysql;b}c{d";
  const std::string user = "'" + account + "'@'" + s.mariaDbHost() + "'";
  ASSERT_TRUE(root.exec("CREATE USER " + user + " IDENTIFIED BY '" + password + "'").ok());
  ASSERT_TRUE(root.exec("GRANT ALL ON " + s.database() + ".* TO " + user).ok());
  for (const auto& [candidate, opens] :
       std::vector<std::pair<std::string, int>>{
           // As written, and written by the configuration in braces itself.
           {password, 1}, {"{a;Database=mysql;b}}c{d}", 1}, {"a", 0}}) {
    MySQLConnection c(w(s.mariaDbDriver()).c_str(), w(s.mariaDbHost()).c_str(),
                      w(s.database()).c_str(), w(account).c_str(), w(candidate).c_str());
    c.setPort(s.mariaDbPort());
    EXPECT_EQ(c.connect(), opens) << candidate << ": " << port::toUtf8(c.getLastErrorText());
    if (opens == 1) {
      EXPECT_NE(port::toUtf8(c.connectionText()).find("Pwd={a;Database=mysql;b}}c{d};"),
                std::string::npos);
      // The text inside the braces did not switch the database.
      EXPECT_EQ(dbtest::queryOn(c, "SELECT DATABASE()").value_or("?"), s.database());
      c.disconnect();
    } else {
      EXPECT_EQ(c.getNativeError(), 1045);  // the server checked the whole password
    }
  }
  root.exec("DROP USER " + user);
}

#ifndef _WIN32

// A relay between the drivers and a real server. While stalled it accepts
// new clients but holds them (an open then blocks in the driver, waiting for
// the server's greeting); release() forwards the held clients and every later
// one. Listens on a Unix socket (PostgreSQL) or a loopback port (MariaDB).
class StallingRelay {
 public:
  StallingRelay(const std::string& listenPath, const std::string& upstreamPath,
                int upstreamPort)
      : listenPath_(listenPath), upstreamPath_(upstreamPath), upstreamPort_(upstreamPort) {
    if (!listenPath_.empty()) {
      listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = unixAddress(listenPath_);
      unlink(listenPath_.c_str());
      ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    } else {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      socklen_t length = sizeof(address);
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    ok_ = ok_ && listen(listener_, 8) == 0 && pipe(wake_) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }

  ~StallingRelay() {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) close(p.first), close(p.second);
    for (int fd : held_) close(fd);
    close(listener_);
    if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
    if (!listenPath_.empty()) unlink(listenPath_.c_str());
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int heldCount() const { return heldCount_.load(); }
  void stall() { stalled_ = true; }
  void release() {
    stalled_ = false;
    poke();
  }

 private:
  static sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
  }

  void poke() {
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!write(wake_[1], &c, 1);
    }
  }

  int connectUpstream() {
    int fd;
    int rc;
    if (!upstreamPath_.empty()) {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = unixAddress(upstreamPath_);
      rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
      rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (rc != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void forward(int client) {
    int upstream = connectUpstream();
    if (upstream < 0) {
      close(client);
      return;
    }
    pairs_.emplace_back(client, upstream);
  }

  // Copies what fd has to its peer; false when the pair is finished.
  static bool pump(int from, int to) {
    char buffer[16384];
    ssize_t n = read(from, buffer, sizeof(buffer));
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t m = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (m <= 0) return false;
      done += m;
    }
    return true;
  }

  void run() {
    while (!stop_) {
      if (!stalled_ && !held_.empty()) {
        for (int fd : held_) forward(fd);
        held_.clear();
      }
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      const size_t polledPairs = pairs_.size();
      if (poll(fds.data(), fds.size(), 200) <= 0) continue;
      if (fds[0].revents != 0) {
        char c[16];
        (void)!read(wake_[0], c, sizeof(c));
      }
      if (fds[1].revents & POLLIN) {
        int client = accept(listener_, nullptr, nullptr);
        if (client >= 0) {
          if (stalled_) {
            held_.push_back(client);
            ++heldCount_;
          } else {
            forward(client);
          }
        }
      }
      std::vector<std::pair<int, int>> alive;
      for (size_t i = polledPairs; i < pairs_.size(); ++i) alive.push_back(pairs_[i]);
      for (size_t i = 0; i < polledPairs; ++i) {
        const pollfd& a = fds[2 + 2 * i];
        const pollfd& b = fds[3 + 2 * i];
        bool open = true;
        if (a.revents != 0) open = pump(a.fd, b.fd);
        if (open && b.revents != 0) open = pump(b.fd, a.fd);
        if (open) {
          alive.push_back(pairs_[i]);
        } else {
          close(pairs_[i].first);
          close(pairs_[i].second);
        }
      }
      pairs_ = std::move(alive);
    }
  }

  std::string listenPath_;
  std::string upstreamPath_;
  int upstreamPort_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> heldCount_{0};
  std::thread thread_;
  // Owned by the relay thread once it runs.
  std::vector<std::pair<int, int>> pairs_;
  std::vector<int> held_;
};

// (A file database opens without waiting for anyone: nothing to stall.)
TEST_P(ConnectionOnServer, AliveCheckDoesNotWaitForAnOpenInProgress) {
  testing::DbServers& s = servers();
  std::unique_ptr<StallingRelay> relay;
  std::unique_ptr<Connection> c;
  std::string folder;
  if (driver() == Driver::kPostgreSql) {
    char pattern[] = "/tmp/octdb-relay-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    relay = std::make_unique<StallingRelay>(folder + "/.s.PGSQL.5432",
                                            s.pgSocketDir() + "/.s.PGSQL.5432", 0);
    c = std::make_unique<PostgreSQLConnection>(w(s.pgDriver()).c_str(), w(folder).c_str(),
                                               w(s.database()).c_str(), w(s.user()).c_str(),
                                               w(s.password()).c_str());
  } else {
    relay = std::make_unique<StallingRelay>("", "", s.mariaDbPort());
    auto m = std::make_unique<MySQLConnection>(w(s.mariaDbDriver()).c_str(), OCT_T("127.0.0.1"),
                                               w(s.database()).c_str(), w(s.user()).c_str(),
                                               w(s.password()).c_str());
    m->setPort(relay->port());
    c = std::move(m);
  }
  ASSERT_TRUE(relay->ok());

  // Open through the relay: a working link.
  ASSERT_EQ(c->connect(), 1) << port::toUtf8(c->getLastErrorText());
  ASSERT_EQ(c->isAlive(), 1);

  // Reopen while the relay holds the new link: the open blocks in the
  // driver, with the connection's lock held.
  relay->stall();
  std::atomic<bool> done{false};
  int reopened = -1;
  std::thread opener([&] {
    reopened = c->connect();
    done = true;
  });
  ASSERT_TRUE(dbtest::waitFor([&] { return relay->heldCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto start = std::chrono::steady_clock::now();
  const int alive = c->isAlive();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(alive, 0);
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_FALSE(done) << "the open did not block; nothing was tested";

  relay->release();
  opener.join();
  EXPECT_EQ(reopened, 1) << port::toUtf8(c->getLastErrorText());
  EXPECT_EQ(c->isAlive(), 1);
  c->disconnect();
  c.reset();
  relay.reset();
  if (!folder.empty()) rmdir(folder.c_str());
}

#endif  // _WIN32

INSTANTIATE_TEST_SUITE_P(Drivers, ConnectionOnDriver, OCTDB_ALL_REAL_DRIVERS);
INSTANTIATE_TEST_SUITE_P(Servers, ConnectionOnServer, testing::serverTestDbs(),
                         dbtest::driverParamName);

}  // namespace
}  // namespace octdb

// Store-and-forward through the five exports against a real outage: the
// database server goes away while the host keeps firing, comes back, and
// every statement fired reaches the database exactly once, in the order
// fired, through the store file and its replay.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"
#include "testing/one_trigger_task.h"
#include "testing/test_host.h"

namespace octdb {
namespace {

using testing::DbServers;
using testing::OdbcConnection;
using testing::OdbcStatement;
using testing::TestHost;
using testing::toU16;

using testing::TestDb;

struct Server {
  TestDb db;
  DbServers* servers;
  std::string dbLine(const std::string& name) const {
    return testing::taskDbLine(*servers, db, name);
  }
  std::string adminText() const {
    return testing::adminConnectionText(*servers, db);
  }
  void down() const {
    if (db == TestDb::kPostgreSql) {
      servers->stopPg();
    } else {
      servers->stopMariaDb();
    }
  }
  void up() const {
    if (db == TestDb::kPostgreSql) {
      servers->startPg();
    } else {
      servers->startMariaDb();
    }
  }
};

class OutageExportsTest : public ::testing::TestWithParam<TestDb> {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  void SetUp() override {
    const bool pg = GetParam() == TestDb::kPostgreSql;
    server_ = {GetParam(),
               &DbServers::isolated(pg ? "exports-outage-pg"
                                       : "exports-outage-mariadb",
                                    pg ? DbServers::kPostgreSql
                                       : DbServers::kMariaDb)};
    char folder[] = "/tmp/octdb_outage_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    table_ = "outage_" + std::to_string(::getpid());
    OdbcConnection admin;
    ASSERT_TRUE(admin.connect(server_.adminText()).ok());
    admin.exec("DROP TABLE " + table_);
    ASSERT_TRUE(admin.exec("CREATE TABLE " + table_ +
                           " (seq INTEGER, phase VARCHAR(16))")
                    .ok());
    host_ = std::make_unique<TestHost>();
    host_->setStoreFolder(toU16(folder_));
  }

  void TearDown() override {
    host_.reset();
    server_.up();
    OdbcConnection admin;
    if (admin.connect(server_.adminText()).ok()) {
      admin.exec("DROP TABLE " + table_);
    }
    std::filesystem::remove_all(folder_);
  }

  // The sequence numbers in the table, in the order they were inserted
  // (ordered by an auto-increment would need a server-specific column; the
  // statements carry their firing number instead).
  std::vector<int> sequence() {
    std::vector<int> seqs;
    OdbcConnection admin;
    if (!admin.connect(server_.adminText()).ok()) return seqs;
    OdbcStatement statement(admin);
    if (!statement.execDirect(toU16("SELECT seq FROM " + table_)).ok()) {
      return seqs;
    }
    while (auto row = statement.fetchRow()) {
      seqs.push_back(std::stoi((*row)[0].value_or("-1")));
    }
    return seqs;
  }

  void fire(uint32_t slot, int seq) {
    host_->setItem(OCT_T("Line.Counter"), OCT_T(""), TestHost::i4(seq), 0xC0, {0, 0});
    OCTTriggerRecord record{};
    record.dataChanged = host_->makeChangedBlock({OCT_T("Line.Counter")});
    ASSERT_EQ(OCTFireTrigger(slot, 7, &record), OCT_OK);
  }

  Server server_;
  std::string folder_;
  std::string table_;
  std::unique_ptr<TestHost> host_;
};

INSTANTIATE_TEST_SUITE_P(Servers, OutageExportsTest,
                         ::testing::Values(TestDb::kPostgreSql,
                                           TestDb::kMariaDb),
                         testing::testDbName);

TEST_P(OutageExportsTest, EveryStatementFiredArrivesOnceInOrder) {
  ASSERT_EQ(OCTInitialize(&host_->table()), OCT_OK);
  const octdb::WString config =
      toU16("SQL_COMMANDSTORE\t1000\n" + server_.dbLine("Line"));
  const octdb::WString action = toU16(
      "SQL\t\tLine\tINSERT INTO " + table_ +
      " (seq, phase) VALUES (#%-ItemValue-%#, 'fired')\n");
  uint32_t slot = 0;
  ASSERT_EQ(testing::addOneTriggerTask(reinterpret_cast<OCTHANDLE>(1), config, 7, action, &slot), OCT_OK);

  constexpr int kBefore = 10, kDuring = 40, kAfter = 10;
  int seq = 0;
  for (int i = 0; i < kBefore; ++i) fire(slot, ++seq);
  EXPECT_EQ(sequence().size(), static_cast<size_t>(kBefore));

  server_.down();
  for (int i = 0; i < kDuring; ++i) fire(slot, ++seq);
  // The statements wait in the store file, one line each.
  std::ifstream stored(folder_ + "/Line_store.sql");
  const std::string content((std::istreambuf_iterator<char>(stored)),
                            std::istreambuf_iterator<char>());
  EXPECT_GE(static_cast<int>(std::count(content.begin(), content.end(), '\n')),
            kDuring - 1);

  server_.up();
  // The reconnection timer retries every 5 seconds until the server is
  // back; then the store thread replays the file.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(90);
  while (sequence().size() < static_cast<size_t>(kBefore + kDuring) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int i = 0; i < kAfter; ++i) fire(slot, ++seq);
  while (sequence().size() < static_cast<size_t>(seq) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Exactly once, in the order fired: the statement that met the dying
  // connection is stored, not lost, and nothing is replayed twice.
  std::vector<int> expected;
  for (int i = 1; i <= seq; ++i) expected.push_back(i);
  std::vector<int> actual = sequence();
  EXPECT_EQ(actual, expected);

  EXPECT_EQ(OCTTerminate(), OCT_OK);
  EXPECT_EQ(host_->outstanding(), 0);
}

}  // namespace
}  // namespace octdb

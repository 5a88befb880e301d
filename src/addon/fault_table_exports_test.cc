// Store-and-forward through the five exports against the ways a link is
// really lost: per database and fault, the fault hits between two
// statements, with a statement in flight, during the replay of the store
// file and during the task's init statement. Afterwards the database must
// hold every statement fired (none lost), the first arrival of each in the
// order fired, and a second arrival only of a statement that was in flight.
//
// Each run prints one line of the fault table: what a raw ODBC link of the
// same account reported when it met the fault (SQLSTATE/native, and
// SQL_ATTR_CONNECTION_DEAD afterwards), how the add-on took the failures it
// met (its "lost" and "statement failed" traces), and fired / arrived /
// duplicates. The driver reports themselves are asserted by
// odbc_probe_test; here they only explain the table.
//
// Every case takes its servers down or its sessions away, so every case has
// a server set of its own (PostgreSQL durable, so that a crash measures our
// losses, not the server's), stopped when the case ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"
#include "testing/test_host.h"

namespace octdb {
namespace {

using testing::CallResult;
using testing::DbServers;
using testing::OdbcConnection;
using testing::OdbcStatement;
using testing::TestDb;
using testing::TestHost;
using testing::toU16;
using testing::toUtf8;

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

enum class Timing { kBetween, kInFlight, kDuringReplay, kDuringInit };

const char* timingName(Timing t) {
  switch (t) {
    case Timing::kBetween: return "between two statements";
    case Timing::kInFlight: return "statement in flight";
    case Timing::kDuringReplay: return "during a replay";
    case Timing::kDuringInit: return "during the init statement";
  }
  return "?";
}

struct FaultCase {
  const char* name;  // also the test name
  TestDb db;
  // The fault, and what brings the database back (null: it comes back by
  // itself, or never went).
  void (*fault)(DbServers&);
  void (*recover)(DbServers&);
  std::vector<Timing> timings;
};

const std::vector<Timing> kAllTimings = {Timing::kBetween, Timing::kInFlight,
                                         Timing::kDuringReplay, Timing::kDuringInit};

// The idle timeout of the test account while its case runs.
const char* kIdleTimeoutSql = "ALTER ROLE octdb SET idle_session_timeout = 1000";
const char* kIdleTimeoutOffSql = "ALTER ROLE octdb RESET idle_session_timeout";

void moveSqliteFolderAway(DbServers& s);
void moveSqliteFolderBack(DbServers& s);

const std::vector<FaultCase>& faultCases() {
  static const std::vector<FaultCase> cases = {
      {"PgImmediateStop", TestDb::kPostgreSql, [](DbServers& s) { s.crashPg(); },
       [](DbServers& s) { s.startPg(); }, kAllTimings},
      {"PgFastStop", TestDb::kPostgreSql, [](DbServers& s) { s.stopPg(); },
       [](DbServers& s) { s.startPg(); }, kAllTimings},
      {"PgPostmasterKill", TestDb::kPostgreSql, [](DbServers& s) { s.killPgPostmaster(); },
       [](DbServers& s) { s.startPg(); }, kAllTimings},
      {"PgBackendKill", TestDb::kPostgreSql, [](DbServers& s) { s.killPgSessions(); }, nullptr,
       kAllTimings},
      {"PgTerminateBackend", TestDb::kPostgreSql, [](DbServers& s) { s.terminatePgSessions(); },
       nullptr, kAllTimings},
      {"PgRestart", TestDb::kPostgreSql, [](DbServers& s) { s.restartPg(); }, nullptr,
       kAllTimings},
      {"PgOtherBackendCrash", TestDb::kPostgreSql, [](DbServers& s) { s.crashOtherPgSession(); },
       nullptr, kAllTimings},
      // The timeout ends idle sessions only: nothing in flight, no replay or
      // init statement is idle.
      {"PgIdleSessionTimeout", TestDb::kPostgreSql, [](DbServers&) { sleepMs(1600); },
       [](DbServers& s) { s.pgSql(kIdleTimeoutOffSql); }, {Timing::kBetween}},
      {"MariaDbKill", TestDb::kMariaDb, [](DbServers& s) { s.killMariaDb(); },
       [](DbServers& s) { s.startMariaDb(); }, kAllTimings},
      {"MariaDbShutdown", TestDb::kMariaDb, [](DbServers& s) { s.stopMariaDb(); },
       [](DbServers& s) { s.startMariaDb(); }, kAllTimings},
      {"MariaDbKillConnection", TestDb::kMariaDb, [](DbServers& s) { s.killMariaDbSessions(); },
       nullptr, kAllTimings},
      {"MariaDbRestart", TestDb::kMariaDb, [](DbServers& s) { s.restartMariaDb(); }, nullptr,
       kAllTimings},
      // The SQLite link never drops and SQLite has no sleep to hold a
      // statement in flight: the folder goes away between statements.
      {"SqliteFolderMissing", TestDb::kSqlite, &moveSqliteFolderAway, &moveSqliteFolderBack,
       {Timing::kBetween}},
  };
  return cases;
}

// The SQLite data source whose folder this program may take away.
std::string sqliteFolder(const DbServers& s) { return s.value("OCTDB_SQLITE_MOVABLE_DIR2"); }
std::string sqliteDsn(const DbServers& s) { return s.value("OCTDB_SQLITE_MOVABLE_DSN2"); }

void moveSqliteFolderAway(DbServers& s) {
  std::filesystem::rename(sqliteFolder(s), sqliteFolder(s) + ".away");
}
void moveSqliteFolderBack(DbServers& s) {
  std::filesystem::rename(sqliteFolder(s) + ".away", sqliteFolder(s));
}

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

// The case by name in failure messages.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// What one run saw.
struct Outcome {
  std::string driverReport;  // the raw link's view of the first fault
  int lostTraces = 0;        // "Connection ... lost" traces of the add-on
  int failedTraces = 0;      // "Native ODBC error" traces (taken for statement errors)
  int fired = 0;
  size_t rows = 0;
  std::vector<int> lost;
  std::map<int, int> duplicates;  // seq -> extra arrivals
  int disorder = 0;
  double seconds = 0;
};

class FaultTableExportsTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  void SetUp() override {
    const FaultCase& c = GetParam();
    db_ = c.db;
    if (db_ == TestDb::kSqlite) {
      servers_ = &DbServers::instance();
    } else {
      const bool pg = db_ == TestDb::kPostgreSql;
      servers_ = &DbServers::isolated(std::string("exports-fault-") + c.name,
                                      pg ? DbServers::kPostgreSql : DbServers::kMariaDb,
                                      DbServers::kDurable);
    }
  }

  void TearDown() override {
    if (db_ == TestDb::kSqlite) {
      std::filesystem::remove_all(sqliteFolder(*servers_) + ".away");
      std::filesystem::remove_all(sqliteFolder(*servers_));
    } else {
      if (db_ == TestDb::kPostgreSql) {
        servers_->startPg();
        servers_->pgSql(kIdleTimeoutOffSql);
      }
      // The set is this case's alone: it need not run on.
      servers_->stop();
    }
  }

  std::string dbLine() const {
    if (db_ == TestDb::kSqlite) return "DB\tFault\tDSN\t\t" + sqliteDsn(*servers_) + "\n";
    return testing::taskDbLine(*servers_, db_, "Fault");
  }
  // A link of the test account, met by the faults as the add-on's are.
  std::string sessionText() const {
    if (db_ == TestDb::kSqlite) return "DSN=" + sqliteDsn(*servers_) + ";";
    return testing::adminConnectionText(*servers_, db_);
  }
  // A checking link the faults leave alone (PostgreSQL; a MariaDB one is
  // closed before each fault).
  std::string adminText() const {
    std::string text = sessionText();
    if (db_ == TestDb::kPostgreSql) text += "pqopt={application_name=octdb-admin-faults};";
    return text;
  }

  // A statement that sleeps on the server (seconds), for the in-flight and
  // init runs; the same text marks it in the server's session list.
  std::string sleepCall(const char* seconds) const {
    return db_ == TestDb::kPostgreSql ? std::string("pg_sleep(") + seconds + ")"
                                      : std::string("SLEEP(") + seconds + ")";
  }

  // Waits until a statement containing marker runs on the server.
  bool waitRunning(const std::string& marker, int timeoutMs) const {
    const std::string q =
        db_ == TestDb::kPostgreSql
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" +
                  marker + "%' AND pid <> pg_backend_pid()"
            : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
                  "%' AND ID <> CONNECTION_ID()";
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
      OdbcConnection admin;
      if (admin.connect(adminText()).ok()) {
        const auto n = admin.queryText(q);
        if (n && *n != "0") return true;
      }
      sleepMs(20);
    }
    return false;
  }

  // The sequence numbers of the table in insertion order; nullopt when the
  // database does not answer.
  std::optional<std::vector<int>> rows(const std::string& table) const {
    OdbcConnection admin;
    if (!admin.connect(adminText()).ok()) return std::nullopt;
    OdbcStatement st(admin);
    if (!st.execDirect(toU16("SELECT seq FROM " + table + " ORDER BY id")).ok()) {
      return std::nullopt;
    }
    std::vector<int> seqs;
    while (auto row = st.fetchRow()) seqs.push_back(std::stoi((*row)[0].value_or("-1")));
    return seqs;
  }

  Outcome run(Timing timing);

  TestDb db_ = TestDb::kSqlite;
  DbServers* servers_ = nullptr;
};

// One timing of the case, with an add-on of its own.
Outcome FaultTableExportsTest::run(Timing timing) {
  const FaultCase& c = GetParam();
  const auto started = Clock::now();
  Outcome out;
  const bool pg = db_ == TestDb::kPostgreSql;
  const bool idleCase = std::string(c.name) == "PgIdleSessionTimeout";
  const std::string table =
      "fault_" + std::to_string(::getpid()) + "_" + std::to_string(static_cast<int>(timing));

  if (db_ == TestDb::kSqlite) {
    std::filesystem::remove_all(sqliteFolder(*servers_) + ".away");
    std::filesystem::create_directories(sqliteFolder(*servers_));
  }
  {
    OdbcConnection admin;
    EXPECT_TRUE(admin.connect(adminText()).ok());
    admin.exec("DROP TABLE " + table);
    admin.exec("DROP TABLE witness");
    const std::string id = pg ? "id SERIAL PRIMARY KEY"
                           : db_ == TestDb::kMariaDb ? "id INTEGER AUTO_INCREMENT PRIMARY KEY"
                                                     : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    const CallResult created = admin.exec("CREATE TABLE " + table + " (" + id + ", seq INTEGER)");
    EXPECT_TRUE(created.ok()) << created.str();
    admin.exec("CREATE TABLE witness (n INTEGER)");
  }
  if (idleCase) servers_->pgSql(kIdleTimeoutSql);

  char folder[] = "/tmp/octdb_fault_XXXXXX";
  EXPECT_NE(mkdtemp(folder), nullptr);
  auto host = std::make_unique<TestHost>();
  host->setStoreFolder(toU16(folder));
  EXPECT_EQ(OCTInitialize(&host->table()), OCT_OK);

  std::string config = "SQL_COMMANDSTORE\t10000\n" + dbLine();
  if (timing == Timing::kDuringInit) {
    config += std::string("SQL_INIT\tFault\t") + (pg ? "SELECT " : "DO ") + sleepCall("1.5") + "\n";
  }
  const octdb::WString configText = toU16(config);
  // Trigger 1 inserts at once; trigger 2 sleeps on the server first (2 s
  // for the statement in flight, 0.3 s each for a replay that takes a while).
  const std::string seconds = timing == Timing::kInFlight ? "2" : "0.3";
  const octdb::WString plain =
      toU16("SQL\t\tFault\tINSERT INTO " + table + " (seq) VALUES (#%-ItemValue-%#)\n");
  const std::string sleepSource = pg ? sleepCall(seconds.c_str()) + " AS s"
                                     : "(SELECT " + sleepCall(seconds.c_str()) + ") AS s";
  const octdb::WString slow = toU16("SQL\t\tFault\tINSERT INTO " + table +
                                    " (seq) SELECT #%-ItemValue-%# FROM " + sleepSource + "\n");
  OCTItem items[2] = {};
  items[0].itemId = OCT_T("Fault.Seq");
  items[1].itemId = OCT_T("Fault.Seq");
  host->setItem(OCT_T("Fault.Seq"), OCT_T(""), TestHost::i4(0), 0xC0, {0, 0});
  OCTTriggerDef triggers[2] = {{1, plain.c_str(), &items[0]}, {2, slow.c_str(), &items[1]}};
  uint32_t keys[2] = {};
  OCTItem* refs[2] = {};
  uint32_t* keysOut = keys;
  OCTItem** refsOut = refs;
  uint32_t slot = 0;
  EXPECT_EQ(OCTAddTask(reinterpret_cast<OCTHANDLE>(1), configText.c_str(), 2, triggers, 2, items,
                       &slot, &keysOut, &refsOut),
            OCT_OK);

  auto fire = [&](uint32_t key) {
    const int seq = ++out.fired;
    host->setItem(OCT_T("Fault.Seq"), OCT_T(""), TestHost::i4(seq), 0xC0, {0, 0});
    OCTTriggerRecord record{};
    record.dataChanged = host->makeChangedBlock({OCT_T("Fault.Seq")});
    EXPECT_EQ(OCTFireTrigger(slot, key, &record), OCT_OK);
    return seq;
  };
  auto fireSome = [&](int n) {
    for (int i = 0; i < n; ++i) fire(1);
  };

  // The witness: a link of the same account, idle when the fault hits.
  OdbcConnection witness;
  EXPECT_TRUE(witness.connect(sessionText()).ok());
  auto readWitness = [&] {
    const CallResult r = witness.exec(db_ == TestDb::kSqlite ? "INSERT INTO witness VALUES (1)"
                                                             : "SELECT 1");
    const auto dead = witness.connectionDead();
    out.driverReport =
        (r.ok() ? std::string("ok") : r.sqlState() + "/" + std::to_string(r.nativeError())) +
        " dead=" + (dead ? (*dead == SQL_CD_TRUE ? "true" : "false") : "?");
  };
  auto recover = [&] {
    if (c.recover) c.recover(*servers_);
  };
  std::set<int> mayRepeat;  // statements in flight at a fault

  fireSome(3);
  switch (timing) {
    case Timing::kBetween:
      c.fault(*servers_);
      readWitness();
      fireSome(3);
      recover();
      fireSome(3);
      break;
    case Timing::kInFlight: {
      int inFlight = 0;
      std::thread firer([&] { inFlight = fire(2); });
      EXPECT_TRUE(waitRunning(sleepCall(seconds.c_str()), 5000)) << "the statement is not running";
      c.fault(*servers_);
      firer.join();
      mayRepeat.insert(inFlight);
      readWitness();
      fireSome(3);
      recover();
      fireSome(3);
      break;
    }
    case Timing::kDuringReplay: {
      // A backlog of slow statements, stored while the link is down; the
      // fault hits again once the first of them has been replayed.
      c.fault(*servers_);
      readWitness();
      const int firstStored = out.fired + 1;
      for (int i = 0; i < 12; ++i) fire(2);
      const size_t before = rows(table).value_or(std::vector<int>()).size();
      recover();
      const auto until = Clock::now() + std::chrono::seconds(20);
      bool replaying = false;
      while (!replaying && Clock::now() < until) {
        replaying = rows(table).value_or(std::vector<int>()).size() > before;
        if (!replaying) sleepMs(20);
      }
      EXPECT_TRUE(replaying) << "no replay within 20 s";
      for (int seq = firstStored; seq <= out.fired; ++seq) mayRepeat.insert(seq);
      c.fault(*servers_);
      fireSome(3);
      recover();
      fireSome(3);
      break;
    }
    case Timing::kDuringInit: {
      // The reconnection after the first fault runs the init statement;
      // the second fault hits it.
      c.fault(*servers_);
      readWitness();
      fireSome(3);
      recover();
      EXPECT_TRUE(waitRunning(sleepCall("1.5"), 20000)) << "no init statement within 20 s";
      c.fault(*servers_);
      fireSome(3);
      recover();
      fireSome(3);
      break;
    }
  }

  // Every statement arrives within a bound: the reconnection retries every
  // 5 s, a replay follows it. Wait until all have arrived and the table holds
  // still, or nothing has changed for a long while.
  size_t last = 0;
  auto lastChange = Clock::now();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const auto seqs = rows(table);
    const size_t n = seqs ? seqs->size() : 0;
    if (n != last) {
      last = n;
      lastChange = Clock::now();
    }
    std::set<int> seen(seqs ? seqs->begin() : std::vector<int>::const_iterator(),
                       seqs ? seqs->end() : std::vector<int>::const_iterator());
    bool all = true;
    for (int seq = 1; seq <= out.fired && all; ++seq) all = seen.count(seq) > 0;
    if (all && Clock::now() - lastChange > std::chrono::milliseconds(1500)) break;
    if (Clock::now() - lastChange > std::chrono::seconds(20)) break;
    sleepMs(200);
  }

  EXPECT_EQ(OCTTerminate(), OCT_OK);
  for (const auto& t : host->traces()) {
    const std::string text = toUtf8(t.text);
    if (text.find("ConnectionManager: Connection") == 0 &&
        text.find(" lost") != std::string::npos) {
      ++out.lostTraces;
    }
    if (text.find("Native ODBC error") != std::string::npos &&
        text.find("ConnectionManager:") == 0) {
      ++out.failedTraces;
    }
  }
  EXPECT_EQ(host->outstanding(), 0);
  host.reset();
  witness.disconnect();
  std::filesystem::remove_all(folder);

  const auto seqs = rows(table).value_or(std::vector<int>());
  out.rows = seqs.size();
  std::map<int, int> seen;
  int maxSoFar = 0;
  for (int seq : seqs) {
    if (seen[seq]++ == 0) {
      if (seq < maxSoFar) ++out.disorder;
      maxSoFar = std::max(maxSoFar, seq);
    }
  }
  for (int seq = 1; seq <= out.fired; ++seq) {
    if (seen.find(seq) == seen.end()) out.lost.push_back(seq);
  }
  for (const auto& [seq, n] : seen) {
    if (n > 1) out.duplicates[seq] = n - 1;
  }
  {
    OdbcConnection admin;
    if (admin.connect(adminText()).ok()) admin.exec("DROP TABLE " + table);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // The judgement: nothing lost, first arrivals in firing order, a repeat
  // only of a statement in flight, at most once per fault that met it.
  std::string lostText;
  for (size_t i = 0; i < out.lost.size() && i < 12; ++i) {
    lostText += " " + std::to_string(out.lost[i]);
  }
  EXPECT_TRUE(out.lost.empty()) << out.lost.size() << " statements lost:" << lostText;
  EXPECT_EQ(out.disorder, 0) << "first arrivals out of firing order";
  int extra = 0;
  for (const auto& [seq, n] : out.duplicates) {
    EXPECT_TRUE(mayRepeat.count(seq) > 0) << "statement " << seq << " arrived " << n + 1
                                          << " times, but it was not in flight at a fault";
    extra += n;
  }
  EXPECT_LE(extra, 1) << "more repeats than faults that met a statement";
  return out;
}

TEST_P(FaultTableExportsTest, EveryStatementArrivesInOrder) {
  const FaultCase& c = GetParam();
  for (Timing timing : c.timings) {
    SCOPED_TRACE(timingName(timing));
    const Outcome o = run(timing);
    int extra = 0;
    for (const auto& d : o.duplicates) extra += d.second;
    std::printf("[observed] fault table: %-22s | %-26s | driver %-20s | add-on traces: "
                "lost link %d, statement errors %d | fired %d, arrived %zu, lost %zu, "
                "duplicates %d, out of order %d | %.1f s\n",
                c.name, timingName(timing), o.driverReport.c_str(), o.lostTraces, o.failedTraces,
                o.fired, o.rows, o.lost.size(), extra, o.disorder, o.seconds);
    std::fflush(stdout);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableExportsTest, ::testing::ValuesIn(faultCases()),
                         caseName);

}  // namespace
}  // namespace octdb

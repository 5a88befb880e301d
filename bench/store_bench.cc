// Store-and-forward: how fast statements go into a task's store file, against
// a raw loop that appends and flushes the same bytes, and how fast a replay
// gets them into the database, against raw ODBC loops executing the same
// statements; and what keeping the store across restarts (KEEP: a replay
// position written after every replayed record) costs on both sides.
//
//   octdb_bench_store --db sqlite|pg --count N --rounds R
//
// The store-file functions are called directly on a database task (as the
// connection manager calls them); the host is a BenchHost whose table the
// add-on's host interface holds. Rounds alternate the order of the variants.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/config_db_task.h"
#include "db/connection.h"
#include "db/store_file.h"
#include "host/host_interface.h"
#include "toolkit/kel_cmn_event_pool.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb::bench {
namespace {

// Builds one list of INSERT texts and times it along two paths, into a file and into a table. The
// entry point reads the options and hands over to one long routine, which prepares two database
// tasks that differ in the keep flag, then in each round first fills both store files and
// afterwards drains them. The replay half therefore depends on the store half of the same round.
// Times become one rate or ratio per round, and the medians are printed at the end. The small
// functions here are callbacks that the task class is given for its store settings.
uint32_t unlimited() { return 0xFFFFFFFFu; }
// Both tasks share the one process-wide keep source, so this is true only while the keeping task's
// store file is being prepared.
bool gKeep = false;
bool keepFlag() { return gKeep; }

const char* const kTable = "octdb_bench_rows";

std::string statementOf(uint64_t i) {
  // The text depends on i alone, so every variant executes identical rows. The quality and
  // timestamp texts go between single quotes unescaped and must not contain one.
  return std::string("INSERT INTO ") + kTable + " (v, q, qt, ts) VALUES (" + valueText(i) +
         ", 192, '" + qualityTextOf(i) + "', '" + timestampText(i) + "')";
}

int run(Db db, uint64_t count, int rounds) {
  const Environment& env = setUpEnvironment();
  const std::string section = std::string("store and forward, ") + dbName(db);
  createEventPool();
  createTrace();
  BenchHost host;
  const std::string folder = env.workDir + "/store";
  std::filesystem::create_directories(folder);
  host.setStoreFolder(folder);
  setHostTable(&host.table());
  ConfigDbTask::setStoreMaximumSource(&unlimited);
  ConfigDbTask::setStoreKeepSource(&keepFlag);

  RawConnection admin;
  admin.connect(connectionText(db), initStatement(db));
  // WAL mode is stored in the SQLite database file, so setting it once here also covers the
  // connections opened later. Readers and the writer then do not block each other.
  if (db == Db::kSqlite) admin.exec("PRAGMA journal_mode=WAL");
  admin.exec(std::string("DROP TABLE ") + kTable, true);
  admin.exec(std::string("CREATE TABLE ") + kTable +
             " (v DOUBLE PRECISION, q INTEGER, qt VARCHAR(64), ts " +
             (db == Db::kPostgreSql ? "TIMESTAMP(3)" : "VARCHAR(32)") + ")");
  // SQLite has no TRUNCATE statement, hence the plain DELETE there.
  const std::string clear = db == Db::kPostgreSql ? std::string("TRUNCATE ") + kTable
                                                  : std::string("DELETE FROM ") + kTable;
  RawConnection raw;
  raw.connect(connectionText(db), initStatement(db));

  // One task with the store emptied at set-up, one with it kept.
  const auto makeTask = [&](const Char* name, bool keep) {
    KelCmnRef<ConfigDbTask> made(new ConfigDbTask());
    made->setName(name);
    if (db == Db::kSqlite) {
      made->setType(OCT_T("DSN"));
      made->setDatabase(OCT_T("octdb_bench"));
    } else {
      made->setType(u16(env.pgDriver).c_str());
      made->setServer(u16(env.pgSocketDir).c_str());
      made->setDatabase(u16(env.database).c_str());
      made->setUser(u16(env.user).c_str());
      made->setPassword(u16(env.password).c_str());
    }
    made->setInitString(u16(initStatement(db)).c_str());
    made->setValidated(1);
    if (made->connectDatabase() != 1) throw std::runtime_error("connectDatabase failed");
    // The flag is raised just for the preparation and lowered again at once, so the order in which
    // the two tasks are made does not matter.
    gKeep = keep;
    prepareStoreFile(made.get());
    gKeep = false;
    // The replay loop dereferences this connection without a check, so a task lacking one is
    // refused here.
    if (made->getStoreConnection() == nullptr) {
      throw std::runtime_error("no store-command connection");
    }
    return made;
  };
  KelCmnRef<ConfigDbTask> task = makeTask(OCT_T("S"), false);
  KelCmnRef<ConfigDbTask> kept = makeTask(OCT_T("K"), true);

  // Statements and encoded records are built before any clock starts, which keeps text building
  // and the raw loop's encoding out of the measured times.
  std::vector<std::u16string> statements;
  std::vector<std::string> records;
  for (uint64_t i = 0; i < count; ++i) {
    statements.push_back(u16(statementOf(i)));
    records.push_back(store_record::encode(std::u16string_view(statements.back())));
  }
  const std::string rawPath = folder + "/raw_store.sql";

  std::vector<double> storeRate, rawRate, ratioStore, replayRate, aRate, bRate, ratioReplay;
  std::vector<double> keepStoreRate, keepStoreRatio, keepReplayRate, keepReplayRatio;
  bool complete = true;
  for (int r = 0; r < rounds; ++r) {
    double tStore = 0, tRaw = 0, tKeepStore = 0;
    for (int k = 0; k < 3; ++k) {
      // Rotates the order: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0. Each value occurs once per
      // round, so all three times are set before they are divided by. 0 is the emptied store, 1
      // the raw file and 2 the kept store.
      const int v = (k + r) % 3;
      if (v == 0 || v == 2) {
        ConfigDbTask* into = v == 0 ? task.get() : kept.get();
        const double t0 = seconds();
        for (const auto& s : statements) {
          if (storeStatement(into, s.c_str()) != 1) throw std::runtime_error("store failed");
        }
        (v == 0 ? tStore : tKeepStore) = seconds() - t0;
      } else {
        // Mode "wb" truncates, so the raw file starts empty in every round; opening it is not
        // timed.
        std::FILE* f = std::fopen(rawPath.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot open " + rawPath);
        const double t0 = seconds();
        for (const auto& rec : records) {
          // The position is already at the end after the previous write; the seek is there for its
          // cost per record. fflush hands the bytes to the operating system without forcing them
          // to disk.
          std::fseek(f, 0, SEEK_END);
          if (std::fwrite(rec.data(), 1, rec.size(), f) != rec.size()) throw std::runtime_error("write");
          std::fflush(f);
        }
        tRaw = seconds() - t0;
        std::fclose(f);
      }
    }
    storeRate.push_back(count / tStore);
    rawRate.push_back(count / tRaw);
    // A ratio of times, so above 1 means the store is slower: 2000 statements in 0.02 s against
    // 0.01 s give 100000/s, 200000/s and a ratio of 2.
    ratioStore.push_back(tStore / tRaw);
    keepStoreRate.push_back(count / tKeepStore);
    keepStoreRatio.push_back(tKeepStore / tStore);

    // Replay the stored statements, then the raw loops with the same texts.
    double tReplay = 0, tA = 0, tB = 0, tKeepReplay = 0;
    for (int k = 0; k < 4; ++k) {
      // Each variant starts from an empty table, otherwise the row count below would include the
      // rows of the one before. Clearing happens before the clock starts.
      admin.exec(clear);
      const int v = (k + r) % 4;
      const double t0 = seconds();
      if (v == 0 || v == 3) {
        ConfigDbTask* from = v == 0 ? task.get() : kept.get();
        Connection* link = from->getStoreConnection();
        if (link->connect() != 1) throw std::runtime_error("store connection");
        if (from->initStoreConnection() != 1) throw std::runtime_error("store connection init");
        // A second clock start, taken once the link is connected and initialised, so that a replay
        // is compared with raw loops whose connection is already open.
        const double t1 = seconds();
        if (replayStoredStatements(from) != 1) throw std::runtime_error("replay failed");
        (v == 0 ? tReplay : tKeepReplay) = seconds() - t1;
        link->disconnect();
      } else if (v == 1) {
        for (const auto& s : statements) {
          if (!raw.executeAddonWay(s)) throw std::runtime_error(raw.lastError());
        }
        // This time is the base of the replay ratio; the direct loop's time is only reported as a
        // rate.
        tA = seconds() - t0;
      } else {
        for (const auto& s : statements) {
          if (!raw.executeDirect(s)) throw std::runtime_error(raw.lastError());
        }
        tB = seconds() - t0;
      }
      // A lost or doubled statement changes the count. The flag stays false from then on, but the
      // remaining rounds still run.
      if (admin.queryNumber(std::string("SELECT COUNT(*) FROM ") + kTable) !=
          static_cast<long long>(count)) {
        complete = false;
      }
    }
    replayRate.push_back(count / tReplay);
    aRate.push_back(count / tA);
    bRate.push_back(count / tB);
    ratioReplay.push_back(tReplay / tA);
    keepReplayRate.push_back(count / tKeepReplay);
    keepReplayRatio.push_back(tKeepReplay / tReplay);
    // The row count proves what reached the table, this proves the files were drained; leftovers
    // would be replayed again in the next round.
    if (pendingStoredStatements(task.get()) != 0) complete = false;
    if (pendingStoredStatements(kept.get()) != 0) complete = false;
  }
  const std::string per =
      std::to_string(count) + " statements x " + std::to_string(rounds) + " rounds, median";
  emit(section, "storeStatement (append, flush, trace)", median(storeRate), "statements/s", per);
  emit(section, "raw fwrite+fflush of the same bytes", median(rawRate), "statements/s", per);
  // The median of the per-round ratios, which need not equal the quotient of the two median rates
  // above.
  emit(section, "time ratio store/raw", median(ratioStore), "");
  emit(section, "replay of the store file", median(replayRate), "statements/s",
       "connect and init not timed");
  emit(section, "(a) raw ODBC, same statements", median(aRate), "statements/s", per);
  emit(section, "(b) raw ODBC, execute directly", median(bRate), "statements/s", per);
  emit(section, "time ratio replay/(a)", median(ratioReplay), "");
  emit(section, "storeStatement, store kept (KEEP)", median(keepStoreRate), "statements/s", per);
  emit(section, "time ratio store KEEP/without", median(keepStoreRatio), "");
  emit(section, "replay, store kept (position per record)", median(keepReplayRate),
       "statements/s", "connect and init not timed");
  emit(section, "time ratio replay KEEP/without", median(keepReplayRatio), "");
  emitText(section, "every statement replayed, file emptied", complete ? "yes" : "NO");

  // The tasks go first, while their sources and the host table are still installed. The table
  // belongs to a local object, so its pointer is cleared before returning, and the folder goes
  // last.
  task.reset();
  kept.reset();
  ConfigDbTask::setStoreMaximumSource(nullptr);
  ConfigDbTask::setStoreKeepSource(nullptr);
  setHostTable(nullptr);
  std::filesystem::remove_all(folder);
  return complete ? 0 : 1;
}

}  // namespace
}  // namespace octdb::bench

int main(int argc, char** argv) {
  using namespace octdb::bench;
  Db db = Db::kSqlite;
  uint64_t count = 2000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    // An unknown database name does not continue; it falls through to the usage message and exit
    // code 2.
    if (k == "--db" && parseDb(v, &db)) continue;
    if (k == "--count") {
      count = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--rounds") {
      rounds = std::atoi(v.c_str());
    } else {
      std::cerr << "usage: octdb_bench_store [--db sqlite|pg] [--count N] [--rounds R]\n";
      return 2;
    }
  }
  // Exit code 1 covers both an exception and a run whose counts did not match.
  try {
    return run(db, count, rounds);
  } catch (const std::exception& e) {
    std::cerr << "octdb_bench_store: " << e.what() << "\n";
    return 1;
  }
}

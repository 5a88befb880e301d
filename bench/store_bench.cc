// Store-and-forward: how fast statements go into a task's store file, against
// a raw loop that appends and flushes the same bytes, and how fast a replay
// gets them into the database, against raw ODBC loops executing the same
// statements.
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

uint32_t unlimited() { return 0xFFFFFFFFu; }

const char* const kTable = "octdb_bench_rows";

std::string statementOf(uint64_t i) {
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

  RawConnection admin;
  admin.connect(connectionText(db), initStatement(db));
  if (db == Db::kSqlite) admin.exec("PRAGMA journal_mode=WAL");
  admin.exec(std::string("DROP TABLE ") + kTable, true);
  admin.exec(std::string("CREATE TABLE ") + kTable +
             " (v DOUBLE PRECISION, q INTEGER, qt VARCHAR(64), ts " +
             (db == Db::kPostgreSql ? "TIMESTAMP(3)" : "VARCHAR(32)") + ")");
  const std::string clear = db == Db::kPostgreSql ? std::string("TRUNCATE ") + kTable
                                                  : std::string("DELETE FROM ") + kTable;
  RawConnection raw;
  raw.connect(connectionText(db), initStatement(db));

  KelCmnRef<ConfigDbTask> task(new ConfigDbTask());
  task->setName(OCT_T("S"));
  if (db == Db::kSqlite) {
    task->setType(OCT_T("DSN"));
    task->setDatabase(OCT_T("octdb_bench"));
  } else {
    task->setType(u16(env.pgDriver).c_str());
    task->setServer(u16(env.pgSocketDir).c_str());
    task->setDatabase(u16(env.database).c_str());
    task->setUser(u16(env.user).c_str());
    task->setPassword(u16(env.password).c_str());
  }
  task->setInitString(u16(initStatement(db)).c_str());
  task->setValidated(1);
  if (task->connectDatabase() != 1) throw std::runtime_error("connectDatabase failed");
  prepareStoreFile(task.get());
  Connection* store = task->getStoreConnection();
  if (store == nullptr) throw std::runtime_error("no store-command connection");

  std::vector<std::u16string> statements;
  std::vector<std::string> records;
  for (uint64_t i = 0; i < count; ++i) {
    statements.push_back(u16(statementOf(i)));
    records.push_back(store_record::encode(std::u16string_view(statements.back())));
  }
  const std::string rawPath = folder + "/raw_store.sql";

  std::vector<double> storeRate, rawRate, ratioStore, replayRate, aRate, bRate, ratioReplay;
  bool complete = true;
  for (int r = 0; r < rounds; ++r) {
    double tStore = 0, tRaw = 0;
    for (int k = 0; k < 2; ++k) {
      if ((k + r) % 2 == 0) {
        const double t0 = seconds();
        for (const auto& s : statements) {
          if (storeStatement(task.get(), s.c_str()) != 1) throw std::runtime_error("store failed");
        }
        tStore = seconds() - t0;
      } else {
        std::FILE* f = std::fopen(rawPath.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot open " + rawPath);
        const double t0 = seconds();
        for (const auto& rec : records) {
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
    ratioStore.push_back(tStore / tRaw);

    // Replay the stored statements, then the raw loops with the same texts.
    double tReplay = 0, tA = 0, tB = 0;
    for (int k = 0; k < 3; ++k) {
      admin.exec(clear);
      const int v = (k + r) % 3;
      const double t0 = seconds();
      if (v == 0) {
        if (store->connect() != 1) throw std::runtime_error("store connection");
        if (task->initStoreConnection() != 1) throw std::runtime_error("store connection init");
        const double t1 = seconds();
        if (replayStoredStatements(task.get()) != 1) throw std::runtime_error("replay failed");
        tReplay = seconds() - t1;
        store->disconnect();
      } else if (v == 1) {
        for (const auto& s : statements) {
          if (!raw.executeAddonWay(s)) throw std::runtime_error(raw.lastError());
        }
        tA = seconds() - t0;
      } else {
        for (const auto& s : statements) {
          if (!raw.executeDirect(s)) throw std::runtime_error(raw.lastError());
        }
        tB = seconds() - t0;
      }
      if (admin.queryNumber(std::string("SELECT COUNT(*) FROM ") + kTable) !=
          static_cast<long long>(count)) {
        complete = false;
      }
    }
    replayRate.push_back(count / tReplay);
    aRate.push_back(count / tA);
    bRate.push_back(count / tB);
    ratioReplay.push_back(tReplay / tA);
    if (pendingStoredStatements(task.get()) != 0) complete = false;
  }
  const std::string per =
      std::to_string(count) + " statements x " + std::to_string(rounds) + " rounds, median";
  emit(section, "storeStatement (append, flush, trace)", median(storeRate), "statements/s", per);
  emit(section, "raw fwrite+fflush of the same bytes", median(rawRate), "statements/s", per);
  emit(section, "time ratio store/raw", median(ratioStore), "");
  emit(section, "replay of the store file", median(replayRate), "statements/s",
       "connect and init not timed");
  emit(section, "(a) raw ODBC, same statements", median(aRate), "statements/s", per);
  emit(section, "(b) raw ODBC, execute directly", median(bRate), "statements/s", per);
  emit(section, "time ratio replay/(a)", median(ratioReplay), "");
  emitText(section, "every statement replayed, file emptied", complete ? "yes" : "NO");

  task.reset();
  ConfigDbTask::setStoreMaximumSource(nullptr);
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
  try {
    return run(db, count, rounds);
  } catch (const std::exception& e) {
    std::cerr << "octdb_bench_store: " << e.what() << "\n";
    return 1;
  }
}

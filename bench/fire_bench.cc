// Fire to row, and the scale series: the add-on driven only through its
// five exports (the shared library), side by side with raw ODBC loops on the
// same driver with the same statement texts, and with a pyodbc script.
//
//   octdb_bench_fire fire --db sqlite|pg --count N --rounds R --script F
//   octdb_bench_fire placeholders --db D --firings N --rounds R [--width W]
//   octdb_bench_fire fanout --db D --statements N --max M [--entries E]
//   octdb_bench_fire tasks --db D --firings N --max M
//   octdb_bench_fire memory --db D --firings N
//
// Each round runs every variant once, in an order that rotates from round
// to round; the figures are medians over the rounds and every ratio is
// formed within one round, so that the noise of a shared machine cancels as
// far as it can. Nothing is compared with a limit: the program reports.
//
// --only V runs one variant (0 the add-on, 1 the raw loop (a); fire also
// 2 (b) and 3 the script), --width W one statement width of placeholders and
// --entries E one group size of fanout: scripts/bench --instructions counts
// them one at a time with callgrind. Every mode still checks its rows and
// statement texts then.

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "octdb/octdb.h"

namespace octdb::bench {
namespace {

struct Options {
  std::string mode;
  Db db = Db::kSqlite;
  uint64_t count = 2000;
  int rounds = 3;
  uint64_t max = 0;
  std::string script;
  std::string python = "/usr/bin/python3";
  int only = -1;  // run one variant only (for profiling): 0 add-on, 1 (a), 2 (b)
  int width = 0;         // placeholders: this width only
  uint64_t entries = 0;  // fanout: this group size only
};

const char* const kTable = "octdb_bench_rows";

// The template of the fire-to-row action: value, quality, quality text and
// timestamp of item I1.
std::string rowTemplate(const std::string& item) {
  const std::string p = "%" + item + "-%#";
  return std::string("INSERT INTO ") + kTable +
         " (v, q, qt, ts) VALUES (#%-ItemValue" + p + ", #%-ItemQuality" + p +
         ", '#%-ItemQualityString" + p + "', '#%-ItemTimestampMS" + p + "')";
}

// The same statement as the add-on renders it for firing i.
std::string rowStatement(uint64_t i) {
  return std::string("INSERT INTO ") + kTable + " (v, q, qt, ts) VALUES (" +
         valueText(i) + ", " + std::to_string(qualityOf(i)) + ", '" +
         qualityTextOf(i) + "', '" + timestampText(i) + "')";
}

std::string settingsLines() {
  return "SQL_TIMESTAMPFORMAT\tYYYY-mm-dd HH:MM:SS.FFF\nTIMEFORMAT_STORE\tutc\n";
}

std::string createRowTable(Db db) {
  return std::string("CREATE TABLE ") + kTable + " (v DOUBLE PRECISION, q INTEGER, qt VARCHAR(64), ts " +
         (db == Db::kPostgreSql ? "TIMESTAMP(3)" : "VARCHAR(32)") + ")";
}

std::string clearTable(Db db, const std::string& table) {
  return db == Db::kPostgreSql ? "TRUNCATE " + table : "DELETE FROM " + table;
}

// The set-up connection: WAL for the SQLite file (a property of the file),
// a fresh table.
void prepareDatabase(Db db, RawConnection* admin, const std::string& table,
                     const std::string& create) {
  admin->connect(connectionText(db), initStatement(db));
  if (db == Db::kSqlite) admin->exec("PRAGMA journal_mode=WAL");
  admin->exec("DROP TABLE " + table, true);
  admin->exec(create);
}

// One initialised period of the add-on with a BenchHost.
class Addon {
 public:
  Addon() {
    if (OCTInitialize(&host_.table()) != OCT_OK) throw std::runtime_error("OCTInitialize");
  }
  ~Addon() { OCTTerminate(); }

  BenchHost& host() { return host_; }

  // A host task: its configuration text and triggers (key, text, item);
  // gives the slot.
  uint32_t addTask(const std::string& config,
                   const std::vector<std::pair<uint32_t, std::string>>& triggers,
                   size_t item) {
    auto task = std::make_unique<Task>();
    task->config = u16(config);
    for (const auto& t : triggers) task->texts.push_back(u16(t.second));
    for (size_t i = 0; i < triggers.size(); ++i) {
      task->defs.push_back(OCTTriggerDef{triggers[i].first, task->texts[i].c_str(),
                                         host_.itemRecord(item)});
    }
    task->keys.resize(triggers.size());
    task->refs.resize(1);
    task->items.push_back(*host_.itemRecord(item));
    uint32_t* keys = task->keys.data();
    OCTItem** refs = task->refs.data();
    uint32_t slot = 0;
    const OCTRESULT rc =
        OCTAddTask(reinterpret_cast<OCTHANDLE>(static_cast<uintptr_t>(tasks_.size() + 1)),
                   task->config.c_str(), static_cast<uint32_t>(task->defs.size()),
                   task->defs.data(), 1, task->items.data(), &slot, &keys, &refs);
    if (rc != OCT_OK) throw std::runtime_error("OCTAddTask failed");
    tasks_.push_back(std::move(task));
    return slot;
  }

  // Sets item's value for firing i and fires.
  void fire(uint32_t slot, uint32_t key, size_t item, uint64_t i) {
    host_.setValue(item, valueOf(i), qualityOf(i), timestampOf(i));
    OCTFireTrigger(slot, key, &record_);
  }
  void fireOnly(uint32_t slot, uint32_t key) { OCTFireTrigger(slot, key, &record_); }

  void setChanged(size_t item) {
    changedItem_ = *host_.itemRecord(item);
    changedValue_.value = &changedVariant_;
    VariantInit(&changedVariant_);
    changed_.count = 1;
    changed_.items = &changedItem_;
    changed_.values = &changedValue_;
    changed_.reserved = &changedReserved_;
    record_.dataChanged = &changed_;
  }

 private:
  struct Task {
    std::u16string config;
    std::vector<std::u16string> texts;
    std::vector<OCTTriggerDef> defs;
    std::vector<uint32_t> keys;
    std::vector<OCTItem*> refs;
    std::vector<OCTItem> items;
  };
  BenchHost host_;
  std::vector<std::unique_ptr<Task>> tasks_;
  OCTTriggerRecord record_{};
  OCTItemValues changed_{};
  OCTItem changedItem_{};
  OCTItemValue changedValue_{};
  VARIANT changedVariant_{};
  uint32_t changedReserved_ = 0;
};

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the pyodbc script for count statements; gives the seconds of its
// loop and its first statement.
double runScript(const Options& o, uint64_t count, std::string* first) {
  const std::string command =
      shellQuote(o.python) + " " + shellQuote(o.script) + " --connect " +
      shellQuote(connectionText(o.db)) + " --init " + shellQuote(initStatement(o.db)) +
      " --template " + shellQuote(rowTemplate("I1")) + " --count " +
      std::to_string(count);
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot start the script");
  char line[4096];
  double elapsed = -1;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.rfind("ELAPSED ", 0) == 0) elapsed = std::atof(l.c_str() + 8);
    if (l.rfind("FIRST ", 0) == 0 && first != nullptr) *first = l.substr(6);
  }
  const int status = pclose(p);
  if (status != 0 || elapsed < 0) throw std::runtime_error("the pyodbc script failed");
  return elapsed;
}

// ---- fire to row -------------------------------------------------------------

int fireToRow(const Options& o) {
  setUpEnvironment();
  const std::string section = std::string("fire to row, ") + dbName(o.db);
  RawConnection admin;
  prepareDatabase(o.db, &admin, kTable, createRowTable(o.db));
  RawConnection raw;
  raw.connect(connectionText(o.db), initStatement(o.db));

  std::vector<std::u16string> statements;
  statements.reserve(o.count);
  for (uint64_t i = 0; i < o.count; ++i) statements.push_back(u16(rowStatement(i)));

  Addon addon;
  const size_t item = addon.host().addItem("I1");
  addon.setChanged(item);
  const uint32_t slot = addon.addTask(
      settingsLines() + dbLine(o.db, "B") + initLine(o.db, "B"),
      {{1, "SQL\t\tB\t" + rowTemplate("I1") + "\n"}}, item);

  // The texts must agree: the add-on's first statements against the raw
  // loops' and the script's.
  admin.exec(clearTable(o.db, kTable));
  addon.host().setCapture(true);
  for (uint64_t i = 0; i < 3 && i < o.count; ++i) addon.fire(slot, 1, item, i);
  addon.host().setCapture(false);
  const std::vector<std::string> seen = addon.host().captured();
  bool same = seen.size() == std::min<uint64_t>(3, o.count);
  for (size_t i = 0; same && i < seen.size(); ++i) same = seen[i] == rowStatement(i);
  std::string scriptFirst;
  if (!o.script.empty()) runScript(o, 1, &scriptFirst);
  const bool scriptSame = o.script.empty() || scriptFirst == rowStatement(0);
  if (!same || !scriptSame) {
    std::cerr << "statement texts differ:\n  add-on: " << (seen.empty() ? "(none)" : seen[0])
              << "\n  raw:    " << rowStatement(0) << "\n  script: " << scriptFirst << "\n";
  }
  emitText(section, "statement texts add-on = raw = script",
           same && scriptSame ? "identical" : "DIFFERENT", rowStatement(0));

  enum Variant { kAddon, kPrepared, kDirect, kScript, kVariants };
  const char* names[kVariants] = {"add-on through the exports",
                                  "(a) raw ODBC, alloc+prepare+execute per statement",
                                  "(b) raw ODBC, execute directly on one handle",
                                  "(c) Python pyodbc script"};
  std::vector<double> rate[kVariants];
  std::vector<double> ratioA, ratioC, ratioB;
  const uint64_t tracesBefore = addon.host().traces();
  uint64_t addonFirings = 0;
  bool rowsOk = true;
  for (int r = 0; r < o.rounds; ++r) {
    double secs[kVariants] = {0, 0, 0, 0};
    for (int k = 0; k < kVariants; ++k) {
      const int v = (k + r) % kVariants;
      if (v == kScript && o.script.empty()) continue;
      if (o.only >= 0 && v != o.only) continue;
      admin.exec(clearTable(o.db, kTable));
      const double t0 = seconds();
      switch (v) {
        case kAddon:
          for (uint64_t i = 0; i < o.count; ++i) addon.fire(slot, 1, item, i);
          addonFirings += o.count;
          break;
        case kPrepared:
          for (const auto& s : statements) {
            if (!raw.executeAddonWay(s)) throw std::runtime_error(raw.lastError());
          }
          break;
        case kDirect:
          for (const auto& s : statements) {
            if (!raw.executeDirect(s)) throw std::runtime_error(raw.lastError());
          }
          break;
        case kScript:
          break;
      }
      secs[v] = v == kScript ? runScript(o, o.count, nullptr) : seconds() - t0;
      const long long rows = admin.queryNumber(std::string("SELECT COUNT(*) FROM ") + kTable);
      if (rows != static_cast<long long>(o.count)) {
        rowsOk = false;
        std::cerr << names[v] << ": " << rows << " rows instead of " << o.count << "\n";
      }
    }
    for (int v = 0; v < kVariants; ++v) {
      if (secs[v] > 0) rate[v].push_back(static_cast<double>(o.count) / secs[v]);
    }
    if (o.only >= 0) continue;
    ratioA.push_back(secs[kAddon] / secs[kPrepared]);
    ratioB.push_back(secs[kAddon] / secs[kDirect]);
    if (secs[kScript] > 0) ratioC.push_back(secs[kAddon] / secs[kScript]);
  }
  const std::string per = std::to_string(o.count) + " statements x " + std::to_string(o.rounds) +
                          " rounds, median";
  for (int v = 0; v < kVariants; ++v) {
    if (!rate[v].empty()) emit(section, names[v], median(rate[v]), "statements/s", per);
  }
  auto range = [](const std::vector<double>& v) {
    char b[96];
    std::snprintf(b, sizeof b, "rounds %.3f..%.3f",
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return std::string(b);
  };
  if (ratioA.empty()) return 0;
  emit(section, "time ratio add-on/(a)", median(ratioA), "", range(ratioA));
  emit(section, "time ratio add-on/(b)", median(ratioB), "", range(ratioB));
  if (!ratioC.empty()) emit(section, "time ratio add-on/(c)", median(ratioC), "", range(ratioC));
  emit(section, "add-on cost above (a)",
       (median(ratioA) - 1) * 1e6 / median(rate[kPrepared]), "us/statement",
       "(ratio-1) x (a)'s time");
  emit(section, "host traces per firing",
       static_cast<double>(addon.host().traces() - tracesBefore) /
           static_cast<double>(addonFirings),
       "", "every trace is formatted by the add-on");
  emitText(section, "rows written by every variant", rowsOk ? "all" : "MISSING ROWS");
  return rowsOk && same && scriptSame ? 0 : 1;
}

// ---- scale: placeholders --------------------------------------------------------

int placeholders(const Options& o) {
  setUpEnvironment();
  const char* section = "scale: placeholders per statement";
  const std::string table = "octdb_bench_wide";
  std::string create = "CREATE TABLE " + table + " (";
  for (int c = 1; c <= 64; ++c) create += (c > 1 ? ", c" : "c") + std::to_string(c) + " DOUBLE PRECISION";
  create += ")";
  RawConnection admin;
  prepareDatabase(o.db, &admin, table, create);
  RawConnection raw;
  raw.connect(connectionText(o.db), initStatement(o.db));

  Addon addon;
  std::vector<size_t> items;
  for (int c = 1; c <= 64; ++c) items.push_back(addon.host().addItem("I" + std::to_string(c)));
  addon.setChanged(items[0]);
  // --width W: that width alone (with --only, one variant: callgrind counts
  // one width at a time).
  const std::vector<int> widths =
      o.width > 0 ? std::vector<int>{o.width} : std::vector<int>{1, 2, 4, 8, 16, 32, 64};
  std::vector<std::pair<uint32_t, std::string>> triggers;
  std::vector<std::vector<std::u16string>> statements(widths.size());
  for (size_t w = 0; w < widths.size(); ++w) {
    std::string columns, values;
    for (int c = 1; c <= widths[w]; ++c) {
      columns += (c > 1 ? ", c" : "c") + std::to_string(c);
      values += (c > 1 ? ", " : "") + std::string("#%-ItemValue%I") + std::to_string(c) + "-%#";
    }
    triggers.push_back({static_cast<uint32_t>(w + 1),
                        "SQL\t\tB\tINSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")\n"});
    for (uint64_t i = 0; i < o.count; ++i) {
      std::string v;
      for (int c = 1; c <= widths[w]; ++c) v += (c > 1 ? ", " : "") + valueText(i + c);
      statements[w].push_back(u16("INSERT INTO " + table + " (" + columns + ") VALUES (" + v + ")"));
    }
  }
  const uint32_t slot =
      addon.addTask(settingsLines() + dbLine(o.db, "B") + initLine(o.db, "B"), triggers, items[0]);

  // Firing i at width index w: the values of its items, then the trigger.
  auto fire = [&](size_t w, uint64_t i) {
    for (int c = 1; c <= widths[w]; ++c) {
      addon.host().setValue(items[c - 1], valueOf(i + c), 192, timestampOf(i));
    }
    addon.fireOnly(slot, static_cast<uint32_t>(w + 1));
  };

  // The texts must agree: the add-on's first statement at every width
  // against the raw loop's. A trace line holds 399 characters: where it cuts
  // a wide statement, its text must be the raw one's beginning, and the row
  // it wrote must hold every value (4 x their sum is 1 + 2 + ... + W).
  const size_t traceRoom = 399 - std::strlen("ConnectionManager: Executed statement: ");
  bool same = true;
  for (size_t w = 0; w < widths.size(); ++w) {
    admin.exec(clearTable(o.db, table));
    addon.host().setCapture(true);
    fire(w, 0);
    addon.host().setCapture(false);
    const std::vector<std::string> seen = addon.host().captured();
    const std::string expected = utf8(statements[w][0]);
    bool ok = seen.size() == 1 &&
              (seen[0] == expected ||
               (seen[0].size() == traceRoom && expected.compare(0, traceRoom, seen[0]) == 0));
    std::string sum;
    for (int c = 1; c <= widths[w]; ++c) sum += (c > 1 ? " + c" : "c") + std::to_string(c);
    const long long values = admin.queryNumber("SELECT CAST(4 * (" + sum + ") AS INTEGER) FROM " + table);
    ok = ok && values == static_cast<long long>(widths[w]) * (widths[w] + 1) / 2;
    if (!ok) {
      same = false;
      std::cerr << widths[w] << " placeholders, statement texts differ:\n  add-on: "
                << (seen.empty() ? "(none)" : seen[0]) << "\n  raw:    " << expected
                << "\n  4 x the sum of the row's values: " << values << "\n";
    }
  }
  emitText(section, "statement texts add-on = raw", same ? "identical" : "DIFFERENT",
           utf8(statements[0][0]));

  bool rowsOk = true;
  std::vector<double> extra;
  for (size_t w = 0; w < widths.size(); ++w) {
    std::vector<double> a, b, d;
    for (int r = 0; r < o.rounds; ++r) {
      double tAddon = 0, tRaw = 0;
      for (int k = 0; k < 2; ++k) {
        const bool isAddon = (k + r) % 2 == 0;
        if (o.only >= 0 && isAddon != (o.only == 0)) continue;
        admin.exec(clearTable(o.db, table));
        const double t0 = seconds();
        if (isAddon) {
          for (uint64_t i = 0; i < o.count; ++i) fire(w, i);
          tAddon = seconds() - t0;
        } else {
          for (const auto& s : statements[w]) {
            if (!raw.executeAddonWay(s)) throw std::runtime_error(raw.lastError());
          }
          tRaw = seconds() - t0;
        }
        const long long rows = admin.queryNumber("SELECT COUNT(*) FROM " + table);
        if (rows != static_cast<long long>(o.count)) {
          rowsOk = false;
          std::cerr << widths[w] << " placeholders, " << (isAddon ? "add-on" : "raw loop (a)")
                    << ": " << rows << " rows instead of " << o.count << "\n";
        }
      }
      a.push_back(tAddon * 1e6 / o.count);
      b.push_back(tRaw * 1e6 / o.count);
      d.push_back((tAddon - tRaw) * 1e6 / o.count);
    }
    const double mA = median(a), mB = median(b), mD = median(d);
    if (o.only >= 0) {
      emit(section,
           std::to_string(widths[w]) + " placeholders: " +
               (o.only == 0 ? "add-on" : "raw loop (a)") + " per firing",
           o.only == 0 ? mA : mB, "us", "one variant only");
      continue;
    }
    extra.push_back(mD);
    char note[160];
    std::snprintf(note, sizeof note, "(a) %.1f us; add-on above (a) %.2f us = %.3f us/placeholder",
                  mB, mD, mD / widths[w]);
    emit(section, std::to_string(widths[w]) + " placeholders: add-on per firing", mA, "us", note);
  }
  // Linearity: the add-on's own cost per placeholder at 64 against at 8.
  if (extra.size() == 7) {
    const double at8 = extra[3] / 8, at64 = extra[6] / 64;
    emit(section, "add-on cost per placeholder, 64 vs 8", at64 / at8, "x",
         "1 = linear; above 1 = worse than linear");
  }
  emitText(section, "rows written by every variant", rowsOk ? "all" : "MISSING ROWS");
  return rowsOk && same ? 0 : 1;
}

// ---- scale: fan-out ---------------------------------------------------------------

int fanOut(const Options& o) {
  setUpEnvironment();
  const char* section = "scale: fan-out entries per firing";
  RawConnection admin;
  prepareDatabase(o.db, &admin, kTable, createRowTable(o.db));
  RawConnection raw;
  raw.connect(connectionText(o.db), initStatement(o.db));

  // --entries N: that group size alone (with --only, one variant: callgrind
  // counts one size at a time); otherwise 1, 10, ... up to --max.
  const uint64_t maxEntries = o.entries > 0 ? o.entries : o.max > 0 ? o.max : 10000;
  Addon addon;
  std::vector<size_t> items;
  for (uint64_t e = 0; e < maxEntries; ++e) {
    items.push_back(addon.host().addItem("F" + std::to_string(e)));
    addon.host().setValue(items.back(), valueOf(e), qualityOf(e), timestampOf(e));
  }
  addon.setChanged(items[0]);
  std::vector<uint64_t> sizes;
  if (o.entries > 0) {
    sizes.push_back(o.entries);
  } else {
    for (uint64_t n = 1; n <= maxEntries; n *= 10) sizes.push_back(n);
  }
  std::vector<std::pair<uint32_t, std::string>> triggers;
  for (size_t s = 0; s < sizes.size(); ++s) {
    const std::string group = "G" + std::to_string(sizes[s]);
    addon.host().setGroup(group, std::vector<size_t>(items.begin(), items.begin() + sizes[s]), 1);
    triggers.push_back({static_cast<uint32_t>(s + 1), "SQL\t\tB\t" + rowTemplate(group) + "\n"});
  }
  const uint32_t slot =
      addon.addTask(settingsLines() + dbLine(o.db, "B") + initLine(o.db, "B"), triggers, items[0]);
  std::vector<std::u16string> statements;
  for (uint64_t e = 0; e < maxEntries; ++e) statements.push_back(u16(rowStatement(e)));

  // The texts must agree: one firing of every group against the statements
  // the raw loop executes for it, entry by entry.
  bool same = true;
  for (size_t s = 0; s < sizes.size(); ++s) {
    addon.host().setCapture(true);
    addon.fireOnly(slot, static_cast<uint32_t>(s + 1));
    addon.host().setCapture(false);
    const std::vector<std::string> seen = addon.host().captured();
    bool ok = seen.size() == sizes[s];
    for (size_t e = 0; ok && e < seen.size(); ++e) ok = seen[e] == rowStatement(e);
    if (!ok) {
      same = false;
      std::cerr << sizes[s] << " entries: " << seen.size() << " statements, first: "
                << (seen.empty() ? "(none)" : seen[0]) << "\n  raw: " << rowStatement(0) << "\n";
    }
  }
  emitText(section, "statement texts add-on = raw", same ? "identical" : "DIFFERENT",
           rowStatement(0));

  const bool runAddon = o.only != 1, runRaw = o.only != 0;
  bool rowsOk = true;
  std::vector<double> extraPerEntry;
  for (size_t s = 0; s < sizes.size(); ++s) {
    const uint64_t n = sizes[s];
    const uint64_t firings = std::max<uint64_t>(1, o.count / n);
    const double total = static_cast<double>(firings * n);
    // Runs one variant; gives its seconds and checks its rows.
    auto timed = [&](bool isAddon) {
      admin.exec(clearTable(o.db, kTable));
      const double t0 = seconds();
      for (uint64_t f = 0; f < firings; ++f) {
        if (isAddon) {
          addon.fireOnly(slot, static_cast<uint32_t>(s + 1));
        } else {
          for (uint64_t e = 0; e < n; ++e) {
            if (!raw.executeAddonWay(statements[e])) throw std::runtime_error(raw.lastError());
          }
        }
      }
      const double secs = seconds() - t0;
      const long long rows = admin.queryNumber(std::string("SELECT COUNT(*) FROM ") + kTable);
      if (rows != static_cast<long long>(total)) {
        rowsOk = false;
        std::cerr << n << " entries, " << (isAddon ? "add-on" : "raw loop (a)") << ": " << rows
                  << " rows instead of " << total << "\n";
      }
      return secs;
    };
    const double tAddon = runAddon ? timed(true) : 0;
    const double tRaw = runRaw ? timed(false) : 0;
    const double perEntry = tAddon * 1e6 / total, rawEntry = tRaw * 1e6 / total;
    if (o.only >= 0) {
      emit(section,
           std::to_string(n) + " entries: " + (runAddon ? "add-on" : "raw loop (a)") + " per entry",
           runAddon ? perEntry : rawEntry, "us",
           std::to_string(firings) + " firing(s); one variant only");
      continue;
    }
    extraPerEntry.push_back(perEntry - rawEntry);
    char note[200];
    std::snprintf(note, sizeof note,
                  "%llu firing(s); %.0f us per firing; (a) %.1f us/statement; add-on above (a) %.2f us",
                  static_cast<unsigned long long>(firings), tAddon * 1e6 / firings, rawEntry,
                  perEntry - rawEntry);
    emit(section, std::to_string(n) + " entries: add-on per entry", perEntry, "us", note);
  }
  if (extraPerEntry.size() >= 3) {
    emit(section, "add-on cost per entry, largest vs 10 entries",
         extraPerEntry.back() / extraPerEntry[1], "x", "1 = linear; above 1 = worse than linear");
  }
  emitText(section, "rows written by every variant", rowsOk ? "all" : "MISSING ROWS");
  return rowsOk && same ? 0 : 1;
}

// ---- scale: tasks -----------------------------------------------------------------

int tasks(const Options& o) {
  setUpEnvironment();
  const char* section = "scale: host tasks";
  RawConnection admin;
  prepareDatabase(o.db, &admin, kTable, createRowTable(o.db));
  const uint64_t maxTasks = o.max > 0 ? std::min<uint64_t>(o.max, 256) : 256;
  std::vector<uint64_t> counts;
  for (uint64_t t = 1; t < maxTasks; t *= 4) counts.push_back(t);
  counts.push_back(maxTasks);
  double first = 0;
  for (uint64_t taskCount : counts) {
    admin.exec(clearTable(o.db, kTable));
    Addon addon;
    const size_t item = addon.host().addItem("I1");
    addon.setChanged(item);
    std::vector<uint32_t> slots;
    const double a0 = seconds();
    for (uint64_t t = 0; t < taskCount; ++t) {
      // The first task defines the database task; every task has a trigger
      // whose action writes through it.
      const std::string config =
          t == 0 ? settingsLines() + dbLine(o.db, "B") + initLine(o.db, "B") : settingsLines();
      slots.push_back(addon.addTask(
          config, {{static_cast<uint32_t>(t + 1), "SQL\t\tB\t" + rowTemplate("I1") + "\n"}}, item));
    }
    const double addSecs = seconds() - a0;
    const double t0 = seconds();
    for (uint64_t i = 0; i < o.count; ++i) {
      const size_t t = i % taskCount;
      addon.fire(slots[t], static_cast<uint32_t>(t + 1), item, i);
    }
    const double per = (seconds() - t0) * 1e6 / static_cast<double>(o.count);
    if (first == 0) first = per;
    char note[160];
    std::snprintf(note, sizeof note, "firings spread over the tasks; %.2fx the 1-task cost; adding took %.1f ms",
                  per / first, addSecs * 1e3);
    emit(section, std::to_string(taskCount) + " tasks: per firing", per, "us", note);
  }
  return 0;
}

// ---- memory -------------------------------------------------------------------------

int memory(const Options& o) {
  setUpEnvironment();
  // --only 1: the same statements through the raw loop (a) instead, in a
  // process of its own, for the memory the database side takes by itself.
  const bool raw = o.only == 1;
  const std::string section = raw ? "memory over many statements, raw loop (a)"
                                  : "memory over many firings";
  RawConnection admin;
  prepareDatabase(o.db, &admin, kTable, createRowTable(o.db));
  std::unique_ptr<Addon> addon;
  std::unique_ptr<RawConnection> loop;
  size_t item = 0;
  uint32_t slot = 0;
  if (raw) {
    loop = std::make_unique<RawConnection>();
    loop->connect(connectionText(o.db), initStatement(o.db));
  } else {
    addon = std::make_unique<Addon>();
    item = addon->host().addItem("I1");
    addon->setChanged(item);
    slot = addon->addTask(settingsLines() + dbLine(o.db, "B") + initLine(o.db, "B"),
                          {{1, "SQL\t\tB\t" + rowTemplate("I1") + "\n"}}, item);
  }
  uint64_t next = 1000;
  std::vector<std::pair<uint64_t, long>> marks;
  const double t0 = seconds();
  for (uint64_t i = 0; i < o.count; ++i) {
    if (raw) {
      if (!loop->executeAddonWay(u16(rowStatement(i)))) throw std::runtime_error(loop->lastError());
    } else {
      addon->fire(slot, 1, item, i);
    }
    if (i + 1 == next || i + 1 == o.count) {
      marks.push_back({i + 1, peakRssKiB()});
      emit(section, "peak RSS after " + std::to_string(i + 1) + (raw ? " statements" : " firings"),
           static_cast<double>(marks.back().second), "KiB",
           "current " + std::to_string(currentRssKiB()) + " KiB" +
               (raw ? "" : "; host blocks outstanding " + std::to_string(addon->host().outstanding())));
      next *= 10;
      // Keep the table (and the database's cache) from growing with the run.
      admin.exec(clearTable(o.db, kTable));
    }
  }
  const double secs = seconds() - t0;
  if (marks.size() >= 2) {
    emit(section, "peak RSS growth, first mark to last",
         static_cast<double>(marks.back().second - marks.front().second), "KiB",
         std::to_string(marks.front().first) + " -> " + std::to_string(marks.back().first) +
             ", " + std::to_string(static_cast<long long>(o.count / secs)) + " per second");
  }
  return 0;
}

int usage() {
  std::cerr << "usage: octdb_bench_fire fire|placeholders|fanout|tasks|memory [--db sqlite|pg]"
               " [--count N] [--rounds R] [--max M] [--script F] [--python P] [--only V]"
               " [--width W] [--entries N]\n";
  return 2;
}

}  // namespace
}  // namespace octdb::bench

int main(int argc, char** argv) {
  using namespace octdb::bench;
  Options o;
  if (argc < 2) return usage();
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--db") {
      if (!parseDb(v, &o.db)) return usage();
    } else if (k == "--count" || k == "--firings" || k == "--statements") {
      o.count = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--rounds") {
      o.rounds = std::atoi(v.c_str());
    } else if (k == "--max") {
      o.max = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--script") {
      o.script = v;
    } else if (k == "--only") {
      o.only = std::atoi(v.c_str());
    } else if (k == "--python") {
      o.python = v;
    } else if (k == "--width") {
      o.width = std::atoi(v.c_str());
      if (o.width < 1 || o.width > 64) return usage();
    } else if (k == "--entries") {
      o.entries = std::strtoull(v.c_str(), nullptr, 10);
      if (o.entries == 0) return usage();
    } else {
      return usage();
    }
  }
  if (o.count == 0 || o.rounds < 1) return usage();
  // The scale series have two variants: the add-on and the raw loop (a).
  if ((o.mode == "placeholders" || o.mode == "fanout") && o.only > 1) return usage();
  try {
    if (o.mode == "fire") return fireToRow(o);
    if (o.mode == "placeholders") return placeholders(o);
    if (o.mode == "fanout") return fanOut(o);
    if (o.mode == "tasks") return tasks(o);
    if (o.mode == "memory") return memory(o);
  } catch (const std::exception& e) {
    std::cerr << "octdb_bench_fire: " << e.what() << "\n";
    return 1;
  }
  return usage();
}

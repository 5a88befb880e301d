// End-to-end tests of the add-on through its five exports, as a host drives
// it: the shared library is loaded, the in-process TestHost answers its
// callbacks, and the statements land in real databases (SQLite through a
// data source, PostgreSQL and MariaDB through their drivers), where raw ODBC
// reads them back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "octdb/octdb.h"
#include "testing/db_servers.h"
#include "testing/export_databases.h"
#include "testing/odbc_util.h"
#include "testing/test_env.h"
#include "testing/test_host.h"

namespace octdb {
namespace {

using testing::DbServers;
using testing::OdbcConnection;
using testing::OdbcStatement;
using testing::TestHost;
using testing::toU16;
using testing::toUtf8;

using Rows = std::vector<std::vector<std::string>>;

using Db = testing::TestDb;
using testing::testDbName;

octdb::WString w(const std::string& utf8) { return toU16(utf8); }
std::string u8(const octdb::WString& text) { return toUtf8(text); }

OCTHANDLE handle(uintptr_t value) { return reinterpret_cast<OCTHANDLE>(value); }

// The database line of a task named name, and a raw connection text to the
// same database, on the shared servers.
std::string dbLine(Db db, const std::string& name, bool second = false) {
  return testing::taskDbLine(DbServers::instance(), db, name, second);
}
std::string adminText(Db db, bool second = false) {
  return testing::adminConnectionText(DbServers::instance(), db, second);
}

// The timestamp mask of every test: date, time and milliseconds.
const char* const kMaskLine = "SQL_TIMESTAMPFORMAT\tYYYY-mm-dd HH:MM:SS.FFF\n";

// One host task as OCTAddTask receives it: the configuration text, the
// items and the trigger definitions, with the arrays the add-on fills.
class HostTask {
 public:
  explicit HostTask(const std::string& config) : config_(w(config)) {}

  // An item; empty texts are null in the record. Returns its index.
  size_t item(const std::string& itemId, const std::string& subscription = "") {
    plannedItems_.push_back({text(itemId), text(subscription)});
    return plannedItems_.size() - 1;
  }

  // A trigger of item index (-1: of no item) with its configuration text.
  void trigger(uint32_t key, int itemIndex, const std::string& config) {
    plannedTriggers_.push_back({key, itemIndex, text(config)});
  }

  // withOutputs false passes null for the two output arrays.
  OCTRESULT add(OCTHANDLE taskHandle, uint32_t* slotOut,
                bool withOutputs = true) {
    items_.assign(plannedItems_.size(), OCTItem{});
    for (size_t i = 0; i < plannedItems_.size(); ++i) {
      items_[i].itemId = plannedItems_[i].itemId;
      items_[i].subscriptionItemName = plannedItems_[i].subscription;
    }
    triggers_.clear();
    for (const PlannedTrigger& t : plannedTriggers_) {
      triggers_.push_back(
          {t.key, t.config, t.item >= 0 ? &items_[static_cast<size_t>(t.item)]
                                        : nullptr});
    }
    keys_.assign(triggers_.size(), 0xFFFFFFFFu);
    refs_.assign(items_.size(), nullptr);
    uint32_t* keys = keys_.data();
    OCTItem** refs = refs_.data();
    return OCTAddTask(taskHandle, config_.c_str(),
                      static_cast<uint32_t>(triggers_.size()), triggers_.data(),
                      static_cast<uint32_t>(items_.size()), items_.data(),
                      slotOut, withOutputs ? &keys : nullptr,
                      withOutputs ? &refs : nullptr);
  }

  const std::vector<uint32_t>& keys() const { return keys_; }
  const std::vector<OCTItem*>& refs() const { return refs_; }
  const std::vector<OCTItem>& items() const { return items_; }

 private:
  struct PlannedItem {
    const OCTCHAR* itemId;
    const OCTCHAR* subscription;
  };
  struct PlannedTrigger {
    uint32_t key;
    int item;
    const OCTCHAR* config;
  };

  const OCTCHAR* text(const std::string& utf8) {
    if (utf8.empty()) return nullptr;
    texts_.push_back(w(utf8));
    return texts_.back().c_str();
  }

  octdb::WString config_;
  std::deque<octdb::WString> texts_;
  std::vector<PlannedItem> plannedItems_;
  std::vector<PlannedTrigger> plannedTriggers_;
  std::vector<OCTItem> items_;
  std::vector<OCTTriggerDef> triggers_;
  std::vector<uint32_t> keys_;
  std::vector<OCTItem*> refs_;
};

// The host side of every test: the TestHost, the initialisations it made
// (undone at the end) and the checks on its traces.
class ExportsTestBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DbServers::instance(); }

  void SetUp() override { host_ = std::make_unique<TestHost>(); }

  void TearDown() override {
    while (inits_ > 0) terminate();
    // Every block the host handed out came back, and every block the
    // add-on allocated went back.
    EXPECT_EQ(host_->outstanding(), 0);
    host_.reset();
    for (auto& [text, table] : tables_) {
      OdbcConnection admin;
      if (admin.connect(text).ok()) admin.exec("DROP TABLE " + table);
    }
  }

  void initialize() {
    ASSERT_EQ(OCTInitialize(&host_->table()), OCT_OK);
    ++inits_;
  }
  void terminate() {
    EXPECT_EQ(OCTTerminate(), OCT_OK);
    if (inits_ > 0) --inits_;
  }

  // A table (k, v, q, ts, n) of text columns in the database of text, with
  // a name of this process; dropped at the end.
  std::string createTable(const std::string& adminConnectionText) {
    static int counter = 0;
    const std::string name = "oct_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++counter);
    OdbcConnection admin;
    EXPECT_TRUE(admin.connect(adminConnectionText).ok());
    admin.exec("DROP TABLE " + name);
    const auto created =
        admin.exec("CREATE TABLE " + name +
                   " (k VARCHAR(64), v VARCHAR(200), q VARCHAR(100), "
                   "ts VARCHAR(100), n VARCHAR(200))");
    EXPECT_TRUE(created.ok()) << created.str();
    tables_.emplace_back(adminConnectionText, name);
    return name;
  }

  static Rows query(const std::string& adminConnectionText,
                    const std::string& sql) {
    OdbcConnection admin;
    Rows rows;
    if (!admin.connect(adminConnectionText).ok()) {
      ADD_FAILURE() << "cannot connect for " << sql;
      return rows;
    }
    OdbcStatement statement(admin);
    const auto run = statement.execDirect(toU16(sql));
    if (!run.ok()) {
      ADD_FAILURE() << sql << ": " << run.str();
      return rows;
    }
    while (auto row = statement.fetchRow()) {
      std::vector<std::string> columns;
      for (const auto& column : *row) columns.push_back(column.value_or("<null>"));
      rows.push_back(std::move(columns));
    }
    return rows;
  }

  // Runs a statement that returns no rows (SQL_NO_DATA, for a DELETE of
  // nothing, counts as done).
  static void execute(const std::string& adminConnectionText,
                      const std::string& sql) {
    OdbcConnection admin;
    ASSERT_TRUE(admin.connect(adminConnectionText).ok());
    const auto run = admin.exec(sql);
    EXPECT_TRUE(run.ok() || run.rc == SQL_NO_DATA) << sql << ": " << run.str();
  }

  // The traces whose text starts with prefix, as (level, text).
  std::vector<std::pair<uint32_t, std::string>> traces(
      const std::string& prefix) const {
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const auto& t : host_->traces()) {
      const std::string text = u8(t.text);
      if (text.rfind(prefix, 0) == 0) found.emplace_back(t.level, text);
    }
    return found;
  }
  bool traced(uint32_t level, const std::string& text,
              std::optional<OCTHANDLE> task = std::nullopt) const {
    for (const auto& t : host_->traces()) {
      if (t.level == level && u8(t.text) == text &&
          (!task || t.task == *task)) {
        return true;
      }
    }
    return false;
  }
  size_t countTraces(const std::string& prefix) const {
    return traces(prefix).size();
  }

  OCTTriggerRecord record(const std::vector<octdb::WString>& changed) {
    OCTTriggerRecord r{};
    r.triggerType = 5;
    r.triggerContext = 0xC0FFEE;
    r.dataChanged = host_->makeChangedBlock(changed);
    return r;
  }

  std::unique_ptr<TestHost> host_;
  int inits_ = 0;
  std::vector<std::pair<std::string, std::string>> tables_;
};

// The cases that run against each of the three databases.
class DatabaseExportsTest : public ExportsTestBase,
                            public ::testing::WithParamInterface<Db> {
 protected:
  void SetUp() override {
    ExportsTestBase::SetUp();
    admin_ = adminText(GetParam());
    table_ = createTable(admin_);
  }

  std::string insert(const std::string& columns, const std::string& values) {
    return "INSERT INTO " + table_ + " (" + columns + ") VALUES (" + values +
           ")";
  }
  static std::string action(const std::string& condition,
                            const std::string& statement,
                            const std::string& task = "T1") {
    return "SQL\t" + condition + "\t" + task + "\t" + statement + "\n";
  }
  Rows rows(const std::string& columns, const std::string& order = "k") {
    return query(admin_, "SELECT " + columns + " FROM " + table_ +
                             " ORDER BY " + order);
  }

  std::string admin_;
  std::string table_;
};

INSTANTIATE_TEST_SUITE_P(AllDatabases, DatabaseExportsTest, testing::allTestDbs(),
                         testDbName);

TEST_P(DatabaseExportsTest, RoadOfOneTrigger) {
  struct Case {
    const char* timeBase;
    const char* tankTime;
    const char* pumpTime;
  };
  // 2024-03-05 is winter time (UTC+1), 2024-07-01 summer time (UTC+2).
  const Case cases[] = {
      {"utc", "2024-03-05 06:07:08.009", "2024-07-01 22:30:00"},
      {"local", "2024-03-05 07:07:08.009", "2024-07-02 00:30:00"},
  };
  octdb::testing::FixedTimeZone zone;
  if (!zone.active()) GTEST_SKIP() << "the local time zone is not CET";
  host_->setItem(OCT_T("Plant.Tank.Level"), OCT_T("Tank1.Level"), TestHost::r8(12.5), 0xC0,
                 TestHost::fileTime(2024, 3, 5, 6, 7, 8, 9));
  host_->setItem(OCT_T("Plant.Pump"), OCT_T(""), TestHost::text(OCT_T("run's")), 0x40,
                 TestHost::fileTime(2024, 7, 1, 22, 30, 0, 5));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeBase);
    initialize();
    host_->clearRecords();
    HostTask task(std::string(kMaskLine) + "TIMEFORMAT_STORE\t" + c.timeBase +
                  "\n" + dbLine(GetParam(), "T1"));
    const size_t tank = task.item("Plant.Tank.Level", "Tank1.Level");
    task.item("", "NoId");
    task.item("Plant.Pump");
    // The first action's placeholders have no item part: they ask for the
    // trigger's own item.
    task.trigger(
        0x10, static_cast<int>(tank),
        action("", insert("k, v, q, ts, n",
                          "'tank', '#%-ItemValue-%#', "
                          "'#%-ItemQuality-%#|#%-ItemQualityString-%#', "
                          "'#%-ItemTimestampMS-%#', "
                          "'#%-ItemTimestampMSPart-%#|#%-ItemSubscriptionID-%#|"
                          "#%-ItemItemID-%#'")) +
            action("", insert("k, v, q, ts",
                              "'pump', '#%-ItemValue%Plant.Pump-%#', "
                              "'#%-ItemQuality%Plant.Pump-%#', "
                              "'#%-ItemTimestamp%Plant.Pump-%#'")));
    task.trigger(0, static_cast<int>(tank), action("", insert("k", "'never'")));
    uint32_t slot = 0;
    const OCTHANDLE taskHandle = handle(0x7001);
    ASSERT_EQ(task.add(taskHandle, &slot), OCT_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(task.keys(), (std::vector<uint32_t>{0x10, 0}));
    ASSERT_EQ(task.refs().size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(task.refs()[i], &task.items()[i]);
    // The item list, without the item that has no OCT item ID.
    EXPECT_TRUE(traced(3, "  OCTItems: 3", taskHandle));
    EXPECT_TRUE(traced(3,
                       "    [000] ##### Subscription Item Name: Tank1.Level | "
                       "OCT Item ID: Plant.Tank.Level",
                       taskHandle));
    EXPECT_TRUE(traced(3, "    [002] ##### OCT Item ID: Plant.Pump", taskHandle));
    EXPECT_EQ(countTraces("    ["), 2u);

    OCTTriggerRecord fired = record({OCT_T("Plant.Tank.Level")});
    host_->clearRecords();
    EXPECT_EQ(OCTFireTrigger(slot, 0x10, &fired), OCT_OK);
    EXPECT_EQ(OCTFireTrigger(slot, 0, &fired), OCT_OK);

    EXPECT_EQ(rows("k, v, q, ts, n"),
              (Rows{{"pump", "run's", "64", c.pumpTime, "<null>"},
                    {"tank", "12.5", "192|GOOD", c.tankTime,
                     "9|Tank1.Level|Plant.Tank.Level"}}));
    EXPECT_TRUE(traced(3, "OCTFireTrigger - SQL Database", taskHandle));
    EXPECT_TRUE(traced(3, "  Number of datachanged items: 1", taskHandle));
    EXPECT_TRUE(traced(3, "  Trigger type: 5", taskHandle));
    EXPECT_TRUE(traced(3, "  Defined Actions: 2", taskHandle));
    EXPECT_TRUE(traced(3, "executeActions: terminated !", taskHandle));
    EXPECT_TRUE(traced(3, "OCTFireTrigger: terminated !", taskHandle));
    EXPECT_TRUE(traced(1, "executeActions: Invalid trigger key: 0x0", taskHandle));
    EXPECT_EQ(countTraces("ConnectionManager: Executed statement: "), 2u);

    // Placeholders without item part are asked for with the trigger's item.
    const auto requests = host_->placeholderRequests();
    ASSERT_EQ(requests.size(), 7u + 3u);
    EXPECT_EQ(u8(requests[0]), "#%-ItemValue%Plant.Tank.Level%-%#");
    EXPECT_EQ(u8(requests[7]), "#%-ItemValue%Plant.Pump-%#");
    // The first evaluation of the (empty) condition gets the data-changed
    // block, every later one the block of a placeholder.
    const auto calls = host_->conditionCalls();
    ASSERT_EQ(calls.size(), 1u + 7u + 3u);
    EXPECT_EQ(calls[0].block, fired.dataChanged);
    EXPECT_EQ(calls[0].triggerContext, 0xC0FFEEu);
    EXPECT_EQ(calls[0].taskSlot, slot);
    EXPECT_EQ(calls[0].name, OCT_T(""));
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_NE(calls[i].block, fired.dataChanged);
      EXPECT_EQ(calls[i].count, 1);
    }
    EXPECT_EQ(host_->outstanding(), 0);

    terminate();
    execute(admin_, "DELETE FROM " + table_);
  }
}

TEST_P(DatabaseExportsTest, ConditionsAreAskedOncePerFiring) {
  host_->setItem(OCT_T("A"), OCT_T(""), TestHost::i4(1), 0xC0, {0, 0});
  host_->setItem(OCT_T("B"), OCT_T(""), TestHost::i4(2), 0xC0, {0, 0});
  host_->setItem(OCT_T("T"), OCT_T(""), TestHost::i4(0), 0xC0, {0, 0});
  host_->setCondition(OCT_T("C1"), 1);
  host_->setCondition(OCT_T("C2"), 0);
  host_->setCondition(OCT_T("C3"), 1);
  host_->setConditionForItem(OCT_T("C3"), OCT_T("B"), 0);
  initialize();
  HostTask task(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  task.item("T");
  const std::string a2 = insert("k, v", "'a2', '#%-ItemValue%A-%#'");
  const std::string a4 =
      insert("k, v", "'a4', '#%-ItemValue%A-%#|#%-ItemValue%B-%#'");
  task.trigger(
      1, 0,
      action("C1", insert("k, v", "'a1', '#%-ItemValue%A-%#|#%-ItemValue%B-%#'")) +
          action("C2", a2) +
          action("C1", insert("k, v", "'a3', '#%-ItemValue%B-%#'")) +
          action("C3", a4) + action("C2", insert("k, v", "'a5', 'x'")));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(1), &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("T")});

  for (int firing = 1; firing <= 2; ++firing) {
    SCOPED_TRACE(firing);
    host_->clearRecords();
    ASSERT_EQ(OCTFireTrigger(slot, 1, &fired), OCT_OK);
    // Once with the data-changed block per name, plus once per resolved
    // placeholder of each action that got that far.
    EXPECT_EQ(host_->conditionCallCount(OCT_T("C1")), 1u + 2u + 1u);
    EXPECT_EQ(host_->conditionCallCount(OCT_T("C2")), 1u);
    EXPECT_EQ(host_->conditionCallCount(OCT_T("C3")), 1u + 2u);
    size_t withChanged = 0;
    for (const auto& call : host_->conditionCalls()) {
      withChanged += call.block == fired.dataChanged ? 1 : 0;
    }
    EXPECT_EQ(withChanged, 3u);
    // Actions whose condition is false before their placeholders ask for
    // none of them; a false answer for one placeholder does not stop the
    // following ones.
    EXPECT_EQ(host_->placeholderRequests(),
              (std::vector<octdb::WString>{
                  OCT_T("#%-ItemValue%A-%#"), OCT_T("#%-ItemValue%B-%#"), OCT_T("#%-ItemValue%B-%#"),
                  OCT_T("#%-ItemValue%A-%#"), OCT_T("#%-ItemValue%B-%#")}));
    EXPECT_TRUE(traced(1,
                       "ConnectionManager: Condition evaluated as FALSE - could "
                       "not execute statement: " + a2,
                       handle(1)));  // the firing's task
    EXPECT_TRUE(traced(1,
                       "ConnectionManager: Condition evaluated as FALSE for "
                       "items used in action - could not execute statement: " +
                           insert("k, v", "'a4', '1|#%-ItemValue%B-%#'"),
                       handle(1)));
    EXPECT_EQ(host_->outstanding(), 0);
  }
  EXPECT_EQ(rows("k, v"), (Rows{{"a1", "1|2"}, {"a1", "1|2"}, {"a3", "2"},
                                {"a3", "2"}}));
}

TEST_P(DatabaseExportsTest, FanOutWithFlagOneFillsEveryPlaceholderPerEntry) {
  host_->setItem(OCT_T("X1"), OCT_T(""), TestHost::i4(10), 0xC0,
                 TestHost::fileTime(2024, 1, 1, 0, 0, 1, 100));
  host_->setItem(OCT_T("X2"), OCT_T(""), TestHost::i4(20), 0x40,
                 TestHost::fileTime(2024, 1, 1, 0, 0, 2, 200));
  host_->setItem(OCT_T("X3"), OCT_T(""), TestHost::i4(30), 0x00,
                 TestHost::fileTime(2024, 1, 1, 0, 0, 3, 300));
  host_->setItem(OCT_T("S"), OCT_T(""), TestHost::text(OCT_T("single")), 0xC0, {0, 0});
  host_->setGroup(OCT_T("G"), {OCT_T("X1"), OCT_T("X2"), OCT_T("X3")}, 1);
  initialize();
  HostTask task(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  task.item("S");
  task.trigger(3, 0,
               action("", insert("k, v, q, ts",
                                 "'#%-ItemItemID%G-%#', '#%-ItemValue%G-%#', "
                                 "'#%-ItemValue%S-%#|#%-ItemQuality%G-%#', "
                                 "'#%-ItemTimestampMS%G-%#'")));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(3), &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("S")});

  const Rows expected{
      {"X1", "10", "single|192", "2024-01-01 00:00:01.100"},
      {"X2", "20", "single|64", "2024-01-01 00:00:02.200"},
      {"X3", "30", "single|0", "2024-01-01 00:00:03.300"},
  };
  for (int firing = 1; firing <= 2; ++firing) {
    SCOPED_TRACE(firing);
    host_->clearRecords();
    ASSERT_EQ(OCTFireTrigger(slot, 3, &fired), OCT_OK);
    // Each placeholder is asked for once; the entries fill the rows.
    EXPECT_EQ(host_->placeholderRequests().size(), 5u);
    EXPECT_EQ(host_->blocksHandedOut(), 5u);
    EXPECT_EQ(countTraces("ConnectionManager: Executed statement: "), 3u);
    EXPECT_EQ(host_->outstanding(), 0);
  }
  Rows twice;
  for (const auto& row : expected) {
    twice.push_back(row);
    twice.push_back(row);
  }
  EXPECT_EQ(rows("k, v, q, ts", "k, ts"), twice);
}

TEST_P(DatabaseExportsTest, FanOutWithFlagZeroFillsOnlyTheNamedItem) {
  host_->setItem(OCT_T("P"), OCT_T("sP"), TestHost::i4(1), 0xC0, {0, 0});
  host_->setItem(OCT_T("Q"), OCT_T("sQ"), TestHost::i4(2), 0xC0, {0, 0});
  // A request for P or for sQ answers with both items, flag 0.
  host_->setGroup(OCT_T("P"), {OCT_T("P"), OCT_T("Q")}, 0);
  host_->setGroup(OCT_T("sQ"), {OCT_T("P"), OCT_T("Q")}, 0);
  initialize();
  HostTask task(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  task.item("P", "sP");
  task.trigger(
      4, 0,
      // Entry P fills this one; entry Q leaves it and is refused.
      action("", insert("k, v", "'#%-ItemItemID%P-%#', '#%-ItemValue%P-%#'")) +
          // Entry Q matches by its subscription name.
          action("", insert("k, v",
                            "'#%-ItemItemID%sQ-%#', '#%-ItemValue%sQ-%#'")) +
          // Each entry leaves the other item's placeholder: never runs.
          action("", insert("k, v", "'#%-ItemValue%P-%#', '#%-ItemValue%sQ-%#'")));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(4), &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("P")});
  host_->clearRecords();
  ASSERT_EQ(OCTFireTrigger(slot, 4, &fired), OCT_OK);

  EXPECT_EQ(rows("k, v"), (Rows{{"P", "1"}, {"Q", "2"}}));
  EXPECT_EQ(countTraces("ConnectionManager: Executed statement: "), 2u);
  EXPECT_EQ(
      countTraces("ConnectionManager: Statement contains unreplaced placeholders: "),
      4u);
  EXPECT_TRUE(traced(3,
                     "ConnectionManager: Statement contains unreplaced "
                     "placeholders: " +
                         insert("k, v", "'1', '#%-ItemValue%sQ-%#'")));
  EXPECT_TRUE(traced(3,
                     "ConnectionManager: Statement contains unreplaced "
                     "placeholders: " +
                         insert("k, v", "'#%-ItemValue%P-%#', '2'")));
  EXPECT_EQ(host_->outstanding(), 0);
}

// Several placeholders answered with several entries, each by an answer of
// its own: row i takes every placeholder's value from entry i of its own
// answer, whatever the order of the entries in the other answers.
TEST_P(DatabaseExportsTest, FanOutRowsTakeEachPlaceholderFromItsOwnAnswer) {
  host_->setItem(OCT_T("A"), OCT_T(""), TestHost::i4(5), 0xC0, {0, 0});
  host_->setItem(OCT_T("B"), OCT_T(""), TestHost::text(OCT_T("x")), 0xC0, {0, 0});
  host_->setItem(OCT_T("C"), OCT_T(""), TestHost::i4(7), 0xC0, {0, 0});
  host_->setGroup(OCT_T("G"), {OCT_T("A"), OCT_T("B")}, 1);
  host_->setGroup(OCT_T("H"), {OCT_T("B"), OCT_T("A")}, 1);
  host_->setGroup(OCT_T("L"), {OCT_T("A"), OCT_T("B"), OCT_T("C")}, 1);
  // Flag 0: entry i fills the placeholder only when it names entry i's item.
  host_->setGroup(OCT_T("A"), {OCT_T("A"), OCT_T("B")}, 0);
  host_->setGroup(OCT_T("B"), {OCT_T("B"), OCT_T("A")}, 0);
  auto pair = [](const std::string& first, const std::string& second) {
    return "'#%-ItemItemID%" + first + "-%#=#%-ItemValue%" + first +
           "-%#', '#%-ItemItemID%" + second + "-%#=#%-ItemValue%" + second +
           "-%#'";
  };
  struct Case {
    const char* name;
    std::string first, second;
    Rows rows;
    // The placeholder left in the rows that are not completed.
    std::string left;
    size_t incomplete;
  };
  const Case cases[] = {
      {"two groups, entries in other orders", "G", "H",
       {{"A=5", "B=x"}, {"B=x", "A=5"}}, "", 0},
      {"flag 0 after flag 0", "A", "B", {{"A=5", "B=x"}}, "#%-ItemItemID%A-%#", 1},
      {"flag 0 after flag 1", "G", "B", {{"A=5", "B=x"}}, "#%-ItemItemID%B-%#", 1},
      // The longer answer decides the number of rows; beyond the shorter
      // one its placeholder is left and the row is reported.
      {"answers of different lengths", "L", "H",
       {{"A=5", "B=x"}, {"B=x", "A=5"}}, "#%-ItemItemID%H-%#", 1},
  };
  initialize();
  HostTask task(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  task.item("A");
  uint32_t key = 20;
  for (const Case& c : cases) {
    task.trigger(++key, 0, action("", insert("k, v", pair(c.first, c.second))));
  }
  uint32_t slot = 0;
  const OCTHANDLE taskHandle = handle(0x20);
  ASSERT_EQ(task.add(taskHandle, &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("A")});
  key = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute(admin_, "DELETE FROM " + table_);
    host_->clearRecords();
    ASSERT_EQ(OCTFireTrigger(slot, ++key, &fired), OCT_OK);
    EXPECT_EQ(rows("k, v", "k, v"), c.rows);
    const auto reports = traces("executeActions: Statement not completed, placeholder ");
    EXPECT_EQ(reports.size(), c.incomplete);
    for (const auto& [level, text] : reports) {
      EXPECT_EQ(level, 1u);
      EXPECT_NE(text.find("placeholder " + c.left + " is left"), std::string::npos) << text;
    }
    EXPECT_EQ(host_->outstanding(), 0);
  }
}

// A text value with a comma, inside a literal that the statement opens
// before the placeholder and closes behind further text, is written into the
// literal; a statement that cannot be completed is reported at level 1 with
// the placeholder that is left.
TEST_P(DatabaseExportsTest, CommaValueInsideALiteralAndIncompleteStatements) {
  host_->setItem(OCT_T("W"), OCT_T(""), TestHost::text(OCT_T("1,5")), 0xC0, {0, 0});
  initialize();
  HostTask task(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  task.item("W");
  task.trigger(30, 0,
               action("", insert("k, v", "'w', '#%-ItemValue%W-%# kg'")) +
                   action("", insert("k, v", "'never', '#%-ItemValue%Nobody-%#'")));
  uint32_t slot = 0;
  const OCTHANDLE taskHandle = handle(0x30);
  ASSERT_EQ(task.add(taskHandle, &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("W")});
  host_->clearRecords();
  ASSERT_EQ(OCTFireTrigger(slot, 30, &fired), OCT_OK);
  EXPECT_EQ(rows("k, v"), (Rows{{"w", "1,5 kg"}}));
  EXPECT_TRUE(traced(1,
                     "executeActions: Statement not completed, placeholder "
                     "#%-ItemValue%Nobody-%# is left - the statement is not "
                     "executed: " +
                         insert("k, v", "'never', '#%-ItemValue%Nobody-%#'"),
                     taskHandle));
  EXPECT_EQ(countTraces("executeActions: Statement not completed"), 1u);
  EXPECT_EQ(host_->outstanding(), 0);
}

TEST_P(DatabaseExportsTest, FanOutCopyWithoutHostMemory) {
  host_->setItem(OCT_T("X1"), OCT_T(""), TestHost::i4(10), 0xC0, {0, 0});
  host_->setItem(OCT_T("X2"), OCT_T(""), TestHost::i4(20), 0xC0, {0, 0});
  host_->setGroup(OCT_T("G"), {OCT_T("X1"), OCT_T("X2")}, 1);
  initialize();
  HostTask task(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  task.item("X1");
  task.trigger(5, 0,
               action("", insert("k, v", "'#%-ItemItemID%G-%#', 'fan'")));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(5), &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("X1")});

  // The copy of the two-entry answer takes six host blocks; whichever of
  // them fails, the rows of that firing are dropped with an error and
  // nothing is left allocated. The seventh call is not made: all rows.
  for (uint64_t failing = 1; failing <= 7; ++failing) {
    SCOPED_TRACE(failing);
    execute(admin_, "DELETE FROM " + table_);
    host_->clearRecords();
    host_->failAllocation(failing);
    ASSERT_EQ(OCTFireTrigger(slot, 5, &fired), OCT_OK);
    host_->failAllocation(0);
    const bool dropped = failing <= 6;
    EXPECT_EQ(rows("k, v").size(), dropped ? 0u : 2u);
    EXPECT_EQ(traced(0,
                     "executeActions: Could not copy the values of placeholder "
                     "#%-ItemItemID%G-%# - its rows are dropped",
                     handle(5)),
              dropped);
    EXPECT_EQ(host_->outstanding(), 0);
  }
}

TEST_P(DatabaseExportsTest, PlaceholdersThatCannotBeServed) {
  host_->setItem(OCT_T("A"), OCT_T(""), TestHost::i4(1), 0xC0, {0, 0});
  host_->setGroup(OCT_T("NONE"), {}, 1);
  struct Case {
    const char* name;
    std::string values;
    int triggerItem;  // -1: a trigger of no item
    std::vector<std::pair<uint32_t, std::string>> expected;  // traces
    std::vector<octdb::WString> requests;
  };
  const std::string noItemStatement = insert("k, v", "'c', '#%-ItemValue-%#'");
  const Case cases[] = {
      {"unknown item",
       "'a', '#%-ItemValue%Missing-%#'",
       0,
       {{2, "executeActions: Invalid placeholders #%-ItemValue%Missing-%# "
            "requested"}},
       {OCT_T("#%-ItemValue%Missing-%#")}},
      {"unknown type",
       "'b', '#%-Bogus%A-%#'",
       0,
       {{0, "Wrong placeholder requested ! Placeholder: #%-Bogus%A-%#"}},
       {OCT_T("#%-Bogus%A-%#")}},
      {"no item part on a trigger of no item",
       "'c', '#%-ItemValue-%#'",
       -1,
       {{1, "executeActions: Invalid placeholders requested for this type of "
            "trigger: " + noItemStatement},
        {2, "executeActions: Invalid placeholders #%-ItemValue-%# requested"}},
       {OCT_T("#%-ItemValue%%-%#")}},
      {"answer without entries", "'d', '#%-ItemValue%NONE-%#'", 0, {},
       {OCT_T("#%-ItemValue%NONE-%#")}},
  };
  initialize();
  HostTask task(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  task.item("A");
  uint32_t key = 10;
  for (const Case& c : cases) {
    task.trigger(++key, c.triggerItem, action("", insert("k, v", c.values)));
  }
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(6), &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("A")});

  key = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->clearRecords();
    ASSERT_EQ(OCTFireTrigger(slot, ++key, &fired), OCT_OK);
    for (const auto& [level, text] : c.expected) {
      // The reports of a firing name the firing's host task.
      EXPECT_TRUE(traced(level, text, handle(6))) << text;
    }
    EXPECT_EQ(host_->placeholderRequests(), c.requests);
    // The statement keeps its placeholder and is refused before it runs.
    EXPECT_TRUE(traced(3,
                       "ConnectionManager: Statement contains unreplaced "
                       "placeholders: " + insert("k, v", c.values)));
    EXPECT_EQ(countTraces("ConnectionManager: Executed statement: "), 0u);
    EXPECT_EQ(host_->outstanding(), 0);
  }
  EXPECT_TRUE(rows("k").empty());
}

TEST_P(DatabaseExportsTest, TriggersOfTwoTasksOnTwoThreads) {
  // The two tasks write in two databases on SQLite (one file each), in one
  // on the servers.
  const bool apart = GetParam() == Db::kSqlite;
  const std::string admin2 = apart ? adminText(GetParam(), true) : admin_;
  const std::string table2 = apart ? createTable(admin2) : table_;
  host_->setItem(OCT_T("One"), OCT_T(""), TestHost::i4(1), 0xC0,
                 TestHost::fileTime(2021, 1, 2, 3, 4, 5, 6));
  host_->setItem(OCT_T("Two"), OCT_T(""), TestHost::i4(2), 0xC0,
                 TestHost::fileTime(2022, 11, 12, 13, 14, 15, 167));
  initialize();
  HostTask first(std::string(kMaskLine) + dbLine(GetParam(), "T1"));
  first.item("One");
  first.trigger(21, 0,
                action("", insert("k, v, ts",
                                  "'one', '#%-ItemValue-%#', "
                                  "'#%-ItemTimestampMS-%#|#%-ItemTimestamp-%#'")));
  HostTask second(dbLine(GetParam(), "T2", apart));
  second.item("Two");
  second.trigger(22, 0,
                 action("",
                        "INSERT INTO " + table2 +
                            " (k, v, ts) VALUES ('two', '#%-ItemValue-%#', "
                            "'#%-ItemTimestampMS-%#|#%-ItemTimestamp-%#')",
                        "T2"));
  uint32_t slot1 = 0;
  uint32_t slot2 = 0;
  ASSERT_EQ(first.add(handle(21), &slot1), OCT_OK);
  ASSERT_EQ(second.add(handle(22), &slot2), OCT_OK);
  EXPECT_EQ(slot2, slot1 + 1);

  constexpr int kFirings = 40;
  OCTTriggerRecord fired1 = record({OCT_T("One")});
  OCTTriggerRecord fired2 = record({OCT_T("Two")});
  std::thread a([&] {
    for (int i = 0; i < kFirings; ++i) OCTFireTrigger(slot1, 21, &fired1);
  });
  std::thread b([&] {
    for (int i = 0; i < kFirings; ++i) OCTFireTrigger(slot2, 22, &fired2);
  });
  a.join();
  b.join();

  const std::string sql = "SELECT k, v, ts, COUNT(*) FROM %t GROUP BY k, v, ts";
  auto grouped = [&](const std::string& admin, const std::string& table) {
    std::string text = sql;
    text.replace(text.find("%t"), 2, table);
    return query(admin, text);
  };
  const std::string n = std::to_string(kFirings);
  if (apart) {
    EXPECT_EQ(grouped(admin_, table_),
              (Rows{{"one", "1",
                     "2021-01-02 03:04:05.006|2021-01-02 03:04:05", n}}));
    EXPECT_EQ(grouped(admin2, table2),
              (Rows{{"two", "2",
                     "2022-11-12 13:14:15.167|2022-11-12 13:14:15", n}}));
  } else {
    EXPECT_EQ(query(admin_, "SELECT k, v, ts, COUNT(*) FROM " + table_ +
                                " GROUP BY k, v, ts ORDER BY k"),
              (Rows{{"one", "1",
                     "2021-01-02 03:04:05.006|2021-01-02 03:04:05", n},
                    {"two", "2",
                     "2022-11-12 13:14:15.167|2022-11-12 13:14:15", n}}));
  }
  EXPECT_EQ(host_->outstanding(), 0);
}

// Slots, nesting and termination: the same for every database, so they run
// on SQLite (or on none).
class LifecycleExportsTest : public ExportsTestBase {
 protected:
  void SetUp() override {
    ExportsTestBase::SetUp();
    admin_ = adminText(Db::kSqlite);
    table_ = createTable(admin_);
  }
  std::string config() const {
    return std::string(kMaskLine) + dbLine(Db::kSqlite, "T1");
  }
  std::string insertAction(const std::string& key) const {
    return "SQL\t\tT1\tINSERT INTO " + table_ + " (k, v) VALUES ('" + key +
           "', '#%-ItemValue-%#')\n";
  }
  size_t rowCount() {
    return query(admin_, "SELECT k FROM " + table_).size();
  }

  std::string admin_;
  std::string table_;
};

TEST_F(LifecycleExportsTest, TaskSlotsOneTo256ThenFailure) {
  initialize();
  for (uint32_t i = 1; i <= 256; ++i) {
    HostTask task("");
    uint32_t slot = 0;
    ASSERT_EQ(task.add(handle(0x1000 + i), &slot), OCT_OK);
    ASSERT_EQ(slot, i);
  }
  auto refused = [&] {
    host_->clearRecords();
    HostTask task("");
    task.item("A");
    uint32_t slot = 999;
    EXPECT_EQ(task.add(handle(0x2000), &slot), OCT_E_FAIL);
    EXPECT_EQ(slot, 999u);
    // Nothing but the entry trace.
    const auto all = host_->traces();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(u8(all[0].text), "OCTAddTask");
    EXPECT_EQ(all[0].task, handle(0x2000));
  };
  refused();
  // Removing a task does not give its slot back.
  EXPECT_EQ(OCTRemoveTask(handle(0x1005)), OCT_OK);
  EXPECT_TRUE(traced(3, "OCTRemoveTask", handle(0x1005)));
  refused();

  // A new initialised period starts at slot 1 again.
  terminate();
  initialize();
  uint32_t slot = 0;
  ASSERT_EQ(HostTask("").add(handle(0x3000), &slot), OCT_OK);
  EXPECT_EQ(slot, 1u);
  // A slot that holds task handle 0 counts as free; one taken without
  // slotOut does not.
  ASSERT_EQ(HostTask("").add(nullptr, &slot), OCT_OK);
  EXPECT_EQ(slot, 2u);
  ASSERT_EQ(HostTask("").add(handle(0x3001), nullptr), OCT_OK);
  ASSERT_EQ(HostTask("").add(handle(0x3002), &slot), OCT_OK);
  EXPECT_EQ(slot, 3u);
}

TEST_F(LifecycleExportsTest, FiringOutsideTheSlotsAndWithoutTasks) {
  initialize();
  HostTask task("");  // no database task
  task.item("A");
  task.trigger(7, 0, insertAction("none"));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(0x77), &slot), OCT_OK);
  host_->setItem(OCT_T("A"), OCT_T(""), TestHost::i4(1), 0xC0, {0, 0});
  OCTTriggerRecord fired = record({OCT_T("A")});

  for (uint32_t outside : {0u, 257u}) {
    host_->clearRecords();
    EXPECT_EQ(OCTFireTrigger(outside, 7, &fired), OCT_OK);
    EXPECT_TRUE(traced(3, "OCTFireTrigger - SQL Database", nullptr));
    EXPECT_TRUE(traced(3, "executeActions", nullptr));
  }
  // Without any database task nothing runs, without a message.
  host_->clearRecords();
  EXPECT_EQ(OCTFireTrigger(slot, 7, &fired), OCT_OK);
  EXPECT_TRUE(traced(3, "executeActions", handle(0x77)));
  EXPECT_EQ(countTraces("  Defined Actions"), 0u);
  EXPECT_TRUE(host_->placeholderRequests().empty());
  EXPECT_TRUE(traced(3, "OCTFireTrigger: terminated !", handle(0x77)));
}

TEST_F(LifecycleExportsTest, RecordsTheHostDoesNotPromise) {
  // Null output arrays and a null trigger record are outside the contract;
  // the add-on still works and does not crash.
  host_->setItem(OCT_T("A"), OCT_T(""), TestHost::i4(4), 0xC0, {0, 0});
  initialize();
  HostTask task(config());
  task.item("A");
  task.trigger(12, 0, insertAction("bare"));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(12), &slot, false), OCT_OK);
  host_->clearRecords();
  ASSERT_EQ(OCTFireTrigger(slot, 12, nullptr), OCT_OK);
  EXPECT_TRUE(traced(3, "  Number of datachanged items: 0", handle(12)));
  EXPECT_TRUE(traced(3, "  Trigger type: 0", handle(12)));
  const auto calls = host_->conditionCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].block, nullptr);
  EXPECT_EQ(calls[0].triggerContext, 0u);
  EXPECT_EQ(rowCount(), 1u);
}

// A second table whose trace callback only counts.
std::atomic<int> gSecondTableTraces{0};
void OCT_CALL countSecondTableTrace(OCTHANDLE, uint32_t, const OCTCHAR*) {
  ++gSecondTableTraces;
}

TEST_F(LifecycleExportsTest, NestedInitialiseAndTerminate) {
  // Unmatched: nothing happens, nothing is traced.
  EXPECT_EQ(OCTTerminate(), OCT_OK);
  EXPECT_TRUE(host_->traces().empty());

  initialize();
  HostCallbackTable second = host_->table();
  second.hostTrace = &countSecondTableTrace;
  gSecondTableTraces = 0;
  ASSERT_EQ(OCTInitialize(&second), OCT_OK);
  ++inits_;
  EXPECT_EQ(countTraces("OCTInitialize"), 2u);
  EXPECT_EQ(gSecondTableTraces.load(), 0);

  host_->setItem(OCT_T("A"), OCT_T(""), TestHost::i4(5), 0xC0, {0, 0});
  HostTask task(config());
  task.item("A");
  task.trigger(9, 0, insertAction("nested"));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(9), &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("A")});
  ASSERT_EQ(OCTFireTrigger(slot, 9, &fired), OCT_OK);
  EXPECT_EQ(rowCount(), 1u);

  // The inner terminate only counts down: the trigger still runs.
  terminate();
  EXPECT_EQ(countTraces("OCTTerminate"), 1u);
  EXPECT_EQ(countTraces("ConnectionManager: Destroyed"), 0u);
  ASSERT_EQ(OCTFireTrigger(slot, 9, &fired), OCT_OK);
  EXPECT_EQ(rowCount(), 2u);

  // The outer one shuts down, then the table is gone.
  terminate();
  EXPECT_EQ(countTraces("OCTTerminate"), 2u);
  EXPECT_EQ(countTraces("ConnectionManager: Destroyed"), 1u);
  EXPECT_EQ(countTraces("ConfigDbParser: Destroyed"), 1u);
  const size_t tracesAfterShutdown = host_->traces().size();
  EXPECT_EQ(OCTTerminate(), OCT_OK);
  EXPECT_EQ(host_->traces().size(), tracesAfterShutdown);
  EXPECT_EQ(gSecondTableTraces.load(), 0);

  // A new period has a new manager: the old trigger keys are gone.
  initialize();
  ASSERT_EQ(HostTask(config()).add(handle(10), &slot), OCT_OK);
  EXPECT_EQ(slot, 1u);
  host_->clearRecords();
  ASSERT_EQ(OCTFireTrigger(slot, 9, &fired), OCT_OK);
  EXPECT_TRUE(traced(1, "executeActions: Invalid trigger key: 0x9", handle(10)));
  EXPECT_EQ(rowCount(), 2u);
}

TEST_F(LifecycleExportsTest, TerminateWaitsForARunningTrigger) {
  host_->setItem(OCT_T("A"), OCT_T(""), TestHost::i4(3), 0xC0, {0, 0});
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  host_->setResolveHook([&](const octdb::WString&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });

  initialize();
  HostTask task(config());
  task.item("A");
  task.trigger(11, 0, insertAction("late"));
  uint32_t slot = 0;
  ASSERT_EQ(task.add(handle(11), &slot), OCT_OK);
  OCTTriggerRecord fired = record({OCT_T("A")});

  std::thread trigger([&] { OCTFireTrigger(slot, 11, &fired); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return entered; }));
  }
  std::atomic<bool> terminated{false};
  std::thread terminating([&] {
    OCTTerminate();
    terminated = true;
  });
  --inits_;
  // The trigger is held in the host: terminate must not finish meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(terminated.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  trigger.join();
  terminating.join();
  EXPECT_TRUE(terminated.load());

  // The trigger finished its statement before the shutdown began.
  EXPECT_EQ(rowCount(), 1u);
  size_t finished = SIZE_MAX;
  size_t shutdown = SIZE_MAX;
  const auto all = host_->traces();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string text = u8(all[i].text);
    if (text == "OCTFireTrigger: terminated !") finished = i;
    if (text == "OCTTerminate") shutdown = i;
  }
  ASSERT_NE(finished, SIZE_MAX);
  ASSERT_NE(shutdown, SIZE_MAX);
  EXPECT_LT(finished, shutdown);
}

TEST_F(LifecycleExportsTest, EveryAddedTaskEmptiesEveryStoreFile) {
  const std::string folderText = octdb::testing::makeTempFolder("octdb_store_");
  ASSERT_FALSE(folderText.empty());
  const std::filesystem::path folder(folderText);
  host_->setStoreFolder(w(folder.string()));
  auto fill = [&](const std::string& name) {
    std::ofstream(folder / (name + "_store.sql")) << "stale statement\r\n";
  };
  auto size = [&](const std::string& name) {
    std::error_code error;
    const auto n = std::filesystem::file_size(folder / (name + "_store.sql"), error);
    return error ? static_cast<uintmax_t>(-1) : n;
  };
  fill("T1");
  fill("T2");

  initialize();
  ASSERT_EQ(HostTask("SQL_COMMANDSTORE\t10\n" + dbLine(Db::kSqlite, "T1"))
                .add(handle(1), nullptr),
            OCT_OK);
  EXPECT_EQ(host_->storeFolderCalls(), 1u);
  EXPECT_EQ(size("T1"), 0u);
  EXPECT_GT(size("T2"), 0u);

  // The second task's call prepares the first task's file again, too.
  fill("T1");
  ASSERT_EQ(HostTask(dbLine(Db::kSqlite, "T2", true)).add(handle(2), nullptr),
            OCT_OK);
  EXPECT_EQ(host_->storeFolderCalls(), 1u + 2u);
  EXPECT_EQ(size("T1"), 0u);
  EXPECT_EQ(size("T2"), 0u);
  EXPECT_EQ(host_->outstanding(), 0);

  EXPECT_EQ(host_->nullFrees(), 0u);

  // Without the folder callback nothing is asked for, and the missing text
  // is handed back all the same.
  terminate();
  host_->table().hostGetStoreFolder = nullptr;
  initialize();
  ASSERT_EQ(HostTask("SQL_COMMANDSTORE\t10\n" + dbLine(Db::kSqlite, "T1"))
                .add(handle(3), nullptr),
            OCT_OK);
  EXPECT_EQ(host_->storeFolderCalls(), 3u);
  EXPECT_EQ(host_->nullFrees(), 1u);
  terminate();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace octdb

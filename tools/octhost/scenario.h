// The scenario: what octhost simulates and how it drives the add-on.
//
// A scenario file (UTF-8) names the task's configuration text and declares
// the host's items with their simulated values, host variables, groups of
// items, named conditions and the triggers with their own configuration
// texts. One statement per line; "#" starts a comment, "\" at the end of a
// line continues it, double quotes keep blanks in a value:
//
//   task      plant
//   config    plant-sqlite.cfg
//   start     2024-05-01T06:00:00Z
//   run       speed=10 duration=60s threads=2
//   item      Tank1.Level id=PLC1.Tank1.Level type=r8 update=1s
//             sim=sine mean=60 amplitude=25 period=5m decimals=2
//   variable  Shift type=str sim=step values=A,B,C hold=8h
//   group     Tanks Tank1.Level Tank2.Level
//   condition Tank1High Tank1.Level > 85
//   trigger   levels every=5s item=Tank1.Level {
//   SQL<TAB><TAB>plant<TAB>INSERT INTO ...
//   }
//
// (An item line is one line; it is shown folded here.) The README describes
// every keyword and option.

#ifndef OCTHOST_SCENARIO_H_
#define OCTHOST_SCENARIO_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "values.h"

namespace octhost {

enum class SignalKind { Const, Ramp, Sine, Walk, Random, Step, Csv, Clock };

struct CsvRow {
  std::string value;
  std::optional<uint16_t> quality;
  std::optional<SimTime> time;
};

struct SignalDecl {
  SignalKind kind = SignalKind::Const;
  std::string value;                  // const
  double start = 0, step = 1;         // ramp, walk
  std::optional<double> min, max;     // ramp, walk, random
  double mean = 0, amplitude = 1;     // sine
  SimTime period = 60 * kTicksPerSecond, phase = 0;  // sine
  std::vector<std::string> values;    // step
  SimTime hold = kTicksPerSecond;     // step
  uint64_t seed = 1;                  // walk, random
  std::vector<CsvRow> rows;           // csv
  bool loop = true;                   // csv
};

struct Glitch {
  bool enabled = false;
  uint16_t quality = 0x18;
  SimTime every = 0;
  SimTime length = 0;
};

struct ItemDecl {
  std::string name;  // subscription item name; empty: none
  std::string id;    // item id; empty: none
  bool variable = false;
  ValueType type = ValueType::R8;
  SimTime update = kTicksPerSecond;
  SignalDecl signal;
  int decimals = -1;
  uint16_t quality = 0xC0;
  Glitch glitch;
  bool timestamps = true;  // false: timestamp 0
  bool reportAll = false;  // changes=always
  int line = 0;

  // The name used in messages: the subscription name, else the id.
  const std::string& label() const { return name.empty() ? id : name; }
};

struct GroupDecl {
  std::string name;
  bool fanOutAll = true;  // fan-out flag of the answer
  std::vector<size_t> members;
  int line = 0;
};

enum class CompareOp { Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual };

struct ConditionDecl {
  std::string name;
  size_t item = 0;
  bool onQuality = false;
  CompareOp op = CompareOp::Equal;
  std::string operand;
  std::optional<double> number;   // the operand as a number
  int line = 0;
};

enum class TriggerMode { Change, Period };

struct TriggerDecl {
  std::string name;
  uint32_t key = 0;
  std::optional<size_t> item;   // the item the trigger belongs to
  TriggerMode mode = TriggerMode::Change;
  SimTime every = 0;            // Period
  SimTime offset = 0;           // Period: first firing at start + offset
  std::vector<size_t> watch;    // Change: watched; Period: reported items
  std::vector<size_t> buffer;   // items whose samples are collected
  std::string configText;       // the trigger's configuration text (UTF-8)
  std::string configSource;     // "file.cfg" or "scenario.txt:12"
  int line = 0;
};

struct RunSettings {
  std::optional<uint64_t> firings;
  std::optional<SimTime> duration;
  std::optional<double> speed;  // 0: as fast as possible
  std::optional<double> rate;   // firings per second; 0: no limit
  std::optional<int> threads;
  std::optional<SimTime> linger;
};

struct Scenario {
  std::string path;         // the scenario file
  std::string dir;          // its folder, for relative file names
  std::string taskName;
  std::string configFile;   // the task's configuration file, resolved
  std::optional<SimTime> start;  // nullopt: now
  RunSettings run;
  std::vector<ItemDecl> items;   // items and variables, in order
  std::vector<GroupDecl> groups;
  std::vector<ConditionDecl> conditions;
  std::vector<TriggerDecl> triggers;

  // The item or variable whose subscription name or id is text (exact);
  // subscription names are tried first.
  std::optional<size_t> findItem(std::string_view text) const;
  std::optional<size_t> findGroup(std::string_view name) const;
  std::optional<size_t> findCondition(std::string_view name) const;
};

// Parses scenario text; path names it in messages and anchors relative
// file names (CSV files, config= files). Reports every error as
// "path:line: message" into errors; true when there was none.
bool parseScenario(const std::string& text, const std::string& path,
                   Scenario* scenario, std::vector<std::string>* errors);
bool loadScenario(const std::string& path, Scenario* scenario,
                  std::vector<std::string>* errors);

// Reads a whole UTF-8 file, without a leading byte-order mark.
bool readTextFile(const std::string& path, std::string* text, std::string* error);
// path relative to dir unless it is absolute.
std::string resolvePath(const std::string& dir, const std::string& path);

// Replaces ${NAME} by defines[NAME], else by the environment variable NAME;
// "$${" stands for "${". An undefined name is an error (reported with
// where) and stays as written.
std::string expandReferences(const std::string& text,
                             const std::map<std::string, std::string>& defines,
                             const std::string& where,
                             std::vector<std::string>* errors);

}  // namespace octhost

#endif  // OCTHOST_SCENARIO_H_

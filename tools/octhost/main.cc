// octhost: a small data-gateway host for the octdb add-on.
//
// It loads the add-on by path, gives it the whole callback table, adds one
// task made of a scenario's items, triggers and configuration texts, fires
// the triggers as the simulated plant changes, and reports what the add-on
// did with them. See the README for the scenario format and the options.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "host.h"
#include "library.h"
#include "password.h"
#include "runner.h"
#include "scenario.h"
#include "simulation.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace octhost {
namespace {

constexpr const char* kVersion = "octhost 1.0";

// Printed by --help. Nothing ties this text to the code: the option names, ranges and defaults are
// repeated in parseOptions, Options and runCommand, and the exit codes in the commands, so a
// change there has to be made here as well.
constexpr const char* kUsage = R"(usage: octhost [options] SCENARIO
       octhost --encipher-password [PASSWORD]

Runs the add-on as a data gateway would: loads it, adds the scenario's task
and fires its triggers while the simulated items change.

  --library PATH       the add-on to load (default: $OCTDB_LIBRARY, else the
                       one of octhost's build tree, else liboctdb.so)
  --config FILE        the task's configuration text (instead of the
                       scenario's config line)
  --define NAME=VALUE  the value of ${NAME} in the configuration texts
                       (before the environment); may be repeated
  --run-dir DIR        the run's folder; stored statements go to DIR/store
                       (default: octhost-run)
  --firings N          stop after N firings
  --duration D         stop after D of wall-clock time (500ms, 30s, 5m, 1h)
  --speed F            simulated time runs F times as fast as the clock;
                       "max": as fast as the add-on takes the firings
  --rate R             at most R firings per second
  --threads N          host threads that fire the triggers (default 1)
  --linger D           after the last firing, wait up to D for stored
                       statements to be replayed
  --trace-level N      print the add-on's traces up to level N: 0 errors,
                       1 warnings (default), 2 information, 3 detail
  --log FILE           write every trace, at every level, to FILE
  --report FILE        write the summary as name=value lines to FILE
  --no-progress        no live progress line on a terminal
  --quiet              print nothing but errors and the summary
  --strict             exit with 3 when the add-on broke the host interface
                       or left host memory allocated
  --no-errors          exit with 4 when the add-on traced an error
  --check              load the add-on and give it the task's and the
                       triggers' texts, show what it made of them (database
                       tasks, each trigger's actions) and every error and
                       warning it reported, and stop without firing; run it
                       before going live
  --encipher-password  print the stored form of a password (read from
                       standard input when not given), for the password
                       field of a DB line; key: $OCTDB_PASSWORD_KEY
  --version, --help

Scenario and run values may also come from the scenario's run line; the
command line wins.

Exit codes:
  0    the run (or the check) found nothing to report
  1    the run could not start: the add-on did not load, OCTAddTask failed,
       the run folder could not be made
  2    wrong command line, scenario or configuration file
  3    --strict: the add-on broke the host interface or kept host memory
  4    --no-errors: the add-on traced an error
  5    statements were dropped, or stored statements were still waiting in
       the store folder when octhost ended (--linger ran out)
  6    --check: a line of the texts is in error or was warned of
  130  interrupted
)";

// Set by the signal handler and read by runFirings and the linger loop. It is not reset, so after
// one signal the linger is skipped as well.
std::atomic<bool> gStop{false};
std::atomic<int> gSignals{0};

// The first signal only asks the run to stop, so that the task is still removed and the summary
// printed. fetch_add returns the count before the addition, 0 for the first signal and 1 for the
// second, and from the second on the process ends at once with 130, without destructors or
// flushing.
extern "C" void onSignal(int) {
  gStop.store(true);
  if (gSignals.fetch_add(1) >= 1) std::_Exit(130);
}

// Holds the command line as parsed. An empty library, config, log or report means the option was
// not given; fields of run that stay unset leave the choice to the scenario's run line.
struct Options {
  std::string scenario;
  std::string library;
  std::string config;
  std::map<std::string, std::string> defines;
  std::string runDir = "octhost-run";
  RunSettings run;  // from the command line; overrides the scenario's
  // --quiet also sets this to 0, and the later option wins: "--quiet --trace-level 3" ends with 3,
  // the reverse order with 0.
  int traceLevel = 1;
  std::string log, report;
  bool progress = true, quiet = false, strict = false, noErrors = false, check = false;
  bool encipher = false;
  std::string password;
  bool hasPassword = false;
};

// Reads the arguments from left to right, so a repeated option overwrites its earlier value. On an
// error it returns false with the reason in *error. --help and --version do not return: they print
// and exit with 0, even if a later argument is wrong.
bool parseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      // Splits at the first equals sign only: "--rate=5" becomes --rate with 5, and "--define=A=B"
      // becomes --define with A=B. The short form -D has no double dash and takes its value from
      // the next argument.
      if (eq != std::string::npos && arg != "--define") {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    // Leaves the option's value in value: the inline one if there is one, else the next argument.
    // Advancing i there keeps the loop from reading that argument again as an option or scenario.
    // The argument is taken as it is, even if it begins with a dash.
    const auto next = [&](const char* name) -> bool {
      if (inlineValue) return true;
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::puts(kVersion);
      std::exit(0);
    } else if (arg == "--library") {
      if (!next("--library")) return false;
      o->library = value;
    } else if (arg == "--config") {
      if (!next("--config")) return false;
      o->config = value;
    } else if (arg == "--define" || arg == "-D") {
      if (!next("--define")) return false;
      const size_t eq = value.find('=');
      // The name must not be empty, but the value may be: "A=" defines A as empty text.
      if (eq == std::string::npos || eq == 0) {
        *error = "--define " + value + ": expected NAME=VALUE";
        return false;
      }
      // The value keeps further equals signs, and a name given twice keeps the later value.
      o->defines[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (arg == "--run-dir") {
      if (!next("--run-dir")) return false;
      o->runDir = value;
    } else if (arg == "--firings") {
      if (!next("--firings")) return false;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      // Refuses text without a number (end has not moved), text with something behind the number,
      // such as 10x, and zero.
      if (end == value.c_str() || *end != 0 || n == 0) {
        *error = "--firings " + value + ": expected a positive whole number";
        return false;
      }
      o->run.firings = n;
    } else if (arg == "--duration" || arg == "--linger") {
      if (!next(arg.c_str())) return false;
      const auto d = parseDuration(value);
      // A duration must be positive. A linger of zero passes this test, and since it counts as
      // given, it switches off the waiting that the scenario's run line asks for.
      if (!d || (arg == "--duration" && *d <= 0)) {
        *error = arg + " " + value + ": expected a duration like 30s, 5m or 500ms";
        return false;
      }
      (arg == "--duration" ? o->run.duration : o->run.linger) = *d;
    } else if (arg == "--speed") {
      if (!next("--speed")) return false;
      if (value == "max") {
        // Zero stands for "max" from here on, which is why the number 0 itself is refused below.
        o->run.speed = 0;
      } else {
        char* end = nullptr;
        const double f = std::strtod(value.c_str(), &end);
        // Written as a negation so that NaN, for which every comparison is false, is refused along
        // with zero and negative numbers.
        if (end == value.c_str() || *end != 0 || !(f > 0)) {
          *error = "--speed " + value + ": expected a positive number or max";
          return false;
        }
        o->run.speed = f;
      }
    } else if (arg == "--rate") {
      if (!next("--rate")) return false;
      char* end = nullptr;
      const double r = std::strtod(value.c_str(), &end);
      // Zero is accepted: it is also the default of limits.rate, so "--rate 0" undoes a rate set
      // in the scenario's run line.
      if (end == value.c_str() || *end != 0 || r < 0) {
        *error = "--rate " + value + ": expected firings per second";
        return false;
      }
      o->run.rate = r;
    } else if (arg == "--threads") {
      if (!next("--threads")) return false;
      const int n = std::atoi(value.c_str());
      // std::atoi gives 0 for text that does not begin with a number, so such text is refused by
      // the same range test.
      if (n < 1 || n > 256) {
        *error = "--threads " + value + ": expected 1 to 256";
        return false;
      }
      o->run.threads = n;
    } else if (arg == "--trace-level") {
      if (!next("--trace-level")) return false;
      if (value.size() != 1 || value[0] < '0' || value[0] > '3') {
        *error = "--trace-level " + value + ": expected 0 to 3";
        return false;
      }
      o->traceLevel = value[0] - '0';
    } else if (arg == "--log") {
      if (!next("--log")) return false;
      o->log = value;
    } else if (arg == "--report") {
      if (!next("--report")) return false;
      o->report = value;
    } else if (arg == "--no-progress") {
      o->progress = false;
    } else if (arg == "--quiet" || arg == "-q") {
      o->quiet = true;
      o->traceLevel = 0;
    } else if (arg == "--strict") {
      o->strict = true;
    } else if (arg == "--no-errors") {
      o->noErrors = true;
    } else if (arg == "--check") {
      o->check = true;
    } else if (arg == "--encipher-password") {
      o->encipher = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      *error = "unknown option " + arg + " (see --help)";
      return false;
    } else if (o->encipher && !o->hasPassword) {
      // Only a plain argument behind --encipher-password is taken as the password, and only the
      // first. One that comes before the option has already been taken as the scenario.
      o->password = arg;
      o->hasPassword = true;
    } else if (o->scenario.empty()) {
      o->scenario = arg;
    } else {
      *error = "more than one scenario given: " + o->scenario + " and " + arg;
      return false;
    }
  }
  // Enciphering a password works without a scenario; everything else needs one.
  if (!o->encipher && o->scenario.empty()) {
    *error = "no scenario given (see --help)";
    return false;
  }
  return true;
}

// Puts only the enciphered text on standard output and all messages on standard error, so the
// output can be captured as it is. Returns 2 when there is no input or the password cannot be
// enciphered.
int encipherCommand(Options& o) {
  if (!o.hasPassword) {
    char buffer[1024];
    // Reads one line, at most 1023 characters of it, as the last place in the buffer is for the
    // terminating zero.
    if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) {
      std::fputs("octhost: no password on standard input\n", stderr);
      return 2;
    }
    o.password = buffer;
    // Removes the line end in either form, "\n" or "\r\n". Spaces stay, as they may belong to the
    // password.
    while (!o.password.empty() && (o.password.back() == '\n' || o.password.back() == '\r')) {
      o.password.pop_back();
    }
  }
  const auto hex = encipherPassword(o.password, passwordKey());
  if (!hex) {
    std::fputs("octhost: the password is empty or has a character outside Windows-1252\n", stderr);
    return 2;
  }
  std::puts(hex->c_str());
  return 0;
}

// 50 firings in 20 seconds give "2.5/s". With no time elapsed yet the rate is shown as 0.0 instead
// of dividing by zero.
std::string rateText(double count, double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f/s", seconds > 0 ? count / seconds : 0.0);
  return buffer;
}

// The parenthesis opened with the key is closed by the return, so the branches add only what
// stands between. The watch list and the item are indexes into s.items.
std::string describeTrigger(const Scenario& s, const TriggerDecl& t) {
  std::string text = t.name + " (key " + std::to_string(t.key) + ", ";
  if (t.mode == TriggerMode::Change) {
    text += "on change of";
    for (size_t i : t.watch) text += " " + s.items[i].label();
  } else {
    text += "every " + formatDuration(t.every);
  }
  if (t.item) text += ", item " + s.items[*t.item].label();
  return text + ")";
}

// The fields of the rest of a line as the add-on's report shows it.
std::vector<std::string> tabFields(const std::string& text) {
  // There is always at least one field, so callers may read fields[0] without a check. Two tabs in
  // a row give an empty field between them, and an empty text gives one empty field.
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t tab = text.find('\t', begin);
    fields.push_back(text.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
    if (tab == std::string::npos) return fields;
    begin = tab + 1;
  }
}

// The text between the prefix and the closing "]!" of a line report.
bool reported(const std::string& text, const std::string& prefix, std::string* rest) {
  // rfind with position 0 tests only the start of the text. When the prefix is absent, *rest keeps
  // what it held.
  if (text.rfind(prefix, 0) != 0) return false;
  *rest = text.substr(prefix.size());
  // With the prefix "X: [", the line "X: [a]!" leaves "a". A line without the closing mark is kept
  // to its end.
  if (rest->size() >= 2 && rest->compare(rest->size() - 2, 2, "]!") == 0) rest->resize(rest->size() - 2);
  return true;
}

// --check: the add-on reads the texts as in a run (it connects its
// database tasks), nothing is fired. What it made of them is read from its
// reports, which it gives in the order of the texts: the task's text, then
// each trigger's, each ending with its count of lines.
int checkCommand(const Options& o, const Scenario& scenario, Library& library,
                 const std::string& storeDir, const std::string& configText,
                 const std::vector<std::string>& triggerTexts) {
  // Trace level -1 with quiet keeps the traces off the console, because the report below prints
  // them in its own form; --log still applies.
  Console console({-1, false, true, o.log});
  std::string message;
  if (!console.openLog(&message)) {
    std::fprintf(stderr, "octhost: %s\n", message.c_str());
    return 2;
  }
  Stats stats;
  // Has to be set before the add-on is initialized: onTrace keeps a trace only while this is true,
  // and the whole report below is read from the kept traces.
  stats.keepTraces = true;
  {
    // Every call into the add-on happens in this block. The task is removed and the add-on
    // terminated before the result is looked at, so a failed OCTAddTask goes through the same
    // shutdown, and the host is gone before the library is unloaded on the successful path.
    Host host(scenario, console, stats, storeDir, configText, triggerTexts);
    library.initialize(host.table());
    const OCTRESULT added = host.addTask(library);
    library.removeTask(host.taskHandle());
    library.terminate();
    if (added != OCT_OK) {
      std::fprintf(stderr, "octhost: OCTAddTask failed: 0x%08X\n", static_cast<unsigned>(added));
      library.unload();
      return 1;
    }
  }
  library.unload();
  // The path stays readable after unload, which clears only the handle and the exports.
  std::printf("library   %s\n", library.path().c_str());

  const auto traces = stats.keptTraces();
  // Each count of lines ends one text and moves this on. With two triggers it is 0 during the
  // task's text, 1 during the first trigger's, whose actions go to actions[0], and 2 during the
  // second's.
  size_t text = 0;  // 0: the task's text, then the triggers' in order
  // The add-on reports how the connection went before it reports the database line it belongs to.
  // The state is therefore remembered here, printed with that line, and then reset so that it does
  // not carry over to the next database.
  std::string connection = "not connected";
  std::vector<std::vector<std::string>> actions(scenario.triggers.size());
  std::string rest;
  for (const auto& [level, line] : traces) {
    if (line.rfind("ConfigDbTask: Connected to ", 0) == 0) {
      connection = "connected";
    } else if (line.rfind("ConfigDbTask: Could not connect", 0) == 0 ||
               line.rfind("ConfigDbTask: Invalid connection type", 0) == 0) {
      connection = "NOT connected";
    } else if (line.rfind("ConfigDbParser: Connection - ", 0) == 0) {
      connection = "disabled";
    } else if (reported(line, "ConfigDbParser: New database task created from line: [", &rest)) {
      const std::vector<std::string> fields = tabFields(rest);
      std::printf("database  %s: %s, %s\n", fields[0].c_str(),
                  fields.size() > 1 ? fields[1].c_str() : "", connection.c_str());
      connection = "not connected";
    } else if (reported(line, "ConfigDbParser: New action was created from line: [", &rest)) {
      // An action reported during the task's text, or after the last trigger's, belongs to no
      // trigger and is passed over.
      if (text >= 1 && text - 1 < actions.size()) {
        const std::vector<std::string> fields = tabFields(rest);
        // The report has the condition first, then the part shown after "on", then the statement:
        // the fields C, E and S are shown as "on E if C: S". Missing fields and an empty condition
        // are left out.
        std::string shown = "on " + (fields.size() > 1 ? fields[1] : std::string());
        if (!fields[0].empty()) shown += " if " + fields[0];
        if (fields.size() > 2) shown += ": " + fields[2];
        actions[text - 1].push_back(shown);
      }
    } else if (line.rfind("ConfigDbParser: The action is DISABLED: ", 0) == 0) {
      if (text >= 1 && text - 1 < actions.size()) actions[text - 1].push_back("(disabled)");
    } else if (line.rfind("ConfigDbParser: Lines parsed: ", 0) == 0) {
      ++text;
    }
  }
  for (size_t t = 0; t < scenario.triggers.size(); ++t) {
    // Disabled actions are neither counted nor listed: two actions and one "(disabled)" mark are
    // shown as "2 actions".
    size_t active = 0;
    for (const std::string& a : actions[t]) active += a == "(disabled)" ? 0 : 1;
    std::printf("trigger   %s: %zu action%s\n", describeTrigger(scenario, scenario.triggers[t]).c_str(),
                active, active == 1 ? "" : "s");
    for (const std::string& a : actions[t]) {
      if (a != "(disabled)") std::printf("  action  %s\n", a.c_str());
    }
  }
  // Goes by the level the add-on gave, not by the one the console would show, so these counts can
  // differ from those in Stats.
  size_t errors = 0, warnings = 0;
  for (const auto& [level, line] : traces) {
    if (level > 1) continue;
    (level == 0 ? errors : warnings)++;
    std::printf("%s %s\n", level == 0 ? "ERROR    " : "WARNING  ", line.c_str());
  }
  std::printf("check     %zu error%s, %zu warning%s\n", errors, errors == 1 ? "" : "s", warnings,
              warnings == 1 ? "" : "s");
  return errors + warnings > 0 ? 6 : 0;
}

// Works in stages, each with its own exit code on failure: the texts are read and expanded (2),
// then the run folder is made, the library loaded and the task added (1). After that the triggers
// are fired, the add-on is shut down, and the summary and report are written from the counters.
// The final status is chosen last, from what those counters show.
int runCommand(Options& o, const char* argv0) {
  Console console({o.traceLevel, o.progress, o.quiet, o.log});
  std::string message;
  if (!console.openLog(&message)) {
    console.warn(message);
    return 2;
  }

  Scenario scenario;
  // Problems in the scenario, the configuration file and the references are collected here and
  // printed together, before anything is created or loaded.
  std::vector<std::string> errors;
  loadScenario(o.scenario, &scenario, &errors);
  if (!o.config.empty()) scenario.configFile = o.config;
  std::string configText;
  if (scenario.configFile.empty()) {
    errors.push_back(o.scenario + ": no configuration text (a config line, or --config FILE)");
  } else if (!readTextFile(scenario.configFile, &configText, &message)) {
    errors.push_back(message);
  }
  configText = expandReferences(configText, o.defines, scenario.configFile, &errors);
  // One text for each trigger, in scenario order. Host and checkCommand rely on this to pair texts
  // with triggers by index.
  std::vector<std::string> triggerTexts;
  for (const TriggerDecl& t : scenario.triggers) {
    triggerTexts.push_back(expandReferences(t.configText, o.defines, t.configSource, &errors));
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    return 2;
  }

  // The command line wins over the scenario's run line.
  const RunSettings& sr = scenario.run;
  RunLimits limits;
  limits.firings = o.run.firings ? o.run.firings : sr.firings;
  limits.duration = o.run.duration ? o.run.duration : sr.duration;
  // The command line comes first, then the scenario's run line, then the default: with no --speed,
  // a run line with 10 gives 10, and neither gives 1.0. The 0 that "max" stands for is a value
  // like the others, so it also wins over the run line.
  limits.speed = o.run.speed.value_or(sr.speed.value_or(1.0));
  limits.rate = o.run.rate.value_or(sr.rate.value_or(0.0));
  limits.threads = o.run.threads.value_or(sr.threads.value_or(1));
  const SimTime linger = o.run.linger.value_or(sr.linger.value_or(0));

  // Variables are counted apart because OCTAddTask is not given them.
  size_t itemCount = 0, variableCount = 0;
  for (const ItemDecl& i : scenario.items) (i.variable ? variableCount : itemCount)++;

  if (o.check) {
    std::printf("scenario  %s: task %s, %zu items, %zu variables, %zu groups, %zu conditions\n",
                scenario.path.c_str(), scenario.taskName.c_str(), itemCount, variableCount,
                scenario.groups.size(), scenario.conditions.size());
    std::printf("config    %s (%zu characters)\n", scenario.configFile.c_str(), configText.size());
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  // Made absolute so that the store folder handed to the add-on does not depend on the working
  // directory.
  const fs::path runDir = fs::absolute(o.runDir, ec);
  const fs::path storeDir = runDir / "store";
  // Creates the run folder along with the store folder inside it; folders that already exist are
  // no error, so a later run can use the same ones.
  fs::create_directories(storeDir, ec);
  if (ec) {
    console.warn("cannot create " + storeDir.string() + ": " + ec.message());
    return 1;
  }

  const std::string libraryPath = o.library.empty() ? defaultLibraryPath(argv0) : o.library;
  // Declared outside the block that holds the Host, so on every return the host is destroyed
  // before the library is unloaded.
  Library library;
  if (!library.load(libraryPath, &message)) {
    console.warn(message);
    return 1;
  }

  Stats stats;
  // The check uses the same store folder and library as a run, but makes a console and counters of
  // its own.
  if (o.check) return checkCommand(o, scenario, library, storeDir.string(), configText, triggerTexts);
  int status = 0;
  RunResult result;
  {
    Host host(scenario, console, stats, storeDir.string(), configText, triggerTexts);
    const SimTime start = scenario.start.value_or(simTimeNow());
    console.note("loaded " + library.path() + "; task " + scenario.taskName + ": " +
                 std::to_string(itemCount) + " items, " + std::to_string(scenario.triggers.size()) +
                 " triggers; simulated time from " + formatSimTime(start) + " UTC");

    // The callback table goes in first, because the add-on traces and allocates through it while
    // it reads the texts in OCTAddTask.
    library.initialize(host.table());
    const OCTRESULT added = host.addTask(library);
    if (added != OCT_OK) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "OCTAddTask failed: 0x%08X", static_cast<unsigned>(added));
      console.warn(buffer);
      library.terminate();
      // No task was added, so there is none to remove. The library is unloaded by its destructor,
      // after the host is gone.
      return 1;
    }

    Simulation simulation(scenario, start);
    const auto wallStart = std::chrono::steady_clock::now();
    // The function refers to stats and wallStart in this scope, so stopProgress has to be called
    // before the block ends.
    console.startProgress([&]() {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
      char line[256];
      std::snprintf(line, sizeof line,
                    "firings %llu (%s)  executed %llu  stored %llu  replayed %llu  errors %llu  %.0fs",
                    static_cast<unsigned long long>(stats.firings.load()),
                    rateText(static_cast<double>(stats.firings.load()), seconds).c_str(),
                    static_cast<unsigned long long>(stats.executed.load()),
                    static_cast<unsigned long long>(stats.stored.load()),
                    static_cast<unsigned long long>(stats.replayed.load()),
                    static_cast<unsigned long long>(stats.errors.load()), seconds);
      return std::string(line);
    });
    result = runFirings(library, host, simulation, scenario, limits, gStop);

    // Stored statements are replayed by the add-on's own threads; give them
    // the time asked for.
    if (linger > 0 && !gStop.load()) {
      // A SimTime tick is 100 ns, ten to the microsecond: 5 seconds are 50,000,000 ticks and
      // become 5,000,000 microseconds.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(linger / 10);
      const auto pending = [&]() {
        const uint64_t done = stats.replayed.load() + stats.replayFailed.load();
        const uint64_t stored = stats.stored.load();
        // The add-on may also replay statements left in the store by an earlier run, so more can
        // be done than this run stored. With 2 stored and 5 done the answer is 0, where the
        // unsigned difference would wrap to a huge number.
        return stored > done ? stored - done : 0;
      };
      if (pending() > 0) {
        console.note("waiting up to " + formatDuration(linger) + " for " + std::to_string(pending()) +
                     " stored statements to be replayed");
      }
      // Looks again every 100 ms and ends early when nothing is pending or a signal arrives.
      while (pending() > 0 && std::chrono::steady_clock::now() < deadline && !gStop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    console.stopProgress();
    // The order matters: the task is removed, the add-on terminated, and only then are the blocks
    // counted. Counted earlier, memory the add-on still had in use would be reported as not given
    // back.
    library.removeTask(host.taskHandle());
    library.terminate();
    const int64_t outstanding = host.outstanding();
    if (outstanding != 0) {
      // Counted as a breach, so it appears in the summary and makes --strict fail.
      stats.violation(std::to_string(outstanding) + " host memory blocks were not given back");
    }

    // Summary.
    const double seconds = result.seconds;
    std::printf("\n%s summary\n", kVersion);
    std::printf("  library     %s\n", library.path().c_str());
    std::printf("  task        %s, slot %u: %zu items, %zu variables, %zu triggers\n",
                scenario.taskName.c_str(), host.taskSlot(), itemCount, variableCount,
                scenario.triggers.size());
    std::printf("  ran         %.1f s, %s simulated from %s, %d host thread%s%s\n", seconds,
                formatDuration(result.simulated).c_str(), formatSimTime(start).c_str(),
                limits.threads, limits.threads == 1 ? "" : "s",
                result.interrupted ? " (interrupted)" : "");
    std::printf("  firings     %llu (%s)\n", static_cast<unsigned long long>(stats.firings.load()),
                rateText(static_cast<double>(stats.firings.load()), seconds).c_str());
    for (size_t t = 0; t < scenario.triggers.size(); ++t) {
      std::printf("    %-22s %llu\n", scenario.triggers[t].name.c_str(),
                  static_cast<unsigned long long>(result.perTrigger[t]));
    }
    std::printf("  statements  executed %llu, failed %llu, met the connection down %llu: stored %llu, "
                "dropped %llu; replayed %llu (failed %llu)\n",
                static_cast<unsigned long long>(stats.executed.load()),
                static_cast<unsigned long long>(stats.failed.load()),
                static_cast<unsigned long long>(stats.down.load()),
                static_cast<unsigned long long>(stats.stored.load()),
                static_cast<unsigned long long>(stats.dropped.load()),
                static_cast<unsigned long long>(stats.replayed.load()),
                static_cast<unsigned long long>(stats.replayFailed.load()));
    std::printf("  actions     condition false %llu, left with placeholders %llu\n",
                static_cast<unsigned long long>(stats.skipped.load()),
                static_cast<unsigned long long>(stats.refused.load()));
    std::printf("  traces      %llu: errors %llu, warnings %llu\n",
                static_cast<unsigned long long>(stats.traces.load()),
                static_cast<unsigned long long>(stats.errors.load()),
                static_cast<unsigned long long>(stats.warnings.load()));
    std::printf("  host        placeholders answered %llu, not resolved %llu; conditions %llu; "
                "blocks %llu allocated, %llu freed\n",
                static_cast<unsigned long long>(stats.answered.load()),
                static_cast<unsigned long long>(stats.notResolved.load()),
                static_cast<unsigned long long>(stats.conditions.load()),
                static_cast<unsigned long long>(stats.allocations.load()),
                static_cast<unsigned long long>(stats.frees.load()));
    const auto violations = stats.violationMessages();
    if (stats.violations.load() == 0) {
      std::printf("  interface   kept\n");
    } else {
      std::printf("  interface   %llu breaches:\n", static_cast<unsigned long long>(stats.violations.load()));
      for (const std::string& v : violations) std::printf("    %s\n", v.c_str());
    }
    std::fflush(stdout);

    // A report that cannot be opened is only warned of; it does not change the exit code.
    if (!o.report.empty()) {
      std::FILE* f = std::fopen(o.report.c_str(), "w");
      if (f == nullptr) {
        console.warn("cannot write " + o.report);
      } else {
        const auto line = [&](const char* name, uint64_t v) {
          std::fprintf(f, "%s=%llu\n", name, static_cast<unsigned long long>(v));
        };
        line("firings", stats.firings.load());
        // This is the count kept by runFirings, while firings counts the calls that have returned
        // from the add-on.
        line("dispatched", result.dispatched);
        for (size_t t = 0; t < scenario.triggers.size(); ++t) {
          std::fprintf(f, "firings.%s=%llu\n", scenario.triggers[t].name.c_str(),
                       static_cast<unsigned long long>(result.perTrigger[t]));
        }
        line("executed", stats.executed.load());
        line("failed", stats.failed.load());
        line("down", stats.down.load());
        line("stored", stats.stored.load());
        line("replayed", stats.replayed.load());
        line("replay_failed", stats.replayFailed.load());
        line("dropped", stats.dropped.load());
        line("skipped", stats.skipped.load());
        line("refused", stats.refused.load());
        line("errors", stats.errors.load());
        line("warnings", stats.warnings.load());
        line("answered", stats.answered.load());
        line("not_resolved", stats.notResolved.load());
        line("conditions", stats.conditions.load());
        line("allocations", stats.allocations.load());
        line("frees", stats.frees.load());
        // A negative difference is written as 0, since -1 converted to an unsigned number would
        // read 18446744073709551615. It still counts as a breach above.
        line("outstanding", static_cast<uint64_t>(outstanding < 0 ? 0 : outstanding));
        line("violations", stats.violations.load());
        std::fprintf(f, "seconds=%.3f\n", seconds);
        std::fprintf(f, "simulated_seconds=%.3f\n", static_cast<double>(result.simulated) / kTicksPerSecond);
        std::fprintf(f, "interrupted=%d\n", result.interrupted ? 1 : 0);
        std::fclose(f);
      }
    }
    // Worked out again instead of reusing the linger's figure, because the add-on may have stored
    // or replayed more until it was terminated.
    const uint64_t replayDone = stats.replayed.load() + stats.replayFailed.load();
    const uint64_t undelivered = stats.stored.load() > replayDone ? stats.stored.load() - replayDone : 0;
    if (undelivered > 0) {
      console.warn(std::to_string(undelivered) + " stored statements were not replayed before the end; "
                   "they wait in " + storeDir.string() + " for the next run");
    }
    if (stats.dropped.load() > 0) {
      console.warn(std::to_string(stats.dropped.load()) + " statements were dropped (neither executed nor stored)");
    }
    // The order of these lines sets the priority. A breach under --strict replaces 5 with 3, while
    // 4 and 130 are used only if nothing else was found: dropped statements and a traced error
    // give 5, and an interrupted run with a traced error under --no-errors gives 4.
    if (stats.dropped.load() > 0 || undelivered > 0) status = 5;
    if (o.strict && stats.violations.load() != 0) status = 3;
    if (o.noErrors && status == 0 && stats.errors.load() != 0) status = 4;
    if (result.interrupted && status == 0) status = 130;
  }
  if (result.stuckThreads > 0) {
    // Host threads are still inside the add-on: unloading it, or the
    // process's own clean-up, would pull the code from under them.
    console.warn(std::to_string(result.stuckThreads) +
                 " host threads were still inside OCTFireTrigger; ending without unloading the "
                 "add-on");
    // std::_Exit does not flush open streams, so the output is flushed here first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  library.unload();
  return status;
}

}  // namespace
}  // namespace octhost

#if defined(__SANITIZE_ADDRESS__)
#define OCTHOST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a compiler without __has_feature could not parse its use in the same
// condition.
#define OCTHOST_LSAN 1
#endif
#endif
#ifdef OCTHOST_LSAN
// Sanitizer builds: what the ODBC drivers and the driver manager's ini
// library leak is not the add-on's (psqlODBC keeps the plan of a failed
// prepared statement, the SQLite driver the ini entries it reads).
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // Each pattern is matched against the module, function and file names in a leak's stack. A
  // library already unloaded at exit has no name left to match, so this depends on library.cc
  // keeping the add-on and the ini library mapped in these builds.
  return "leak:psqlodbcw.so\n"
         "leak:libsqlite3odbc\n"
         "leak:libodbcinst.so\n"
         "leak:libmaodbc.so\n";
}
#endif

int main(int argc, char** argv) {
  octhost::Options options;
  std::string error;
  if (!octhost::parseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "octhost: %s\n", error.c_str());
    return 2;
  }
  // Handled before the signal handlers are installed. With onSignal in place, a first Ctrl-C while
  // the password is being read would only set gStop, which encipherCommand does not look at.
  if (options.encipher) return octhost::encipherCommand(options);
  std::signal(SIGINT, octhost::onSignal);
  std::signal(SIGTERM, octhost::onSignal);
  return octhost::runCommand(options, argv[0]);
}

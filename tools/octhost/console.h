// What octhost shows: the add-on's traces (level, time, task), its own
// notes, a live progress line on a terminal, and the counters behind the
// progress line and the summary.

#ifndef OCTHOST_CONSOLE_H_
#define OCTHOST_CONSOLE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace octhost {

// Counters of a run. The statement counters are read from the add-on's
// traces (see classifyTrace); the others are counted by the host itself.
struct Stats {
  std::atomic<uint64_t> firings{0};        // OCTFireTrigger calls that returned
  std::atomic<uint64_t> executed{0};       // statements executed
  std::atomic<uint64_t> stored{0};         // statements written to the store file
  std::atomic<uint64_t> replayed{0};       // stored statements executed on replay
  std::atomic<uint64_t> replayFailed{0};   // stored statements that failed on replay
  // Statements that could not run at once (the connection down or lost, a
  // time-out): each is either stored or dropped, so down = stored + dropped.
  std::atomic<uint64_t> down{0};
  std::atomic<uint64_t> dropped{0};        // statements neither executed nor stored
  std::atomic<uint64_t> refused{0};        // statements left with placeholders
  std::atomic<uint64_t> skipped{0};        // actions whose condition was false
  std::atomic<uint64_t> failed{0};         // statements the database refused
  std::atomic<uint64_t> errors{0};         // traces of level 0
  std::atomic<uint64_t> warnings{0};       // traces of level 1
  std::atomic<uint64_t> traces{0};
  std::atomic<uint64_t> answered{0};       // placeholders resolved
  std::atomic<uint64_t> notResolved{0};    // placeholders not resolved
  std::atomic<uint64_t> conditions{0};     // condition evaluations
  std::atomic<uint64_t> allocations{0};    // hostAlloc
  std::atomic<uint64_t> frees{0};          // hostFree of a block
  std::atomic<uint64_t> nullFrees{0};      // hostFree of null
  std::atomic<uint64_t> storeFolders{0};   // hostGetStoreFolder
  std::atomic<uint64_t> violations{0};     // breaches of the host interface

  void violation(const std::string& message);
  std::vector<std::string> violationMessages() const;

  // Every trace of the add-on, kept in order when keepTraces is set before
  // the add-on is loaded (--check reads them afterwards).
  bool keepTraces = false;
  void keep(uint32_t level, const std::string& text);
  std::vector<std::pair<uint32_t, std::string>> keptTraces() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::pair<uint32_t, std::string>> kept_;
};

// What a trace of the add-on means for the counters.
enum class TraceEvent {
  None, Executed, Stored, Replayed, ReplayFailed, Dropped, Refused, Skipped, Failed, Down
};
TraceEvent classifyTrace(uint32_t level, std::string_view text);

// The level at which octhost shows a trace: its own level, except for the
// routine report of an action whose condition is false (level 1), which is
// shown with the information (level 2). The summary counts them.
uint32_t displayLevel(uint32_t level, TraceEvent event);

class Console {
 public:
  struct Options {
    int level = 1;          // print traces up to this level; -1: none
    bool progress = false;  // live progress line (on a terminal only)
    bool quiet = false;     // no notes either
    std::string logPath;    // every trace, every level, into this file
  };

  explicit Console(Options options);
  ~Console();
  bool openLog(std::string* error);

  // Shows the trace when shownAt is within the level option; the log file
  // takes every trace.
  void trace(const std::string& task, uint32_t level, uint32_t shownAt, std::string_view text);
  // octhost's own messages, on standard error.
  void note(const std::string& text);
  void warn(const std::string& text);
  // Shows line() every 250 ms until stopProgress().
  void startProgress(std::function<std::string()> line);
  void stopProgress();

  static std::string clockText();  // local time HH:MM:SS.mmm

 private:
  void writeLocked(const std::string& text);
  void drawLocked();

  Options options_;
  bool terminal_ = false;
  std::FILE* log_ = nullptr;
  std::mutex mutex_;
  std::function<std::string()> progressLine_;
  std::string lastProgress_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread progressThread_;
};

}  // namespace octhost

#endif  // OCTHOST_CONSOLE_H_

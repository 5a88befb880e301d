/*
 * Classifies trace texts into counter events and writes traces, notes and a live progress line to
 * standard error, with an optional log file. Callers build their text first and then take one
 * mutex, which guards the terminal, the log and the progress state. Each printed line erases the
 * progress line, prints itself and draws the progress line again below. A background thread
 * refreshes that line from startProgress until stopProgress.
 */
#include "console.h"

#include <chrono>
#include <ctime>

#if defined(_WIN32)
#include <io.h>
#define OCTHOST_ISATTY(fd) _isatty(fd)
#define OCTHOST_FILENO(f) _fileno(f)
#else
#include <unistd.h>
#define OCTHOST_ISATTY(fd) isatty(fd)
#define OCTHOST_FILENO(f) fileno(f)
#endif

namespace octhost {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

const char* levelName(uint32_t level) {
  switch (level) {
    case 0: return "ERROR ";
    case 1: return "WARN  ";
    case 2: return "INFO  ";
    case 3: return "DETAIL";
    default: return "LEVEL?";
  }
}

// Messages may bring their own line end; it goes because trace adds one newline itself. "ready
// \r\n" becomes "ready".
std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Stats::violation(const std::string& message) {
  violations.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter takes every breach but the texts stop at 20, so 25 breaches give a count of 25 and
  // 20 messages.
  if (messages_.size() < 20) messages_.push_back(message);
}

std::vector<std::string> Stats::violationMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void Stats::keep(uint32_t level, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.emplace_back(level, text);
}

std::vector<std::pair<uint32_t, std::string>> Stats::keptTraces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

// Matches the wording of the messages, so a changed text at its source falls through to None and
// is no longer counted.
TraceEvent classifyTrace(uint32_t level, std::string_view text) {
  if (startsWith(text, "ConnectionManager: Executed statement: ")) return TraceEvent::Executed;
  if (startsWith(text, "Connection: Store statement ")) return TraceEvent::Stored;
  if (startsWith(text, "Connection: Executed stored statement ")) return TraceEvent::Replayed;
  if (startsWith(text, "Connection: Could not execute stored statement ")) return TraceEvent::ReplayFailed;
  // Store-and-forward is off (or the file cannot be written): the statement
  // that met the connection down is lost.
  if (startsWith(text, "Store File: Could not create file ")) return TraceEvent::Dropped;
  // The manager says which statement it dropped: the store full or unable
  // to write it (the store's own line before it says why, and a full store
  // may still let a statement run out of turn), a task without a
  // store-command connection, a statement cancelled by its time-out without
  // store-and-forward.
  if (startsWith(text, "ConnectionManager: Statement of task ") &&
      text.find(" dropped") != std::string_view::npos) {
    return TraceEvent::Dropped;
  }
  if (startsWith(text, "ConnectionManager: Statement contains unreplaced placeholders")) {
    return TraceEvent::Refused;
  }
  if (startsWith(text, "ConnectionManager: Condition evaluated as FALSE")) return TraceEvent::Skipped;
  // An ordinary ODBC error of a statement: reported at level 2, followed by
  // the native error at level 0.
  if (startsWith(text, "ConnectionManager: Could not execute statement: ")) {
    return level == 2 ? TraceEvent::Failed : TraceEvent::Down;
  }
  return TraceEvent::None;
}

uint32_t displayLevel(uint32_t level, TraceEvent event) {
  // Only raises the number: a skipped action at level 0 or 1 becomes 2, one at level 3 keeps 3.
  return event == TraceEvent::Skipped && level < 2 ? 2 : level;
}

Console::Console(Options options) : options_(std::move(options)) {
  terminal_ = OCTHOST_ISATTY(OCTHOST_FILENO(stderr)) != 0;
}

Console::~Console() {
  // The thread must be joined before the members it uses go away; destroying a joinable
  // std::thread would end the process.
  stopProgress();
  if (log_ != nullptr) std::fclose(log_);
}

bool Console::openLog(std::string* error) {
  // No path means no log, which counts as success and leaves log_ null. The error text is set only
  // on failure.
  if (options_.logPath.empty()) return true;
  log_ = std::fopen(options_.logPath.c_str(), "w");
  if (log_ == nullptr) {
    *error = "cannot write " + options_.logPath;
    return false;
  }
  return true;
}

std::string Console::clockText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms));
  return buffer;
}

void Console::trace(const std::string& task, uint32_t level, uint32_t shownAt,
                    std::string_view text) {
  // The cast keeps the comparison signed: with the option at -1, level 0 is hidden, whereas an
  // unsigned comparison would show everything.
  const bool show = static_cast<int>(shownAt) <= options_.level;
  if (!show && log_ == nullptr) return;
  std::string line = clockText();
  line += ' ';
  // The label is the original level, not shownAt. A trace of level 1 shown at 2 still reads WARN.
  line += levelName(level);
  line += ' ';
  line += task;
  line += "  ";
  line += trimEnd(text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_ != nullptr) {
    std::fputs(line.c_str(), log_);
    std::fputc('\n', log_);
  }
  if (show) writeLocked(line);
}

void Console::note(const std::string& text) {
  // Quiet keeps notes out of the log file as well, while warn ignores it.
  if (options_.quiet) return;
  std::lock_guard<std::mutex> lock(mutex_);
  writeLocked("octhost: " + text);
  if (log_ != nullptr) std::fprintf(log_, "%s octhost: %s\n", clockText().c_str(), text.c_str());
}

void Console::warn(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeLocked("octhost: " + text);
  if (log_ != nullptr) std::fprintf(log_, "%s octhost: %s\n", clockText().c_str(), text.c_str());
}

// The caller must hold mutex_, otherwise the erase, the text and the redraw of two threads could
// interleave.
void Console::writeLocked(const std::string& text) {
  const bool drawing = progressThread_.joinable() && terminal_;
  if (drawing) std::fputs("\r\033[K", stderr);
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  if (drawing) std::fputs(lastProgress_.c_str(), stderr);
  std::fflush(stderr);
}

void Console::drawLocked() {
  std::fputs("\r\033[K", stderr);
  std::fputs(lastProgress_.c_str(), stderr);
  std::fflush(stderr);
}

void Console::startProgress(std::function<std::string()> line) {
  if (!options_.progress || !terminal_ || options_.quiet) return;
  // Held until the thread object is assigned. The new thread waits for the mutex at its start and
  // cannot draw before that.
  std::lock_guard<std::mutex> lock(mutex_);
  progressLine_ = std::move(line);
  stopping_ = false;
  progressThread_ = std::thread([this]() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // The callback runs unlocked, so it does not hold up traces and may call note or warn itself
      // without a deadlock.
      lock.unlock();
      std::string text = progressLine_();
      lock.lock();
      lastProgress_ = std::move(text);
      drawLocked();
      // The predicate lets a stop end the pause at once and keeps a spurious wake-up from
      // redrawing early.
      wake_.wait_for(lock, std::chrono::milliseconds(250), [this]() { return stopping_; });
    }
  });
}

void Console::stopProgress() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!progressThread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, because the thread needs it to leave its wait.
  progressThread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Erases whatever the thread drew last, now that it can draw no more.
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  lastProgress_.clear();
}

}  // namespace octhost

// Helpers shared by the toolkit's tests: the process-wide objects for a
// test program, and a capture of the debugger output.

#ifndef OCTDB_TOOLKIT_KEL_CMN_TESTING_H_
#define OCTDB_TOOLKIT_KEL_CMN_TESTING_H_

#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "port/debug.h"
#include "toolkit/kel_cmn_event_pool.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb::testutil {

// Creates the event pool and the trace as the library's load step does, and
// destroys them in the unload step's order. Register it once per test
// program:
//   const auto* const kEnv =
//       ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);
class ToolkitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    createEventPool();
    createTrace();
  }
  void TearDown() override {
    destroyEventPool();
    destroyTrace();
  }
};

// Collects every line of the debugger output while it lives.
class DebugCapture {
 public:
  DebugCapture() { port::setDebugSink(&DebugCapture::receive, this); }
  ~DebugCapture() { port::setDebugSink(nullptr, nullptr); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void receive(const std::string& line, void* context) {
    auto* self = static_cast<DebugCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(line);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets the trace masks for a test and restores the defaults afterwards.
class TraceMasks {
 public:
  TraceMasks(uint32_t error, uint32_t warning, uint32_t info, uint32_t debug) {
    set(error, warning, info, debug);
  }
  ~TraceMasks() {
    set(KelCmnTrace::kDefaultErrorMask, KelCmnTrace::kDefaultWarningMask,
        KelCmnTrace::kDefaultInfoMask, KelCmnTrace::kDefaultDebugMask);
  }

 private:
  static void set(uint32_t error, uint32_t warning, uint32_t info,
                  uint32_t debug) {
    KelCmnTrace* t = getTrace();
    t->setMask(KelCmnTrace::kLevelError, error);
    t->setMask(KelCmnTrace::kLevelWarning, warning);
    t->setMask(KelCmnTrace::kLevelInfo, info);
    t->setMask(KelCmnTrace::kLevelDebug, debug);
  }
};

}  // namespace octdb::testutil

#endif  // OCTDB_TOOLKIT_KEL_CMN_TESTING_H_

#include "port/debug.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace octdb::port {
namespace {

void collect(const std::string& line, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

class DebugOutputTest : public testing::Test {
 protected:
  void SetUp() override { setDebugSink(collect, &lines_); }
  void TearDown() override { setDebugSink(nullptr, nullptr); }

  std::vector<std::string> lines_;
};

TEST_F(DebugOutputTest, SinkReceivesEachLineAsUtf8Unchanged) {
  outputDebugString(OCT_T("E     0001 10-13:45:07.123 Gr\u00FC\u00DFe\r\n"));
  outputDebugString(OCT_T("no line end"));
  outputDebugString(nullptr);  // nothing to write
  ASSERT_EQ(2u, lines_.size());
  EXPECT_EQ("E     0001 10-13:45:07.123 Gr\xC3\xBC\xC3\x9F" "e\r\n", lines_[0]);
  EXPECT_EQ("no line end", lines_[1]);
}

#ifndef _WIN32
// On Windows the text goes to the debugger (OutputDebugStringW) instead.
TEST_F(DebugOutputTest, WithoutSinkWritesToStandardError) {
  setDebugSink(nullptr, nullptr);
  // Goes to standard error; gtest's capture checks that it is written as is.
  testing::internal::CaptureStderr();
  outputDebugString(OCT_T("to stderr \u20AC\r\n"));
  EXPECT_EQ("to stderr \xE2\x82\xAC\r\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(lines_.empty());
}
#endif

TEST_F(DebugOutputTest, LinesOfThreadsDoNotMix) {
  // The sink runs under the output lock, so the unguarded vector is safe and
  // every line arrives whole.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const WString line(50, static_cast<Char>('a' + t));
      for (int i = 0; i < kLines; ++i) outputDebugString(line.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines_.size());
  for (const auto& line : lines_) {
    ASSERT_EQ(50u, line.size());
    EXPECT_EQ(std::string(50, line[0]), line);
  }
}

}  // namespace
}  // namespace octdb::port

/*
 * Checks the trace at three depths: the line layout through the static formatLine with a fixed
 * time, the filtering, locking and output of the process-wide instance through captured debugger
 * lines, and the creation and deletion of that instance. Tests that call expand directly must also
 * call write on the same thread, because the lock stays held in between. The instance is shared by
 * the tests, so a test that changes its masks, its object list or its existence puts them back
 * before it ends.
 */
#include "toolkit/kel_cmn_trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "port/sync.h"
#include "port/text.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// Registered during static initialisation, so the environment is in place before the first test
// runs. The framework owns and deletes the object.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

constexpr uint32_t kError = KelCmnTrace::kLevelError;
constexpr uint32_t kWarning = KelCmnTrace::kLevelWarning;
constexpr uint32_t kInfo = KelCmnTrace::kLevelInfo;
constexpr uint32_t kDebug = KelCmnTrace::kLevelDebug;
constexpr uint32_t kSystem = KelCmnTrace::kGroupSystem;

// Year and month are set but never appear in a line; the rest shows as "05-13:04:09.007".
SYSTEMTIME sampleTime() {
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 5;
  t.wHour = 13;
  t.wMinute = 4;
  t.wSecond = 9;
  t.wMilliseconds = 7;
  return t;
}

std::string formatLine(uint32_t level, uint32_t group, uint32_t threadId,
                       const WString& traceId, const WString& text) {
  Char line[KelCmnTrace::kLineCapacity];
  size_t n = KelCmnTrace::formatLine(line, KelCmnTrace::kLineCapacity, level,
                                     group, threadId, sampleTime(),
                                     traceId.c_str(), text.c_str());
  // The returned length leaves out the NUL, and each test that formats through this helper checks
  // it.
  EXPECT_EQ(n, port::textLength(line));
  return port::toUtf8(line);
}

// s must not be longer than width, since the subtraction is unsigned. Callers here pass at most 60
// characters.
std::string padded(const std::string& s, size_t width) {
  return s + std::string(width - s.size(), ' ');
}

TEST(KelCmnTraceFormatTest, LineWithHeader) {
  // 123456 modulo 10000 is 3456. The five blanks after the letter are a separator, the three
  // blanks of a group without text, and another separator.
  EXPECT_EQ(formatLine(kError, kSystem, 123456, OCT_T("[OTH|0000ABCD|]"),
                       OCT_T("hello")),
            "E     3456 05-13:04:09.007 " + padded("[OTH|0000ABCD|]", 60) +
                " hello\r\n");
}

TEST(KelCmnTraceFormatTest, LevelLettersGroupTextsAndThreadIds) {
  struct Case {
    uint32_t level;
    uint32_t group;
    uint32_t threadId;
    std::string start;  // letter, group text and thread id
  };
  // The thread ids cover zero padding (7 gives 0007) and the modulo: 10000 wraps to 0000, 99999 to
  // 9999.
  const Case cases[] = {
      {kError, 0x40, 7, "E REF 0007 "},
      {kWarning, 0x200, 10000, "W SRV 0000 "},
      {kInfo, kSystem, 99999, "I     9999 "},
      {kDebug, 0x1, 42, "      0042 "},
      {kError, 0x240, 1, "E     0001 "},  // two groups: no text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    std::string line =
        formatLine(c.level, c.group, c.threadId, OCT_T("id"), OCT_T("t"));
    EXPECT_EQ(line.substr(0, c.start.size()), c.start);
  }
}

TEST(KelCmnTraceFormatTest, TraceIdIsPaddedOrCutTo60AndTextCutTo400) {
  const std::string header = "E     0001 05-13:04:09.007 ";
  struct Case {
    size_t idLength;
    size_t textLength;
  };
  // 60 and 400 are the exact limits, 61 and 401 the first values that lose a character.
  const Case cases[] = {{0, 0}, {5, 10}, {60, 400}, {61, 401}, {70, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.idLength << " " << c.textLength);
    WString id(c.idLength, u'i');
    WString text(c.textLength, u't');
    std::string line = formatLine(kError, kSystem, 1, id, text);
    // The text is at least one character wide: an empty one is a blank.
    std::string shownText =
        c.textLength == 0
            ? " "
            : std::string(std::min<size_t>(c.textLength, 400), 't');
    std::string shownId(std::min<size_t>(c.idLength, 60), 'i');
    EXPECT_EQ(line, header + padded(shownId, 60) + " " + shownText + "\r\n");
  }
}

// The framework builds a new fixture for each test, so each has its own capture, while trace()
// returns the one shared instance.
class KelCmnTraceTest : public ::testing::Test {
 protected:
  KelCmnTrace* trace() { return getTrace(); }
  testutil::DebugCapture capture_;
};

TEST_F(KelCmnTraceTest, DefaultMasksDecideWhatIsWritten) {
  struct Case {
    uint32_t level;
    uint32_t group;
    bool written;
  };
  // The error and warning masks cover bits 0 to 3 and 16 to 31, so 0x10000 passes and 0x40 does
  // not. Level 4 is the first one out of range and stays off even with every group bit set.
  const Case cases[] = {
      {kError, kSystem, true},
      {kWarning, kSystem, true},
      {kInfo, kSystem, false},
      {kDebug, kSystem, false},
      // 0xFFFF000F has no bit 0x200: thread failures are not written.
      {kError, 0x200, false},
      {kWarning, 0x200, false},
      {kError, 0x10000, true},
      {kError, 0x40, false},
      {kDebug, 0x40, false},
      {kInfo, 0x200000, true},
      {4, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    // Without this, lines of earlier cases would count towards the current one.
    capture_.clear();
    EXPECT_EQ(trace()->isEnabled(c.level, c.group), c.written ? 1 : 0);
    toolkitTrace(c.level, c.group, OCT_T("Test"), OCT_T("message %d"), 1);
    EXPECT_EQ(capture_.lines().size(), c.written ? 1u : 0u);
  }
}

TEST_F(KelCmnTraceTest, ErrorLineOnTheDebuggerOutput) {
  toolkitTrace(kError, kSystem, OCT_T("ConfigTriggerAction"),
               OCT_T("There are %s end markers: %d !"), OCT_T("no"), 0);
  std::vector<std::string> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  char thread[8];
  std::snprintf(thread, sizeof thread, "%04u",
                static_cast<unsigned>(port::currentThreadId() % 10000));
  // The id has 19 characters, so 41 blanks pad it to 60; the blank after the {41} is the separator
  // before the text.
  std::regex shape(std::string("E     ") + thread +
                   " \\d\\d-\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "
                   "ConfigTriggerAction {41} "
                   "There are no end markers: 0 !\r\n");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST_F(KelCmnTraceTest, ExpandCutsTheTextTo400Characters) {
  WString longText(450, u'x');
  const Char* text = trace()->expand(OCT_T("%s"), longText);
  EXPECT_EQ(WStringView(text), WString(400, u'x'));
  // Besides printing, this releases the lock that expand took; otherwise other threads would block
  // in their next trace.
  trace()->write(kError, kSystem, OCT_T("id"), text, 0);
  ASSERT_EQ(capture_.lines().size(), 1u);
  EXPECT_EQ(capture_.lines()[0], std::string(400, 'x'));
}

TEST_F(KelCmnTraceTest, ExpandTakesToolkitTexts) {
  KelCmnString name(OCT_T("task 1"));
  EXPECT_EQ(WStringView(trace()->expand(OCT_T("[%s]"), name)),
            WStringView(OCT_T("[task 1]")));
  // The null text counts as empty, and the minimum width of 1 in "%-1.400s" turns it into a single
  // blank.
  trace()->write(kError, kSystem, nullptr, nullptr, 0);
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{" "});  // width 1
}

TEST_F(KelCmnTraceTest, WriteWithoutHeaderIsTheTextAlone) {
  trace()->write(kWarning, kSystem, OCT_T("id"), OCT_T("plain"), 0);
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{"plain"});
  // Level 7 is rejected with 0, and the line count below stays at 1.
  EXPECT_EQ(trace()->write(7, kSystem, OCT_T("id"), OCT_T("x"), 1), 0);
  EXPECT_EQ(capture_.lines().size(), 1u);
}

// The lock is kept from expand to write: another thread's line waits, and
// lines never mix.
TEST_F(KelCmnTraceTest, ExpandHoldsTheLockUntilWrite) {
  const Char* text = trace()->expand(OCT_T("first"));
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    toolkitTrace(kError, kSystem, OCT_T("B"), OCT_T("second"));
    otherDone = true;
  });
  // Gives the other thread time to reach the lock. A slow start cannot fail the test, because that
  // thread cannot finish while the lock is held here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherDone.load());
  EXPECT_TRUE(capture_.lines().empty());
  // Must come before the join: the other thread waits for this release, so joining first would
  // hang.
  trace()->write(kError, kSystem, OCT_T("A"), text, 0);
  other.join();
  std::vector<std::string> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(KelCmnTraceTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        toolkitTrace(kError, kSystem, OCT_T("T"), OCT_T("thread %d line %d"), t,
                     i);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = capture_.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // 27 characters of header and the 60 of the padded id make 87. Two mixed lines would break the
  // pattern; the order of the lines is not checked, as it depends on scheduling.
  std::regex shape(".{87} thread \\d line \\d+\r\n");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
}

TEST_F(KelCmnTraceTest, MaskSettersAndLiveObjectList) {
  {
    // The arguments are the masks for error, warning, info and debug. They last for this block
    // only, and the check after it expects the default error mask again.
    testutil::TraceMasks masks(0, 0, kSystem, 0);
    EXPECT_EQ(trace()->isEnabled(kError, kSystem), 0);
    EXPECT_EQ(trace()->isEnabled(kInfo, kSystem), 1);
  }
  EXPECT_EQ(trace()->mask(kError), KelCmnTrace::kDefaultErrorMask);

  int a = 0, b = 0;
  // The list stores and compares bare addresses and never looks behind them, so two distinct int
  // addresses are enough as entries.
  auto* objectA = reinterpret_cast<const KelCmnObject*>(&a);
  auto* objectB = reinterpret_cast<const KelCmnObject*>(&b);
  trace()->addLiveObject(objectA);
  trace()->addLiveObject(objectB);
  EXPECT_EQ(trace()->liveObjectCount(), 2u);
  trace()->removeLiveObject(objectA);
  trace()->removeLiveObject(objectA);  // not listed any more: no change
  EXPECT_EQ(trace()->liveObjects(), std::vector<const KelCmnObject*>{objectB});
  trace()->removeLiveObject(objectB);
  EXPECT_EQ(trace()->liveObjectCount(), 0u);
}

TEST(KelCmnTraceLifetimeTest, CreateKeepsAnExistingTrace) {
  KelCmnTrace* before = getTrace();
  ASSERT_NE(before, nullptr);
  // With an instance already present this returns early, so the pointer must stay the same.
  createTrace();
  EXPECT_EQ(getTrace(), before);
  destroyTrace();
  EXPECT_EQ(getTrace(), nullptr);
  // Without a trace, tracing does nothing.
  toolkitTrace(kError, kSystem, OCT_T("x"), OCT_T("y"));
  // Puts an instance back, because the fixture's trace() is used without a null check and its
  // tests may run after this one when the order is shuffled or repeated.
  createTrace();
  EXPECT_NE(getTrace(), nullptr);
}

}  // namespace
}  // namespace octdb

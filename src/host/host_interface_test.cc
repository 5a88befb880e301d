#include "host/host_interface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/counting_host.h"

namespace octdb {
namespace {

using testing::CountingHost;

// traceNumber must give the host the very line that formatting the prefix
// with "%lu" gives: the number traces of a firing are written directly.
TEST(TraceNumberTest, GivesTheLineTheFormatterGives) {
  const WString longPrefix(port::kMessageCapacity - 4, u'x');
  struct Case {
    WString prefix;
    uint32_t number;
  };
  const std::vector<Case> cases = {
      {OCT_T("  Trigger type: "), 0},
      {OCT_T("  Number of datachanged items: "), 7},
      {OCT_T("  Defined Actions: "), 1234567890},
      {OCT_T(""), 4294967295u},
      {longPrefix, 98765},                      // the digits cut
      {WString(port::kMessageCapacity + 5, u'y'), 1},  // the prefix cut
  };
  for (const Case& c : cases) {
    CountingHost host;
    setHostTable(&host.table());
    int task = 0;
    const CurrentTaskScope scope(&task);  // a message given no task names it
    const WString format = c.prefix + OCT_T("%lu");
    traceFormat(nullptr, OCT_TRACE_DETAIL, format.c_str(), c.number);
    traceNumber(nullptr, OCT_TRACE_DETAIL, c.prefix, c.number);
    setHostTable(nullptr);
    const auto traces = host.traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].text, traces[0].text) << traces[0].line();
    EXPECT_EQ(traces[1].level, traces[0].level);
    EXPECT_EQ(traces[1].task, &task);
    EXPECT_EQ(traces[0].task, &task);
  }
}

TEST(TraceNumberTest, WithoutHostTraceNothingHappens) {
  setHostTable(nullptr);
  traceNumber(nullptr, OCT_TRACE_DETAIL, OCT_T("n: "), 5);  // must not crash
}

}  // namespace
}  // namespace octdb

// The cost of naming stack traces: bounded, and shared by the threads that name their first ones at once.
#include "base/stack_trace.h"

#include <gtest/gtest.h>

#include "base/tests/first_traces.h"

namespace base {
namespace {

// Two threads naming the process's first traces at the same moment cost about what one does: what naming needs is
// made once for the process, not once per thread. Each count is taken in a fresh process of its own.
TEST(StackTrace, TracesNamedAtOnceShareWhatNamingNeeds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is not the naming's";
#endif
  const testing::FirstTraces one = testing::RunFirstTracesProbe(TOLM_FIRST_TRACES_PROBE, 1);
  const testing::FirstTraces two = testing::RunFirstTracesProbe(TOLM_FIRST_TRACES_PROBE, 2);
  ASSERT_GE(one.seconds, 0);
  ASSERT_GE(two.seconds, 0);
  // The second thread may add its own text and little else: far less than a second first trace.
  EXPECT_LT(two.hwm_growth_kb, one.hwm_growth_kb + one.hwm_growth_kb / 2 + 256)
      << "one trace: +" << one.hwm_growth_kb << " kB, two at once: +" << two.hwm_growth_kb << " kB";
}

}  // namespace
}  // namespace base

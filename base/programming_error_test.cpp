/*
 * Covers both modes of ProgrammingError: ending the process with the message on standard error,
 * and logging before returning.
 */
#include "base/programming_error.h"

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "base/log/logger.h"

namespace base {
namespace {

TEST(ProgrammingError, TestProgramsEndAtTheReport) {
  EXPECT_TRUE(ProgrammingErrorsFatal());  // base_tests links the strict checks, as every test program does
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(ProgrammingError("a task group stopped from its own task \"history\""),
               "programming error: a task group stopped from its own task \"history\"");
}

TEST(ProgrammingError, ShippedProgramsLogAndGoOn) {
  SetProgrammingErrorsFatal(false);
  auto sink = std::make_shared<log::CaptureSink>();
  // The default logger and the fatal flag are process-wide, so both are put back for later tests.
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(sink));
  ProgrammingError("lock \"pool\" taken inside a transaction");
  log::SetDefault(previous);
  SetProgrammingErrorsFatal(true);
  EXPECT_EQ(sink->WithMessage("programming error").size(), 1u);
}

}  // namespace
}  // namespace base

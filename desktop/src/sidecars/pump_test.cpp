/*
 * Sends three raw lines through the line logger and checks that the captured log, the gate's
 * retained output and the file hold the same text, each in its own framing.
 */
#include "desktop/src/sidecars/pump.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "testkit/desktop/log_capture.h"

namespace tolm::desktop::sidecars {
namespace {

TEST(PumpTest, LineIsDecodedTrimmedAndGoesToLogTailAndFile) {
  base::sqlite::testing::TempDir tmp;
  testkit::LogCapture logs;
  ReadinessGate gate(1);
  const SidecarLog log{tmp.File("d.log")};
  log_sidecar_line("tolm-daemon", gate, log, "abc\r\n", spdlog::level::info);
  // A line of white space only becomes empty but is not dropped; all three places must show it.
  log_sidecar_line("tolm-daemon", gate, log, "   \n", spdlog::level::warn);
  // The lone 0xFF becomes the three bytes EF BF BD, and the trailing U+2003 counts as white space.
  log_sidecar_line("tolm-daemon", gate, log, "bad \xff byte\u2003\n", spdlog::level::warn);
  EXPECT_EQ(logs.Texts("tolm_desktop_lib::sidecars"),
            (std::vector<std::string>{"[tolm-daemon] abc", "[tolm-daemon] ", "[tolm-daemon] bad \xEF\xBF\xBD byte"}));
  EXPECT_EQ(gate.failure_for("tolm-daemon", "r", std::nullopt).output,
            (std::vector<std::string>{"abc", "", "bad \xEF\xBF\xBD byte"}));
  std::ifstream in(log.path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc\n\nbad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(OptionText(1), "Some(1)");
  EXPECT_EQ(OptionText(std::nullopt), "None");
}

}  // namespace
}  // namespace tolm::desktop::sidecars

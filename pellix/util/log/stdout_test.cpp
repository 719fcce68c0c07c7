/*
 * Captures lines through the callback instead of standard output to check level filtering, line
 * layout, colours, nested module names and the no-op logger.
 */
#include "pellix/util/log/stdout.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

namespace pellix::log {
namespace {

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback captures this, so the Lines object must outlive the loggers that use it.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    };
  }
};

TEST(Log, LevelsFilter) {
  struct Case {
    std::string level;
    size_t written;
  };
  // One message is sent per level, so the count shows the threshold: WARN passes two, and the
  // unknown "bogus" passes all four.
  for (const auto& c : {Case{"INFO", 3}, Case{"info", 3}, Case{"WARN", 2}, Case{"ERROR", 1}, Case{"bogus", 4},
                        Case{"DEBUG", 4}}) {
    Lines out;
    auto l = Stdout("pellix", c.level, false, out.Sink());
    l->Debugf("d");
    l->Infof("i");
    l->Warnf("w");
    l->Errorf("e");
    EXPECT_EQ(out.lines.size(), c.written) << c.level;
  }
}

TEST(Log, LineFormatAndColours) {
  Lines out;
  auto l = Stdout("pellix", "DEBUG", true, out.Sink());
  l->Warnf("x {}", 1);
  l->Debugf("d");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(out.lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d\x1b\[33m \[pellix WARN\] x 1\x1b\[0m\n)")))
      << out.lines[0];
  // Debug has no colour code of its own, yet the line still ends with the reset.
  EXPECT_TRUE(std::regex_match(out.lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[pellix DEBUG\] d\x1b\[0m\n)")));

  Lines plain;
  Stdout("pellix", "INFO", false, plain.Sink())->Sub("Recv")->Sub("x")->Infof("hi");
  ASSERT_EQ(plain.lines.size(), 1u);
  EXPECT_EQ(plain.lines[0].find('\x1b'), std::string::npos);
  EXPECT_NE(plain.lines[0].find(" [pellix/Recv/x INFO] hi\n"), std::string::npos);
}

TEST(Log, NoopSubIsNoop) {
  // Compares pointers, so Sub has to return the very same instance.
  EXPECT_EQ(Noop()->Sub("x"), Noop());
  EXPECT_FALSE(Noop()->Enabled(Level::kError));
}

}  // namespace
}  // namespace pellix::log

// The curl sequence of the README, exactly as it prints it, run with bash against the real tolm-gateway in its
// scripted mode: twice in a row, with the pin it ends with taking effect each time.
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/subprocess.h"

namespace tolm::gateway::testing {
namespace {

constexpr char kReadme[] = TOLM_SOURCE_DIR "/README.md";
constexpr char kChat[] = "5511999990001@s.whatsapp.net";

// The README's indented code blocks, each without its indentation.
std::vector<std::string> CodeBlocks(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> blocks;
  std::string line, block, previous;
  while (std::getline(in, line)) {
    if (line.starts_with("    ") && (!block.empty() || previous.empty())) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      blocks.push_back(block);
      block.clear();
    }
    previous = line;
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

// The one block that drives the API with curl and ends with a pin.
std::string CurlSequence() {
  for (const std::string& block : CodeBlocks(kReadme)) {
    if (block.find("curl") != std::string::npos && block.find("/api/channel/remotes/pin") != std::string::npos) {
      return block;
    }
  }
  return "";
}

// The text with every occurrence of `from` replaced by `to`; `count` is how many there were.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to, int& count) {
  count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return text;
}

class ReadmeSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = std::make_unique<GatewayProcess>(dir_, std::vector<std::string>{"TOLM_ENV=e2e"});
    port_ = gw_->WaitServing();
    ASSERT_GT(port_, 0) << gw_->Tail(20);
    db_ = OpenBesideGateway(dir_.File("data/tolm.db"));
  }

  // Runs the script with bash in a clean environment (no curl settings of the machine's user); its exit code, and
  // its output lines in `out`.
  std::optional<int> RunBash(const std::string& script, std::vector<std::string>& out) {
    testkit::Subprocess bash({"/bin/bash", "-c", script},
                             {.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                                              "HOME=" + dir_.File("")},
                              .cwd = dir_.File(""),
                              .merge_stderr = true});
    std::optional<int> code;
    Within(*gw_, std::chrono::seconds(60), [&] {
      while (auto line = bash.ReadLine(std::chrono::milliseconds(0))) out.push_back(*line);
      code = bash.Wait(std::chrono::milliseconds(0));
      return code.has_value();
    });
    while (auto line = bash.ReadLine(std::chrono::milliseconds(100))) out.push_back(*line);
    return code;
  }

  // The stored chat's pin time (Unix milliseconds), 0 while it is not pinned, -1 when the chat is not stored.
  int64_t PinnedAt() {
    return Count(*db_, "SELECT coalesce((SELECT coalesce(pinned_at, 0) FROM gateway_remotes WHERE remote_id = '" +
                           std::string(kChat) + "'), -1)");
  }

  // The printed sequence with the gateway's own port in place of the README's.
  std::string Script() {
    const std::string printed = CurlSequence();
    EXPECT_FALSE(printed.empty()) << "no curl sequence in " << kReadme;
    int replaced = 0;
    const std::string script = ReplaceAll(printed, "127.0.0.1:3032", "127.0.0.1:" + std::to_string(port_), replaced);
    EXPECT_GT(replaced, 0) << printed;
    EXPECT_EQ(script.find(":3032"), std::string::npos) << "a port the test cannot move: " << printed;
    return script;
  }

  // One run of the script: it exits 0, the send answers with its message id, the pin (last) with 204, and the pin
  // reaches the stored chat, later than `pinned_before`, which becomes the new pin time.
  void RunOnce(const std::string& label, int64_t& pinned_before) {
    std::vector<std::string> out;
    const std::optional<int> code = RunBash(Script(), out);
    std::string shown;
    for (const auto& line : out) shown += line + "\n";
    ASSERT_EQ(code, 0) << label << ":\n" << shown;
    EXPECT_NE(shown.find(R"("messageId":")"), std::string::npos) << label << ":\n" << shown;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "204") << label << ":\n" << shown;
    int64_t pinned = 0;
    EXPECT_TRUE(Within(*gw_, std::chrono::seconds(15), [&] { return (pinned = PinnedAt()) > pinned_before; }))
        << label << ": pinned_at " << pinned << "\n" << shown << gw_->Tail(30);
    pinned_before = pinned;
  }

  base::sqlite::testing::TempDir dir_;
  std::unique_ptr<GatewayProcess> gw_;
  int port_ = 0;
  std::shared_ptr<base::sqlite::Database> db_;
};

TEST_F(ReadmeSequence, RunsAsPrintedTwiceInARowAndPinsTheChatEachTime) {
  int64_t pinned_before = 0;
  for (int run = 1; run <= 2; ++run) RunOnce("run " + std::to_string(run), pinned_before);
  // One channel, used by both runs.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_channels"), 1);
  EXPECT_EQ(gw_->IndexOf("remote not found for pin projection"), -1) << gw_->Tail(30);
}

// A newcomer stops the gateway and starts it again between runs: the stored channel is reconnected by the start-up
// while the sequence connects it too, and the sequence still works, a third time included.
TEST_F(ReadmeSequence, RunsAgainAfterTheGatewayIsRestarted) {
  int64_t pinned_before = 0;
  RunOnce("before the restart", pinned_before);
  gw_.reset();
  gw_ = std::make_unique<GatewayProcess>(dir_, std::vector<std::string>{"TOLM_ENV=e2e"});
  port_ = gw_->WaitServing();
  ASSERT_GT(port_, 0) << gw_->Tail(20);
  RunOnce("first after the restart", pinned_before);
  RunOnce("second after the restart", pinned_before);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_channels"), 1);
  EXPECT_EQ(gw_->IndexOf("remote not found for pin projection"), -1) << gw_->Tail(30);
}

}  // namespace
}  // namespace tolm::gateway::testing

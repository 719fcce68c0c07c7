// The real tolm-gateway as a child process: a clean environment (as `env -i` gives), a temporary data directory
// and working directory, standard error read line by line with the colour codes taken out.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/sqlite/test_temp_dir.h"
#include "testkit/subprocess.h"

namespace tolm::gateway::testing {

// A log line without its ANSI colour sequences.
inline std::string StripColours(const std::string& line) {
  static const std::regex kEscape("\x1b\\[[0-9;]*m");
  return std::regex_replace(line, kEscape, "");
}

// A log line as text: no colours, and a quoted value's escaped quotes read as quotes.
inline std::string Plain(const std::string& line) {
  static const std::regex kEscapedQuote("\\\\\"");
  return std::regex_replace(StripColours(line), kEscapedQuote, "\"");
}

class GatewayProcess {
 public:
  // env: extra "KEY=VALUE" entries; TOLM_DATA_DIR and CHANNEL_PORT=0 come first unless env sets them. binary: the
  // shipped program unless a test names its test build.
  GatewayProcess(const base::sqlite::testing::TempDir& dir, std::vector<std::string> env = {},
                 std::string binary = TOLM_GATEWAY_BINARY) {
    std::vector<std::string> full{"TOLM_DATA_DIR=" + dir.File("data"), "CHANNEL_PORT=0"};
    for (auto& e : env) {
      const std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(full, [&](const std::string& f) { return f.starts_with(key); });
      full.push_back(std::move(e));
    }
    proc_ = std::make_unique<testkit::Subprocess>(
        std::vector<std::string>{std::move(binary)},
        testkit::SubprocessOptions{.env = full, .cwd = dir.File(""), .merge_stderr = true});
  }

  // A gateway still running is stopped the way its supervisor stops it.
  ~GatewayProcess() {
    if (!proc_->Wait(std::chrono::milliseconds(0))) {
      proc_->Kill(SIGTERM);
      proc_->Wait(std::chrono::seconds(10));
    }
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  testkit::Subprocess& proc() { return *proc_; }
  pid_t pid() const { return proc_->pid(); }
  const std::vector<std::string>& Lines() const { return lines_; }

  // Reads until a line holds the text; the line, or nullopt when the output ends or the time runs out first.
  std::optional<std::string> ReadUntil(const std::string& text,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = proc_->ReadLine(left);
      if (!line) return std::nullopt;
      lines_.push_back(Plain(*line));
      if (lines_.back().find(text) != std::string::npos) return lines_.back();
    }
  }
  // Keeps the lines written so far without waiting for more, so that the output pipe never fills.
  void ReadAvailable() {
    while (auto line = proc_->ReadLine(std::chrono::milliseconds(0))) lines_.push_back(Plain(*line));
  }
  // Every remaining line until the output ends.
  void ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
    ReadUntil(std::string(1, '\0'), timeout);
  }

  // Waits for "http server started" and gives its port; 0 when it never comes.
  int WaitServing() {
    auto line = ReadUntil("http server started");
    if (!line) return 0;
    std::smatch m;
    if (!std::regex_search(*line, m, std::regex(" port=([0-9]+)"))) return 0;
    return std::stoi(m[1]);
  }

  // The last n lines read so far, each ending in a line feed.
  std::string Tail(size_t n) const {
    std::string out;
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }

  // The position of the first line holding the text, or -1.
  int IndexOf(const std::string& text) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::unique_ptr<testkit::Subprocess> proc_;
  std::vector<std::string> lines_;
};

}  // namespace tolm::gateway::testing

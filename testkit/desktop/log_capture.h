// Captures what the shell logs while it lives, for tests that assert on log lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "desktop/src/lib/shell_log.h"

namespace testkit {

// Hooks its own sink into the shell's logging on construction and unhooks it on destruction, so it
// captures for as long as the object lives. The sink appends each message to a list under a lock.
// The query methods work on a copy of that list, so other threads may keep logging while a test
// looks through it.
class LogCapture {
 public:
  struct Line {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { tolm::desktop::log::AddSink(sink_); }
  ~LogCapture() { tolm::desktop::log::RemoveSink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // The texts logged under a target, in order.
  std::vector<std::string> Texts(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.target == target) out.push_back(l.text);
    }
    return out;
  }
  // Forgets what was captured so far.
  void Clear() {
    std::lock_guard lock(sink_->lines_mu);
    sink_->lines.clear();
  }
  bool Has(std::string_view target, spdlog::level::level_enum level, std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.target == target && l.level == level && l.text == text) return true;
    }
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mu);
      // The message holds only views into memory that need not outlive this call, so name and
      // payload are copied into strings. The payload is taken before any pattern is applied,
      // without timestamp or level prefix, which lets Has compare it for equality.
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
    mutable std::mutex lines_mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testkit

/*
 * Builds loggers that send one timestamped line per message to standard output or to a callback.
 * Stdout turns the level name into a minimum number once, and Write checks each message against it
 * before formatting. Sub creates a separate logger with a longer module path and copies of the
 * other settings.
 */
#include "pellix/util/log/stdout.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

namespace pellix::log {

namespace {

// The numbers match those of Level. Since kDebug is 0, both -1 and 0 let everything through, so an
// empty or unknown name filters nothing.
int LevelToInt(std::string_view upper) {
  if (upper.empty()) return -1;
  if (upper == "DEBUG") return 0;
  if (upper == "INFO") return 1;
  if (upper == "WARN") return 2;
  if (upper == "ERROR") return 3;
  return 0;
}

std::string_view ColorOf(Level level) {
  switch (level) {
    case Level::kInfo: return "\x1b[36m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kError: return "\x1b[31m";
    default: return "";
  }
}

void WriteStdout(std::string_view line) {
  // One write per line so that lines of concurrent tasks never interleave.
  const char* p = line.data();
  size_t left = line.size();
  // write may accept only part of a line: if it takes 30 of 50 bytes, the next round sends the
  // remaining 20.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class StdoutLogger final : public Logger {
 public:
  StdoutLogger(std::string mod, int min, bool color, std::function<void(std::string_view)> out)
      : mod_(std::move(mod)), min_(min), color_(color), out_(std::move(out)) {}

  bool Enabled(Level level) const override { return static_cast<int>(level) >= min_; }

  void Write(Level level, std::string message) const override {
    // Emit has already asked Enabled, but Write is public and may be called directly.
    if (!Enabled(level)) return;
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Keeps only the part within the second: 12345 ms give 345.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::string line = fmt::format("{:02}:{:02}:{:02}.{:03}{} [{} {}] {}{}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                                   color_ ? ColorOf(level) : "", mod_, LevelName(level), message,
                                   color_ ? "\x1b[0m" : "");
    if (out_) {
      // The callback runs on the logging thread and must copy the text if it keeps it, as the line
      // dies on return.
      out_(line);
    } else {
      WriteStdout(line);
    }
  }

  LoggerPtr Sub(std::string_view module) const override {
    // "Recv" under "pellix" becomes "pellix/Recv".
    return std::make_shared<StdoutLogger>(fmt::format("{}/{}", mod_, module), min_, color_, out_);
  }

 private:
  std::string mod_;
  int min_;
  bool color_;
  std::function<void(std::string_view)> out_;
};

}  // namespace

LoggerPtr Stdout(std::string module, std::string_view level, bool color, std::function<void(std::string_view)> out) {
  std::string upper(level);
  // Taking unsigned char matters, because toupper is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return std::make_shared<StdoutLogger>(std::move(module), LevelToInt(upper), color, std::move(out));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "";
}

}  // namespace pellix::log

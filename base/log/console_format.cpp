/*
 * Turns a log record into one coloured line of text and writes it to a file descriptor.
 * FormatConsoleLine builds the whole line in one string, passing each attribute value through
 * FormatConsoleValue, which quotes text that could be misread. ConsoleSink::Write formats before
 * it takes its lock, so threads wait for each other during output but not during formatting.
 */
#include "base/log/console_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace base::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kBrightRed = "\x1b[91m";
constexpr std::string_view kBrightGreen = "\x1b[92m";
constexpr std::string_view kBrightYellow = "\x1b[93m";

// Quote() escapes a backslash although it prints; anything else it changes does not print.
bool NeedsQuotes(std::string_view s) {
  // Without quotes an empty value would leave nothing after the '='.
  if (s.empty()) return true;
  std::string plain;
  plain.reserve(s.size() + 2);
  plain.push_back('"');
  for (char c : s) {
    if (c == ' ' || c == '=' || c == '"') return true;
    if (c == '\\') plain.push_back('\\');
    plain.push_back(c);
  }
  plain.push_back('"');
  // Both sides agree when quoting changed nothing but backslashes: C:\dir stays bare, while a line
  // feed comes back as \n, differs from the copy and so asks for quotes.
  return Quote(s) != plain;
}

std::string TextValue(std::string_view s) { return NeedsQuotes(s) ? Quote(s) : std::string(s); }

void AppendTimeOfDay(std::string& out, const Time& t) {
  constexpr int64_t kDay = 86400;
  int64_t local = t.Unix() + t.OffsetSeconds();
  // The remainder of a negative number is negative in C++, so a day is added before the second
  // remainder: -1 becomes 86399, which is 11:59PM.
  int64_t secs = ((local % kDay) + kDay) % kDay;
  int hour = static_cast<int>(secs / 3600);
  int minute = static_cast<int>(secs / 60 % 60);
  // Hours 0 and 12 both show as 12, and 13 shows as 1; AM or PM tells them apart.
  int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  fmt::format_to(std::back_inserter(out), "{}:{:02}{}", hour12, minute, hour < 12 ? "AM" : "PM");
}

}  // namespace

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "???";
}

std::string FormatConsoleValue(const Attr::Value& value) {
  // std::visit needs a call that fits each kind in Attr::Value, so a kind added there has to be
  // handled here. Text, errors and times may need quotes; numbers and booleans do not.
  struct Visitor {
    std::string operator()(const std::string& s) const { return TextValue(s); }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(const Error& e) const { return TextValue(e.Text()); }
    std::string operator()(const Time& t) const { return TextValue(t.RFC3339Nano()); }
  };
  return std::visit(Visitor{}, value);
}

std::string FormatConsoleLine(const Record& record) {
  std::string out;
  // An estimate that saves reallocations, not a limit.
  out.reserve(64 + record.message.size() + record.attrs.size() * 24);
  out.append(kFaint);
  AppendTimeOfDay(out, record.time);
  out.append(kReset);
  out.push_back(' ');
  switch (record.level) {
    case Level::kDebug: out.append(LevelTag(record.level)); break;
    case Level::kInfo: out.append(kBrightGreen).append(LevelTag(record.level)).append(kReset); break;
    case Level::kWarn: out.append(kBrightYellow).append(LevelTag(record.level)).append(kReset); break;
    case Level::kError: out.append(kBrightRed).append(LevelTag(record.level)).append(kReset); break;
  }
  if (!record.message.empty()) {
    out.push_back(' ');
    out.append(record.message);
  }
  for (const Attr& a : record.attrs) {
    out.push_back(' ');
    out.append(kFaint).append(a.key).push_back('=');
    out.append(kReset);
    out.append(FormatConsoleValue(a.value));
  }
  out.push_back('\n');
  return out;
}

void ConsoleSink::Write(const Record& record) {
  std::string line = FormatConsoleLine(record);
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  // write may take fewer bytes than it was given, so the rest is sent in further calls. The lock
  // is held until the line is finished, or another thread's record could land in the middle.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log stream
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base::log

// Crash reports: the process-wide panic handler writes one report per panic into `crashes` below the data directory,
// keeps the newest 20, and then hands the panic to the handler that was installed before it.
//
// A panic here is an exception that nothing caught: the run time then calls the terminate handler on the thread that
// threw, which is the slot the crash hook takes. Nothing is unwound before that, so the report's stack trace still
// holds the frames that threw.
#pragma once

#include <filesystem>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/task_group.h"

namespace tolm::desktop::crash {

inline constexpr size_t kKeptReports = 20;

// An exception that knows where it was raised; the report names that place.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Takes the installed terminate handler out of its slot and puts the crash hook there, keeping the old one.
void install_crash_hook(std::filesystem::path base);

// Starts `fn` on the group as one of the shell's background tasks; its thread takes the task's name (at most 15
// bytes), so a report says which task it was. On the shell's group, made with base::TaskGroup::kUncaught, an
// exception escaping `fn` is a panic right where it was thrown, and the crash hook writes one error line naming the
// task to the shell's log before its report. False, and nothing started, once the group has begun to stop.
bool go_shell_task(base::TaskGroup& tasks, std::string name, std::function<void(const base::Context&)> fn);

// The panic's standard description: "thread '{name}' panicked at {location}:\n{message}". The location is the
// shell's own panic's file, line and column; for any other exception `throw_site` (found in the stack trace), and
// "<unknown>" when that is empty.
std::string PanicInfo(std::exception_ptr panic, std::string_view throw_site = {});

// The report text: the panic information, an empty line, "backtrace:", the stack trace and a final line break.
std::string ReportText(std::string_view info, std::string_view backtrace);

// "shell-{nanoseconds since the epoch}.log"; 0 for a time before the epoch.
std::string ReportName(std::chrono::system_clock::time_point when);

// The hook's body, on the panicking thread: captures the stack trace with its frames named from the build's
// symbols, writes the report of `panic` into base/crashes and prunes the folder to the newest 20 reports. Never
// throws; every file-system failure is swallowed.
void write_crash_report(const std::filesystem::path& base, std::exception_ptr panic);

// Writes `text` as the report of a panic at `when`, then prunes.
void WriteReport(const std::filesystem::path& base, const std::string& text,
                 std::chrono::system_clock::time_point when);

// Deletes the files named "shell-*.log" with the smallest names while more than `keep` remain.
void PruneReports(const std::filesystem::path& folder, size_t keep = kKeptReports);

}  // namespace tolm::desktop::crash

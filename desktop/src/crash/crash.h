// Crash reports: the process-wide panic handler writes one report per panic into `crashes` below the data directory,
// keeps the newest 20, and then hands the panic to the handler that was installed before it.
//
// A panic here is an exception that nothing caught: the run time then calls the terminate handler on the thread that
// threw, which is the slot the crash hook takes.
#pragma once

#include <filesystem>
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

// Ends the process as an exception that nothing caught does: the terminate handler in the slot (the crash hook, once
// installed) runs on this thread with `panic` as the exception being handled.
[[noreturn]] void panic_with(std::exception_ptr panic);

// For the shell's background tasks: an exception that escapes one is a panic like any other. One error line goes to
// the shell's log, the thread takes the task's name (so the report says which task it was), then panic_with.
base::TaskGroup::PanicHandler task_panic_handler();

// The panic's standard description: "thread '{name}' panicked at {file}:{line}:{column}:\n{message}".
std::string PanicInfo(std::exception_ptr panic);

// The report text: the panic information, an empty line, "backtrace:", the stack trace and a final line break.
std::string ReportText(std::string_view info, std::string_view backtrace);

// "shell-{nanoseconds since the epoch}.log"; 0 for a time before the epoch.
std::string ReportName(std::chrono::system_clock::time_point when);

// The hook's body, on the panicking thread: captures the stack trace, writes the report into base/crashes and
// prunes the folder to the newest 20 reports. Never throws; every file-system failure is swallowed.
void write_crash_report(const std::filesystem::path& base, std::string_view panic_info);

// Writes `text` as the report of a panic at `when`, then prunes.
void WriteReport(const std::filesystem::path& base, const std::string& text,
                 std::chrono::system_clock::time_point when);

// Deletes the files named "shell-*.log" with the smallest names while more than `keep` remain.
void PruneReports(const std::filesystem::path& folder, size_t keep = kKeptReports);

}  // namespace tolm::desktop::crash

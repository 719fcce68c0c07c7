#include "desktop/src/crash/crash.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <vector>

// The frames of a report are named from the build's own symbols and debug information (libbacktrace, shipped with
// the compiler), not left as bare addresses.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "base/exception_text.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/src/lib/text.h"

namespace tolm::desktop::crash {
namespace {

namespace fs = std::filesystem;

// Read-only after installation; the slot owns it until the process ends.
struct Hook {
  fs::path base;
  std::terminate_handler previous = nullptr;
};
Hook* g_hook = nullptr;

// The shell task this thread runs, while it runs it: the crash hook names it in the log.
thread_local const std::string* t_task = nullptr;

std::string ThreadName() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

std::string What(const std::exception_ptr& panic) { return base::ExceptionText(panic, "an exception of unknown type"); }

void LogTaskPanic(std::string_view task, std::exception_ptr panic) {
  auto logger = log::Target(log::kSetup);
  logger->error("task {} panicked: {}", task, What(panic));
  logger->flush();
}

// "{file}:{line}" of the frame that threw: the first one below the crash hook's own frames that the symbols place in
// a source file (the run time's throw and terminate frames have none). Empty when no frame has one.
std::string ThrowSite(const boost::stacktrace::stacktrace& trace) {
  size_t i = 0;
  while (i < trace.size() && trace[i].name().starts_with("tolm::desktop::crash::")) ++i;
  for (; i < trace.size(); ++i) {
    if (const std::string file = trace[i].source_file(); !file.empty()) {
      return file + ":" + std::to_string(trace[i].source_line());
    }
  }
  return {};
}

[[noreturn]] void OnTerminate() {
  const Hook* hook = g_hook;
  const std::exception_ptr panic = std::current_exception();
  if (t_task != nullptr && panic) LogTaskPanic(*t_task, panic);
  write_crash_report(hook->base, panic);
  if (hook->previous) hook->previous();
  std::abort();
}

}  // namespace

void install_crash_hook(fs::path base) {
  auto* hook = new Hook{std::move(base), nullptr};
  g_hook = hook;
  hook->previous = std::set_terminate(&OnTerminate);
}

bool go_shell_task(base::TaskGroup& tasks, std::string name, std::function<void(const base::Context&)> fn) {
  return tasks.Go(name, [name, fn = std::move(fn)](const base::Context& ctx) {
    // Thread names are at most 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    t_task = &name;
    fn(ctx);
    t_task = nullptr;
  });
}

void write_crash_report(const fs::path& base, std::exception_ptr panic) {
  // The trace is taken first, on the thread that panicked, and the text is complete before anything touches the disk.
  const boost::stacktrace::stacktrace trace;
  const std::string info = PanicInfo(panic, ThrowSite(trace));
  WriteReport(base, ReportText(info, boost::stacktrace::to_string(trace)), std::chrono::system_clock::now());
}

std::string PanicInfo(std::exception_ptr panic, std::string_view throw_site) {
  std::string where = throw_site.empty() ? "<unknown>" : std::string(throw_site);
  std::string message = "terminate called without an active exception";
  if (panic) {
    message = What(panic);
    try {
      std::rethrow_exception(panic);
    } catch (const Panic& p) {
      where = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line()) + ":" +
              std::to_string(p.where().column());
    } catch (...) {
    }
  }
  return "thread '" + ThreadName() + "' panicked at " + where + ":\n" + message;
}
std::string ReportText(std::string_view info, std::string_view backtrace) {
  std::string text(info);
  text += "\n\nbacktrace:\n";
  text += backtrace;
  text += "\n";
  return text;
}

std::string ReportName(std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  return "shell-" + std::to_string(ns < 0 ? 0 : ns) + ".log";
}

void WriteReport(const fs::path& base, const std::string& text, std::chrono::system_clock::time_point when) {
  std::error_code ec;
  const fs::path folder = base / "crashes";
  fs::create_directories(folder, ec);
  if (ec) return;
  {
    std::ofstream out(folder / ReportName(when), std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return;
  }
  PruneReports(folder);
}

void PruneReports(const fs::path& folder, size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> reports;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (ValidUtf8(name) && name.starts_with("shell-") && name.ends_with(".log")) reports.push_back(it->path());
  }
  std::sort(reports.begin(), reports.end());
  for (size_t i = 0; reports.size() - i > keep; ++i) fs::remove(reports[i], ec);
}

}  // namespace tolm::desktop::crash

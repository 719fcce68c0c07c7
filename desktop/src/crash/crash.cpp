#include "desktop/src/crash/crash.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <vector>

#include <boost/stacktrace.hpp>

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

std::string ThreadName() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

[[noreturn]] void OnTerminate() {
  const Hook* hook = g_hook;
  write_crash_report(hook->base, PanicInfo(std::current_exception()));
  if (hook->previous) hook->previous();
  std::abort();
}

}  // namespace

void install_crash_hook(fs::path base) {
  auto* hook = new Hook{std::move(base), nullptr};
  g_hook = hook;
  hook->previous = std::set_terminate(&OnTerminate);
}

void panic_with(std::exception_ptr panic) {
  try {
    std::rethrow_exception(panic);
  } catch (...) {
    std::terminate();
  }
}

base::TaskGroup::PanicHandler task_panic_handler() {
  return [](std::string_view task, std::exception_ptr panic) {
    std::string what = "an exception of unknown type";
    try {
      std::rethrow_exception(panic);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    auto logger = log::Target(log::kSetup);
    logger->error("task {} panicked: {}", task, what);
    logger->flush();
    // Thread names are at most 15 bytes.
    pthread_setname_np(pthread_self(), std::string(task.substr(0, 15)).c_str());
    panic_with(panic);
  };
}

void write_crash_report(const fs::path& base, std::string_view panic_info) {
  // The trace is taken here, on the thread that panicked, and the text is complete before anything touches the disk.
  const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  WriteReport(base, ReportText(panic_info, trace), std::chrono::system_clock::now());
}

std::string PanicInfo(std::exception_ptr panic) {
  std::string where = "<unknown>";
  std::string message = "an exception of unknown type";
  if (panic) {
    try {
      std::rethrow_exception(panic);
    } catch (const Panic& p) {
      where = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line()) + ":" +
              std::to_string(p.where().column());
      message = p.what();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  } else {
    message = "terminate called without an active exception";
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

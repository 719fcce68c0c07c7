/*
 * Attaches the console and two rotating files to the shell's log, each as a separate sink, so one
 * file's failure does not keep the other out.
 */
#include "desktop/shell/shell_log_outputs.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>

#include "desktop/config/identity.h"
#include "desktop/src/lib/shell_log.h"

namespace tolm::desktop::shell {
namespace {

void AddFile(const std::filesystem::path& path) {
  try {
    std::error_code ec;
    // A folder that cannot be created raises nothing here; opening the file then throws, and the
    // catch below reports it on standard error.
    std::filesystem::create_directories(path.parent_path(), ec);
    log::AddSink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kMaxLogFileSize, 1));
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "shell log: %s\n", e.what());
  }
}

}  // namespace

void add_console_log_output() { log::AddSink(std::make_shared<spdlog::sinks::stdout_sink_mt>()); }

void add_shell_log_files(const std::filesystem::path& app_log_dir, const std::filesystem::path& logs_dir) {
  AddFile(app_log_dir / (std::string(config::kProductName) + ".log"));
  AddFile(logs_dir / "shell.log");
}

}  // namespace tolm::desktop::shell

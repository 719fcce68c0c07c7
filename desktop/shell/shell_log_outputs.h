// The outputs of the shell's logging facility: standard output, a file in the per-application log folder, and
// "shell.log" in the data directory's logs folder; each file starts over at 10 MiB.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tolm::desktop::shell {

inline constexpr size_t kMaxLogFileSize = 10u << 20;

// `app_log_dir` holds the facility's default file, named after the product; `logs_dir` holds "shell.log". The
// folders are created when missing. A file that cannot be opened is left out; the other outputs stay.
void add_shell_log_outputs(const std::filesystem::path& app_log_dir, const std::filesystem::path& logs_dir);

}  // namespace tolm::desktop::shell

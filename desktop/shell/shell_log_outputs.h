// The outputs of the shell's logging facility: standard output, a file in the per-application log folder, and
// "shell.log" in the data directory's logs folder; each file starts over at 10 MiB.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tolm::desktop::shell {

inline constexpr size_t kMaxLogFileSize = 10u << 20;

// Standard output: from the program's start on.
void add_console_log_output();

// The two files, added only once this process is the one shell of its data directory (they are that shell's):
// `app_log_dir` holds the facility's default file, named after the product; `logs_dir` holds "shell.log". The
// folders are created when missing. A file that cannot be opened is left out; the other outputs stay.
void add_shell_log_files(const std::filesystem::path& app_log_dir, const std::filesystem::path& logs_dir);

}  // namespace tolm::desktop::shell

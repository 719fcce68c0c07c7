// One log file per start of a service, named after the start time, the newest 20 per service kept. Only the path is
// held; each line opens and closes the file, so other programs can read or remove it at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::desktop::sidecars {

inline constexpr size_t kSidecarLogsKept = 20;

struct SidecarLog {
  std::filesystem::path path;
};

// Creates "<name>-<unix nanoseconds>.log" in the logs directory (directories 0700, the file 0600) and prunes the
// service's older files; nothing when the directory or the file cannot be created.
std::optional<std::filesystem::path> open_sidecar_log(const std::filesystem::path& logs_dir, std::string_view name);
// The same with a given start time (nanoseconds since 1970), for tests.
std::optional<std::filesystem::path> open_sidecar_log(const std::filesystem::path& logs_dir, std::string_view name,
                                                      unsigned __int128 start_ns);

// Appends the line and a line feed; every failure is silent.
void append_sidecar_log_line(const std::filesystem::path& path, std::string_view line);

}  // namespace tolm::desktop::sidecars

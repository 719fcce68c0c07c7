/*
 * Creates a log file per service start and appends lines to it by path. Opening makes the
 * directories, creates the file and then prunes the service's older files; appending opens the
 * path anew for each line, so no descriptor is shared between calls.
 */
#include "desktop/src/sidecars/sidecar_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "desktop/src/lib/text.h"
#include "desktop/src/platform/unique_fd.h"

namespace tolm::desktop::sidecars {

namespace {

// std::to_string has no overload for this type. Digits come out last first, so each goes to the
// front: 120 builds "0", "20", "120".
std::string Decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Creates the missing directories of the path, each private to the user.
bool MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  // Parents come first, since mkdir creates one level only; the recursion ends at an existing
  // directory or at a path without a further parent.
  if (dir.has_parent_path() && dir.parent_path() != dir && !MakeDirs(dir.parent_path())) return false;
  // EEXIST counts as success because another process may create the directory after the check
  // above.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

platform::UniqueFd OpenAppend(const std::filesystem::path& path) {
  return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

void Prune(const std::filesystem::path& logs_dir, std::string_view name) {
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec);
  if (ec) return;
  const std::string prefix = std::string(name) + "-";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    if (ValidUtf8(file) && file.starts_with(prefix) && file.ends_with(".log")) files.push_back(entry.path());
  }
  // Names are compared as text, which equals time order only while the numbers have the same digit
  // count.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  // Removes from the smallest name up: with 27 files, indexes 0 to 6 go and 20 stay.
  for (size_t i = 0; i + kSidecarLogsKept < files.size(); ++i) std::filesystem::remove(files[i], ec);
}

}  // namespace

std::optional<std::filesystem::path> open_sidecar_log(const std::filesystem::path& logs_dir, std::string_view name) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return open_sidecar_log(logs_dir, name, ns > 0 ? static_cast<unsigned __int128>(ns) : 0);
}

std::optional<std::filesystem::path> open_sidecar_log(const std::filesystem::path& logs_dir, std::string_view name,
                                                      unsigned __int128 start_ns) {
  if (!MakeDirs(logs_dir)) return std::nullopt;
  const auto path = logs_dir / (std::string(name) + "-" + Decimal(start_ns) + ".log");
  // The descriptor closes at once; the call only proves that the file can be created. Doing it
  // before pruning makes the new file count among those kept.
  if (!OpenAppend(path)) return std::nullopt;
  Prune(logs_dir, name);
  return path;
}

void append_sidecar_log_line(const std::filesystem::path& path, std::string_view line) {
  auto fd = OpenAppend(path);
  if (!fd) return;
  std::string text(line);
  text += '\n';
  // One write, so a line is never split by another writer's line.
  (void)!::write(fd.get(), text.data(), text.size());
}

}  // namespace tolm::desktop::sidecars

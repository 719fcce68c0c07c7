/*
 * Answers questions about processes by reading /proc afresh on each call, so a result may be out
 * of date as soon as it returns. Links give executable paths, environ gives start-up variables,
 * and the stat line gives both state and parent. Listing combines the path lookup with a pidfd,
 * which ties each result to one process.
 */
#include "desktop/src/platform/proc_list.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tolm::desktop::platform {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer is
  // taken as truncated; the longest accepted path is 4095 bytes.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::optional<std::string> ExePath(uint32_t pid) {
  auto path = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (path && path->ends_with(kDeleted)) path->resize(path->size() - kDeleted.size());
  return path;
}

std::optional<std::string> SelfExe() { return ReadLink("/proc/self/exe"); }

std::optional<std::string> StartEnvValue(uint32_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  // "NAME=value" entries, each ended by a NUL.
  for (std::string entry; std::getline(in, entry, '\0');) {
    // The size test keeps the index of '=' in range, and the '=' test stops PATH from matching
    // PATHX=1. An entry "PATH=" yields an empty string, not nullopt.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

namespace {

// What follows the command in /proc/<pid>/stat: "S ppid ...". The command may hold blanks and parentheses, so it
// ends at the last ')'.
std::optional<std::string> StatAfterCommand(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return std::nullopt;
  const size_t close = text.rfind(')');
  // Skips the ')' and the blank after it, so a returned text has at least one character, which
  // pid_is_alive relies on. "7 (a) b) S 17 4" gives "S 17 4".
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text.substr(close + 2);
}

}  // namespace

std::optional<uint32_t> ParentPid(uint32_t pid) {
  const auto rest = StatAfterCommand(pid);
  if (!rest || rest->size() < 3) return std::nullopt;
  uint32_t ppid = 0;
  // The state letter and a blank take two characters, so the parent id starts at offset 2; parsing
  // stops at the next blank.
  const char* begin = rest->data() + 2;
  const auto [end, ec] = std::from_chars(begin, rest->data() + rest->size(), ppid);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return ppid;
}

bool pid_is_alive(uint32_t pid) {
  const auto rest = StatAfterCommand(pid);
  return rest && (*rest)[0] != 'Z' && (*rest)[0] != 'X';
}

std::vector<ListedProcess> ListProcessesByExe(const std::vector<std::string>& paths) {
  std::vector<ListedProcess> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  std::vector<uint32_t> pids;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are digits throughout are process ids: "self" fails to parse, and "12ab"
    // stops before its end.
    if (ec == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
  }
  ::closedir(dir);

  for (uint32_t pid : pids) {
    auto exe = ExePath(pid);
    if (!exe || std::find(paths.begin(), paths.end(), *exe) == paths.end()) continue;
    auto handle = PidFd::Open(static_cast<pid_t>(pid));
    if (!handle) continue;
    // The id may have passed to another process between the two looks; the handle is kept only when it names a
    // process with the same executable.
    auto again = ExePath(pid);
    // The handle was opened before the second look and still names a live process after it, so the
    // id cannot have changed hands in between and the second path belongs to the handle's process.
    if (!again || *again != *exe || !handle->Alive()) continue;
    out.push_back({pid, std::move(*exe), std::move(*handle)});
  }
  return out;
}

}  // namespace tolm::desktop::platform

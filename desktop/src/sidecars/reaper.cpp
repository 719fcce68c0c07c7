#include "desktop/src/sidecars/reaper.h"

#include <algorithm>
#include <charconv>

#include "desktop/framework/app_layout.h"
#include "desktop/src/lib/text.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/src/platform/proc_list.h"
#include "desktop/src/sidecars/ports.h"

namespace tolm::desktop::sidecars {

namespace {

void AddCandidate(std::vector<std::string>& candidates, const std::string& path) {
  if (!ValidUtf8(path)) return;
  if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) candidates.push_back(path);
}

// Whether the shell that started the process is gone: it was started by a shell, which is no longer its parent.
bool Orphaned(uint32_t pid) {
  const auto shell = platform::StartEnvValue(pid, kParentPidVar);
  const auto parent = platform::ParentPid(pid);
  uint32_t shell_pid = 0;
  if (!shell || !parent) return false;
  const auto [end, ec] = std::from_chars(shell->data(), shell->data() + shell->size(), shell_pid);
  return ec == std::errc() && end == shell->data() + shell->size() && shell_pid != 0 && shell_pid != *parent;
}

// Whether the process was started for `data_dir`: its start environment names the same text, or a path that reaches
// the same directory (through a link, a bind mount, another spelling). A service whose shell died while its folder
// was renamed, or the link its shell went through removed, names a path that reaches nothing: no shell can claim
// it by its path, so the next start of any folder takes it.
bool StartedFor(uint32_t pid, const std::string& data_dir) {
  const auto theirs = platform::StartEnvValue(pid, kDataDirVar);
  if (!theirs || theirs->empty() || data_dir.empty()) return false;
  if (*theirs == data_dir) return true;
  std::error_code ec;
  if (std::filesystem::equivalent(*theirs, data_dir, ec) && !ec) return true;
  const bool reaches = std::filesystem::exists(*theirs, ec);
  return !reaches && !ec && Orphaned(pid);
}

}  // namespace

std::optional<std::filesystem::path> SidecarDir() {
  auto self = platform::SelfExe();
  if (!self) return std::nullopt;
  return SidecarDirFor(*self);
}

std::optional<std::filesystem::path> SidecarDirFor(const std::filesystem::path& exe) {
  std::filesystem::path dir = exe.parent_path();
  if (dir.empty()) return std::nullopt;
  if (dir.filename() == "deps" && dir.has_parent_path()) dir = dir.parent_path();
  return dir;
}

std::filesystem::path SidecarExecutable(const std::filesystem::path& dir, const std::string& name) {
  return dir / name;
}

std::vector<ReapedProcess> sweep_leftover_sidecars(const std::vector<std::string>& names, const std::string& data_dir,
                                                   const SweepOptions& options) {
  std::vector<std::string> candidates;
  const auto dir = options.dir ? options.dir : SidecarDir();
  // The other version folders of an installed layout are ours too: after an update restart, a hung service of the
  // version that was replaced still holds its port or the data directory.
  const auto folders = dir ? framework::version_folders(*dir) : std::vector<std::filesystem::path>{};
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const auto& name : names) {
      // Our own folder as given (it may be reached through a link), the others as found.
      const auto path = SidecarExecutable(i == 0 ? *dir : folders[i], name);
      std::error_code ec;
      const auto canonical = std::filesystem::canonical(path, ec);
      if (!ec) AddCandidate(candidates, canonical.string());
      AddCandidate(candidates, path.string());
    }
  }
  if (candidates.empty()) return {};

  auto matches = platform::ListProcessesByExe(candidates);
  // The environment is read by id; a process that is still alive after the read is the one that was listed.
  std::erase_if(matches,
                [&](const platform::ListedProcess& m) { return !StartedFor(m.pid, data_dir) || !m.handle.Alive(); });
  if (matches.empty()) return {};
  auto logger = log::Target(log::kReaper);
  logger->warn("tolm-shell: startup sweep — {} sidecar process(es) left by a previous run", matches.size());

  std::vector<ReapedProcess> reaped;
  std::vector<std::unique_ptr<ChildHandle>> handles;
  for (auto& m : matches) {
    reaped.push_back({m.exe, m.pid, false});
    handles.push_back(std::make_unique<PidHandle>(std::move(m.handle)));
  }
  const auto killed = stop_with_grace(std::move(handles), options.timings.grace, options.timings.poll);
  for (auto& r : reaped) {
    r.killed = std::find(killed.begin(), killed.end(), r.pid) != killed.end();
    logger->warn("tolm-shell: reaped pid {} via {} — {}", r.pid,
                 r.killed ? "TerminateProcess" : "self-exit within the grace", r.path);
  }
  return reaped;
}

}  // namespace tolm::desktop::sidecars

/*
 * Reports whether the preconditions of a platform are met and runs their repairs as child
 * processes. A table ties each precondition to its platforms, its probe and the function that
 * builds its repair plan; status and repair both walk it and skip rows for other platforms. The
 * full disk access probe judges by trying to open a protected file under the home folder.
 */
#include "desktop/src/system_preconditions/preconditions.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>


namespace tolm::desktop::preconditions {
namespace {

// Clears the decision stored for this application, then opens the settings page where access is
// granted. The middle step has no program, so the repair passes over it.
std::vector<RepairStep> FullDiskAccessPlan(const std::string& app_identifier) {
  return {
      {"tccutil", {"reset", "SystemPolicyAllFiles", app_identifier}},
      {std::nullopt, {}},
      {"open", {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"}},
  };
}

bool Applies(const Precondition& p, Platform platform) {
  return std::find(p.platforms.begin(), p.platforms.end(), platform) != p.platforms.end();
}

// Reads the link that Linux keeps to the running program. Where it cannot be read the result is
// empty, which has_attributable_identity treats as no bundle.
std::optional<std::filesystem::path> OwnExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

const std::vector<Precondition>& PreconditionTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Precondition> table = {
      {SystemPreconditionId::FullDiskAccess, {Platform::MacOs}, &full_disk_access_probe, &FullDiskAccessPlan,
       RepairScope::AppGrant},
  };
  return table;
}

std::vector<SystemPreconditionStatus> system_precondition_statuses(Platform platform) {
  std::vector<SystemPreconditionStatus> out;
  for (const Precondition& p : PreconditionTable()) {
    if (!Applies(p, platform)) continue;
    out.push_back({p.id, p.probe(), repair_availability(p.repair_scope)});
  }
  return out;
}

std::optional<std::string> repair_system_precondition(SystemPreconditionId id, const std::string& app_identifier,
                                                      Platform platform) {
  for (const Precondition& p : PreconditionTable()) {
    if (p.id != id || !Applies(p, platform)) continue;
    // A failing step stops the plan: the later steps assume the earlier ones took effect.
    for (const RepairStep& step : p.repair_plan(app_identifier)) {
      if (!step.program) continue;
      std::vector<std::string> argv{*step.program};
      argv.insert(argv.end(), step.args.begin(), step.args.end());
      // These pointers lead into the strings of argv, so argv must not change from here until the
      // child has called execvp. The null at the end marks where the list stops.
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      // The child either becomes the step's program or leaves with 127, so a program that cannot
      // be started shows up below as a failed step. _exit keeps the child from running the
      // parent's exit handlers.
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
      }
      int status = 0;
      // Waiting here finishes one step before the next starts. A child ended by a signal fails the
      // step just as a non-zero exit code does.
      if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "repair step " + *step.program + " failed";
      }
    }
  }
  return std::nullopt;
}

bool full_disk_access_probe_at(const std::optional<std::filesystem::path>& home) {
  // Without a home folder there is nothing to test, and the precondition counts as met.
  if (!home) return true;
  const auto db = *home / "Library/Application Support/com.apple.TCC/TCC.db";
  const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Only a refusal means that access is lacking. Other errors, such as ENOENT for a missing file,
  // say nothing about the grant and count as met.
  return errno != EACCES && errno != EPERM;
}

bool full_disk_access_probe() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one; as a path it would make the probe look relative to
  // the working directory.
  return full_disk_access_probe_at(home && *home ? std::optional<std::filesystem::path>(home) : std::nullopt);
}

bool has_attributable_identity(const std::optional<std::filesystem::path>& executable) {
  if (!executable) return false;
  for (std::filesystem::path p = *executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return true;
    // The parent of "/" is "/" itself, so an absolute path would loop forever without this. A
    // relative path ends when its parent is empty.
    if (p == p.parent_path()) break;
  }
  return false;
}

RepairAvailability repair_availability(RepairScope scope) {
  if (scope != RepairScope::AppGrant) return RepairAvailability::Available;
  return has_attributable_identity(OwnExecutable()) ? RepairAvailability::Available
                                                    : RepairAvailability::NoAppIdentity;
}

}  // namespace tolm::desktop::preconditions

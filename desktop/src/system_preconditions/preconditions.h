// System preconditions the console can show and offer to repair. The one entry (full disk access) applies to macOS
// only, so on this platform the status list is empty and a repair does nothing; the table and probes exist everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/console_types.h"

namespace tolm::desktop::preconditions {

enum class Platform : int { MacOs = 0, Windows = 1, Linux = 2 };
inline constexpr Platform kRunningPlatform = Platform::Linux;

enum class RepairScope : int { AppGrant = 0 };

// One step of a repair plan: a program with its arguments, or nothing to run.
struct RepairStep {
  std::optional<std::string> program;
  std::vector<std::string> args;
};

struct Precondition {
  SystemPreconditionId id;
  std::vector<Platform> platforms;
  bool (*probe)();
  std::vector<RepairStep> (*repair_plan)(const std::string& app_identifier);
  RepairScope repair_scope;
};

const std::vector<Precondition>& PreconditionTable();

std::vector<SystemPreconditionStatus> system_precondition_statuses(Platform platform = kRunningPlatform);
// Runs the repair plan where the precondition applies; nothing elsewhere. An error text when a step fails.
std::optional<std::string> repair_system_precondition(SystemPreconditionId id, const std::string& app_identifier,
                                                      Platform platform = kRunningPlatform);

bool full_disk_access_probe();
bool full_disk_access_probe_at(const std::optional<std::filesystem::path>& home);
RepairAvailability repair_availability(RepairScope scope);
// True when the executable or one of its folders has the extension "app" (an application bundle).
bool has_attributable_identity(const std::optional<std::filesystem::path>& executable);

}  // namespace tolm::desktop::preconditions

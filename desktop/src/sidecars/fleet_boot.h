// The sidecar half of the shell's set-up, in its fixed order: ports, the `Api` record and `HostPorts`, the service
// descriptions, the shared states, the leftover sweep, the port-conflict failures and the spawns (daemon first).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/sidecars/boot.h"

namespace tolm::desktop::sidecars {

struct FleetPaths {
  std::string data_dir;                 // the shell's data directory, as text
  std::filesystem::path resource_dir;   // the installed application's resources
  std::string app_version;
  PortCandidates candidates;            // the built-in lists
  // Set when the shell cannot tell whether another shell runs on the data directory: why. Nothing is then swept or
  // started, and each service's boot failure gives this reason.
  std::optional<std::string> refusal;
};

// Registers `Api`, `HostPorts`, `ReadinessGate`, `SupervisionMonitor`, `ChildRegistry` and `FleetNames` in the
// application's state and starts the boot; returns once the services are started (the outcome follows in tasks).
void boot_sidecars(const BootContext& ctx, const FleetPaths& paths);

}  // namespace tolm::desktop::sidecars

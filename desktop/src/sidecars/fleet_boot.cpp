/*
 * Turns a set of paths into running services, or into recorded reasons why they are not running.
 * Ports come first because the environments, the port records and the gate's count all depend on
 * them. A service without a free port leaves the spawn list, yet its name stays in the fleet and
 * its failure is still reported. The shared objects are in the application's state before the
 * first failure report or spawn.
 */
#include "desktop/src/sidecars/fleet_boot.h"

#include <algorithm>
#include <set>

#include "desktop/src/api/api.h"
#include "desktop/src/sidecars/reaper.h"

namespace tolm::desktop::sidecars {

void boot_sidecars(const BootContext& ctx, const FleetPaths& paths) {
  ManagedState& state = ctx.app->State();
  auto [ports, conflicts] = choose_ports(paths.candidates);
  state.Manage(std::make_shared<Api>(Api::New(ports.apiPort, ports.channelPort)));
  state.Manage(std::make_shared<HostPorts>(ports));

  auto descriptors = sidecar_env(paths.data_dir, paths.resource_dir, paths.app_version, ports.apiPort,
                                 ports.channelPort);
  // A conflicted service still carries its first candidate as port, so its description must go
  // before anything is spawned from the list.
  std::set<std::string> conflicted;
  for (const auto& c : conflicts) conflicted.insert(c.sidecar);
  std::erase_if(descriptors, [&](const SidecarDescriptor& d) { return conflicted.contains(d.name); });

  // One outcome per service, counted after the erase: with one conflict this is 1 + 1 = 2. Counted
  // before, it would be 2 + 1 = 3, one more than the outcomes to come, and the verdict would never
  // arrive.
  auto gate = std::make_shared<ReadinessGate>(descriptors.size() + conflicts.size());
  state.Manage(gate);
  std::vector<std::pair<SidecarService, std::string>> supervised;
  for (const auto& d : descriptors) supervised.emplace_back(d.service, d.name);
  auto monitor = std::make_shared<SupervisionMonitor>(supervised);
  state.Manage(monitor);
  auto registry = std::make_shared<ChildRegistry>(ctx.timings.stop);
  state.Manage(registry);

  FleetNames fleet{.data_dir = paths.data_dir};
  for (const auto& d : descriptors) fleet.names.push_back(d.name);
  for (const auto& c : conflicts) fleet.names.push_back(c.sidecar);
  if (paths.refusal) {
    // The other shell's services would look like leftovers: nothing is touched.
    state.Manage(std::make_shared<FleetNames>(fleet));
    // Goes over conflicted names too, so the refusal replaces their port reason and each expected
    // outcome gets one report.
    for (const auto& name : fleet.names) {
      report_spawn_failure(ctx, gate, name, *paths.refusal + " — not started while another shell may be running it");
    }
    return;
  }
  sweep_leftover_sidecars(fleet.names, fleet.data_dir, {.dir = ctx.sidecar_dir, .timings = ctx.timings.stop});
  state.Manage(std::make_shared<FleetNames>(fleet));

  for (const auto& c : conflicts) report_spawn_failure(ctx, gate, c.sidecar, PortConflictReason(c));
  const std::filesystem::path logs_dir = std::filesystem::path(paths.data_dir) / "logs";
  // Moves each description out, so the list must not be read after this loop.
  for (auto& d : descriptors) spawn_sidecar(ctx, std::move(d), gate, monitor, registry, logs_dir);
}

}  // namespace tolm::desktop::sidecars

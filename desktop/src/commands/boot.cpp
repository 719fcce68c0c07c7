#include "desktop/src/commands/boot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/src/lib/shell_log.h"

namespace tolm::desktop::commands {

void restart_app(AppHandle& app) { app.Restart(); }

std::vector<uint32_t> release_data_dir_lock(AppHandle& app, const sidecars::FleetNames& fleet,
                                            const sidecars::SweepOptions& sweep) {
  const auto removed = sidecars::sweep_leftover_sidecars(fleet.names, sweep);
  auto logger = log::Target(log::kBoot);
  if (removed.empty()) {
    logger->warn(
        "[boot] release_data_dir_lock: no leftover Tolm sidecar process to remove — whoever holds the data dir is "
        "not one of ours");
    return {};
  }
  std::vector<uint32_t> pids;
  for (const auto& r : removed) pids.push_back(r.pid);
  logger->warn("[boot] release_data_dir_lock: removed [{}] — restarting", fmt::join(pids, ", "));
  restart_app(app);
  return pids;
}

}  // namespace tolm::desktop::commands

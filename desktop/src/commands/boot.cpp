/*
 * Restarts the program, directly or after a sweep of leftover service processes on a separate
 * thread. The list of removed process ids decides what follows: an empty one goes to the caller's
 * callback, any other leads to a restart.
 */
#include "desktop/src/commands/boot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "desktop/src/lib/shell_log.h"

namespace tolm::desktop::commands {

void restart_app(AppHandle& app) { app.Restart(); }

namespace {

std::vector<uint32_t> RemoveLeftovers(const sidecars::FleetNames& fleet, const sidecars::SweepOptions& sweep) {
  const auto removed = sidecars::sweep_leftover_sidecars(fleet.names, fleet.data_dir, sweep);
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
  return pids;
}

}  // namespace

void release_data_dir_lock(AppHandle& app, std::shared_ptr<const sidecars::FleetNames> fleet,
                           sidecars::SweepOptions sweep, std::function<void(std::vector<uint32_t>)> done) {
  std::thread([&app, fleet = std::move(fleet), sweep = std::move(sweep), done = std::move(done)] {
    auto pids = RemoveLeftovers(*fleet, sweep);
    // Posting brings the outcome back to the event loop. When something was removed, done is not
    // called, so a caller waiting on it hears nothing before the restart.
    app.Post([&app, pids = std::move(pids), done] {
      if (pids.empty()) return done({});
      restart_app(app);
    });
  }).detach();
}

}  // namespace tolm::desktop::commands

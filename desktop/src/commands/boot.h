// The boot commands: restarting the whole program (a retried boot, an installed update) and releasing the data
// directory's lock held by a leftover service process of this shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/src/lib/app_handle.h"
#include "desktop/src/sidecars/reaper.h"

namespace tolm::desktop::commands {

// Has the framework relaunch the program and end this process; nothing is stopped or saved first.
void restart_app(AppHandle& app);

// Sweeps this shell's leftover service processes; answers [] when none was found, otherwise restarts. The sweep
// gives each leftover seconds to end, so it runs on a thread of its own while the windows keep painting; `done`
// (with [] only) or the restart runs back on the event-loop thread. The thread holds the fleet's names and the
// options, and `app`, which outlives every command.
void release_data_dir_lock(AppHandle& app, std::shared_ptr<const sidecars::FleetNames> fleet,
                           sidecars::SweepOptions sweep, std::function<void(std::vector<uint32_t>)> done);

}  // namespace tolm::desktop::commands

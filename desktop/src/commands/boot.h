// The boot commands: restarting the whole program (a retried boot, an installed update) and releasing the data
// directory's lock held by a leftover service process of this shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/src/lib/app_handle.h"
#include "desktop/src/sidecars/reaper.h"

namespace tolm::desktop::commands {

// Has the framework relaunch the program and end this process; nothing is stopped or saved first.
void restart_app(AppHandle& app);

// Sweeps this shell's leftover service processes; answers [] when none was found, otherwise restarts.
std::vector<uint32_t> release_data_dir_lock(AppHandle& app, const sidecars::FleetNames& fleet,
                                            const sidecars::SweepOptions& sweep = {});

}  // namespace tolm::desktop::commands

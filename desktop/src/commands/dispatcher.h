// The one entry point for the console's commands: recognises the shell's thirteen commands, produces each body's
// arguments (shared states, the calling window, members of the JSON payload) in the order the body declares them,
// runs the body and turns its result into the answer.
#pragma once

#include <optional>
#include <string>

#include "desktop/framework/command.h"
#include "desktop/src/lib/app_handle.h"
#include "desktop/src/sidecars/reaper.h"

namespace tolm::desktop::commands {

struct DispatcherOptions {
  std::string app_identifier;     // the credential store's service name
  sidecars::SweepOptions sweep;   // where `release_data_dir_lock` looks for leftover services
};

// nullopt: not a command of the shell (the framework rejects it as not found).
std::optional<framework::CommandAnswer> invoke_handler(AppHandle& app, const framework::CommandCall& call,
                                                       const DispatcherOptions& options);

}  // namespace tolm::desktop::commands

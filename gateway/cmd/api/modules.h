// The gateway's base module list and the run modes' overlays.
#pragma once

#include "gateway/core/registry/container.h"
#include "gateway/core/registry/registry.h"

namespace tolm::gateway::cmd {

// In this order: the core module, the shared API module, the channel module.
core::Option BaseModules();

// The channel service's overlays: its test gateway in place of the real adapter under "integration" and "e2e".
// Defined apart from the base modules, so that a test build of the program can bring overlays of its own.
core::Overlays RunModeOverlays();

}  // namespace tolm::gateway::cmd

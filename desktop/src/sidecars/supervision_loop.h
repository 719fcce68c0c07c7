// The supervision loop: every probe interval, one bounded health probe per supervised service, fed to the monitor.
#pragma once

#include <memory>

#include "base/context.h"
#include "desktop/src/sidecars/boot.h"

namespace tolm::desktop::sidecars {

// Runs until the run time stops.
void supervise_sidecars(const base::Context& run, const BootContext& ctx, std::shared_ptr<SupervisionMonitor> monitor,
                        std::shared_ptr<ReadinessGate> gate);

}  // namespace tolm::desktop::sidecars

/*
 * Takes the run mode overlays from the channel module and returns them unchanged.
 */
#include "gateway/cmd/api/modules.h"
#include "gateway/internal/channel/module.h"

namespace tolm::gateway::cmd {

core::Overlays RunModeOverlays() { return channel::Overlays(); }

}  // namespace tolm::gateway::cmd

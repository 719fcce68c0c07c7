// The channel service's descriptor: its keys carry the prefix "CHANNEL", its lanes are "gateway" and "integration".
#pragma once

#include "gateway/core/config/config.h"

namespace tolm::gateway::channel {

inline const core::Service ConfigService{
    .Prefix = "CHANNEL",
    .EventGroupIDDefault = "tolm-gateway",
    .OutboxSource = "gateway",
    .IntegrationOutboxSource = "integration",
};

}  // namespace tolm::gateway::channel

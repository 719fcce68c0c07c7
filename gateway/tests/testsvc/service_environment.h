// How a test hands a scripted chat service to a gateway it starts: the endpoint travels in the child's environment.
// Only the test build of the gateway reads these variables; the shipped program has no way to change its service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pellix/service.h"

namespace tolm::gateway::testsvc {

// "KEY=VALUE" entries for a child process.
std::vector<std::string> ServiceEnvironment(const pellix::ServiceEndpoint& service);

// The endpoint those entries describe; nullopt when the environment names none, an error when it is incomplete.
base::Result<std::optional<pellix::ServiceEndpoint>> ServiceFromEnvironment();

}  // namespace tolm::gateway::testsvc

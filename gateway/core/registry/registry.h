// Run modes: which channel factory the gateway wires ("real" the WhatsApp adapter, "integration" and "e2e" the
// channel service's test gateway), and the refusal of a test mode in production.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/core/registry/container.h"

namespace tolm::gateway::core {

using Env = std::string;
inline constexpr char EnvReal[] = "real";
inline constexpr char EnvIntegration[] = "integration";
inline constexpr char EnvE2E[] = "e2e";

// Empty text is "real"; otherwise exactly one of the three, or
// "TOLM_ENV inválido: %q (válidos: real, integration, e2e)".
base::Result<Env> ParseEnv(std::string_view raw);

// A test run mode under a production deployment is refused.
base::Status Refuse(const Env& env, bool deployIsProduction);

// The extra container option of a run mode (the channel service's test gateway in place of the real adapter).
using Overlays = std::map<Env, Option>;

// The base option alone when the run mode has no overlay, otherwise the base option followed by its overlay.
Option App(const Env& env, Option base, const Overlays& overlays);

}  // namespace tolm::gateway::core

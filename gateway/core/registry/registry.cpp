/*
 * Turns the run mode's text into a checked value, refuses a test mode in production, and combines
 * the base option with the mode's overlay.
 */
#include "gateway/core/registry/registry.h"

namespace tolm::gateway::core {

base::Result<Env> ParseEnv(std::string_view raw) {
  if (raw.empty()) return Env(EnvReal);
  if (raw == EnvReal || raw == EnvIntegration || raw == EnvE2E) return Env(raw);
  return base::Fail(base::Error::New("TOLM_ENV inválido: " + base::Quote(raw) + " (válidos: real, integration, e2e)"));
}

base::Status Refuse(const Env& env, bool deployIsProduction) {
  if (env == EnvReal || !deployIsProduction) return base::Ok();
  return base::Fail(base::Error::New("TOLM_ENV=" + env +
                                     " é recusado sob ENVIRONMENT=PRODUCTION — bindings de teste não sobem em produção"));
}

Option App(const Env& env, Option base, const Overlays& overlays) {
  auto it = overlays.find(env);
  if (it == overlays.end()) return base;
  // Owns copies of both options, so it does not depend on the map afterwards. The overlay runs
  // second to act on what base registered.
  return [base = std::move(base), overlay = it->second](Container& c) {
    base(c);
    overlay(c);
  };
}

}  // namespace tolm::gateway::core

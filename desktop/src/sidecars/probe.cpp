/*
 * Sends the health request to the daemon or the gateway, then maps success, an error that carries
 * a status and an error without one to the three outcomes.
 */
#include "desktop/src/sidecars/probe.h"

namespace tolm::desktop::sidecars {

namespace {

template <class T>
ProbeOutcome Judge(const client::HealthResult<T>& result) {
  if (result) return ProbeOutcome::Healthy();
  if (auto status = result.error().status()) return ProbeOutcome::Unhealthy(*status);
  return ProbeOutcome::Unreachable();
}

}  // namespace

ProbeOutcome probe_health(const Api& api, SidecarService service, std::chrono::milliseconds bound) {
  if (service == SidecarService::Daemon) return Judge(api.daemon().health(bound));
  return Judge(api.gateway().health(bound));
}

}  // namespace tolm::desktop::sidecars

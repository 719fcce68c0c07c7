/*
 * Keeps a health status for each service and folds them into the one state that is shown. Probe
 * outcomes and process exits come in through observe_probe and on_exit, which take effect only
 * between arm and disarm. Both compare the shown state before and after their change under a
 * single hold of the mutex, so another thread's update cannot slip in between. The helpers ending
 * in Locked take no lock themselves: the caller must hold it, as std::mutex is not recursive.
 */
#include "desktop/src/sidecars/supervision.h"

namespace tolm::desktop::sidecars {

SupervisionMonitor::SupervisionMonitor(const std::vector<std::pair<SidecarService, std::string>>& services) {
  for (const auto& [service, name] : services) entries_.push_back({.name = name, .service = service});
}

void SupervisionMonitor::arm() {
  std::lock_guard lock(mu_);
  if (watch_ == Watch::NotYet) watch_ = Watch::Armed;
}

void SupervisionMonitor::disarm() {
  std::lock_guard lock(mu_);
  watch_ = Watch::Ended;
}

void SupervisionMonitor::set_log_path(SidecarService service, std::string path) {
  std::lock_guard lock(mu_);
  if (auto* e = FindLocked(service)) e->log_path = std::move(path);
}

std::optional<std::string> SupervisionMonitor::log_path_of(SidecarService service) const {
  std::lock_guard lock(mu_);
  const auto* e = FindLocked(service);
  // Nothing comes back both for a service without an entry and for one whose path was not set yet.
  return e ? e->log_path : std::nullopt;
}

std::string SupervisionMonitor::name_of(SidecarService service) const {
  std::lock_guard lock(mu_);
  const auto* e = FindLocked(service);
  return e ? e->name : "unknown sidecar";
}

std::vector<std::pair<SidecarService, std::string>> SupervisionMonitor::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<SidecarService, std::string>> out;
  for (const auto& e : entries_) out.emplace_back(e.service, e.name);
  return out;
}

SupervisionState SupervisionMonitor::current_state() const {
  std::lock_guard lock(mu_);
  return ShownLocked();
}

std::optional<SupervisionState> SupervisionMonitor::observe_probe(SidecarService service, ProbeOutcome outcome) {
  std::lock_guard lock(mu_);
  if (watch_ != Watch::Armed) return std::nullopt;
  const SupervisionState before = ShownLocked();
  auto* e = FindLocked(service);
  // An exit is final for the entry: a healthy answer that comes in later cannot lift it from Down.
  if (e == nullptr || e->exited) return std::nullopt;
  switch (outcome.kind) {
    case ProbeOutcome::Kind::Healthy:
      e->misses = 0;
      e->status = Status::Healthy;
      break;
    case ProbeOutcome::Kind::Unhealthy:
      // Both kinds of failure share one count, and reaching the threshold does not reset it. From
      // the third miss on, the latest kind therefore sets the status: unreachable, unreachable,
      // unhealthy gives Degraded, and one more unreachable gives Down.
      if (++e->misses >= MISS_THRESHOLD) e->status = Status::Degraded;
      break;
    case ProbeOutcome::Kind::Unreachable:
      if (++e->misses >= MISS_THRESHOLD) e->status = Status::Down;
      break;
  }
  return Changed(before, ShownLocked());
}

std::optional<SupervisionState> SupervisionMonitor::on_exit(SidecarService service) {
  std::lock_guard lock(mu_);
  if (watch_ != Watch::Armed) return std::nullopt;
  const SupervisionState before = ShownLocked();
  auto* e = FindLocked(service);
  if (e == nullptr) return std::nullopt;
  // An exit does not wait for a run of misses: the status is Down at once.
  e->exited = true;
  e->status = Status::Down;
  e->misses = MISS_THRESHOLD;
  return Changed(before, ShownLocked());
}

SupervisionState SupervisionMonitor::ShownLocked() const {
  const SupervisedSidecar* worst = nullptr;
  for (const auto& e : entries_) {
    // The strict comparison keeps the earlier entry on a tie, and it relies on the Status values
    // rising with severity.
    if (worst == nullptr || e.status > worst->status) worst = &e;
  }
  // A monitor without entries has no worst one and shows healthy.
  if (worst == nullptr || worst->status == Status::Healthy) return SupervisionState::Healthy();
  return worst->status == Status::Degraded ? SupervisionState::Degraded(worst->service)
                                           : SupervisionState::Down(worst->service);
}

SupervisionMonitor::SupervisedSidecar* SupervisionMonitor::FindLocked(SidecarService service) {
  for (auto& e : entries_) {
    if (e.service == service) return &e;
  }
  return nullptr;
}

const SupervisionMonitor::SupervisedSidecar* SupervisionMonitor::FindLocked(SidecarService service) const {
  for (const auto& e : entries_) {
    if (e.service == service) return &e;
  }
  return nullptr;
}

std::optional<SupervisionState> SupervisionMonitor::Changed(const SupervisionState& before,
                                                            const SupervisionState& after) {
  // The service is part of the comparison, so Down moving from one service to another is a change
  // too.
  if (before == after) return std::nullopt;
  return after;
}

}  // namespace tolm::desktop::sidecars

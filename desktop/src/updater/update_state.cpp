/*
 * Guards the pending version and the last check time with a mutex each, so a reader on another
 * thread gets a whole copy taken under the lock.
 */
#include "desktop/src/updater/update_state.h"

namespace tolm::desktop::updater {

void UpdateState::set_pending(std::string version) {
  std::lock_guard lock(pending_mu_);
  pending_ = std::move(version);
}

std::optional<std::string> UpdateState::pending_version() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

void UpdateState::mark_checked(Instant now) {
  std::lock_guard lock(last_check_mu_);
  last_check_ = now;
}

std::optional<UpdateState::Instant> UpdateState::last_check() const {
  std::lock_guard lock(last_check_mu_);
  return last_check_;
}

}  // namespace tolm::desktop::updater

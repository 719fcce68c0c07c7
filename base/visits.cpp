#include "base/visits.h"

#include <algorithm>

namespace base {

Visits::Visit::~Visit() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->inside_.erase(owner_->inside_.find(std::this_thread::get_id()));
  owner_->left_.notify_all();
}

Visits::Visit Visits::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return Visit();
  inside_.insert(std::this_thread::get_id());
  return Visit(this);
}

bool Visits::HereNow() const {
  std::lock_guard lock(mu_);
  return inside_.contains(std::this_thread::get_id());
}

void Visits::Close() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  closed_ = true;
  left_.wait(lock, [&] { return inside_.size() == inside_.count(self); });
}

bool Visits::CloseIfIdle() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return inside_.empty();
}

}  // namespace base

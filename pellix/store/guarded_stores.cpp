/*
 * Publishes a device's store exactly once, using the mutex to order writers and the atomic flag to
 * inform lock-free readers.
 */
#include "pellix/store/guarded_stores.h"

#include <utility>

namespace pellix::store {

bool GuardedStores::Bind(std::shared_ptr<AllSessionSpecificStores> stores) {
  std::lock_guard lock(bind_lock_);
  // Relaxed suffices because the flag is only written under this lock; a null store is turned
  // away, leaving a later call free to bind.
  if (bound_.load(std::memory_order_relaxed) || !stores) return false;
  inner_ = std::move(stores);
  bound_.store(true, std::memory_order_release);
  return true;
}

}  // namespace pellix::store

/*
 * Limits retries with two in-memory records. The counter pairs a map with a list ordered by last
 * touch; both hold the same keys and change together under one lock, so the list's front is the
 * next entry to drop. The session history notes when a rebuild was last approved for a device and
 * uses that to space out later ones.
 */
#include "pellix/delivery/retry_limits.h"

#include "pellix/store/device.h"
#include "pellix/store/signal_store.h"

namespace pellix::delivery {

int RetryCounter::Increment(const types::JID& requester, const std::string& messageID, int first) {
  const int64_t now = clock_->Now().Unix();
  std::lock_guard g(incomingRetryRequestCounterLock);
  // Forget what has not been asked about for a day, oldest first.
  while (!order_.empty()) {
    auto it = incomingRetryRequestCounter.find(order_.front());
    if (now - it->second.touched < kRetryCounterMaxAgeSeconds) break;
    incomingRetryRequestCounter.erase(it);
    order_.pop_front();
  }
  incomingRetryKey key{requester, messageID};
  auto it = incomingRetryRequestCounter.find(key);
  if (it == incomingRetryRequestCounter.end()) {
    if (incomingRetryRequestCounter.size() >= kRetryCounterCapacity) {
      incomingRetryRequestCounter.erase(order_.front());
      order_.pop_front();
    }
    // The list takes its copy first, since the emplace below moves the key.
    order_.push_back(key);
    it = incomingRetryRequestCounter.emplace(std::move(key), Entry{first, now, std::prev(order_.end())}).first;
    return first;
  }
  // Splicing relinks the node, so the iterator stored in the entry stays valid.
  order_.splice(order_.end(), order_, it->second.order);
  it->second.touched = now;
  return ++it->second.count;
}

size_t RetryCounter::Size() const {
  std::lock_guard g(incomingRetryRequestCounterLock);
  return incomingRetryRequestCounter.size();
}

std::pair<std::string, bool> SessionRecreateHistory::shouldRecreateSession(const base::Context& ctx, int retryCount,
                                                                           const types::JID& jid) {
  std::lock_guard g(sessionRecreateHistoryLock);
  auto has = core_.device().ContainsSession(ctx, store::SignalAddressOf(jid));
  // A failed lookup means no rebuild and records nothing.
  if (!has) return {"", false};
  const auto now = clock_->Now();
  if (!*has) {
    sessionRecreateHistory[jid] = now;
    return {"we don't have a Signal session with them", true};
  }
  if (retryCount < 2) return {"", false};
  auto it = sessionRecreateHistory.find(jid);
  // A rebuild approved at second 1000 blocks another through 4600 and allows it from 4601.
  if (it == sessionRecreateHistory.end() || it->second.Unix() + 3600 < now.Unix()) {
    sessionRecreateHistory[jid] = now;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

}  // namespace pellix::delivery

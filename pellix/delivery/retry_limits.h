// How often a device may ask for one message again, and when the Signal session with a device is rebuilt for a
// retry. Both are in memory for the client's lifetime.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "pellix/core.h"
#include "pellix/types/jid.h"

namespace pellix::delivery {

// Requests of one device for one message beyond this are dropped.
inline constexpr int kMaxIncomingRetries = 10;
// The counter keeps at most this many (device, message) pairs; an entry untouched for a day is dropped as well, so
// the map stays bounded however many messages are retried over the client's life.
inline constexpr size_t kRetryCounterCapacity = 10'000;
inline constexpr int64_t kRetryCounterMaxAgeSeconds = 24 * 3600;

// Retry receipts per device and message: those received (by requester) and those sent (the requester left empty).
class RetryCounter {
 public:
  explicit RetryCounter(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

  // Counts one request and returns the count including it; a pair seen for the first time starts at `first`.
  int Increment(const types::JID& requester, const std::string& messageID, int first = 1);
  size_t Size() const;

 private:
  struct incomingRetryKey {
    types::JID jid;
    std::string messageID;
    friend bool operator==(const incomingRetryKey&, const incomingRetryKey&) = default;
  };
  struct KeyHash {
    size_t operator()(const incomingRetryKey& k) const {
      return types::JIDHash{}(k.jid) ^ (std::hash<std::string>{}(k.messageID) * 31);
    }
  };
  struct Entry {
    int count = 0;
    int64_t touched = 0;  // Unix seconds
    std::list<incomingRetryKey>::iterator order;
  };

  const std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex incomingRetryRequestCounterLock;
  // Least recently touched first.
  std::list<incomingRetryKey> order_;                                                      // guarded by the lock
  std::unordered_map<incomingRetryKey, Entry, KeyHash> incomingRetryRequestCounter;        // guarded by the lock
};

class SessionRecreateHistory {
 public:
  SessionRecreateHistory(Core& core, std::shared_ptr<const base::Clock> clock)
      : core_(core), clock_(std::move(clock)) {}

  // Whether to fetch fresh pre-keys and rebuild the session with the requester, and why.
  std::pair<std::string, bool> shouldRecreateSession(const base::Context& ctx, int retryCount,
                                                     const types::JID& jid);

 private:
  Core& core_;
  const std::shared_ptr<const base::Clock> clock_;
  std::mutex sessionRecreateHistoryLock;
  std::unordered_map<types::JID, base::Time, types::JIDHash> sessionRecreateHistory;  // guarded by the lock
};

}  // namespace pellix::delivery

// Trusted-contact privacy tokens: handing out the peers' stored tokens while they are valid, issuing this account's
// own token once per bucket, and pruning both the store (daily) and the remembered issue times (weekly).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"

namespace pellix::facade {
class DangerousInternalClient;
}  // namespace pellix::facade

namespace pellix::tctoken {

inline constexpr int64_t tcTokenDBPruneIntervalSeconds = 24 * 3600;
inline constexpr int64_t tcTokenSenderTSCleanupSeconds = 604'800;

class PrivacyTokens {
 public:
  // background: the context of the work the client starts by itself (issuing, pruning).
  PrivacyTokens(Core& core, const base::Context& background, std::shared_ptr<const base::Clock> clock)
      : core_(core), background_(background), clock_(std::move(clock)) {}

  // The peer's valid token, none when there is no valid one.
  base::Result<std::optional<Bytes>> ensureTCToken(const base::Context& ctx, const types::JID& peer);
  // Run on a task by the callers; failures are logged.
  void issuePrivacyTokenAndSave(const types::JID& peer, base::Time senderTimestamp);
  base::Result<binary::Node> issuePrivacyToken(const base::Context& ctx, const types::JID& peer, base::Time t);
  types::JID resolveTCTokenStorageLID(const base::Context& ctx, const types::JID& peer);

  base::Time getTCTokenSenderTS(const types::JID& peer);
  void setTCTokenSenderTS(const types::JID& peer, base::Time t);
  bool validateAndSetTCTokenSenderTS(const types::JID& peer, base::Time stored);
  // Starts a store pruning on a task unless one runs or one started less than a day ago; true when it started one.
  bool deleteExpiredPrivacyTokens();

 private:
  friend class facade::DangerousInternalClient;
  void unlockedCleanupTCTokenSenderTSMap();

  Core& core_;
  const base::Context& background_;
  const std::shared_ptr<const base::Clock> clock_;

  std::mutex tcTokenSenderTSLock;
  std::unordered_map<types::JID, base::Time, types::JIDHash> tcTokenSenderTS;  // guarded by tcTokenSenderTSLock
  base::Time lastTCTokenSenderTSCleanup;                                      // guarded by tcTokenSenderTSLock

  // Held from the start of a store pruning until its task ends, which runs on another thread, so it is a flag rather
  // than a mutex.
  std::atomic<bool> tcTokenDBPruneLock{false};
  base::Time lastTCTokenDBPrune;  // guarded by tcTokenDBPruneLock
};

// The CS token: HMAC-SHA256 of the recipient's LID under the account's NCT salt, for direct messages that carry no
// trusted-contact token.
class CSTokens {
 public:
  explicit CSTokens(Core& core) : core_(core) {}

  // None when no token can be made; never an error.
  std::optional<Bytes> generateCsToken(const base::Context& ctx, const types::JID& recipient);
  // An empty salt is ignored.
  base::Status storeNCTSalt(const base::Context& ctx, const Bytes& salt);
  base::Status clearNCTSalt(const base::Context& ctx);

 private:
  Core& core_;
};

}  // namespace pellix::tctoken

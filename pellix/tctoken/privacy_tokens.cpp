/*
 * Looks up, issues and prunes trusted-contact tokens through the device store, and derives CS
 * tokens from a stored salt. ensureTCToken and issuePrivacyTokenAndSave both feed an in-memory map
 * of sender times, the first from the stored record, the second once the server has accepted a
 * token. Addresses lose their device part before they serve as keys, so a user's devices share one
 * entry. A mutex guards the map, while an atomic flag guards the prune time and passes to the
 * background task.
 */
#include "pellix/tctoken/privacy_tokens.h"

#include "pellix/errors.h"
#include "pellix/store/device.h"
#include "pellix/tctoken/buckets.h"
#include "pellix/util/hashutil/hashutil.h"

namespace pellix::tctoken {

base::Result<std::optional<Bytes>> PrivacyTokens::ensureTCToken(const base::Context& ctx, const types::JID& peer) {
  auto own = core_.device().GetID();
  if (!own || own->IsEmpty()) return base::Fail(ErrNotLoggedIn);
  deleteExpiredPrivacyTokens();
  auto storage = resolveTCTokenStorageLID(ctx, peer);
  auto record = core_.device().PrivacyTokens->GetPrivacyToken(ctx, storage);
  if (!record) return base::Fail(base::Error::Wrap("failed to get privacy token", record.error()));
  if (*record) {
    // Runs before the token is checked, so the sender time is remembered even when the peer's own
    // token is empty or expired.
    validateAndSetTCTokenSenderTS(storage, (*record)->SenderTimestamp);
    // Expiry is checked here as well because the pruning started above runs in the background and
    // may not have removed the record yet.
    if (!(*record)->Token.empty() && !isTCTokenExpired((*record)->Timestamp, clock_->Now())) {
      return std::optional<Bytes>((*record)->Token);
    }
  }
  return std::optional<Bytes>();
}

types::JID PrivacyTokens::resolveTCTokenStorageLID(const base::Context& ctx, const types::JID& peer) {
  auto j = peer.ToNonAD();
  if (j.Server != types::DefaultUserServer) return j;
  auto lid = core_.device().LIDs->GetLIDForPN(ctx, j);
  // A failed lookup is not an error for the caller: the phone number without its device serves as
  // the key, just as when no LID is known.
  if (!lid) {
    core_.logger()->Debugf("Failed to resolve LID for tctoken JID {}: {}", j.String(), lid.error().Text());
    return j;
  }
  return lid->IsEmpty() ? j : lid->ToNonAD();
}

base::Time PrivacyTokens::getTCTokenSenderTS(const types::JID& peer) {
  std::lock_guard g(tcTokenSenderTSLock);
  auto it = tcTokenSenderTS.find(peer.ToNonAD());
  // The zero time stands for an unknown peer, which shouldSendNewTCToken treats as due.
  return it == tcTokenSenderTS.end() ? base::Time{} : it->second;
}

void PrivacyTokens::setTCTokenSenderTS(const types::JID& peer, base::Time t) {
  std::lock_guard g(tcTokenSenderTSLock);
  tcTokenSenderTS[peer.ToNonAD()] = t;
  unlockedCleanupTCTokenSenderTSMap();
}

bool PrivacyTokens::validateAndSetTCTokenSenderTS(const types::JID& peer, base::Time stored) {
  std::lock_guard g(tcTokenSenderTSLock);
  auto key = peer.ToNonAD();
  // A remembered time wins over the stored one, which can lag behind: issuing updates the map
  // first and writes the store only if a token exists there.
  if (tcTokenSenderTS.contains(key)) return true;
  // A time exactly at the cutoff is accepted: with now at 1,000,000,000, 997,920,000 is kept and
  // 997,919,999 refused.
  if (stored.IsZero() || stored.Unix() < currentTCTokenCutoffTimestamp(clock_->Now()).Unix()) return false;
  tcTokenSenderTS[key] = stored;
  unlockedCleanupTCTokenSenderTSMap();
  return true;
}

// The caller must hold tcTokenSenderTSLock; std::mutex is not recursive, so taking it again here
// would deadlock. While the last cleanup time is zero the interval check is skipped, so the first
// change to the map cleans and starts the interval.
void PrivacyTokens::unlockedCleanupTCTokenSenderTSMap() {
  auto now = clock_->Now();
  if (!lastTCTokenSenderTSCleanup.IsZero() &&
      now.Unix() - lastTCTokenSenderTSCleanup.Unix() < tcTokenSenderTSCleanupSeconds) {
    return;
  }
  lastTCTokenSenderTSCleanup = now;
  auto cutoff = currentTCTokenCutoffTimestamp(now).Unix();
  std::erase_if(tcTokenSenderTS, [&](const auto& entry) { return entry.second.Unix() < cutoff; });
}

bool PrivacyTokens::deleteExpiredPrivacyTokens() {
  // Takes the flag without waiting, so a caller never blocks on a running pruning. Acquire pairs
  // with the release stores below, which makes the previous holder's lastTCTokenDBPrune visible
  // here.
  if (tcTokenDBPruneLock.exchange(true, std::memory_order_acquire)) return false;
  auto now = clock_->Now();
  if (!lastTCTokenDBPrune.IsZero() && now.Unix() - lastTCTokenDBPrune.Unix() < tcTokenDBPruneIntervalSeconds) {
    tcTokenDBPruneLock.store(false, std::memory_order_release);
    return false;
  }
  // Set before the task runs, so a pruning that fails also waits out the interval before the next
  // attempt.
  lastTCTokenDBPrune = now;
  // The task captures this and uses the clock and the flag, so the object must outlive it.
  bool started = core_.runTask([this](Core& core) {
    auto cutoff = currentTCTokenCutoffTimestamp(clock_->Now());
    auto removed = core.device().PrivacyTokens->DeleteExpiredPrivacyTokens(background_, cutoff);
    if (!removed) {
      core.logger()->Warnf("Failed to remove expired tctokens from DB: {}", removed.error().Text());
    } else if (*removed > 0) {
      core.logger()->Debugf("Removed {} expired tctokens from DB", *removed);
    }
    // Released on success and failure alike; a flag left set would block every later pruning.
    tcTokenDBPruneLock.store(false, std::memory_order_release);
  });
  // A client that is shutting down runs no task; nothing is running then, so the flag goes back at once.
  if (!started) tcTokenDBPruneLock.store(false, std::memory_order_release);
  return started;
}

base::Result<binary::Node> PrivacyTokens::issuePrivacyToken(const base::Context& ctx, const types::JID& peer,
                                                            base::Time t) {
  binary::Node token{"token",
                     {{"jid", peer.ToNonAD()}, {"t", std::to_string(t.Unix())}, {"type", std::string("trusted_contact")}},
                     {}};
  return core_.sendIQ(ctx, infoQuery{.Namespace = "privacy",
                                     .Type = "set",
                                     .To = types::ServerJID,
                                     .Content = binary::NodeList{binary::Node{"tokens", {}, binary::NodeList{token}}}});
}

void PrivacyTokens::issuePrivacyTokenAndSave(const types::JID& peer, base::Time senderTimestamp) {
  const auto& ctx = background_;
  auto j = peer.ToNonAD();
  // The time is remembered only after the server accepts, so a refused request leaves the peer due
  // for another try.
  if (auto resp = issuePrivacyToken(ctx, j, senderTimestamp); !resp) {
    core_.logger()->Errorf("Failed to issue privacy token for {}: {}", peer.String(), resp.error().Text());
    return;
  }
  setTCTokenSenderTS(j, senderTimestamp);
  // The record is looked up under the address as given, with no LID lookup, so callers need to
  // pass the storage address.
  auto record = core_.device().PrivacyTokens->GetPrivacyToken(ctx, j);
  if (!record) {
    core_.logger()->Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", j.String(),
                           record.error().Text());
    return;
  }
  // Without a stored token no record is created, and the sender time lives in memory only.
  if (!*record || (*record)->Token.empty()) return;
  // Changes a copy of the whole record, so the token and its own timestamp are written back as
  // they were.
  auto updated = **record;
  updated.SenderTimestamp = senderTimestamp;
  if (auto s = core_.device().PrivacyTokens->PutPrivacyTokens(ctx, {updated}); !s) {
    core_.logger()->Errorf("Failed to persist privacy token sender timestamp for {}: {}", j.String(), s.error().Text());
  }
}

std::optional<Bytes> CSTokens::generateCsToken(const base::Context& ctx, const types::JID& recipient) {
  if (!shouldSendCsToken(recipient)) return std::nullopt;
  auto salt = core_.device().NCTSalt->GetNCTSalt(ctx);
  if (!salt) {
    core_.logger()->Debugf("Failed to load NCT salt for cstoken: {}", salt.error().Text());
    return std::nullopt;
  }
  if (salt->empty()) return std::nullopt;
  types::JID lid;
  if (recipient.Server == types::HiddenUserServer) {
    lid = recipient.ToNonAD();
  } else if (recipient.Server == types::DefaultUserServer) {
    auto pn = recipient.ToNonAD();
    auto found = core_.device().LIDs->GetLIDForPN(ctx, pn);
    if (!found) {
      core_.logger()->Debugf("Failed to resolve LID for cstoken JID {}: {}", pn.String(), found.error().Text());
      return std::nullopt;
    }
    if (found->IsEmpty()) return std::nullopt;
    lid = found->ToNonAD();
  } else {
    return std::nullopt;
  }
  // A mapping could yield an address on another server, and only a LID may enter the HMAC.
  if (lid.Server != types::HiddenUserServer) return std::nullopt;
  // The device part is already gone, so devices 0 and 4 of one LID get the same token.
  return hashutil::HMACSHA256(*salt, AsBytes(lid.String()));
}

base::Status CSTokens::storeNCTSalt(const base::Context& ctx, const Bytes& salt) {
  if (salt.empty()) return base::Ok();
  // A failed write returns before the log line, which therefore appears only for a salt that was
  // stored.
  if (auto s = core_.device().NCTSalt->PutNCTSalt(ctx, salt); !s) return s;
  core_.logger()->Debugf("Stored new NCT salt");
  return base::Ok();
}

base::Status CSTokens::clearNCTSalt(const base::Context& ctx) {
  core_.logger()->Debugf("Clearing NCT salt");
  return core_.device().NCTSalt->DeleteNCTSalt(ctx);
}

}  // namespace pellix::tctoken

/*
 * Maps times to whole buckets, so expiry and reissue change only at bucket boundaries, and picks
 * the peers that take part by server, user and bot status.
 */
#include "pellix/tctoken/buckets.h"

#include "pellix/types/servers.h"

namespace pellix::tctoken {

namespace {

// Floor division, so times before the epoch fall in negative buckets rather than bucket 0.
int64_t Bucket(base::Time t) {
  int64_t s = t.Unix();
  // Integer division truncates toward zero, so the negative branch rounds the magnitude up first:
  // -1 gives -(604,800 / 604,800) = -1, not 0.
  return s >= 0 ? s / tcTokenBucketDuration : -((-s + tcTokenBucketDuration - 1) / tcTokenBucketDuration);
}

}  // namespace

base::Time currentTCTokenCutoffTimestamp(base::Time now) {
  return base::Time::Unix((Bucket(now) - (tcTokenNumBuckets - 1)) * tcTokenBucketDuration);
}

bool isTCTokenExpired(base::Time t, base::Time now) {
  return t.IsZero() || t.Unix() < currentTCTokenCutoffTimestamp(now).Unix();
}

bool shouldSendNewTCToken(base::Time senderTimestamp, base::Time now) {
  return senderTimestamp.IsZero() || Bucket(senderTimestamp) < Bucket(now);
}

bool shouldSendTCTokenInChatAction(const types::JID& jid) {
  if (jid.Server != types::DefaultUserServer && jid.Server != types::HiddenUserServer) return false;
  if (jid.User == "0") return false;
  return !jid.ToNonAD().IsBot();
}

}  // namespace pellix::tctoken

// The time buckets of trusted-contact tokens: 7-day buckets of Unix time, of which the current one and the three
// before it are valid, and which peers take part at all.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "pellix/types/jid.h"

namespace pellix::tctoken {

inline constexpr int64_t tcTokenBucketDuration = 604'800;  // seconds
inline constexpr int64_t tcTokenNumBuckets = 4;

// The start of the oldest valid bucket.
base::Time currentTCTokenCutoffTimestamp(base::Time now);
// The zero time, or a time before the cutoff.
bool isTCTokenExpired(base::Time t, base::Time now);
// No token issued yet, or the last one was issued in an earlier bucket.
bool shouldSendNewTCToken(base::Time senderTimestamp, base::Time now);
// Users by phone number or LID, other than the announcement account and bots.
bool shouldSendTCTokenInChatAction(const types::JID& jid);
// The CS token goes to the same recipients.
inline bool shouldSendCsToken(const types::JID& jid) { return shouldSendTCTokenInChatAction(jid); }

}  // namespace pellix::tctoken

// The content records of message actions: keys, revokes, reactions, edits and requests to the own phone. Pure
// functions of their arguments, the clock and the account's own addresses.
#pragma once

#include <string>

#include "base/time.h"
#include "pellix/types/jid.h"
#include "pellix/types/message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::send {

namespace e2e = WAWebProtobufsE2E;

// The account's own addresses, which decide whether a sender is "me".
struct OwnIdentity {
  types::JID JID;
  types::JID LID;
};

WACommon::MessageKey BuildMessageKey(const OwnIdentity& own, const types::JID& chat, const types::JID& sender,
                                     const std::string& id);
e2e::Message BuildRevoke(const OwnIdentity& own, const types::JID& chat, const types::JID& sender,
                         const std::string& id);
e2e::Message BuildReaction(const OwnIdentity& own, const types::JID& chat, const types::JID& sender,
                           const std::string& id, const std::string& reaction, int64_t nowMillis);
e2e::Message BuildEdit(const types::JID& chat, const std::string& id, const e2e::Message& newContent,
                       int64_t nowMillis);
e2e::Message BuildUnavailableMessageRequest(const OwnIdentity& own, const types::JID& chat, const types::JID& sender,
                                            const std::string& id);
e2e::Message BuildHistorySyncRequest(const types::MessageInfo& lastKnownMessageInfo, int count);
// The protocol message that sets a one-to-one chat's disappearing timer.
e2e::Message BuildEphemeralSetting(std::chrono::nanoseconds timer, base::Time settingTS);

}  // namespace pellix::send

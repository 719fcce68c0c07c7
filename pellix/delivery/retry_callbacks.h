// The embedding program's hooks into answering retry receipts: a last-resort lookup of a sent message, and a veto
// on each answer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pellix/types/jid.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace pellix {

namespace events {
struct Receipt;
}  // namespace events

// The embedding program's last-resort lookup: requester, chat, message id; null when it does not know the message.
using GetMessageForRetryFunc = std::function<std::shared_ptr<WAWebProtobufsE2E::Message>(
    const types::JID& requester, const types::JID& chat, const std::string& id)>;

// Called before a retry receipt is answered with the receipt, the message id, the retry count and the message about
// to be resent (null for a Messenger-transport message); false cancels the answer.
using PreRetryCallbackFunc = std::function<bool(const events::Receipt& receipt, const std::string& messageID,
                                                int retryCount, const std::shared_ptr<WAWebProtobufsE2E::Message>&)>;

}  // namespace pellix

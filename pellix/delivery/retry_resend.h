// Answering retry receipts: a device that could not decrypt something this device sent asks for it again, and gets
// the same message encrypted afresh for it alone, over a session rebuilt from fresh pre-keys when that is due.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/delivery/answer.h"
#include "pellix/delivery/recent_messages.h"
#include "pellix/delivery/retry_callbacks.h"
#include "pellix/delivery/retry_limits.h"
#include "pellix/types/events/events.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "pellix/util/required.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace pellix::send {
class Sender;
class MessengerSender;
}

namespace pellix {

namespace delivery {

class RetryResend {
 public:
  struct Deps {
    // The client's option, set before it connects.
    const PreRetryCallbackFunc& preRetryCallback;
    // The bytes to encrypt for the assistant bot in place of the plain encoding.
    Required<base::Result<Bytes>(const base::Context&, const std::string& id, const WAWebProtobufsE2E::Message&,
                                 const types::JID& bot)>
        encryptWASAMessage;
    // The users of a group as known now: who may ask again for a group message whose recipients were not kept.
    Required<base::Result<std::vector<types::JID>>(const base::Context&, const types::JID& group)> groupMembers;
  };

  // Messages of the message-content schema are encrypted again through `sender`, Messenger-transport messages
  // through `messenger`.
  RetryResend(Core& core, RecentMessages& recent, RetryCounter& counter, SessionRecreateHistory& recreate,
              send::Sender& sender, send::MessengerSender& messenger, Deps deps)
      : core_(core),
        recent_(recent),
        counter_(counter),
        recreate_(recreate),
        sender_(sender),
        messenger_(messenger),
        deps_(std::move(deps)) {}

  // The task that answers one retry receipt; it settles `answer`, the receipt's ack, once the resend is done (a
  // cancelled or disconnected resend withholds it).
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node,
                             const AnswerGate::Part& answer);
  base::Status handleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);

  // n > 0: at most n retry receipts are handled at once; otherwise no bound.
  void SetMaxParallelRetryReceiptHandling(int64_t n);

 private:
  // What the requester asked for, from the receipt's "retry" child.
  struct RetryRequest {
    std::string messageID;
    base::Time timestamp;
    int count = 0;
  };

  // The re-encryption and the answer, one per kind of remembered message.
  base::Status resendMessage(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node,
                             const RetryRequest& retry, std::shared_ptr<const WAWebProtobufsE2E::Message> msg);
  base::Status resendApplication(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node,
                                 const RetryRequest& retry, const WAMsgApplication::MessageApplication& app,
                                 const std::optional<WAConsumerApplication::ConsumerApplication>& consumer);
  // False when the embedding program cancels the answer.
  bool allowedByCallback(const events::Receipt& receipt, const RetryRequest& retry,
                         const std::shared_ptr<const WAWebProtobufsE2E::Message>& msg);
  // The answer's attributes: back to where the receipt came from, as the kind of message resent.
  static binary::AttrMap answerAttrs(const events::Receipt& receipt, const binary::Node& node,
                                     const RetryRequest& retry, std::string type);
  base::Status sendAnswer(const base::Context& ctx, const events::Receipt& receipt, const RetryRequest& retry,
                          binary::Node answer);

  // Whether the requester (or its other address) was sent the group or broadcast message, or is one of this
  // account's own devices.
  base::Result<bool> wasRecipient(const base::Context& ctx, const events::Receipt& receipt,
                                  const RecentMessage& found);
  // The message as it goes to the requester: with this device's sender key for a group or broadcast list, wrapped
  // as sent by this account for its own other devices, else unchanged.
  std::shared_ptr<const WAWebProtobufsE2E::Message> adaptForChat(const base::Context& ctx,
                                                                 const events::Receipt& receipt,
                                                                 const std::string& messageID,
                                                                 std::shared_ptr<const WAWebProtobufsE2E::Message> msg);
  // This device's sender key for the receipt's group, serialised for distribution; none (logged) when it cannot
  // be made.
  std::optional<Bytes> senderKeyDistribution(const base::Context& ctx, const events::Receipt& receipt,
                                             const std::string& messageID);
  // The requester's bundle: from the receipt's "keys", else fetched when the session is due to be rebuilt; none
  // means the stored session is used.
  base::Result<std::optional<PreKeyBundle>> bundleFor(const base::Context& ctx, const events::Receipt& receipt,
                                                      const binary::Node& node, int retryCount);
  std::shared_ptr<base::Semaphore> retrySema() const;

  Core& core_;
  RecentMessages& recent_;
  RetryCounter& counter_;
  SessionRecreateHistory& recreate_;
  send::Sender& sender_;
  send::MessengerSender& messenger_;
  const Deps deps_;

  mutable std::mutex retrySemaLock;
  std::shared_ptr<base::Semaphore> retrySema_;  // guarded by retrySemaLock; replaced whole, handlers keep their copy
};

}  // namespace delivery
}  // namespace pellix

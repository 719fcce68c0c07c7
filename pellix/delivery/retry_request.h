// Asking for messages that this device could not decrypt: retry receipts to the sending device (with this device's
// keys from the second one on, so that the sender can rebuild the session) and requests to the account's own phone,
// at once or after a delay that a late successful decryption cancels.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/delivery/retry_limits.h"
#include "pellix/types/message.h"
#include "pellix/util/required.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::delivery {

// Retry receipts sent for one message beyond this many are not sent.
inline constexpr int kMaxOutgoingRetries = 4;

class RetryRequests {
 public:
  struct Settings {
    bool AutomaticMessageRerequestFromPhone = false;
    bool SynchronousAck = false;
    bool Messenger = false;
  };
  struct Deps {
    // The client's options, read on every use.
    Required<Settings()> settings;
    // Parent of every delayed request; set before the client connects.
    const base::Context& background;
    // The placeholder-resend request for a message, sent to the account's own phone.
    Required<WAWebProtobufsE2E::Message(const types::MessageInfo&)> buildUnavailableMessageRequest;
    Required<base::Status(const base::Context&, const WAWebProtobufsE2E::Message&)> sendPeerMessage;
  };

  RetryRequests(Core& core, std::shared_ptr<const base::Clock> clock, Deps deps)
      : core_(core), messageRetries(std::move(clock)), deps_(std::move(deps)) {}
  ~RetryRequests();
  RetryRequests(const RetryRequests&) = delete;
  RetryRequests& operator=(const RetryRequests&) = delete;

  // For a message node that could not be decrypted; force_keys sends the keys already with the first receipt.
  void sendRetryReceipt(const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool forceIncludeIdentity);
  // Runs on a task of its own and waits up to the delay unless the message decrypts first.
  void delayedRequestMessageFromPhone(const types::MessageInfo& info);
  void immediateRequestMessageFromPhone(const base::Context& ctx, const types::MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& id);
  // Cancels every waiting request (on disconnect).
  void clearDelayedMessageRequests();

 private:
  // The "keys" child: this device's identity, a fresh one-time pre-key, the signed pre-key and the account's
  // signed identity. None when the account identity cannot be encoded (nothing is sent then); without the one-time
  // key when it cannot be made (the receipt goes without keys).
  enum class KeysOutcome { kKeys, kNoKeys, kGiveUp };
  KeysOutcome retryKeys(const base::Context& ctx, binary::Node& out);

  Core& core_;
  RetryCounter messageRetries;  // retry receipts sent per message id (the requester left empty); bounded
  const Deps deps_;

  std::shared_mutex pendingPhoneRerequestsLock;
  std::unordered_map<std::string, base::CancelFunc> pendingPhoneRerequests;  // guarded by pendingPhoneRerequestsLock
};

}  // namespace pellix::delivery

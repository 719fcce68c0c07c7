/*
 * Asks the sender to resend a message and, on the first attempt, may also ask the phone for it.
 * sendRetryReceipt numbers the attempt, stops past the limit, and adds key material from the
 * second attempt on or when forced. The phone request goes out at once or after a wait on a
 * background task. Waiting requests are registered by message id with their cancel functions, so
 * they can be stopped singly or all together.
 */
#include "pellix/delivery/retry_request.h"

#include <mutex>

#include "pellix/prekeys.h"
#include "pellix/proto/proto_util.h"
#include "pellix/store/device.h"
#include "pellix/util/keys/keys.h"

namespace pellix::delivery {

using binary::Node;
using binary::NodeList;

namespace {

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
Bytes bigEndian32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v)};
}

}  // namespace

RetryRequests::~RetryRequests() { clearDelayedMessageRequests(); }

void RetryRequests::sendRetryReceipt(const base::Context& ctx, const Node& node, const types::MessageInfo& info,
                                     bool forceIncludeIdentity) {
  const auto& log = core_.logger();
  std::string id;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) id = *text;
  }
  // Stays 0 unless the node's single child is an `enc` with a count. A count of 2 makes a new
  // entry start at 3, and 0 makes it start at 1; an id already counted ignores this and goes up by
  // one.
  int64_t messageCount = 0;
  if (const auto& children = node.GetChildren(); children.size() == 1 && children[0].Tag == "enc") {
    messageCount = children[0].AttrGetter().OptionalInt("count");
  }
  // A message that the sender already retried continues the sender's count.
  const int retryCount =
      messageRetries.Increment(types::JID{}, id, messageCount > 0 ? static_cast<int>(messageCount) + 1 : 1);
  if (retryCount > kMaxOutgoingRetries) {
    log->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  // A message whose sender had already retried starts at 2 or more, so it does not trigger a phone
  // request here.
  if (retryCount == 1) {
    if (deps_.settings().SynchronousAck) {
      immediateRequestMessageFromPhone(ctx, info);
    } else {
      delayedRequestMessageFromPhone(info);
    }
  }

  binary::AttrMap attrs{{"id", info.ID}, {"type", std::string("retry")}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  for (const char* copied : {"recipient", "participant"}) {
    if (auto it = node.Attrs.find(copied); it != node.Attrs.end()) attrs[copied] = it->second;
  }
  if (info.Type == "peer_msg" && info.IsFromMe) attrs["category"] = std::string("peer");
  binary::AttrMap retryAttrs{{"count", static_cast<int64_t>(retryCount)}, {"id", id}, {"v", int64_t{1}}};
  if (auto it = node.Attrs.find("t"); it != node.Attrs.end()) retryAttrs["t"] = it->second;
  NodeList children{Node{"retry", std::move(retryAttrs), {}},
                    Node{"registration", {}, bigEndian32(core_.device().RegistrationID)}};
  if (retryCount > 1 || forceIncludeIdentity) {
    Node keys{"keys", {}, {}};
    switch (retryKeys(ctx, keys)) {
      case KeysOutcome::kKeys:
        children.push_back(std::move(keys));
        break;
      case KeysOutcome::kNoKeys:
        break;
      // No receipt is sent, though the attempt has already been counted.
      case KeysOutcome::kGiveUp:
        return;
    }
  }
  if (auto s = core_.sendNode(ctx, Node{"receipt", std::move(attrs), std::move(children)}); !s) {
    log->Errorf("Failed to send retry receipt for {}: {}", id, s.error().Text());
  }
}

// Without a pre-key the receipt can still go out bare (kNoKeys); a missing or unencodable account
// stops it (kGiveUp). `out` is filled only on success.
RetryRequests::KeysOutcome RetryRequests::retryKeys(const base::Context& ctx, Node& out) {
  auto& device = core_.device();
  auto key = device.PreKeys->GenOnePreKey(ctx);
  if (!key) {
    core_.logger()->Errorf("Failed to get prekey for retry receipt: {}", key.error().Text());
    return KeysOutcome::kNoKeys;
  }
  auto account = device.Identity()->Account;
  // Starts as a failure so that a missing account takes the same exit as an encoding error.
  base::Result<std::string> encoded = base::Fail(base::Error::New("no signed device identity"));
  if (account) encoded = proto::Encode(*account);
  if (!encoded) {
    core_.logger()->Errorf("Failed to marshal account info: {}", encoded.error().Text());
    return KeysOutcome::kGiveUp;
  }
  out.Content = NodeList{Node{"type", {}, Bytes{keys::kDjbType}},
                         Node{"identity", {}, Bytes(device.IdentityKey.Pub.begin(), device.IdentityKey.Pub.end())},
                         preKeyToNode(*key), preKeyToNode(device.SignedPreKey),
                         Node{"device-identity", {}, ToBytes(*encoded)}};
  return KeysOutcome::kKeys;
}

void RetryRequests::immediateRequestMessageFromPhone(const base::Context& ctx, const types::MessageInfo& info) {
  auto s = deps_.sendPeerMessage(ctx, deps_.buildUnavailableMessageRequest(info));
  if (!s) {
    core_.logger()->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, s.error().Text());
  } else {
    core_.logger()->Debugf("Requested message {} from phone", info.ID);
  }
}

void RetryRequests::delayedRequestMessageFromPhone(const types::MessageInfo& info) {
  const auto settings = deps_.settings();
  if (!settings.AutomaticMessageRerequestFromPhone || settings.Messenger) return;
  // The request is registered before this returns, so that the message decrypting right after cancels it; only
  // the wait runs on a task of its own.
  auto derived = deps_.background.WithCancel();
  // Derived from the background context, so the wait is not tied to the context of the call that
  // started it.
  const base::Context child = derived.first;
  const base::CancelFunc cancel = derived.second;
  {
    std::unique_lock g(pendingPhoneRerequestsLock);
    // One request per message id: if one is already waiting, the new context is cancelled and the
    // earlier wait goes on.
    if (!pendingPhoneRerequests.emplace(info.ID, cancel).second) {
      cancel();
      return;
    }
  }
  // Has to run however the request ends, since a leftover entry would make later requests for this
  // id be turned away above.
  auto finish = [this, id = info.ID, cancel] {
    {
      std::unique_lock g(pendingPhoneRerequestsLock);
      pendingPhoneRerequests.erase(id);
    }
    cancel();
  };
  // `info` is captured by value because the caller's object may be gone when the wait ends.
  // WaitFor returning true means the wait was cancelled.
  const bool started = core_.runTask([this, child, info, finish](Core& core) {
    if (child.WaitFor(core.timings().RequestFromPhoneDelay)) {
      core.logger()->Debugf("Cancelled delayed request for message {} from phone", info.ID);
    } else {
      immediateRequestMessageFromPhone(child, info);
    }
    finish();
  });
  // No task will clean up in this case. finish takes the lock itself, which is why the
  // registration scope had to close first.
  if (!started) finish();
}

void RetryRequests::cancelDelayedRequestFromPhone(const std::string& id) {
  const auto settings = deps_.settings();
  if (!settings.AutomaticMessageRerequestFromPhone || settings.Messenger) return;
  // A shared lock is enough because the entry is only read; the woken task erases it through
  // finish. An unknown id does nothing.
  std::shared_lock g(pendingPhoneRerequestsLock);
  if (auto it = pendingPhoneRerequests.find(id); it != pendingPhoneRerequests.end()) it->second();
}

void RetryRequests::clearDelayedMessageRequests() {
  // Signals the waits but erases nothing, so the container does not change while the loop walks
  // it.
  std::unique_lock g(pendingPhoneRerequestsLock);
  for (auto& [_, cancel] : pendingPhoneRerequests) cancel();
}

}  // namespace pellix::delivery

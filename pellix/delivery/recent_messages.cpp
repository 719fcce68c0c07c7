/*
 * Remembers outgoing messages and finds them again when a recipient asks for a resend. Adding
 * writes to the persistent store first, if that option is on, and then to an in-memory ring with a
 * map for lookup by address and id. A retry lookup tries the ring under the receipt's chat, then
 * under the user's other address, and then one fallback: the store when enabled, otherwise the
 * hook. The ring and the cleanup time have separate locks, and neither is held during store or
 * hook calls.
 */
#include "pellix/delivery/recent_messages.h"

#include "pellix/proto/proto_util.h"
#include "pellix/store/device.h"

namespace pellix {

// `format` picks the protobuf type, using the tags addRecentMessage writes. Empty data can still
// succeed: "fb" with zero bytes gives a default message behind a non-null pointer, so IsEmpty() is
// false.
base::Result<RecentMessage> parseRecentMessage(std::string_view format, const Bytes& data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (format == "wa") {
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    if (auto s = proto::Decode(bytes, *msg); !s) return base::Fail(s.error());
    return RecentMessage{std::move(msg), nullptr, nullptr};
  }
  if (format == "fb") {
    auto msg = std::make_shared<WAMsgApplication::MessageApplication>();
    if (auto s = proto::Decode(bytes, *msg); !s) return base::Fail(s.error());
    return RecentMessage{nullptr, std::move(msg), nullptr};
  }
  return base::Fail(base::Error::New("unknown format in retry store: " + std::string(format)));
}

namespace delivery {

namespace {
constexpr int64_t kRetryStoreClearSeconds = 12 * 3600;
}

base::Status RecentMessages::addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                              std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                              std::shared_ptr<const WAMsgApplication::MessageApplication> fb,
                                              std::vector<types::JID> recipients) {
  // A failure anywhere in this block returns before the ring has changed.
  if (useRetryMessageStore_ && (wa || fb)) {
    std::string_view format = wa ? "wa" : "fb";
    auto encoded = wa ? proto::Encode(*wa) : proto::Encode(*fb);
    if (!encoded) return base::Fail(base::Error::Wrap("failed to marshal message for retry store", encoded.error()));
    auto& buffer = *core_.device().EventBuffer;
    if (auto s = buffer.AddOutgoingEvent(ctx, to, id, format, Bytes(encoded->begin(), encoded->end())); !s) {
      return base::Fail(base::Error::Wrap("failed to add message to retry store", s.error()));
    }
    bool clear = false;
    {
      // Only the decision is made under this lock. The time is set before the deletion runs, so
      // concurrent senders do not start a second one, and a failed deletion waits for the next
      // interval.
      std::lock_guard g(retryStoreClearLock);
      auto now = clock_->Now();
      // The interval must be exceeded: 43200 seconds after the last cleanup is too early, 43201 is
      // enough.
      if (lastRetryStoreClear.IsZero() || now.Unix() - lastRetryStoreClear.Unix() > kRetryStoreClearSeconds) {
        lastRetryStoreClear = now;
        clear = true;
      }
    }
    if (clear) {
      if (auto s = buffer.DeleteOldOutgoingEvents(ctx); !s) {
        return base::Fail(base::Error::Wrap("failed to clear old messages from retry store", s.error()));
      }
    }
  }
  std::unique_lock g(recentMessagesLock);
  auto& slot = recentMessagesList[recentMessagesPtr];
  // The map entry must go before the slot is overwritten, because the slot holds the key needed to
  // find it. An empty ID marks an unused slot.
  if (!slot.ID.empty()) recentMessagesMap.erase(slot);
  recentMessageKey key{to, id};
  std::shared_ptr<const std::vector<types::JID>> kept;
  if (!recipients.empty()) kept = std::make_shared<const std::vector<types::JID>>(std::move(recipients));
  recentMessagesMap[key] = RecentMessage{std::move(wa), std::move(fb), std::move(kept)};
  slot = std::move(key);
  // Wraps from 255 to 0, so the 257th message replaces the first.
  recentMessagesPtr = (recentMessagesPtr + 1) % recentMessagesSize;
  return base::Ok();
}

// The returned copy shares the protobufs, so it stays usable after the ring drops the entry.
RecentMessage RecentMessages::getRecentMessage(const types::JID& to, const std::string& id) const {
  std::shared_lock g(recentMessagesLock);
  auto it = recentMessagesMap.find(recentMessageKey{to, id});
  return it == recentMessagesMap.end() ? RecentMessage{} : it->second;
}

base::Result<std::optional<RecentMessage>> RecentMessages::getMessageForRetry(const base::Context& ctx,
                                                                              const events::Receipt& receipt,
                                                                              const std::string& messageID) {
  const auto& log = core_.logger();
  if (auto found = getRecentMessage(receipt.Chat, messageID); !found.IsEmpty()) {
    log->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", receipt.Chat.String(),
                messageID, receipt.Sender.String());
    return found;
  }
  // The ring keeps a message under the address it was sent to, which may be the other form of this
  // chat's. For other servers `alt` stays empty and the second lookup is skipped.
  types::JID alt;
  if (receipt.Chat.Server == types::HiddenUserServer) {
    auto pn = core_.device().LIDs->GetPNForLID(ctx, receipt.Chat);
    if (!pn) return base::Fail(base::Error::Wrap("failed to get alternate JID for " + receipt.Chat.String(), pn.error()));
    alt = *pn;
  } else if (receipt.Chat.Server == types::DefaultUserServer) {
    auto lid = core_.device().LIDs->GetLIDForPN(ctx, receipt.Chat);
    if (!lid) {
      return base::Fail(base::Error::Wrap("failed to get alternate JID for " + receipt.Chat.String(), lid.error()));
    }
    alt = *lid;
  }
  if (!alt.IsEmpty()) {
    if (auto found = getRecentMessage(alt, messageID); !found.IsEmpty()) {
      log->Debugf("Found message in local cache with alternate chat JID {} to accept retry receipt for {}/{} from {}",
                  alt.String(), receipt.Chat.String(), messageID, receipt.Sender.String());
      return found;
    }
  }
  // An unset hook or a null result gives an empty optional, not an error.
  if (!useRetryMessageStore_) {
    auto msg = getMessageForRetry_ ? getMessageForRetry_(receipt.Sender, receipt.Chat, messageID) : nullptr;
    if (!msg) return std::optional<RecentMessage>();
    log->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}",
                receipt.Chat.String(), messageID, receipt.Sender.String());
    return std::optional<RecentMessage>(RecentMessage{std::move(msg), nullptr, nullptr});
  }
  // With both addresses passed, a message stored under the LID is found when the receipt names the
  // phone number. An unknown id is an error here, unlike on the hook path.
  auto row = core_.device().EventBuffer->GetOutgoingEvent(ctx, receipt.Chat, alt, messageID);
  if (!row) return base::Fail(base::Error::Wrap("failed to get message from retry store", row.error()));
  auto parsed = parseRecentMessage(row->Format, row->Plaintext);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to unmarshal payload in retry store", parsed.error()));
  return std::optional<RecentMessage>(std::move(*parsed));
}

}  // namespace delivery
}  // namespace pellix

// Delivery and read receipts.
#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Sorts a receipt by its type into delivered, seen or nothing, and builds one event for all the
// message ids it lists. Chat and sender pass through addressText, and the two payloads differ only
// in the Self flag of the seen one.
DomainEvents mapReceipt(const Input& in, const pellix::events::Receipt& ev) {
  const std::string& type = ev.Type;
  // A receipt without a type counts as a delivery, so the empty string must not fall through to
  // the ignored types.
  const bool delivered = type.empty() || type == "delivered";
  const bool seen = type == "read" || type == "played" || type == "read-self";
  // Sender, retry, played-self, inactive, server errors and the rest are not the recipient's progress.
  if (!delivered && !seen) return {};
  // The event is const, so the ids are copied once and then moved into whichever payload is built;
  // the delivered branch returns, so the list is never moved twice. An empty list still gives an
  // event.
  std::vector<std::string> ids(ev.MessageIDs.begin(), ev.MessageIDs.end());
  const std::string remoteID = addressText(in, ev.Chat);
  const std::string senderID = addressText(in, ev.Sender);
  const int64_t timestamp = ev.Timestamp.Unix();
  if (delivered) {
    contracts::ChannelMessageDeliveredPayload p{.ChannelID = in.instance,
                                                .RemoteID = remoteID,
                                                .SenderID = senderID,
                                                .MessageIDs = std::move(ids),
                                                .Timestamp = timestamp,
                                                .Platform = contracts::PlatformWhatsApp,
                                                .OwnerID = in.Owner()};
    return {Build(in, events::MessageDelivered, std::move(p))};
  }
  // Self is true just for "read-self"; "read" and "played" both give false and can't be told apart
  // afterwards.
  contracts::ChannelMessageSeenPayload p{.ChannelID = in.instance,
                                         .RemoteID = remoteID,
                                         .SenderID = senderID,
                                         .MessageIDs = std::move(ids),
                                         .Timestamp = timestamp,
                                         .Self = type == "read-self",
                                         .Platform = contracts::PlatformWhatsApp,
                                         .OwnerID = in.Owner()};
  return {Build(in, events::MessageSeen, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper

// Typing state in a chat.
#include <algorithm>

#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

DomainEvents mapChatPresence(const Input& in, const pellix::events::ChatPresence& ev) {
  // The state travels on as received; a state the wire contract does not list would reach readers that cannot
  // parse it, so it is dropped. The media kind is not looked at.
  const std::string& state = ev.State;
  if (std::find(contracts::ChatPresenceTypeValues.begin(), contracts::ChatPresenceTypeValues.end(), state) ==
      contracts::ChatPresenceTypeValues.end()) {
    return {};
  }
  contracts::ChannelChatPresenceUpdatedPayload p{.ChannelID = in.instance,
                                                 .ChatID = addressText(in, ev.Chat),
                                                 .SenderID = addressText(in, ev.Sender),
                                                 .State = state,
                                                 .ObservedAt = in.Now(),
                                                 .OwnerID = in.Owner()};
  return {Build(in, events::ChatPresenceUpdated, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper

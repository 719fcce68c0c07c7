// Completion of an app-state collection's sync.
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Only the "regular" collection marks the sync as complete; the other collections finish on their own schedule.
DomainEvents mapAppStateSyncComplete(const Input& in, const pellix::events::AppStateSyncComplete& ev) {
  if (ev.Name != "regular") return {};
  events::ChannelGatewaySyncCompletePayload p{.ChannelID = in.instance, .OwnerID = in.Owner()};
  return {Build(in, events::GatewaySyncComplete, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper

// Connection state of the platform link.
#include "gateway/contracts/enums.h"
#include "base/json/record.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/platform_data.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// The client's event carries nothing that is needed, so the payload is filled from the input
// alone.
DomainEvents mapConnected(const Input& in) {
  contracts::ChannelConnectedPayload p{
      .ChannelID = in.instance, .Platform = contracts::PlatformWhatsApp, .OwnerID = in.Owner()};
  return {Build(in, events::GatewayConnected, std::move(p))};
}

// Also the mapping of a replaced stream.
DomainEvents mapDisconnected(const Input& in) {
  contracts::ChannelDisconnectedPayload p{
      .ChannelID = in.instance, .Platform = contracts::PlatformWhatsApp, .OwnerID = in.Owner()};
  return {Build(in, events::GatewayDisconnected, std::move(p))};
}

// Reports a stop by the gateway itself, with no client event behind it. The input is built here
// without a device, so nothing in this function may rely on one to resolve addresses.
DomainEvents MapGatewayStopDisconnect(std::string_view ownerID, const base::Uuid& instanceID,
                                      const base::Clock& clock) {
  const Input in{.owner = ownerID, .instance = instanceID, .clock = &clock};
  // Becomes {"gatewayStop":true} in the payload, the one thing that tells this event from an
  // ordinary disconnection. If encoding fails, the text is left empty and the event is still
  // built.
  auto marker = base::json::Marshal(events::GatewayStopPlatformData{.GatewayStop = true});
  contracts::ChannelDisconnectedPayload p{.ChannelID = in.instance,
                                          .Platform = contracts::PlatformWhatsApp,
                                          .PlatformData = {marker ? *marker : std::string()},
                                          .OwnerID = in.Owner()};
  return {Build(in, events::GatewayDisconnected, std::move(p))};
}

// Whether the logout happened during connect is not passed on.
DomainEvents mapLoggedOut(const Input& in, const pellix::events::LoggedOut& ev) {
  // The reason is the code with its text, such as "401: logged out from another device"; an
  // unlisted code like 777 reads "777: unknown error".
  contracts::ChannelLoggedOutPayload p{.ChannelID = in.instance,
                                       .Reason = ev.Reason.String(),
                                       .Platform = contracts::PlatformWhatsApp,
                                       .OwnerID = in.Owner()};
  return {Build(in, events::GatewayLoggedOut, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper

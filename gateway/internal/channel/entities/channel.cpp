/*
 * Builds channels and moves them through their lifecycle by two paths. The setters change the
 * status, raise the version and record an event for a new transition, while Apply replays a named
 * event onto the fields and records nothing. A channel loaded from stored values is rebuilt as it
 * was, without an event or a version change. Both paths must agree on the fields an event changes,
 * or a replayed channel would differ from the live one.
 */
#include "gateway/internal/channel/entities/channel.h"

#include <utility>

#include "base/json/record.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/entities/record_event.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/events/platform_data.h"

namespace tolm::gateway::channel::entities {

// Refuses an empty name before anything is built, so a failure leaves no event behind.
base::Result<Channel> NewChannel(const NewChannelParams& params) {
  if (params.Name.empty()) {
    return base::Fail(core::NewBaseError(errors::CodeRemoteInvalidParams, "channel name is required"));
  }
  Channel ch;
  static_cast<core::BaseEntity&>(ch) = core::NewBaseEntity();
  ch.Name = params.Name;
  ch.Platform = params.Platform;
  ch.OwnerID = params.OwnerID;
  ch.Status = contracts::ChannelStatusCreated;
  ch.Credentials = {"{}"};
  // Recorded last, because the payload copies the id and fields set above.
  detail::recordEvent(ch, events::ChannelCreated, ch.OwnerID,
                      events::ChannelCreatedPayload{.ChannelID = ch.ID.UUID(), .Name = ch.Name,
                                                    .Platform = ch.Platform, .OwnerID = ch.OwnerID});
  return ch;
}

Channel ReconstructChannel(const ReconstructChannelParams& params) {
  Channel ch;
  static_cast<core::BaseEntity&>(ch) = core::ReconstructBaseEntity(
      {.ID = params.ID, .CreatedAt = params.CreatedAt, .UpdatedAt = params.UpdatedAt, .Version = params.Version});
  ch.Name = params.Name;
  ch.Platform = params.Platform;
  ch.OwnerRemoteID = params.OwnerRemoteID;
  ch.Status = params.Status;
  ch.OwnerID = params.OwnerID;
  ch.Credentials = params.Credentials;
  return ch;
}

// Keeps OwnerRemoteID, which ReconnectsAtStart relies on.
void Channel::SetConnecting() {
  Status = contracts::ChannelStatusConnecting;
  (void)IncrementVersion();
  detail::recordEvent(*this, events::ChannelConnecting, OwnerID,
                      events::ChannelConnectingPayload{.ChannelID = ID.UUID(), .OwnerID = OwnerID});
}

void Channel::SetConnected(std::string ownerRemoteID) {
  Status = contracts::ChannelStatusConnected;
  OwnerRemoteID = std::move(ownerRemoteID);
  (void)IncrementVersion();
  // Reads the member, since the parameter has been moved from.
  detail::recordEvent(
      *this, events::ChannelConnected, OwnerID,
      events::ChannelConnectedPayload{.ChannelID = ID.UUID(), .OwnerRemoteID = OwnerRemoteID, .OwnerID = OwnerID});
}

void Channel::SetDisconnected() {
  Status = contracts::ChannelStatusDisconnected;
  (void)IncrementVersion();
  detail::recordEvent(*this, events::ChannelDisconnected, OwnerID,
                      events::ChannelDisconnectedPayload{.ChannelID = ID.UUID(), .OwnerID = OwnerID});
}

// A connecting channel counts only if it already has an owner remote id: after SetConnected("a")
// and SetConnecting() this is true, after SetConnecting() on a new channel it is false.
bool Channel::ReconnectsAtStart() const {
  return Status == contracts::ChannelStatusConnected ||
         (Status == contracts::ChannelStatusConnecting && !OwnerRemoteID.empty());
}

base::Status Channel::Apply(std::string_view name, std::string_view payload) {
  if (name == events::ChannelCreated) {
    events::ChannelCreatedPayload p;
    // Parsing into a local first means a bad payload returns its error with the channel and
    // version untouched.
    if (auto s = base::json::Unmarshal(payload, p); !s) return s;
    Name = p.Name;
    Platform = p.Platform;
    OwnerID = p.OwnerID;
    Status = contracts::ChannelStatusCreated;
  } else if (name == events::ChannelDeleted) {
    Status = contracts::ChannelStatusDeleted;
  } else if (name == events::ChannelConnected) {
    events::ChannelConnectedPayload p;
    if (auto s = base::json::Unmarshal(payload, p); !s) return s;
    OwnerRemoteID = p.OwnerRemoteID;
    Status = contracts::ChannelStatusConnected;
  } else if (name == events::GatewayConnected) {
    Status = contracts::ChannelStatusConnected;
  } else if (name == events::ChannelConnecting) {
    Status = contracts::ChannelStatusConnecting;
  } else if (name == events::ChannelDisconnected || name == events::GatewayDisconnected) {
    // The gateway's own stop leaves a channel that the next start reconnects as it was stored, as its handler
    // does; the payload is read for nothing else.
    contracts::ChannelDisconnectedPayload p;
    // Returns before the version is raised, so status and version both stay. A payload that does
    // not parse is no error here: the channel just becomes disconnected.
    if (name == events::GatewayDisconnected && base::json::Unmarshal(payload, p) &&
        events::IsGatewayStop(p.PlatformData) && ReconnectsAtStart()) {
      return base::Ok();
    }
    Status = contracts::ChannelStatusDisconnected;
  } else {
    // Unknown names fail without changing the channel.
    return base::Fail(base::Error::New("channel: unknown lifecycle event " + base::Quote(name)));
  }
  Version += 1;
  return base::Ok();
}

}  // namespace tolm::gateway::channel::entities

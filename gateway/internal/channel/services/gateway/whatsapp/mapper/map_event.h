// The one place where client events of a channel become channel domain events: built, not stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "gateway/core/repositories/domain_event_repository.h"
#include "pellix/store/device.h"
#include "pellix/types/events/event.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Downloads a message's media into the media store. Returns the stored path, or empty text when there is nothing
// to download or the download failed; never fails otherwise.
class MediaLocator {
 public:
  virtual ~MediaLocator() = default;
  virtual std::string LocateMedia(const WAWebProtobufsE2E::Message* message) = 0;
};

using DomainEvents = std::vector<core::repositories::DomainEventPtr>;

// The domain events that one client event of one channel stands for, in the order they are to be saved; empty for
// event kinds that map to nothing. The device (for LID translation and the own address) and the locator may be
// absent. Keeps no state and never fails. "now" in the payloads, and each envelope's time, come from the clock.
DomainEvents MapEvent(std::string_view ownerID, const pellix::store::Device* device, MediaLocator* locator,
                      const pellix::events::Event& event, const base::Uuid& instanceID,
                      const base::Clock& clock = *base::Clock::Real());

// The "channel.gateway_disconnected" of a connection that the gateway's own stop ended, its platform data saying
// so: the stored channel then stays as it was, live, and the next start reconnects it.
DomainEvents MapGatewayStopDisconnect(std::string_view ownerID, const base::Uuid& instanceID,
                                      const base::Clock& clock = *base::Clock::Real());

}  // namespace tolm::gateway::channel::whatsapp::mapper

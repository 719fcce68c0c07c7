// Push names announced by contacts.
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// The alternate address is not used.
DomainEvents mapPushName(const Input& in, const pellix::events::PushName& ev) {
  return userUpdated(in, ev.JID, ev.NewPushName);
}

}  // namespace tolm::gateway::channel::whatsapp::mapper

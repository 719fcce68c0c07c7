// The phone-number forms of LID addresses from the Pellix LID map, read through the gateway's own handle.
#pragma once

#include <memory>

#include "gateway/internal/channel/projections/projectors/phone_addresses.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace tolm::gateway::channel::whatsapp {

// The map is one table of the shared file for every device, so the channel does not matter; the read joins the
// transaction the context carries (the projector's), which no other handle or lock of the client could hold up.
std::shared_ptr<projectors::PhoneAddresses> NewLIDMapPhoneAddresses(std::shared_ptr<shared::sqlite::Handles> handles);

}  // namespace tolm::gateway::channel::whatsapp

// Address helpers shared by the adapter and its event mapper.
#pragma once

#include <string>
#include <string_view>

#include "pellix/store/device.h"
#include "pellix/types/jid.h"

namespace tolm::gateway::channel::whatsapp::jidutil {

// Removes the device part (":<n>" before the at sign) of an address text without parsing it. Text without a colon,
// and text whose first colon lies in the server part, comes back unchanged; without an at sign only the part before
// the first colon is kept. An agent part (".<n>" after the user) stays.
std::string StripDeviceSuffix(std::string_view address);

// The phone-number address of a LID address when the device's LID map knows it; any other address, a lookup
// failure, an unknown LID or an absent device gives the address unchanged.
pellix::types::JID ResolvePN(const pellix::store::Device* device, const pellix::types::JID& jid);

}  // namespace tolm::gateway::channel::whatsapp::jidutil

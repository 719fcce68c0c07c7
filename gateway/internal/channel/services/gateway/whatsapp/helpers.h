// Address and naming helpers of the adapter, and the JSON encoding of what it stores.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"
#include "pellix/store/device.h"
#include "pellix/types/user.h"
#include "pellix/types/jid.h"

namespace tolm::gateway::channel::whatsapp {

// Text without an at sign is a phone number on the user server, whatever it holds; anything else is parsed.
base::Result<pellix::types::JID> parseOrBuildJID(std::string_view input);

// The phone-number address of a LID address when the device knows it, else the address unchanged.
pellix::types::JID resolvePN(const pellix::store::Device* device, const pellix::types::JID& jid);

// Push name, full name, business name, first name: the first that is not empty.
std::string bestContactName(const pellix::types::ContactInfo& contact);

// The value's JSON text; empty when it cannot be encoded (the failure is dropped on purpose: stored content and
// platform data are best effort).
template <class T>
std::string MarshalContent(const T& value) {
  auto json = base::json::Marshal(value);
  return json ? std::move(*json) : std::string();
}

template <class T>
std::string marshalPlatformData(const T& value) {
  return MarshalContent(value);
}

}  // namespace tolm::gateway::channel::whatsapp

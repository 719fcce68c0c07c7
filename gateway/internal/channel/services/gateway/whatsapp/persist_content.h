// What the gateway keeps of a message it sent: the stored-content record of the request's kind, written as JSON.
#pragma once

#include "base/json/raw.h"
#include "gateway/internal/channel/services/gateway/records.h"

namespace tolm::gateway::channel::whatsapp {

// The stored content of a send request. Only what the request itself says is kept: sizes, thumbnails and the
// media path never are, so a media message sent from a stored file has an empty "url". Kinds without a stored
// record of their own (lists, buttons, a generic media request of another type) keep the request record with its
// field names as keys. Empty when the record cannot be encoded.
base::json::RawJson buildPersistContent(const gateway::SendMessageParams& params);

}  // namespace tolm::gateway::channel::whatsapp

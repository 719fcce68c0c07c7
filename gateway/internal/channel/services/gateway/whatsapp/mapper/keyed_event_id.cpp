// Identifiers of events that stand for one thing of the service: a message, a history batch.
#include "gateway/core/types/events/hash_event_id.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

base::Uuid keyedEventID(const Input& in, std::string_view name, std::initializer_list<std::string_view> key) {
  std::string identity = in.instance.String();
  for (std::string_view part : key) identity.append("\xE2\x86\x92").append(part);  // U+2192
  identity.append("\xE2\x86\x92").append(name);
  return base::Uuid::NewV5(core::eventIDNamespace(), identity);
}

}  // namespace tolm::gateway::channel::whatsapp::mapper

/*
 * Builds or parses addresses and picks a contact's display name, leaving the address rules to
 * pellix and the lookup through the device to jidutil.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"

#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp {

base::Result<pellix::types::JID> parseOrBuildJID(std::string_view input) {
  if (input.find('@') == std::string_view::npos) {
    return pellix::types::NewJID(std::string(input), pellix::types::DefaultUserServer);
  }
  return pellix::types::ParseJID(input);
}

pellix::types::JID resolvePN(const pellix::store::Device* device, const pellix::types::JID& jid) {
  return jidutil::ResolvePN(device, jid);
}

std::string bestContactName(const pellix::types::ContactInfo& contact) {
  if (!contact.PushName.empty()) return contact.PushName;
  if (!contact.FullName.empty()) return contact.FullName;
  if (!contact.BusinessName.empty()) return contact.BusinessName;
  // The last choice is returned unchecked, so the name is empty when all four are.
  return contact.FirstName;
}

}  // namespace tolm::gateway::channel::whatsapp

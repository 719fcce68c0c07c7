/*
 * Turns addresses into text, either after resolvePN has looked for the phone form through the
 * device, or by choosing between two given forms.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp::mapper {

JID resolvePN(const pellix::store::Device* device, const JID& jid) { return jidutil::ResolvePN(device, jid); }

std::string addressText(const Input& in, const JID& jid) {
  return jidutil::StripDeviceSuffix(resolvePN(in.device, jid).String());
}

std::string plainPhoneText(const Input& in, const JID& jid) { return resolvePN(in.device, jid).ToNonAD().String(); }

std::string nodeAddressText(const JID& address, const JID& alternate) {
  const bool lidBeside =
      address.Server == pellix::types::DefaultUserServer && alternate.Server == pellix::types::HiddenUserServer;
  return (lidBeside ? alternate : address).ToNonAD().String();
}

}  // namespace tolm::gateway::channel::whatsapp::mapper

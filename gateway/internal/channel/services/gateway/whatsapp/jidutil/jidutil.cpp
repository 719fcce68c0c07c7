/*
 * Rewrites addresses for the adapter and mapper: one function cuts text by position, the other
 * asks the device's store and falls back to its input.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"

#include "base/context.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp::jidutil {

std::string StripDeviceSuffix(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return std::string(address.substr(0, colon));
  // In "123:4@s" the colon is at 3 and the at sign at 5, giving "123@s"; in "123@s:4" the colon
  // comes later and nothing is cut.
  if (colon > at) return std::string(address);
  std::string out(address.substr(0, colon));
  out.append(address.substr(at));
  return out;
}

pellix::types::JID ResolvePN(const pellix::store::Device* device, const pellix::types::JID& jid) {
  if (device == nullptr || jid.Server != pellix::types::HiddenUserServer) return jid;
  auto alt = device->GetAltJID(base::Context::Background(), jid);
  if (!alt || alt->Server.empty()) return jid;
  return *alt;
}

}  // namespace tolm::gateway::channel::whatsapp::jidutil

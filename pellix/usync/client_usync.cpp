// The client's user, device, profile and presence operations, answered by its directory feature.
#include "pellix/client.h"

namespace pellix {

base::Result<std::vector<types::IsOnWhatsAppResponse>> Client::IsOnWhatsApp(const base::Context& ctx,
                                                                            const std::vector<std::string>& phones) {
  return users_->IsOnWhatsApp(ctx, phones);
}

base::Result<std::unordered_map<types::JID, types::UserInfo, types::JIDHash>> Client::GetUserInfo(
    const base::Context& ctx, const std::vector<types::JID>& jids) {
  return users_->GetUserInfo(ctx, jids);
}

base::Result<std::vector<types::JID>> Client::GetUserDevices(const base::Context& ctx,
                                                             const std::vector<types::JID>& jids) {
  return users_->GetUserDevices(ctx, jids);
}

base::Result<std::vector<types::JID>> Client::GetUserDevicesContext(const base::Context& ctx,
                                                                    const std::vector<types::JID>& jids) {
  return users_->GetUserDevices(ctx, jids);
}

}  // namespace pellix

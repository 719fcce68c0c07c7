// The client's user, device, profile and presence operations, answered by its directory feature.
#include "pellix/client.h"
#include "pellix/usync/users.h"

namespace pellix {

// Hands back the list and the status side by side, so check the status even when the list holds
// entries.
std::pair<std::vector<types::IsOnWhatsAppResponse>, base::Status> Client::IsOnWhatsApp(
    const base::Context& ctx, const std::vector<std::string>& phones) {
  return users_->IsOnWhatsApp(ctx, phones);
}

// The map has no order, so look results up by JID rather than by their place in jids.
base::Result<std::unordered_map<types::JID, types::UserInfo, types::JIDHash>> Client::GetUserInfo(
    const base::Context& ctx, const std::vector<types::JID>& jids) {
  return users_->GetUserInfo(ctx, jids);
}

base::Result<std::vector<types::JID>> Client::GetUserDevices(const base::Context& ctx,
                                                             const std::vector<types::JID>& jids) {
  return users_->GetUserDevices(ctx, jids);
}

// Makes the same call as GetUserDevices, so the two names give the same behaviour and a change to
// one has to be made in both.
base::Result<std::vector<types::JID>> Client::GetUserDevicesContext(const base::Context& ctx,
                                                                    const std::vector<types::JID>& jids) {
  return users_->GetUserDevices(ctx, jids);
}

// Success has two forms, with and without a picture info, so test the optional after the error.
base::Result<std::optional<types::ProfilePictureInfo>> Client::GetProfilePictureInfo(
    const base::Context& ctx, const types::JID& jid, const std::optional<GetProfilePictureParams>& params) {
  return users_->GetProfilePictureInfo(ctx, jid, params);
}

base::Result<types::BusinessProfile> Client::GetBusinessProfile(const base::Context& ctx, const types::JID& jid) {
  return users_->GetBusinessProfile(ctx, jid);
}

// The code may be bare or a full link. When a required attribute is missing, the error carries the
// partly filled target.
base::Result<types::BusinessMessageLinkTarget> Client::ResolveBusinessMessageLink(const base::Context& ctx,
                                                                                  std::string_view code) {
  return users_->ResolveBusinessMessageLink(ctx, code);
}

base::Result<types::ContactQRLinkTarget> Client::ResolveContactQRLink(const base::Context& ctx, std::string_view code) {
  return users_->ResolveContactQRLink(ctx, code);
}

base::Result<std::string> Client::GetContactQRLink(const base::Context& ctx, bool revoke) {
  return users_->GetContactQRLink(ctx, revoke);
}

base::Status Client::SetStatusMessage(const base::Context& ctx, const types::SetStatusInput& status) {
  return users_->SetStatusMessage(ctx, status);
}

base::Result<types::Blocklist> Client::GetBlocklist(const base::Context& ctx) { return users_->GetBlocklist(ctx); }

// Blocking by a phone number needs its LID and fails when none can be found.
base::Result<types::Blocklist> Client::UpdateBlocklist(const base::Context& ctx, const types::JID& jid,
                                                       const events::BlocklistChangeAction& action) {
  return users_->UpdateBlocklist(ctx, jid, action);
}

// Only whether MessengerConfig is set is passed on, not its contents, and it is looked at on each
// call.
base::Status Client::SendPresence(const base::Context& ctx, const types::Presence& state) {
  return users_->SendPresence(ctx, state, MessengerConfig.has_value());
}

// The flag is read from the client on each call, so a change counts from the next subscription.
base::Status Client::SubscribePresence(const base::Context& ctx, const types::JID& jid) {
  return users_->SubscribePresence(ctx, jid, ErrorOnSubscribePresenceWithoutToken);
}

base::Status Client::SendChatPresence(const base::Context& ctx, const types::JID& jid, const types::ChatPresence& state,
                                      const types::ChatPresenceMedia& media) {
  return users_->SendChatPresence(ctx, jid, state, media);
}

// The two texts have the same type, so swapped arguments would compile; the order ID comes first.
base::Result<types::OrderDetails> Client::GetOrderDetails(const base::Context& ctx, std::string_view orderID,
                                                          std::string_view tokenBase64) {
  return users_->GetOrderDetails(ctx, orderID, tokenBase64);
}

base::Result<std::vector<types::BotListInfo>> Client::GetBotListV2(const base::Context& ctx) {
  return users_->GetBotListV2(ctx);
}

// Takes the entries that GetBotListV2 returns; their JIDs choose the profiles to fetch.
base::Result<std::vector<types::BotProfileInfo>> Client::GetBotProfiles(const base::Context& ctx,
                                                                        const std::vector<types::BotListInfo>& botInfo) {
  return users_->GetBotProfiles(ctx, botInfo);
}

}  // namespace pellix

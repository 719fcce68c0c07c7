// Users, devices, profiles and presence: the user-sync query and the lookups built on it (accounts, profiles, device
// lists with their cache), profile pictures, business profiles and links, status text, blocklist, push and business
// names, presence and chat state, order details and bots.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/newsletter/mex.h"
#include "pellix/types/bot.h"
#include "pellix/types/events/events.h"
#include "pellix/types/jid.h"
#include "pellix/types/order.h"
#include "pellix/types/presence.h"
#include "pellix/types/user.h"
#include "pellix/usync/device_cache.h"
#include "pellix/usync/params.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace pellix::usync {

// The privacy token to present for a user (empty when none applies); the privacy-token feature provides it.
using PrivacyTokenSource = std::function<base::Result<Bytes>(const base::Context&, const types::JID&)>;

// Hosts of the service's contact and business-message links.
inline constexpr std::string_view ShortLinkHost = "wa.me";
inline constexpr std::string_view APILinkHost = "api.whatsapp.com";

// The link without the first of the prefixes that begins it, cut before a "?" after its first character; unchanged
// when no prefix matches.
std::string stripURLPrefix(std::string_view link, const std::vector<std::string>& prefixes);

class Users {
 public:
  // Without a token source no privacy tokens are presented.
  Users(Core& core, PrivacyTokenSource ensureTCToken);

  // Directory queries.
  base::Result<binary::Node> usync(const base::Context& ctx, const std::vector<types::JID>& jids, std::string_view mode,
                                   std::string_view context, binary::NodeList query,
                                   const std::vector<UsyncQueryExtras>& extra = {});
  // The answers come back also when storing the LID pairs they reveal fails, beside that error.
  std::pair<std::vector<types::IsOnWhatsAppResponse>, base::Status> IsOnWhatsApp(
      const base::Context& ctx, const std::vector<std::string>& phones);
  base::Result<std::unordered_map<types::JID, types::UserInfo, types::JIDHash>> GetUserInfo(
      const base::Context& ctx, const std::vector<types::JID>& jids);
  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx, const std::vector<types::JID>& jids);
  base::Result<binary::Node> getFBIDDevicesInternal(const base::Context& ctx, const std::vector<types::JID>& jids);
  // Writes the cache: the caller holds its edit lock.
  base::Result<std::vector<types::JID>> getFBIDDevices(const base::Context& ctx, const std::vector<types::JID>& jids);

  // The device cache, for the features that edit it (device notifications, sends that saw another hash).
  DeviceCache& devices() { return cache_; }

  // Profile pictures.
  base::Result<std::optional<types::ProfilePictureInfo>> GetProfilePictureInfo(
      const base::Context& ctx, const types::JID& jid, const std::optional<GetProfilePictureParams>& params);

  // Business profiles, links, status text, blocklist.
  base::Result<types::BusinessProfile> GetBusinessProfile(const base::Context& ctx, const types::JID& jid);
  base::Result<types::BusinessMessageLinkTarget> ResolveBusinessMessageLink(const base::Context& ctx,
                                                                            std::string_view code);
  base::Result<types::ContactQRLinkTarget> ResolveContactQRLink(const base::Context& ctx, std::string_view code);
  base::Result<std::string> GetContactQRLink(const base::Context& ctx, bool revoke);
  base::Status SetStatusMessage(const base::Context& ctx, const types::SetStatusInput& status);
  base::Result<types::Blocklist> GetBlocklist(const base::Context& ctx);
  base::Result<types::Blocklist> UpdateBlocklist(const base::Context& ctx, const types::JID& jid,
                                                 const events::BlocklistChangeAction& action);

  // Push and business names.
  void handleHistoricalPushNames(const base::Context& ctx, const std::vector<WAWebProtobufsHistorySync::Pushname>& names);
  void updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                      const std::shared_ptr<types::MessageInfo>& messageInfo, const std::string& name);
  void updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                          const std::shared_ptr<types::MessageInfo>& messageInfo, const std::string& name);

  // Presence and chat state. hasMessengerConfig: the client talks to the Messenger service, which needs no name.
  base::Status SendPresence(const base::Context& ctx, const types::Presence& state, bool hasMessengerConfig);
  base::Status SubscribePresence(const base::Context& ctx, const types::JID& jid, bool errorWithoutToken);
  base::Status SendChatPresence(const base::Context& ctx, const types::JID& jid, const types::ChatPresence& state,
                                const types::ChatPresenceMedia& media);
  void handlePresence(const base::Context& ctx, const binary::Node& node);
  void handleChatState(const base::Context& ctx, const binary::Node& node);

  // Orders and bots.
  base::Result<types::OrderDetails> GetOrderDetails(const base::Context& ctx, std::string_view orderID,
                                                    std::string_view tokenBase64);
  base::Result<std::vector<types::BotListInfo>> GetBotListV2(const base::Context& ctx);
  base::Result<std::vector<types::BotProfileInfo>> GetBotProfiles(const base::Context& ctx,
                                                                  const std::vector<types::BotListInfo>& botInfo);

 private:
  Core& core_;
  PrivacyTokenSource ensureTCToken_;
  newsletter::Mex mex_;
  DeviceCache cache_;
};

// Parsers shared with the facade of internal operations.
base::Result<types::BusinessProfile> parseBusinessProfile(const binary::Node& node);
types::Blocklist parseBlocklist(const binary::Node& node, const log::LoggerPtr& log);
base::Result<types::OrderDetails> parseOrderDetailsNode(const binary::Node& node);
// The bytes of the first child with the tag, as text; empty when there is none or it holds no bytes.
std::string getStringChild(const binary::Node& node, std::string_view tag);

}  // namespace pellix::usync

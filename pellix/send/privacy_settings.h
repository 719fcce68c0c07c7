// The account's privacy settings, read and changed with info queries and kept in a cache that is replaced whole, and
// the account's push-notification registration.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/send/push_config.h"
#include "pellix/types/events/events.h"
#include "pellix/types/user.h"

namespace pellix {

namespace send {

class PrivacySettingsCache {
 public:
  // messenger_mode tells whether the client is configured for Messenger, where the account has no such settings.
  PrivacySettingsCache(Core& core, std::function<bool()> messenger_mode)
      : core_(core), messengerMode_(std::move(messenger_mode)) {}

  base::Result<std::shared_ptr<const types::PrivacySettings>> TryFetchPrivacySettings(const base::Context& ctx,
                                                                                       bool ignoreCache);
  // Never fails: a failed fetch is logged and gives empty settings.
  types::PrivacySettings GetPrivacySettings(const base::Context& ctx);
  base::Result<types::PrivacySettings> SetPrivacySetting(const base::Context& ctx, const std::string& name,
                                                         const std::string& value);
  base::Status SetDefaultDisappearingTimer(const base::Context& ctx, std::chrono::nanoseconds timer);
  base::Result<binary::Node> GetServerPushNotificationConfig(const base::Context& ctx);
  base::Status RegisterForPushNotifications(const base::Context& ctx, const PushConfig& config);

  // Applies the "category" children of a privacy node to settings; the event names the categories it carried.
  static events::PrivacySettings parsePrivacySettings(const binary::Node& privacyNode,
                                                      types::PrivacySettings& settings);
  // The "privacy" child of an account-sync notification.
  void handlePrivacySettingsNotification(const base::Context& ctx, const binary::Node& privacyNode);

 private:
  Core& core_;
  const std::function<bool()> messengerMode_;
  std::shared_ptr<const types::PrivacySettings> cached() const;
  void store(std::shared_ptr<const types::PrivacySettings> settings);

  // Records are replaced whole, never changed in place, so a reader's copy of the pointer always sees one
  // consistent record.
  mutable std::mutex cacheLock;
  std::shared_ptr<const types::PrivacySettings> privacySettingsCache;  // guarded by cacheLock
};

}  // namespace send
}  // namespace pellix

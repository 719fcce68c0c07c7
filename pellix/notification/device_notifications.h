// Changes of device lists announced by the service: incremental changes of a contact's list, whole Messenger lists,
// and the account's own list. They edit the device cache that sends read, so that a send never encrypts for a list
// the service no longer agrees with: a change is applied only while the announced hash agrees, and an entry whose
// hash stops agreeing is dropped, to be fetched afresh by the next send.
#pragma once

#include "base/context.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/types/jid.h"
#include "pellix/usync/device_cache.h"

namespace pellix::notification {

class DeviceLists {
 public:
  DeviceLists(Core& core, usync::DeviceCache& cache) : core_(core), cache_(cache) {}

  // Registers "devices" and "fbid:devices" with the core's notification router.
  void Register();

  // Each holds the cache's edit lock for its whole run.
  void handleDeviceNotification(const base::Context& ctx, const binary::Node& node);
  void handleFBDeviceNotification(const base::Context& ctx, const binary::Node& node);
  // The "devices" child of an "account_sync" notification, with that notification's sender.
  void handleOwnDevicesNotification(const base::Context& ctx, const binary::Node& node, const types::JID& from);

 private:
  Core& core_;
  usync::DeviceCache& cache_;  // shared with the device lookups of sends; its own locks guard it
};

}  // namespace pellix::notification

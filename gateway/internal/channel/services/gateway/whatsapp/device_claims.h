// Which live channel uses which device, so that two gateway channels linked to one account never share a device
// record, nor delete the one the other is using.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "pellix/store/device.h"
#include "pellix/types/jid.h"

namespace tolm::gateway::channel::whatsapp {

class DeviceClaims {
 public:
  // The claim lasts as long as the returned handle; a channel holds it for its whole life.
  std::shared_ptr<const void> Hold(const base::Uuid& channelID, std::shared_ptr<const pellix::store::Device> device);

  // The channel, other than `self`, whose device is now paired under exactly this address.
  std::optional<base::Uuid> HolderOf(const pellix::types::JID& address, const base::Uuid& self) const;

 private:
  struct Entry {
    base::Uuid channelID;
    std::shared_ptr<const pellix::store::Device> device;
  };

  mutable std::mutex mu_;  // guards entries_
  std::vector<std::weak_ptr<const Entry>> entries_;
};

}  // namespace tolm::gateway::channel::whatsapp

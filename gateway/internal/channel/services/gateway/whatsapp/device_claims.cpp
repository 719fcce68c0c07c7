/*
 * Keeps weak references to the claims and hands the strong one to the caller, so that HolderOf
 * finds another channel's device only while that channel still holds its handle.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/device_claims.h"

#include <algorithm>
#include <utility>

namespace tolm::gateway::channel::whatsapp {

std::shared_ptr<const void> DeviceClaims::Hold(const base::Uuid& channelID,
                                               std::shared_ptr<const pellix::store::Device> device) {
  auto entry = std::make_shared<const Entry>(Entry{channelID, std::move(device)});
  std::lock_guard lock(mu_);
  // Dead claims are removed only here; until the next Hold they stay in the list, and HolderOf
  // skips them.
  std::erase_if(entries_, [](const auto& e) { return e.expired(); });
  entries_.push_back(entry);
  return entry;
}

std::optional<base::Uuid> DeviceClaims::HolderOf(const pellix::types::JID& address, const base::Uuid& self) const {
  if (address.IsEmpty()) return std::nullopt;
  const std::string wanted = address.String();
  std::lock_guard lock(mu_);
  for (const auto& weak : entries_) {
    auto entry = weak.lock();
    if (!entry || entry->channelID == self || !entry->device) continue;
    // The ID is read at each lookup, not saved by Hold, so a device paired after it was claimed is
    // found too.
    auto id = entry->device->GetID();
    if (id && id->String() == wanted) return entry->channelID;
  }
  return std::nullopt;
}

}  // namespace tolm::gateway::channel::whatsapp

/*
 * Reads and changes single entries of the device cache, each under a lock held for one map
 * operation. Reads hand out copies, so results stay valid after a later change.
 */
#include "pellix/usync/device_cache.h"

#include <shared_mutex>

namespace pellix::usync {

std::optional<deviceCache> DeviceCache::Get(const types::JID& user) const {
  std::shared_lock g(entriesLock);
  auto it = userDevicesCache.find(user);
  if (it == userDevicesCache.end()) return std::nullopt;
  return it->second;
}

bool DeviceCache::AppendDevices(const types::JID& user, std::vector<types::JID>& out) const {
  std::shared_lock g(entriesLock);
  auto it = userDevicesCache.find(user);
  // An entry without devices counts as missing, and out stays untouched.
  if (it == userDevicesCache.end() || it->second.devices.empty()) return false;
  out.insert(out.end(), it->second.devices.begin(), it->second.devices.end());
  return true;
}

void DeviceCache::Put(const types::JID& user, deviceCache entry) {
  std::unique_lock g(entriesLock);
  // Replaces a whole entry; nothing is merged.
  userDevicesCache.insert_or_assign(user, std::move(entry));
}

void DeviceCache::Delete(const types::JID& user) {
  std::unique_lock g(entriesLock);
  userDevicesCache.erase(user);
}

}  // namespace pellix::usync

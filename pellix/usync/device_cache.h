// The per-client cache of users' device lists. Readers only take a shared lock whose readers do not contend on one
// word, and copy what they need, so lookups of cached users never queue behind each other; every change (a fetch, a
// device notification, a send that saw a different participant hash) first takes the edit lock, which a fetch holds
// across its network query, so concurrent lookups of an uncached user wait for the one query instead of each sending
// their own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/read_mostly_mutex.h"
#include "pellix/types/jid.h"

namespace pellix::usync {

// One user's devices and the hash they were announced or computed with.
struct deviceCache {
  std::vector<types::JID> devices;
  std::string dhash;
  friend bool operator==(const deviceCache&, const deviceCache&) = default;
};

class DeviceCache {
 public:
  // Held by every writer across its whole read-modify-write (and by a fetch across its query).
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(userDevicesCacheLock); }

  // A copy of the entry; nothing when the user has none.
  std::optional<deviceCache> Get(const types::JID& user) const;
  // Appends the user's devices to out when the entry exists and lists at least one device; false otherwise.
  bool AppendDevices(const types::JID& user, std::vector<types::JID>& out) const;
  // Writers: call with Lock() held.
  void Put(const types::JID& user, deviceCache entry);
  void Delete(const types::JID& user);

 private:
  std::mutex userDevicesCacheLock;        // serialises writers; see Lock()
  mutable base::ReadMostlyMutex entriesLock;  // guards userDevicesCache, held only for one map read or write
  std::unordered_map<types::JID, deviceCache, types::JIDHash> userDevicesCache;  // guarded by entriesLock
};

}  // namespace pellix::usync

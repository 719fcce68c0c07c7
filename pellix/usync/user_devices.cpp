// Device lists of users, through the device cache.
#include "pellix/errors.h"
#include "pellix/usync/device_lists.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

namespace {

// Messenger users are asked this many to a request.
constexpr size_t kFBIDChunk = 15;

// What a cache pass over the input leaves to fetch.
struct Misses {
  // Asked together in one usync query.
  std::vector<types::JID> usync;
  // Asked through getFBIDDevices, which splits them into chunks.
  std::vector<types::JID> messenger;
  bool empty() const { return usync.empty() && messenger.empty(); }
};

// Appends what is known at once to devices and sorts the rest by the query that will fetch it. A
// bot stands for itself as its own device, so it is never a miss. Repeated input isn't merged: an
// uncached user given twice is listed twice.
Misses Collect(const DeviceCache& cache, const std::vector<types::JID>& jids, std::vector<types::JID>& devices) {
  Misses misses;
  for (const auto& jid : jids) {
    if (cache.AppendDevices(jid, devices)) continue;
    if (jid.Server == types::MessengerServer) {
      misses.messenger.push_back(jid);
    } else if (jid.IsBot()) {
      devices.push_back(jid);
    } else {
      misses.usync.push_back(jid);
    }
  }
  return misses;
}

}  // namespace

// The result isn't in input order: cached users and bots come first, then usync answers, then
// messenger answers. A failed query fails the whole call, but entries put before it stay cached.
base::Result<std::vector<types::JID>> Users::GetUserDevices(const base::Context& ctx,
                                                            const std::vector<types::JID>& jids) {
  std::vector<types::JID> devices;
  // Cached users need neither the edit lock nor the network.
  if (Collect(cache_, jids, devices).empty()) return devices;

  // Under the edit lock, look again: a fetch that this call waited for may have filled the entries.
  auto lock = cache_.Lock();
  // The first pass has already appended cached users and bots, which would otherwise appear twice.
  devices.clear();
  Misses misses = Collect(cache_, jids, devices);
  if (!misses.usync.empty()) {
    auto list = usync(ctx, misses.usync, "query", "message", NodeList{Node{"devices", {{"version", std::string("2")}}, {}}});
    if (!list) return base::Fail(list.error());
    for (const auto& user : list->GetChildren()) {
      if (user.Tag != "user") continue;
      auto jid = user.AttrGetter().OptionalJID("jid");
      if (!jid) continue;
      auto userDevices = parseDeviceList(*jid, user.GetChildByTag({"devices"}));
      // Computed here from the parsed list, and before that list is moved into the cache entry
      // below.
      std::string hash = participantListHashV2(userDevices);
      devices.insert(devices.end(), userDevices.begin(), userDevices.end());
      cache_.Put(*jid, deviceCache{std::move(userDevices), std::move(hash)});
    }
  }
  if (!misses.messenger.empty()) {
    auto fb = getFBIDDevices(ctx, misses.messenger);
    if (!fb) return base::Fail(fb.error());
    devices.insert(devices.end(), fb->begin(), fb->end());
  }
  return devices;
}

// Puts every given user into one request, so the caller has to limit how many it passes.
base::Result<Node> Users::getFBIDDevicesInternal(const base::Context& ctx, const std::vector<types::JID>& jids) {
  NodeList users;
  users.reserve(jids.size());
  for (const auto& jid : jids) users.push_back(Node{"user", {{"jid", jid}}, {}});
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "fbid:devices",
                                         .Type = "get",
                                         .To = types::ServerJID,
                                         .Content = NodeList{Node{"users", {}, std::move(users)}}});
  if (!res) return base::Fail(base::Error::Wrap("failed to send usync query", res.error()));
  auto [list, found] = res->GetOptionalChildByTag({"users"});
  // A missing element is an error, so it can't be mistaken for users without devices.
  if (!found) return base::Fail(MakeElementMissingError("users", "response to fbid devices query"));
  return list;
}

// Puts entries into the cache itself, under the edit lock that GetUserDevices holds. If a chunk
// fails, its error replaces the devices gathered so far, while the entries of earlier chunks
// remain cached.
base::Result<std::vector<types::JID>> Users::getFBIDDevices(const base::Context& ctx,
                                                            const std::vector<types::JID>& jids) {
  std::vector<types::JID> devices;
  for (size_t start = 0; start < jids.size(); start += kFBIDChunk) {
    // The minimum keeps the last chunk inside the input: with 20 users the second chunk starts at
    // 15 and ends at min(20, 30) = 20, so it holds 5.
    std::vector<types::JID> chunk(jids.begin() + static_cast<ptrdiff_t>(start),
                                  jids.begin() + static_cast<ptrdiff_t>(std::min(jids.size(), start + kFBIDChunk)));
    auto list = getFBIDDevicesInternal(ctx, chunk);
    if (!list) return base::Fail(list.error());
    for (const auto& user : list->GetChildren()) {
      if (user.Tag != "user") continue;
      auto jid = user.AttrGetter().OptionalJID("jid");
      if (!jid) continue;
      deviceCache entry = parseFBDeviceList(*jid, user.GetChildByTag({"devices"}));
      // Copied to the result first, because the entry is moved into the cache next.
      devices.insert(devices.end(), entry.devices.begin(), entry.devices.end());
      cache_.Put(*jid, std::move(entry));
    }
  }
  return devices;
}

}  // namespace pellix::usync

/*
 * Applies announced device changes to the cached lists, under the cache's edit lock from the first
 * lookup to the last store. Incremental changes edit working copies, and after each one the copy's
 * hash decides whether it is stored or the entry dropped. A Messenger list replaces its entry
 * unchecked, while the account's own list is checked and then mirrored to the account's other
 * address. The first two kinds arrive through the handlers set up by Register; the own list is
 * passed in by a direct call.
 */
#include "pellix/notification/device_notifications.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pellix/store/device.h"
#include "pellix/usync/device_lists.h"

namespace pellix::notification {

using binary::Node;
using types::JID;
using usync::participantListHashV2;

// The handlers capture this object by pointer, so it must live for as long as the core can call
// them.
void DeviceLists::Register() {
  core_.registerNotificationHandler("devices", Core::Run::kInline, [this](const base::Context& ctx, const Node& n) {
    handleDeviceNotification(ctx, n);
    return false;
  });
  core_.registerNotificationHandler("fbid:devices", Core::Run::kInline,
                                    [this](const base::Context& ctx, const Node& n) {
                                      handleFBDeviceNotification(ctx, n);
                                      return false;
                                    });
}

namespace {

// One change of a "devices" notification, with the empty value for whatever is missing.
struct Change {
  std::string deviceHash;
  std::string deviceLIDHash;
  JID device;
  std::optional<JID> deviceLID;
};

Change ReadChange(const Node& child) {
  Change c;
  auto ag = child.AttrGetter();
  c.deviceHash = ag.String("device_hash");
  c.deviceLIDHash = ag.OptionalString("device_lid_hash");
  auto dag = child.GetChildByTag({"device"}).AttrGetter();
  c.device = dag.JID("jid");
  c.deviceLID = dag.OptionalJID("lid");
  return c;
}

}  // namespace

void DeviceLists::handleDeviceNotification(const base::Context& ctx, const Node& node) {
  const auto& log = core_.logger();
  auto lock = cache_.Lock();
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const std::optional<JID> lid = ag.OptionalJID("lid");
  // The pair of addresses is stored before the cache is consulted, so it is kept even when no list
  // is cached and the rest is ignored.
  if (lid) core_.storeLIDPNMapping(ctx, *lid, from);

  auto cached = cache_.Get(from);
  if (!cached) {
    log->Debugf("No device list cached for {}, ignoring device list notification", from.String());
    return;
  }
  std::vector<JID> devices = cached->devices;
  std::vector<JID> lidDevices;
  std::string lidDHash;
  std::string oldLIDHash;
  if (lid) {
    // Unlike a missing phone-number list, a missing LID list counts as an empty one. An "add"
    // whose hash matches can therefore create the entry, with an empty dhash.
    auto cachedLID = cache_.Get(*lid).value_or(usync::deviceCache{});
    oldLIDHash = participantListHashV2(cachedLID.devices);
    lidDevices = std::move(cachedLID.devices);
    lidDHash = std::move(cachedLID.dhash);
  }
  // Computed once, before any change, and used only in the log: every change in the notification
  // reports this same old hash.
  const std::string oldHash = participantListHashV2(devices);

  // Logs the verdict of one list and stores or drops its entry.
  auto check = [&](const JID& user, const std::vector<JID>& list, const std::string& old, const std::string& expected,
                   const std::string& dhash, const std::string& tag) {
    const std::string computed = participantListHashV2(list);
    if (computed == expected) {
      log->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", user.String(), old, expected,
                  tag);
      // The entry keeps the dhash it had; the announced hash serves only for the comparison.
      cache_.Put(user, usync::deviceCache{list, dhash});
    } else {
      log->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", user.String(), old,
                 expected, tag, computed);
      cache_.Delete(user);
    }
  };

  // The working lists carry over from child to child, even after a mismatch has dropped the entry.
  // From devices 0 and 1, a "remove" of 1 with a wrong hash drops the entry, but a following "add"
  // of 5 whose hash fits 0 and 5 stores that list.
  for (const auto& child : node.GetChildren()) {
    const Change change = ReadChange(child);
    if (child.Tag == "add") {
      devices.push_back(change.device);
      if (change.deviceLID) lidDevices.push_back(*change.deviceLID);
    } else if (child.Tag == "remove") {
      // Removes every copy, should the device be listed twice.
      std::erase(devices, change.device);
      if (change.deviceLID) std::erase(lidDevices, *change.deviceLID);
    } else if (child.Tag == "update") {
      log->Debugf("{}'s device list updated, dropping cached devices", from.String());
      // Only the sender's entry goes. The LID entry and the working lists stay as they are, and no
      // hash is checked.
      cache_.Delete(from);
      continue;
    } else {
      log->Debugf("Unknown device list change tag {}", child.Tag);
      continue;
    }
    check(from, devices, oldHash, change.deviceHash, cached->dhash, child.Tag);
    // Without a LID hash there is nothing to check against, so the cached LID entry is left alone
    // although the working copy has changed.
    if (lid && change.deviceLID && !change.deviceLIDHash.empty()) {
      check(*lid, lidDevices, oldLIDHash, change.deviceLIDHash, lidDHash, child.Tag);
    }
  }
}

void DeviceLists::handleFBDeviceNotification(const base::Context&, const Node& node) {
  auto lock = cache_.Lock();
  const JID from = node.AttrGetter().JID("from");
  cache_.Put(from, usync::parseFBDeviceList(from, node.GetChildByTag({"devices"})));
}

void DeviceLists::handleOwnDevicesNotification(const base::Context&, const Node& node, const JID& from) {
  const auto& log = core_.logger();
  auto lock = cache_.Lock();
  auto& device = core_.device();
  // Device numbers are stripped, because cache entries are kept per user and the sender may be any
  // device of the account.
  const JID ownLID = device.GetLID().ToNonAD();
  const JID ownPN = device.GetJID().ToNonAD();
  if (ownPN.IsEmpty()) {
    log->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  const JID sender = from.ToNonAD();
  JID other;
  if (sender == ownPN) {
    other = ownLID;
  } else if (sender == ownLID) {
    other = ownPN;
  } else {
    log->Warnf("Unexpected own device notification sender {}", from.String());
    return;
  }
  const auto cached = cache_.Get(sender);
  const std::string oldHash = cached ? participantListHashV2(cached->devices) : std::string();

  const std::string dhash = node.AttrGetter().String("dhash");
  std::vector<JID> devices;
  std::vector<JID> otherDevices;
  for (const auto& child : node.GetChildren()) {
    const JID jid = child.AttrGetter().JID("jid");
    if (child.Tag != "device" || jid.Server.empty()) continue;
    devices.push_back(jid);
    // The other address gets the same device numbers: device 3 of the phone number becomes device
    // 3 of the LID.
    JID mirrored = other;
    mirrored.Device = jid.Device;
    otherDevices.push_back(std::move(mirrored));
  }
  const std::string newHash = participantListHashV2(devices);
  if (newHash == dhash) {
    log->Debugf("Received own device list change notification {} -> {} from {}", oldHash, newHash, from.String());
    // The announced hash covers only the sender's form of the addresses, so the mirrored list
    // needs a hash of its own.
    std::string otherHash = participantListHashV2(otherDevices);
    cache_.Put(sender, usync::deviceCache{std::move(devices), dhash});
    cache_.Put(other, usync::deviceCache{std::move(otherDevices), std::move(otherHash)});
  } else {
    log->Debugf("Received own device list change notification {} -> {} from {}, but expected hash was {}", oldHash,
                newHash, from.String(), dhash);
    // Both entries go, whichever address sent the list, since each mirrors the other.
    cache_.Delete(ownPN);
    cache_.Delete(ownLID);
  }
}

}  // namespace pellix::notification

/*
 * Keeps three maps keyed by an address's text without its device, and builds usync answers from
 * them. Devices stay under the address they were added with; a phone/LID pairing is applied when
 * they are read, so AddDevice and SetLID may come in either order. Answer walks the request and
 * takes each user's facts from Devices and LIDOf, which lock mu_ for themselves.
 */
#include "testkit/pellix/directory.h"

#include "pellix/binary/attr_utility.h"
#include "pellix/types/servers.h"

namespace testkit {

using pellix::binary::Node;
using pellix::binary::NodeList;
using pellix::types::JID;

std::string Directory::Key(const JID& jid) { return jid.ToNonAD().String(); }

void Directory::AddDevice(const JID& device) {
  std::lock_guard g(mu_);
  devices_[Key(device)].insert(device.Device);
}

void Directory::SetLID(const JID& phone, const JID& lid) {
  std::lock_guard g(mu_);
  // Both directions store the address without its device, so the text OtherLocked returns is
  // itself a key into devices_.
  lid_of_[Key(phone)] = lid.ToNonAD();
  phone_of_[Key(lid)] = phone.ToNonAD();
}

std::optional<std::string> Directory::OtherLocked(const std::string& key) const {
  if (auto it = lid_of_.find(key); it != lid_of_.end()) return it->second.String();
  if (auto it = phone_of_.find(key); it != phone_of_.end()) return it->second.String();
  return std::nullopt;
}

// Joins the sets of both addresses: 0 and 2 under the phone number with 2 and 5 under the LID give
// 0, 2, 5.
std::vector<uint16_t> Directory::Devices(const JID& user) const {
  std::lock_guard g(mu_);
  std::set<uint16_t> all;
  const std::string key = Key(user);
  if (auto it = devices_.find(key); it != devices_.end()) all = it->second;
  if (auto other = OtherLocked(key)) {
    if (auto it = devices_.find(*other); it != devices_.end()) all.insert(it->second.begin(), it->second.end());
  }
  return {all.begin(), all.end()};
}

std::optional<JID> Directory::LIDOf(const JID& phone) const {
  std::lock_guard g(mu_);
  auto it = lid_of_.find(Key(phone));
  if (it == lid_of_.end()) return std::nullopt;
  return it->second;
}

// Must not hold mu_, which is not recursive and is taken again inside for each lookup.
Node Directory::Answer(const Node& usync) const {
  bool want_devices = false;
  bool want_lid = false;
  for (const auto& q : usync.GetChildByTag({"query"}).GetChildren()) {
    want_devices = want_devices || q.Tag == "devices";
    want_lid = want_lid || q.Tag == "lid";
  }
  NodeList users;
  for (const auto& u : usync.GetChildByTag({"list"}).GetChildren()) {
    if (u.Tag != "user") continue;
    auto jid = u.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    NodeList facets;
    if (want_devices) {
      NodeList list;
      for (uint16_t d : Devices(*jid)) list.push_back(Node{"device", {{"id", std::to_string(d)}}, {}});
      facets.push_back(Node{"devices", {}, NodeList{Node{"device-list", {}, std::move(list)}}});
    }
    if (want_lid) {
      auto lid = LIDOf(*jid);
      facets.push_back(lid ? Node{"lid", {{"val", *lid}}, {}} : Node{"lid", {}, {}});
    }
    users.push_back(Node{"user", {{"jid", *jid}}, std::move(facets)});
  }
  // Moved into place: a list built from braces would copy every user.
  NodeList children;
  children.push_back(Node{"list", {}, std::move(users)});
  return Node{
      "usync",
      {{"sid", usync.AttrGetter().OptionalString("sid")}, {"index", std::string("0")}, {"last", std::string("true")}},
      std::move(children)};
}

}  // namespace testkit

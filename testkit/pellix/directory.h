// The scripted service's account directory: which devices each user has and which LID belongs to which phone
// number, and the answer to a user-sync ("usync") query built from it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellix/binary/node.h"
#include "pellix/types/jid.h"

namespace testkit {

class Directory {
 public:
  // Adds a device (a JID with a device number) to its user's list.
  void AddDevice(const pellix::types::JID& device);
  // Pairs a phone-number user with its LID user; each device of the one is then listed for the other as well.
  void SetLID(const pellix::types::JID& phone, const pellix::types::JID& lid);

  // The device numbers listed for a user (its text form without device), in ascending order.
  std::vector<uint16_t> Devices(const pellix::types::JID& user) const;
  std::optional<pellix::types::JID> LIDOf(const pellix::types::JID& phone) const;

  // The "usync" child of the answer to a usync request: the query's "sid", and one "user" per requested user with a
  // "devices" child when the query asks for "devices" and a "lid" child when it asks for "lid". A user the directory
  // does not know is answered with an empty device list and no LID.
  pellix::binary::Node Answer(const pellix::binary::Node& usync) const;

 private:
  // The user's key: its address without agent or device.
  static std::string Key(const pellix::types::JID& jid);
  // The other address of a paired user, when there is one. Needs mu_.
  std::optional<std::string> OtherLocked(const std::string& key) const;

  mutable std::mutex mu_;
  std::map<std::string, std::set<uint16_t>> devices_;   // guarded by mu_
  std::map<std::string, pellix::types::JID> lid_of_;    // phone user -> LID user; guarded by mu_
  std::map<std::string, pellix::types::JID> phone_of_;  // LID user -> phone user; guarded by mu_
};

}  // namespace testkit

// What the group operations take and give besides the group records: partly filled results, participant changes
// and the request that creates a group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pellix/types/group.h"
#include "pellix/types/jid.h"

namespace pellix::groups {

// A result that may be partly filled when its error is set (a group read as far as its attributes allowed, the
// sub-groups read before the first bad one).
template <class T>
struct Partial {
  T value{};
  std::optional<base::Error> err;
  bool ok() const { return !err.has_value(); }
};

// Join requests are decided with a tag of the caller's choice ("approve", "reject").
using ParticipantChange = std::string;
using ParticipantRequestChange = std::string;
inline const ParticipantChange ParticipantChangeAdd = "add";
inline const ParticipantChange ParticipantChangeRemove = "remove";
inline const ParticipantChange ParticipantChangePromote = "promote";
inline const ParticipantChange ParticipantChangeDemote = "demote";

struct ReqCreateGroup : types::GroupEphemeral,
                        types::GroupAnnounce,
                        types::GroupLocked,
                        types::GroupMembershipApprovalMode,
                        types::GroupParent,
                        types::GroupLinkedParent {
  std::string Name;
  std::vector<types::JID> Participants;
  types::GroupMemberAddMode MemberAddMode;
};

}  // namespace pellix::groups

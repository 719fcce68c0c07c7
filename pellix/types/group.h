// Groups and communities, their participants and changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "pellix/types/jid.h"
#include "pellix/types/message.h"
#include "pellix/types/string_enum.h"

namespace pellix::types {

// A base of both GroupInfo and GroupLinkTarget. Field names must stay unique across the bases
// combined there, or unqualified access such as info.Name becomes ambiguous.
struct GroupName {
  std::string Name;
  base::Time NameSetAt;
  JID NameSetBy;
  JID NameSetByPN;
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  base::Time TopicSetAt;
  JID TopicSetBy;
  JID TopicSetByPN;
  // Kept apart from the text, so a deleted topic can be told from one that is merely empty.
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  // One day, for example, is 86400.
  uint32_t DisappearingTimer = 0;  // seconds
};

struct GroupIncognito {
  bool IsIncognito = false;
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

struct GroupLinkedParent {
  JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

using GroupMemberAddMode = StringEnum<struct GroupMemberAddModeTag>;
// The tag makes this a type of its own, distinct from GroupLinkChangeType although both wrap
// strings. As an inline constant it is one object however many sources include the header.
inline const GroupMemberAddMode GroupMemberAddModeAdmin{"admin_add"};
inline const GroupMemberAddMode GroupMemberAddModeAllMember{"all_member_add"};

struct GroupParticipantAddRequest {
  std::string Code;
  base::Time Expiration;
};

struct GroupParticipant {
  // The member has the same name as its type and hides it inside the struct, so the types:: prefix
  // is required here and on the JID members below.
  types::JID JID;
  types::JID PhoneNumber;
  types::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int64_t Error = 0;
  // Null unless a request is attached, so test it before reading Code or Expiration.
  std::shared_ptr<GroupParticipantAddRequest> AddRequest;
};

// A pending join request.
struct GroupParticipantRequest {
  types::JID JID;
  base::Time RequestedAt;
};

// Embedded parts come first (as base records); their fields are reachable directly.
struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  // Qualified for the same reason as the JID members: the field shares its type's name.
  types::AddressingMode AddressingMode;
  base::Time GroupCreated;
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  // Stored separately from Participants; nothing in this record keeps it equal to the list's size,
  // so code that changes the list must update it itself.
  int64_t ParticipantCount = 0;
  GroupMemberAddMode MemberAddMode;
  bool Suspended = false;
};

using GroupLinkChangeType = StringEnum<struct GroupLinkChangeTypeTag>;
inline const GroupLinkChangeType GroupLinkChangeTypeSub{"sub_group"};

using GroupUnlinkReason = StringEnum<struct GroupUnlinkReasonTag>;

// Reuses two of GroupInfo's bases, so a link target carries its name and default flag without the
// full group record.
struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  types::JID JID;
};

// Type and UnlinkReason are independent fields, and the record itself does not enforce which
// combinations make sense.
struct GroupLinkChange {
  GroupLinkChangeType Type;
  GroupUnlinkReason UnlinkReason;
  GroupLinkTarget Group;
};

}  // namespace pellix::types

// Groups and communities: the queries that read them, the cache of what a group send needs, the management
// operations, and the group server's change notifications.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/groups/group_requests.h"
#include "pellix/store/store.h"
#include "pellix/types/events/event.h"
#include "pellix/types/events/events.h"
#include "pellix/types/group.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "pellix/util/required.h"

namespace pellix::groups {

// The web address of group invitations; a link is this followed by the invite code.
inline constexpr std::string_view InviteLinkPrefix = "https://chat.whatsapp.com/";

// What sending to a group needs: how members are addressed, and who they are.
struct groupMetaCache {
  types::AddressingMode AddressingMode;
  bool CommunityAnnouncementGroup = false;  // an announcement-mode default sub-group of a community
  std::vector<types::JID> Members;          // in the order of the server's participant list
};

// What a group notification yields besides its event.
struct GroupNotification {
  events::Event event;
  std::vector<store::LIDMapping> lidPairs;
  std::vector<store::RedactedPhoneEntry> redactedPhones;
};

// Members of a participant list and the LID pairs it reveals; reads attributes directly and never fails.
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);
// A group named in a link, unlink or sub-group list; partly filled when "id" is needed and missing.
Partial<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& groupNode);

class Groups {
 public:
  // What groups need from features built elsewhere: the privacy token of a participant (empty when none applies)
  // and a new message id.
  struct Deps {
    Required<base::Result<Bytes>(const base::Context&, const types::JID&)> ensureTCToken;
    Required<std::string()> generateMessageID;
  };

  Groups(Core& core, Deps deps);
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  // Queries and the cache.
  base::Result<binary::Node> sendGroupIQ(const base::Context& ctx, std::string_view iqType, const types::JID& jid,
                                         binary::Node content);
  base::Result<types::GroupInfo> GetGroupInfo(const base::Context& ctx, const types::JID& jid);
  base::Result<types::GroupInfo> getGroupInfo(const base::Context& ctx, const types::JID& jid,
                                              bool lockParticipantCache);
  base::Result<std::vector<types::GroupInfo>> GetJoinedGroups(const base::Context& ctx);
  Partial<types::GroupInfo> GetGroupInfoFromInvite(const base::Context& ctx, const types::JID& jid,
                                                   const types::JID& inviter, const std::string& code,
                                                   int64_t expiration);
  Partial<types::GroupInfo> GetGroupInfoFromLink(const base::Context& ctx, const std::string& code);
  Partial<types::GroupInfo> parseGroupNode(const binary::Node& groupNode) const;
  types::GroupParticipant parseParticipant(binary::AttrUtility& childAG, const binary::Node& child) const;
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> cacheGroupInfo(
      const types::GroupInfo& groupInfo, bool lock);
  // A copy of the cached entry, fetching the group first when it is not cached (under the cache lock throughout).
  base::Result<groupMetaCache> getCachedGroupData(const base::Context& ctx, const types::JID& jid);
  // Drops a group's entry so that the next send fetches it again (the server saw another member list).
  void deleteCachedGroupData(const types::JID& jid);

  // Management.
  Partial<types::GroupInfo> CreateGroup(const base::Context& ctx, const ReqCreateGroup& req);
  base::Status LeaveGroup(const base::Context& ctx, const types::JID& jid);
  base::Result<std::vector<types::GroupParticipant>> UpdateGroupParticipants(
      const base::Context& ctx, const types::JID& jid, const std::vector<types::JID>& participantChanges,
      const ParticipantChange& action);
  base::Result<std::vector<types::GroupParticipantRequest>> GetGroupRequestParticipants(const base::Context& ctx,
                                                                                         const types::JID& jid);
  base::Result<std::vector<types::GroupParticipant>> UpdateGroupRequestParticipants(
      const base::Context& ctx, const types::JID& jid, const std::vector<types::JID>& participantChanges,
      const ParticipantRequestChange& action);
  base::Result<std::string> SetGroupPhoto(const base::Context& ctx, const types::JID& jid,
                                          const std::optional<Bytes>& avatar);
  base::Status SetGroupName(const base::Context& ctx, const types::JID& jid, const std::string& name);
  base::Status SetGroupTopic(const base::Context& ctx, const types::JID& jid, std::string previousID,
                             std::string newID, const std::string& topic);
  base::Status SetGroupDescription(const base::Context& ctx, const types::JID& jid, const std::string& description);
  base::Status SetGroupLocked(const base::Context& ctx, const types::JID& jid, bool locked);
  base::Status SetGroupAnnounce(const base::Context& ctx, const types::JID& jid, bool announce);
  base::Status SetGroupJoinApprovalMode(const base::Context& ctx, const types::JID& jid, bool mode);
  base::Status SetGroupMemberAddMode(const base::Context& ctx, const types::JID& jid,
                                     const types::GroupMemberAddMode& mode);
  base::Result<std::string> GetGroupInviteLink(const base::Context& ctx, const types::JID& jid, bool reset);
  base::Result<types::JID> JoinGroupWithLink(const base::Context& ctx, const std::string& code);
  base::Status JoinGroupWithInvite(const base::Context& ctx, const types::JID& jid, const types::JID& inviter,
                                   const std::string& code, int64_t expiration);
  base::Status LinkGroup(const base::Context& ctx, const types::JID& parent, const types::JID& child);
  base::Status UnlinkGroup(const base::Context& ctx, const types::JID& parent, const types::JID& child);
  Partial<std::vector<types::GroupLinkTarget>> GetSubGroups(const base::Context& ctx, const types::JID& community);
  base::Result<std::vector<types::JID>> GetLinkedGroupsParticipants(const base::Context& ctx,
                                                                    const types::JID& community);

  // Notifications.
  base::Result<GroupNotification> parseGroupNotification(const binary::Node& node);
  base::Result<std::tuple<events::JoinedGroup, std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>>
  parseGroupCreate(const binary::Node& parentNode, const binary::Node& node);
  base::Result<std::pair<events::GroupInfo, std::vector<store::LIDMapping>>> parseGroupChange(
      const binary::Node& node) const;
  void updateGroupParticipantCache(const events::GroupInfo& evt);

 private:
  // The participant element of a create or add request: phone number for a LID member, privacy token.
  base::Result<binary::Node> participantNode(const base::Context& ctx, const types::JID& jid, bool withPhone,
                                             std::string_view lookupError);
  void storeMembers(const base::Context& ctx, const std::vector<store::LIDMapping>& mappings,
                    const std::vector<store::RedactedPhoneEntry>& phones, std::string_view mappingsFailed,
                    std::string_view phonesFailed);

  Core& core_;
  const Deps deps_;

  // Held across the fetch of an uncached group (so concurrent sends to it make one query). Entries are never edited:
  // a change replaces the entry whole, so a copy taken under the lock never changes under its reader.
  std::mutex groupCacheLock;
  std::unordered_map<types::JID, std::shared_ptr<const groupMetaCache>, types::JIDHash>
      groupCache;  // guarded by groupCacheLock
};

}  // namespace pellix::groups

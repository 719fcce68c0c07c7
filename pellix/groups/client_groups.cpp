// The client's group operations, forwarded to the groups feature.
#include "pellix/client.h"
#include "pellix/groups/groups.h"

namespace pellix {

using types::JID;

// This forwarder, like the ones below, adds no check, lock or error text: the result of groups_
// goes back unchanged, so groups_ must be set before a call.
base::Result<types::GroupInfo> Client::GetGroupInfo(const base::Context& ctx, const JID& jid) {
  return groups_->GetGroupInfo(ctx, jid);
}
base::Result<std::vector<types::GroupInfo>> Client::GetJoinedGroups(const base::Context& ctx) {
  return groups_->GetJoinedGroups(ctx);
}
// A Partial carries a value and an error side by side, so callers must check the error even when
// the value holds data.
groups::Partial<types::GroupInfo> Client::GetGroupInfoFromInvite(const base::Context& ctx, const JID& jid,
                                                                 const JID& inviter, const std::string& code,
                                                                 int64_t expiration) {
  return groups_->GetGroupInfoFromInvite(ctx, jid, inviter, code, expiration);
}
groups::Partial<types::GroupInfo> Client::GetGroupInfoFromLink(const base::Context& ctx, const std::string& code) {
  return groups_->GetGroupInfoFromLink(ctx, code);
}
// A participant whose privacy token can't be fetched fails the whole creation before anything is
// sent.
groups::Partial<types::GroupInfo> Client::CreateGroup(const base::Context& ctx, const groups::ReqCreateGroup& req) {
  return groups_->CreateGroup(ctx, req);
}
base::Status Client::LeaveGroup(const base::Context& ctx, const JID& jid) { return groups_->LeaveGroup(ctx, jid); }
// Success covers the request, not each member: an entry may carry its own error, such as 403 with
// an add request code to invite that person instead.
base::Result<std::vector<types::GroupParticipant>> Client::UpdateGroupParticipants(
    const base::Context& ctx, const JID& jid, const std::vector<JID>& participantChanges,
    const groups::ParticipantChange& action) {
  return groups_->UpdateGroupParticipants(ctx, jid, participantChanges, action);
}
base::Result<std::vector<types::GroupParticipantRequest>> Client::GetGroupRequestParticipants(
    const base::Context& ctx, const JID& jid) {
  return groups_->GetGroupRequestParticipants(ctx, jid);
}
// As with member changes, outcomes are per participant. The action string names both the element
// sent and the one expected back.
base::Result<std::vector<types::GroupParticipant>> Client::UpdateGroupRequestParticipants(
    const base::Context& ctx, const JID& jid, const std::vector<JID>& participantChanges,
    const groups::ParticipantRequestChange& action) {
  return groups_->UpdateGroupRequestParticipants(ctx, jid, participantChanges, action);
}
// Without an avatar the picture is removed and the returned string is "remove"; with one it is the
// new picture's ID.
base::Result<std::string> Client::SetGroupPhoto(const base::Context& ctx, const JID& jid,
                                                const std::optional<Bytes>& avatar) {
  return groups_->SetGroupPhoto(ctx, jid, avatar);
}
base::Status Client::SetGroupName(const base::Context& ctx, const JID& jid, const std::string& name) {
  return groups_->SetGroupName(ctx, jid, name);
}
// An empty previousID makes the feature fetch the current one first, so a refused fetch fails the
// change. An empty topic deletes the description.
base::Status Client::SetGroupTopic(const base::Context& ctx, const JID& jid, const std::string& previousID,
                                   const std::string& newID, const std::string& topic) {
  return groups_->SetGroupTopic(ctx, jid, previousID, newID, topic);
}
// Costs two requests: one reads the previous description ID, the other sets the text under a newly
// generated ID.
base::Status Client::SetGroupDescription(const base::Context& ctx, const JID& jid, const std::string& description) {
  return groups_->SetGroupDescription(ctx, jid, description);
}
// False sends an explicit unlocked element; it doesn't mean "leave as is".
base::Status Client::SetGroupLocked(const base::Context& ctx, const JID& jid, bool locked) {
  return groups_->SetGroupLocked(ctx, jid, locked);
}
base::Status Client::SetGroupAnnounce(const base::Context& ctx, const JID& jid, bool announce) {
  return groups_->SetGroupAnnounce(ctx, jid, announce);
}
base::Status Client::SetGroupJoinApprovalMode(const base::Context& ctx, const JID& jid, bool mode) {
  return groups_->SetGroupJoinApprovalMode(ctx, jid, mode);
}
// The mode is checked before sending, so an empty one fails without a request.
base::Status Client::SetGroupMemberAddMode(const base::Context& ctx, const JID& jid,
                                           const types::GroupMemberAddMode& mode) {
  return groups_->SetGroupMemberAddMode(ctx, jid, mode);
}
// With reset the same invite element goes out as a set request instead of a get.
base::Result<std::string> Client::GetGroupInviteLink(const base::Context& ctx, const JID& jid, bool reset) {
  return groups_->GetGroupInviteLink(ctx, jid, reset);
}
// Takes a full link or a bare code. The JID also comes back when the join still awaits approval,
// so it doesn't prove membership.
base::Result<JID> Client::JoinGroupWithLink(const base::Context& ctx, const std::string& code) {
  return groups_->JoinGroupWithLink(ctx, code);
}
base::Status Client::JoinGroupWithInvite(const base::Context& ctx, const JID& jid, const JID& inviter,
                                         const std::string& code, int64_t expiration) {
  return groups_->JoinGroupWithInvite(ctx, jid, inviter, code, expiration);
}
// The order of the JIDs matters: the request is addressed to the parent and names the child
// inside.
base::Status Client::LinkGroup(const base::Context& ctx, const JID& parent, const JID& child) {
  return groups_->LinkGroup(ctx, parent, child);
}
base::Status Client::UnlinkGroup(const base::Context& ctx, const JID& parent, const JID& child) {
  return groups_->UnlinkGroup(ctx, parent, child);
}
// On a malformed entry the groups parsed before it are still returned, together with the error.
groups::Partial<std::vector<types::GroupLinkTarget>> Client::GetSubGroups(const base::Context& ctx,
                                                                          const JID& community) {
  return groups_->GetSubGroups(ctx, community);
}
// Also stores the LID and phone number pairs found in the answer.
base::Result<std::vector<JID>> Client::GetLinkedGroupsParticipants(const base::Context& ctx, const JID& community) {
  return groups_->GetLinkedGroupsParticipants(ctx, community);
}

}  // namespace pellix

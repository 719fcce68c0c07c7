// Changing what a group looks like and how it behaves: photo, name, description, settings, invite link, joining.
#include <fmt/format.h>

#include "pellix/errors.h"
#include "pellix/groups/groups.h"
#include "pellix/usync/users.h"

namespace pellix::groups {

using binary::Node;
using binary::NodeList;

namespace {

// Drops the answer unread: the setters built on this take a query that came back without an error
// as success and look for no confirmation in the content.
base::Status OnlyError(const base::Result<Node>& res) {
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

}  // namespace

base::Result<std::string> Groups::SetGroupPhoto(const base::Context& ctx, const types::JID& jid,
                                                const std::optional<Bytes>& avatar) {
  infoQuery q{.Namespace = "w:profile:picture", .Type = "set", .To = types::ServerJID, .Target = jid};
  // Only an unset avatar means removal, sent as a query without content. An avatar that is set but
  // holds no bytes still goes out as a picture element.
  if (avatar) q.Content = NodeList{Node{"picture", {{"type", std::string("image")}}, *avatar}};
  auto res = core_.sendIQ(ctx, std::move(q));
  if (!res) {
    if (IsIQError(res.error(), ErrIQNotAcceptable)) {
      return base::Fail(MakeWrappedIQError(ErrInvalidImageFormat, res.error()));
    }
    return base::Fail(res.error());
  }
  // A removal has no picture ID to report, so callers get the word "remove" in its place and must
  // not store it as an ID.
  if (!avatar) return std::string("remove");
  auto [picture, found] = res->GetOptionalChildByTag({"picture"});
  if (found) {
    if (auto it = picture.Attrs.find("id"); it != picture.Attrs.end()) {
      if (const auto* id = std::get_if<std::string>(&it->second); id != nullptr && !id->empty()) return *id;
    }
  }
  // Reached when the picture element or its id is absent, or the id is empty or not a string. The
  // server has already answered without an error by then, so the new photo may be in place despite
  // this failure.
  return base::Fail(base::Error::New("didn't find picture ID in response"));
}

base::Status Groups::SetGroupName(const base::Context& ctx, const types::JID& jid, const std::string& name) {
  return OnlyError(sendGroupIQ(ctx, "set", jid, Node{"subject", {}, ToBytes(name)}));
}

base::Status Groups::SetGroupTopic(const base::Context& ctx, const types::JID& jid, std::string previousID,
                                   std::string newID, const std::string& topic) {
  // Without a previous ID the group is fetched first, so the call costs two queries, and a failed
  // fetch ends it before any change is sent.
  if (previousID.empty()) {
    auto old = getGroupInfo(ctx, jid, true);
    if (!old) {
      return base::Fail(base::Error::New(fmt::format("failed to get old group info to update topic: {}", old.error().Text())));
    }
    previousID = old->TopicID;
  }
  if (newID.empty()) newID = deps_.generateMessageID();
  binary::AttrMap attrs{{"id", newID}};
  // A group whose TopicID is empty too gets no prev at all, rather than an empty one.
  if (!previousID.empty()) attrs["prev"] = previousID;
  Node description{"description", std::move(attrs), {}};
  // An empty topic clears the description: "" sends delete="true" and no body, while "Hi" sends a
  // body with those two bytes and no delete.
  if (topic.empty()) {
    description.Attrs["delete"] = std::string("true");
  } else {
    description.Content = NodeList{Node{"body", {}, ToBytes(topic)}};
  }
  return OnlyError(sendGroupIQ(ctx, "set", jid, std::move(description)));
}

base::Status Groups::SetGroupDescription(const base::Context& ctx, const types::JID& jid,
                                         const std::string& description) {
  return SetGroupTopic(ctx, jid, "", "", description);
}

base::Status Groups::SetGroupLocked(const base::Context& ctx, const types::JID& jid, bool locked) {
  return OnlyError(sendGroupIQ(ctx, "set", jid, Node{locked ? "locked" : "unlocked", {}, {}}));
}

base::Status Groups::SetGroupAnnounce(const base::Context& ctx, const types::JID& jid, bool announce) {
  return OnlyError(sendGroupIQ(ctx, "set", jid, Node{announce ? "announcement" : "not_announcement", {}, {}}));
}

base::Status Groups::SetGroupJoinApprovalMode(const base::Context& ctx, const types::JID& jid, bool mode) {
  return OnlyError(sendGroupIQ(
      ctx, "set", jid,
      Node{"membership_approval_mode", {}, NodeList{Node{"group_join", {{"state", std::string(mode ? "on" : "off")}}, {}}}}));
}

base::Status Groups::SetGroupMemberAddMode(const base::Context& ctx, const types::JID& jid,
                                           const types::GroupMemberAddMode& mode) {
  // Checked here so that a wrong mode fails without a query; the accepted text is then sent
  // unchanged as the element's content.
  if (mode != types::GroupMemberAddModeAdmin && mode != types::GroupMemberAddModeAllMember) {
    return base::Fail(base::Error::New("invalid mode, must be 'admin_add' or 'all_member_add'"));
  }
  return OnlyError(sendGroupIQ(ctx, "set", jid, Node{"member_add_mode", {}, ToBytes(mode)}));
}

base::Result<std::string> Groups::GetGroupInviteLink(const base::Context& ctx, const types::JID& jid, bool reset) {
  // Reading and resetting share one element and differ only in the query type, and the code is
  // taken from the answer in both cases.
  auto res = sendGroupIQ(ctx, reset ? "set" : "get", jid, Node{"invite", {}, {}});
  if (!res) {
    if (IsIQError(res.error(), ErrIQNotAuthorized)) {
      return base::Fail(MakeWrappedIQError(ErrGroupInviteLinkUnauthorized, res.error()));
    }
    if (IsIQError(res.error(), ErrIQNotFound)) return base::Fail(MakeWrappedIQError(ErrGroupNotFound, res.error()));
    if (IsIQError(res.error(), ErrIQForbidden)) return base::Fail(MakeWrappedIQError(ErrNotInGroup, res.error()));
    return base::Fail(res.error());
  }
  auto [invite, found] = res->GetOptionalChildByTag({"invite"});
  if (found) {
    if (auto it = invite.Attrs.find("code"); it != invite.Attrs.end()) {
      if (const auto* code = std::get_if<std::string>(&it->second); code != nullptr && !code->empty()) {
        return std::string(InviteLinkPrefix) + *code;
      }
    }
  }
  return base::Fail(base::Error::New("didn't find invite code in response"));
}

base::Result<types::JID> Groups::JoinGroupWithLink(const base::Context& ctx, const std::string& code) {
  // Takes a whole link or just the code: with the prefix in front of "AbC" or without it,
  // code="AbC" is sent.
  std::string bare = usync::stripURLPrefix(code, {std::string(InviteLinkPrefix)});
  auto res = sendGroupIQ(ctx, "set", types::GroupServerJID, Node{"invite", {{"code", bare}}, {}});
  if (!res) {
    if (IsIQError(res.error(), ErrIQGone)) return base::Fail(MakeWrappedIQError(ErrInviteLinkRevoked, res.error()));
    if (IsIQError(res.error(), ErrIQNotAcceptable)) {
      return base::Fail(MakeWrappedIQError(ErrInviteLinkInvalid, res.error()));
    }
    return base::Fail(res.error());
  }
  // A group that needs approval names the pending request instead of the group.
  if (auto [pending, found] = res->GetOptionalChildByTag({"membership_approval_request"}); found) {
    // Returned as a success just like a completed join, so the JID alone does not tell the caller
    // that approval is still due. A missing jid attribute gives an empty JID, not an error.
    return pending.AttrGetter().OptionalJIDOrEmpty("jid");
  }
  auto [group, found] = res->GetOptionalChildByTag({"group"});
  if (!found) return base::Fail(MakeElementMissingError("group", "response to group link join query"));
  return group.AttrGetter().OptionalJIDOrEmpty("jid");
}

base::Status Groups::JoinGroupWithInvite(const base::Context& ctx, const types::JID& jid, const types::JID& inviter,
                                         const std::string& code, int64_t expiration) {
  // Unlike a join by link, the group is already known, so it is addressed directly, and the
  // inviter travels as the admin attribute.
  return OnlyError(sendGroupIQ(
      ctx, "set", jid, Node{"accept", {{"code", code}, {"expiration", expiration}, {"admin", inviter}}, {}}));
}

}  // namespace pellix::groups

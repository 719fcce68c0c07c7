// Managing who is in a group: creating it, leaving it, member changes, join requests, and community links.
#include <fmt/format.h>

#include "pellix/errors.h"
#include "pellix/groups/groups.h"
#include "pellix/store/device.h"

namespace pellix::groups {

using binary::Node;
using binary::NodeList;

// Builds the participant element for one JID, shared by CreateGroup and the add action of
// UpdateGroupParticipants. The phone number is looked up just for hidden-user JIDs when withPhone
// is set, the privacy token for either kind of JID. A failure of either lookup makes both callers
// give up before their request is sent. lookupError is the prefix of the phone lookup's error, so
// the callers keep their own wording.
base::Result<Node> Groups::participantNode(const base::Context& ctx, const types::JID& jid, bool withPhone,
                                           std::string_view lookupError) {
  Node node{"participant", {{"jid", jid}}, {}};
  if (withPhone && jid.Server == types::HiddenUserServer) {
    auto pn = core_.device().LIDs->GetPNForLID(ctx, jid);
    if (!pn) return base::Fail(base::Error::New(fmt::format("{} {}: {}", lookupError, jid.String(), pn.error().Text())));
    // An empty phone number is not an error: the element then goes out with the jid alone.
    if (!pn->IsEmpty()) node.Attrs["phone_number"] = *pn;
  }
  auto token = deps_.ensureTCToken(ctx, jid);
  if (!token) {
    return base::Fail(base::Error::New(
        fmt::format("failed to get privacy token for participant {}: {}", jid.String(), token.error().Text())));
  }
  // The token travels as the bytes of a privacy child. If the lookup succeeds with an empty token,
  // the participant is sent without children.
  if (!token->empty()) node.Content = NodeList{Node{"privacy", {}, *token}};
  return node;
}

// Failures up to the missing group check return a default value with err set. After that the
// result of parseGroupNode is passed through unchanged, so value can be filled while err is set
// too, and callers have to look at err first.
Partial<types::GroupInfo> Groups::CreateGroup(const base::Context& ctx, const ReqCreateGroup& req) {
  NodeList children;
  for (const auto& requested : req.Participants) {
    auto p = participantNode(ctx, requested.ToNonAD(), true, "failed to get phone number for participant");
    if (!p) return {.err = p.error()};
    children.push_back(std::move(*p));
  }
  std::string addMode = req.MemberAddMode.empty() ? std::string("all_member_add") : req.MemberAddMode.str();
  children.push_back(Node{"member_add_mode", {}, ToBytes(addMode)});
  // IsParent takes precedence: if LinkedParentJID is set as well, it is not sent. The approval
  // mode belongs to the parent element, so for other groups DefaultMembershipApprovalMode has no
  // effect.
  if (req.IsParent) {
    std::string approval =
        req.DefaultMembershipApprovalMode.empty() ? std::string("request_required") : req.DefaultMembershipApprovalMode;
    children.push_back(Node{"parent", {{"default_membership_approval_mode", approval}}, {}});
  } else if (!req.LinkedParentJID.IsEmpty()) {
    children.push_back(Node{"linked_parent", {{"jid", req.LinkedParentJID}}, {}});
  }
  if (req.IsLocked) children.push_back(Node{"locked", {}, {}});
  if (req.IsAnnounce) children.push_back(Node{"announcement", {}, {}});
  // An ephemeral element is sent either way. With IsEphemeral and a DisappearingTimer of 86400 it
  // carries expiration 86400 and trigger "1"; without IsEphemeral it carries expiration 0 and the
  // timer in the request is ignored.
  if (req.IsEphemeral) {
    children.push_back(Node{"ephemeral",
                            {{"expiration", static_cast<int64_t>(req.DisappearingTimer)}, {"trigger", std::string("1")}},
                            {}});
  } else {
    children.push_back(Node{"ephemeral", {{"expiration", int64_t{0}}}, {}});
  }
  children.push_back(Node{
      "membership_approval_mode", {},
      NodeList{Node{"group_join", {{"state", std::string(req.IsJoinApprovalRequired ? "on" : "off")}}, {}}}});
  binary::AttrMap attrs;
  if (!req.Name.empty()) attrs["subject"] = req.Name;
  // The request goes to the group server's own JID because the group has no JID until the reply
  // names one.
  auto res = sendGroupIQ(ctx, "set", types::GroupServerJID, Node{"create", std::move(attrs), std::move(children)});
  if (!res) return {.err = res.error()};
  auto [groupNode, found] = res->GetOptionalChildByTag({"group"});
  if (!found) return {.err = MakeElementMissingError("group", "response to create group query")};
  return parseGroupNode(groupNode);
}

// The group is named by the id attribute inside the request, which goes to the server JID and not
// to the group. The method leaves the participant cache alone.
base::Status Groups::LeaveGroup(const base::Context& ctx, const types::JID& jid) {
  auto res = sendGroupIQ(ctx, "set", types::GroupServerJID,
                         Node{"leave", {}, NodeList{Node{"group", {{"id", jid}}, {}}}});
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

namespace {

// Turns the participant children of a reply into members and passes over children with other tags.
// A refusal of a single member shows up in that member's Error field, not as a failure of the
// call.
std::vector<types::GroupParticipant> ReadParticipants(const Groups& groups, const Node& list) {
  std::vector<types::GroupParticipant> out;
  for (const Node& child : list.GetChildrenByTag("participant")) {
    binary::AttrUtility ag = child.AttrGetter();
    out.push_back(groups.parseParticipant(ag, child));
  }
  return out;
}

}  // namespace

// The action string is the tag of the request element and also the tag looked for in the reply.
// Success means that the reply had this element; callers still have to check Error, and AddRequest
// where present, on the returned members to learn which changes were refused.
base::Result<std::vector<types::GroupParticipant>> Groups::UpdateGroupParticipants(
    const base::Context& ctx, const types::JID& jid, const std::vector<types::JID>& participantChanges,
    const ParticipantChange& action) {
  NodeList children;
  for (const auto& requested : participantChanges) {
    // Adding a member needs the phone number and privacy token from participantNode. The other
    // actions name the members by jid alone, so they do no lookups and cannot fail before sending.
    if (action == ParticipantChangeAdd) {
      auto p = participantNode(ctx, requested, true, "failed to get phone number for LID");
      if (!p) return base::Fail(p.error());
      children.push_back(std::move(*p));
    } else {
      children.push_back(Node{"participant", {{"jid", requested}}, {}});
    }
  }
  auto res = sendGroupIQ(ctx, "set", jid, Node{action, {}, std::move(children)});
  if (!res) return base::Fail(res.error());
  auto [list, found] = res->GetOptionalChildByTag({action});
  if (!found) return base::Fail(MakeElementMissingError(action, "response to group participants update"));
  return ReadParticipants(*this, list);
}

base::Result<std::vector<types::GroupParticipantRequest>> Groups::GetGroupRequestParticipants(
    const base::Context& ctx, const types::JID& jid) {
  auto res = sendGroupIQ(ctx, "get", jid, Node{"membership_approval_requests", {}, {}});
  if (!res) return base::Fail(res.error());
  auto [list, found] = res->GetOptionalChildByTag({"membership_approval_requests"});
  // No pending requests and no element are different results: an element without children gives an
  // empty vector, a missing one gives an error.
  if (!found) {
    return base::Fail(
        MakeElementMissingError("membership_approval_requests", "response to group request participants query"));
  }
  std::vector<types::GroupParticipantRequest> out;
  for (const Node& child : list.GetChildrenByTag("membership_approval_request")) {
    binary::AttrUtility ag = child.AttrGetter();
    out.push_back({.JID = ag.JID("jid"), .RequestedAt = ag.UnixTime("request_time")});
  }
  return out;
}

// The action is nested one level deeper than in UpdateGroupParticipants:
// membership_requests_action holds the action element, which holds the participants. The reply is
// unwrapped in the same order, and the two levels are checked separately so that the error names
// the one that is absent.
base::Result<std::vector<types::GroupParticipant>> Groups::UpdateGroupRequestParticipants(
    const base::Context& ctx, const types::JID& jid, const std::vector<types::JID>& participantChanges,
    const ParticipantRequestChange& action) {
  NodeList participants;
  for (const auto& requested : participantChanges) participants.push_back(Node{"participant", {{"jid", requested}}, {}});
  auto res = sendGroupIQ(ctx, "set", jid,
                         Node{"membership_requests_action", {}, NodeList{Node{action, {}, std::move(participants)}}});
  if (!res) return base::Fail(res.error());
  auto [outer, hasOuter] = res->GetOptionalChildByTag({"membership_requests_action"});
  if (!hasOuter) {
    return base::Fail(
        MakeElementMissingError("membership_requests_action", "response to group request participants update"));
  }
  auto [list, found] = outer.GetOptionalChildByTag({action});
  if (!found) return base::Fail(MakeElementMissingError(action, "response to group request participants update"));
  return ReadParticipants(*this, list);
}

// Sent to the parent community, with the child group innermost: links, then link with its
// link_type, then group. UnlinkGroup has one level less, because unlink_type sits on the outer
// element itself.
base::Status Groups::LinkGroup(const base::Context& ctx, const types::JID& parent, const types::JID& child) {
  auto res = sendGroupIQ(
      ctx, "set", parent,
      Node{"links", {},
           NodeList{Node{"link", {{"link_type", std::string("sub_group")}}, NodeList{Node{"group", {{"jid", child}}, {}}}}}});
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

base::Status Groups::UnlinkGroup(const base::Context& ctx, const types::JID& parent, const types::JID& child) {
  auto res = sendGroupIQ(ctx, "set", parent,
                         Node{"unlink", {{"unlink_type", std::string("sub_group")}},
                              NodeList{Node{"group", {{"jid", child}}, {}}}});
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

// Stops at the first group that fails to parse and returns the groups read before it together with
// err. With three groups of which the second is bad, value holds one group.
Partial<std::vector<types::GroupLinkTarget>> Groups::GetSubGroups(const base::Context& ctx,
                                                                  const types::JID& community) {
  auto res = sendGroupIQ(ctx, "get", community, Node{"sub_groups", {}, {}});
  if (!res) return {.err = res.error()};
  auto [list, found] = res->GetOptionalChildByTag({"sub_groups"});
  if (!found) return {.err = MakeElementMissingError("sub_groups", "response to subgroups query")};
  Partial<std::vector<types::GroupLinkTarget>> out;
  for (const Node& child : list.GetChildren()) {
    if (child.Tag != "group") continue;
    auto target = parseGroupLinkTargetNode(child);
    if (target.err) {
      out.err = base::Error::Wrap("failed to parse group in subgroups list", *target.err);
      return out;
    }
    out.value.push_back(std::move(target.value));
  }
  return out;
}

base::Result<std::vector<types::JID>> Groups::GetLinkedGroupsParticipants(const base::Context& ctx,
                                                                          const types::JID& community) {
  auto res = sendGroupIQ(ctx, "get", community, Node{"linked_groups_participants", {}, {}});
  if (!res) return base::Fail(res.error());
  auto [list, found] = res->GetOptionalChildByTag({"linked_groups_participants"});
  if (!found) {
    return base::Fail(MakeElementMissingError("linked_groups_participants", "response to community participants query"));
  }
  auto [members, lidPairs] = parseParticipantList(list);
  // Storing the mappings is a side benefit of the query. The member list is complete by now, so a
  // store failure is logged and the call still succeeds.
  if (!lidPairs.empty()) {
    if (auto s = core_.device().LIDs->PutManyLIDMappings(ctx, lidPairs); !s) {
      core_.logger()->Warnf("Failed to store LID mappings for community participants: {}", s.error().Text());
    }
  }
  return members;
}

}  // namespace pellix::groups

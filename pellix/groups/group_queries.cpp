// Queries that read groups: one group, every joined group, a group behind an invitation or an invite link. Each
// fetch of a joined group also teaches the device store its members' LID pairs and redacted phone numbers.
#include <fmt/format.h>

#include "pellix/errors.h"
#include "pellix/groups/groups.h"
#include "pellix/usync/users.h"
#include "pellix/store/device.h"

namespace pellix::groups {

using binary::Node;

Groups::Groups(Core& core, Deps deps) : core_(core), deps_(std::move(deps)) {}

// Each query in this file goes out through here, so the namespace and the one-element content list
// are set in one place. The receiver is the group itself when one group is asked about, and
// GroupServerJID when the group is not yet known or all joined ones are wanted.
base::Result<Node> Groups::sendGroupIQ(const base::Context& ctx, std::string_view iqType, const types::JID& jid,
                                       Node content) {
  return core_.sendIQ(ctx, infoQuery{.Namespace = "w:g2",
                                     .Type = std::string(iqType),
                                     .To = jid,
                                     .Content = binary::NodeList{std::move(content)}});
}

// The two writes do not depend on each other: a failed first one is logged and the second still
// runs. Nothing is returned, so a caller that already has its group info hands it out even when
// the store refuses the rows. Both prefixes must bring their own ": ", as the error text is
// appended directly.
void Groups::storeMembers(const base::Context& ctx, const std::vector<store::LIDMapping>& mappings,
                          const std::vector<store::RedactedPhoneEntry>& phones, std::string_view mappingsFailed,
                          std::string_view phonesFailed) {
  if (auto s = core_.device().LIDs->PutManyLIDMappings(ctx, mappings); !s) {
    core_.logger()->Warnf("{}{}", mappingsFailed, s.error().Text());
  }
  if (auto s = core_.device().Contacts->PutManyRedactedPhones(ctx, phones); !s) {
    core_.logger()->Warnf("{}{}", phonesFailed, s.error().Text());
  }
}

base::Result<types::GroupInfo> Groups::GetGroupInfo(const base::Context& ctx, const types::JID& jid) {
  return getGroupInfo(ctx, jid, true);
}

// The flag is handed on unchanged to cacheGroupInfo, which fills the cache entry and returns the
// rows for the store.
base::Result<types::GroupInfo> Groups::getGroupInfo(const base::Context& ctx, const types::JID& jid,
                                                    bool lockParticipantCache) {
  auto res = sendGroupIQ(ctx, "get", jid, Node{"query", {{"request", std::string("interactive")}}, {}});
  if (!res) {
    // The wrapped error reads as the group error but still carries the server's one, so a caller
    // can match either. Other statuses pass through unchanged.
    if (IsIQError(res.error(), ErrIQNotFound)) return base::Fail(MakeWrappedIQError(ErrGroupNotFound, res.error()));
    if (IsIQError(res.error(), ErrIQForbidden)) return base::Fail(MakeWrappedIQError(ErrNotInGroup, res.error()));
    return base::Fail(res.error());
  }
  auto [groupNode, found] = res->GetOptionalChildByTag({"group"});
  if (!found) return base::Fail(MakeElementMissingError("group", "response to group info query"));
  auto parsed = parseGroupNode(groupNode);
  // Leaving here, before cacheGroupInfo, keeps a group with attribute errors out of both the cache
  // and the store.
  if (parsed.err) return base::Fail(*parsed.err);
  auto [mappings, phones] = cacheGroupInfo(parsed.value, lockParticipantCache);
  std::string who = jid.String();
  storeMembers(ctx, mappings, phones, fmt::format("Failed to store LID mappings for members of {}: ", who),
               fmt::format("Failed to store redacted phones for members of {}: ", who));
  // The cache has to be filled before this move empties the parsed value. The move is spelled out
  // because a member of a local is not moved implicitly on return.
  return std::move(parsed.value);
}

base::Result<std::vector<types::GroupInfo>> Groups::GetJoinedGroups(const base::Context& ctx) {
  auto res = sendGroupIQ(ctx, "get", types::GroupServerJID,
                         Node{"participating", {},
                              binary::NodeList{Node{"participants", {}, {}}, Node{"description", {}, {}}}});
  if (!res) return base::Fail(res.error());
  auto [groups, found] = res->GetOptionalChildByTag({"groups"});
  if (!found) return base::Fail(MakeElementMissingError("groups", "response to group list query"));
  std::vector<types::GroupInfo> infos;
  std::vector<store::LIDMapping> allMappings;
  std::vector<store::RedactedPhoneEntry> allPhones;
  for (const Node& child : groups.GetChildren()) {
    if (child.Tag != "group") {
      core_.logger()->Debugf("Unexpected child in group list response: {}", child.String());
      continue;
    }
    auto parsed = parseGroupNode(child);
    // A parse error does not drop the group here, unlike in getGroupInfo: it is logged, and what
    // could be read is still cached and returned. One faulty group therefore cannot hide the
    // others.
    if (parsed.err) {
      core_.logger()->Warnf("Error parsing group {}: {}", parsed.value.JID.String(), parsed.err->Text());
    }
    auto [mappings, phones] = cacheGroupInfo(parsed.value, true);
    // Rows are gathered over all groups so that the store gets one call for mappings and one for
    // phones, however long the list is.
    allMappings.insert(allMappings.end(), mappings.begin(), mappings.end());
    allPhones.insert(allPhones.end(), phones.begin(), phones.end());
    infos.push_back(std::move(parsed.value));
  }
  storeMembers(ctx, allMappings, allPhones, "Failed to store LID mappings from joined groups: ",
               "Failed to store redacted phones from joined groups: ");
  return infos;
}

// Partial can carry a value and an error together, so a group with attribute errors still reaches
// the caller as far as it was read. The result is neither cached nor stored.
Partial<types::GroupInfo> Groups::GetGroupInfoFromInvite(const base::Context& ctx, const types::JID& jid,
                                                         const types::JID& inviter, const std::string& code,
                                                         int64_t expiration) {
  auto res = sendGroupIQ(ctx, "get", jid,
                         Node{"query", {},
                              binary::NodeList{Node{"add_request",
                                                    {{"code", code}, {"expiration", expiration}, {"admin", inviter}},
                                                    {}}}});
  if (!res) return {.err = res.error()};
  auto [groupNode, found] = res->GetOptionalChildByTag({"group"});
  if (!found) return {.err = MakeElementMissingError("group", "response to invite group info query")};
  return parseGroupNode(groupNode);
}

Partial<types::GroupInfo> Groups::GetGroupInfoFromLink(const base::Context& ctx, const std::string& code) {
  std::string bare = usync::stripURLPrefix(code, {std::string(InviteLinkPrefix)});
  auto res = sendGroupIQ(ctx, "get", types::GroupServerJID, Node{"invite", {{"code", bare}}, {}});
  if (!res) {
    // Gone and not acceptable get their own invite link errors. A 404 is not translated here,
    // although getGroupInfo does translate it.
    if (IsIQError(res.error(), ErrIQGone)) return {.err = MakeWrappedIQError(ErrInviteLinkRevoked, res.error())};
    if (IsIQError(res.error(), ErrIQNotAcceptable)) {
      return {.err = MakeWrappedIQError(ErrInviteLinkInvalid, res.error())};
    }
    return {.err = res.error()};
  }
  auto [groupNode, found] = res->GetOptionalChildByTag({"group"});
  if (!found) return {.err = MakeElementMissingError("group", "response to group link info query")};
  return parseGroupNode(groupNode);
}

}  // namespace pellix::groups

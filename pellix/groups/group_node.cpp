// Reading group elements: a group with its members, a member, a link target, a bare participant list.
#include "pellix/groups/groups.h"

namespace pellix::groups {

using binary::AttrUtility;
using binary::Node;

namespace {

// The content as text when it is bytes, else empty.
std::string BytesText(const Node& node) {
  // get_if gives null when Content holds another alternative, such as child nodes or a plain
  // string, so those yield the empty string instead of an exception.
  if (const auto* b = std::get_if<Bytes>(&node.Content)) return ToString(*b);
  return {};
}

}  // namespace

// childAG belongs to the caller and collects missing or malformed attributes instead of stopping.
// The participant is returned in any case; parseGroupNode checks childAG.Error() afterwards and
// logs it.
types::GroupParticipant Groups::parseParticipant(AttrUtility& childAG, const Node& child) const {
  types::GroupParticipant p;
  std::string type = childAG.OptionalString("type");
  // A superadmin counts as an admin too, so code that tests IsAdmin alone covers both ranks.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = childAG.JID("jid");
  p.DisplayName = childAG.OptionalString("display_name");
  if (p.JID.Server == types::HiddenUserServer) {
    p.LID = p.JID;
    p.PhoneNumber = childAG.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == types::DefaultUserServer) {
    p.PhoneNumber = p.JID;
    p.LID = childAG.OptionalJIDOrEmpty("lid");
  }
  p.Error = childAG.OptionalInt("error");
  if (p.Error != 0) {
    auto [request, found] = child.GetOptionalChildByTag({"add_request"});
    if (found) {
      AttrUtility ag = request.AttrGetter();
      p.AddRequest = std::make_shared<types::GroupParticipantAddRequest>(
          types::GroupParticipantAddRequest{.Code = ag.String("code"), .Expiration = ag.UnixTime("expiration")});
      // The add_request element has its own reader, which ends with this block. Copying its errors
      // into childAG lets the caller see them.
      childAG.Errors.insert(childAG.Errors.end(), ag.Errors.begin(), ag.Errors.end());
    }
  }
  return p;
}

// Errors have two levels. A problem in the group's own attributes ends up in err, while one in a
// child element is just logged. The value is filled as far as possible in both cases, so callers
// decide whether a partial group is usable.
Partial<types::GroupInfo> Groups::parseGroupNode(const Node& groupNode) const {
  Partial<types::GroupInfo> out;
  types::GroupInfo& group = out.value;
  AttrUtility ag = groupNode.AttrGetter();
  group.JID = types::NewJID(ag.String("id"), types::GroupServer);
  group.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  group.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  group.Name = ag.OptionalString("subject");
  group.NameSetAt = ag.OptionalUnixTime("s_t");
  group.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  group.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  group.GroupCreated = ag.OptionalUnixTime("creation");
  group.CreatorCountryCode = ag.OptionalString("creator_country_code");
  group.AnnounceVersionID = ag.OptionalString("a_v_id");
  group.ParticipantVersionID = ag.OptionalString("p_v_id");
  group.ParticipantCount = ag.OptionalInt("size");
  group.AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));

  for (const Node& child : groupNode.GetChildren()) {
    AttrUtility childAG = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "participant") {
      group.Participants.push_back(parseParticipant(childAG, child));
    } else if (tag == "description") {
      // Without a body the whole description is skipped, including its id and time, so those are
      // not reported as missing.
      if (auto [body, found] = child.GetOptionalChildByTag({"body"}); found) {
        group.Topic = BytesText(body);
        group.TopicID = childAG.String("id");
        group.TopicSetBy = childAG.OptionalJIDOrEmpty("participant");
        group.TopicSetByPN = childAG.OptionalJIDOrEmpty("participant_pn");
        group.TopicSetAt = childAG.UnixTime("t");
      }
    } else if (tag == "announcement") {
      group.IsAnnounce = true;
    } else if (tag == "locked") {
      group.IsLocked = true;
    } else if (tag == "ephemeral") {
      group.IsEphemeral = true;
      group.DisappearingTimer = static_cast<uint32_t>(childAG.Uint64("expiration"));
    } else if (tag == "member_add_mode") {
      // The mode is the element's byte content, the same form in which CreateGroup sends it.
      group.MemberAddMode = types::GroupMemberAddMode(BytesText(child));
    } else if (tag == "linked_parent") {
      group.LinkedParentJID = childAG.JID("jid");
    } else if (tag == "default_sub_group") {
      group.IsDefaultSubGroup = true;
    } else if (tag == "parent") {
      group.IsParent = true;
      group.DefaultMembershipApprovalMode = childAG.OptionalString("default_membership_approval_mode");
    } else if (tag == "incognito") {
      group.IsIncognito = true;
    } else if (tag == "membership_approval_mode") {
      group.IsJoinApprovalRequired = true;
    } else if (tag == "suspended") {
      group.Suspended = true;
    } else {
      // An unknown element is logged at debug level and does not affect err, so a group with
      // elements new to this code still parses.
      core_.logger()->Debugf("Unknown element in group node {}: {}", group.JID.String(), child.String());
    }
    if (auto err = childAG.Error()) {
      core_.logger()->Warnf("Possibly failed to parse {} element in group node: {}", tag, err->Text());
    }
  }
  out.err = ag.Error();
  return out;
}

// Accepts a full jid or a bare id. The id is read just when jid is absent, because a required read
// records an error if the attribute is missing, and that would fail targets that have a jid.
Partial<types::GroupLinkTarget> parseGroupLinkTargetNode(const Node& groupNode) {
  Partial<types::GroupLinkTarget> out;
  AttrUtility ag = groupNode.AttrGetter();
  out.value.JID = ag.OptionalJIDOrEmpty("jid");
  if (out.value.JID.IsEmpty()) out.value.JID = types::NewJID(ag.String("id"), types::GroupServer);
  out.value.Name = ag.OptionalString("subject");
  out.value.NameSetAt = ag.OptionalUnixTime("s_t");
  out.value.IsDefaultSubGroup = groupNode.GetOptionalChildByTag({"default_sub_group"}).second;
  out.err = ag.Error();
  return out;
}

// A lenient reader for lists where just the JIDs matter. Members whose jid is missing or not
// stored as a JID value are skipped without an error. Mappings are put in LID, PN order whichever
// of the two the member is listed under.
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const Node& node) {
  std::vector<types::JID> participants;
  std::vector<store::LIDMapping> lidPairs;
  // The pointer refers into the node's attribute map, so it is valid as long as the node is.
  auto jidAttr = [](const Node& n, std::string_view key) -> const types::JID* {
    auto it = n.Attrs.find(key);
    return it == n.Attrs.end() ? nullptr : std::get_if<types::JID>(&it->second);
  };
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    const types::JID* jid = jidAttr(child, "jid");
    if (jid == nullptr) continue;
    participants.push_back(*jid);
    if (jid->Server == types::HiddenUserServer) {
      if (const types::JID* pn = jidAttr(child, "phone_number"); pn != nullptr && !pn->IsEmpty()) {
        lidPairs.push_back({.LID = *jid, .PN = *pn});
      }
    } else if (jid->Server == types::DefaultUserServer) {
      if (const types::JID* lid = jidAttr(child, "lid"); lid != nullptr && !lid->IsEmpty()) {
        lidPairs.push_back({.LID = *lid, .PN = *jid});
      }
    }
  }
  // The moves matter: locals named inside a braced return value would otherwise be copied into the
  // pair.
  return {std::move(participants), std::move(lidPairs)};
}

}  // namespace pellix::groups

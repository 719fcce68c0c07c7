// The group server's "w:gp2" notifications: a group the account joined or created, or a change to one, turned into
// one event together with the LID pairs and redacted phones it reveals; the cache follows joins and leaves.
#include <fmt/format.h>

#include "pellix/errors.h"
#include "pellix/groups/groups.h"
#include "pellix/store/device.h"

namespace pellix::groups {

using binary::AttrUtility;
using binary::Node;

// Parsing also edits the participant cache: parseGroupCreate caches the new group, and a change is
// applied through updateGroupParticipantCache. A notification that fails to parse returns before
// either step. Storing the returned pairs and redacted phones is left to the caller.
base::Result<GroupNotification> Groups::parseGroupNotification(const Node& node) {
  const auto& children = node.GetChildren();
  // Just a lone create element counts as a new group. A create next to other children goes through
  // parseGroupChange, which files it under UnknownChanges.
  if (children.size() == 1 && children.front().Tag == "create") {
    auto created = parseGroupCreate(node, children.front());
    if (!created) return base::Fail(created.error());
    auto& [evt, lidPairs, phones] = *created;
    return GroupNotification{.event = events::Event::Make(std::move(evt)),
                             .lidPairs = std::move(lidPairs),
                             .redactedPhones = std::move(phones)};
  }
  auto changed = parseGroupChange(node);
  if (!changed) return base::Fail(changed.error());
  // Has to come before the event is built, since the next statement moves changed->first away.
  updateGroupParticipantCache(changed->first);
  return GroupNotification{.event = events::Event::Make(std::move(changed->first)),
                           .lidPairs = std::move(changed->second),
                           .redactedPhones = {}};
}

// The facts are spread over two elements: the notification gives the sender, its phone JID and the
// notify text, while the create element gives reason, key and type. The group itself is one level
// further down.
base::Result<std::tuple<events::JoinedGroup, std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>>
Groups::parseGroupCreate(const Node& parentNode, const Node& node) {
  auto [groupNode, found] = node.GetOptionalChildByTag({"group"});
  if (!found) return base::Fail(base::Error::New("group create notification didn't contain group info"));
  events::JoinedGroup evt;
  AttrUtility pag = parentNode.AttrGetter();
  AttrUtility ag = node.AttrGetter();
  evt.Reason = ag.OptionalString("reason");
  evt.CreateKey = ag.OptionalString("key");
  evt.Type = ag.OptionalString("type");
  if (auto sender = pag.OptionalJID("participant")) evt.Sender = std::make_shared<types::JID>(*sender);
  if (auto senderPN = pag.OptionalJID("participant_pn")) evt.SenderPN = std::make_shared<types::JID>(*senderPN);
  evt.Notify = pag.OptionalString("notify");
  auto parsed = parseGroupNode(groupNode);
  // A partial group is not accepted here, unlike in CreateGroup. Returning at this point also
  // keeps a group without a valid id out of the cache.
  if (parsed.err) return base::Fail(base::Error::Wrap("failed to parse group info in create notification", *parsed.err));
  // The notification's addressing mode is a fallback for a group element that has none. It is
  // filled in before the copy and the caching below so that the event and the cache agree.
  if (parsed.value.AddressingMode.empty()) {
    parsed.value.AddressingMode = types::AddressingMode(pag.OptionalString("addressing_mode"));
  }
  // Assigns just the GroupInfo base of the event, leaving Reason, Sender and the other fields set
  // above. It is a copy because cacheGroupInfo still needs parsed.value.
  static_cast<types::GroupInfo&>(evt) = parsed.value;
  auto [mappings, phones] = cacheGroupInfo(parsed.value, true);
  return std::tuple{std::move(evt), std::move(mappings), std::move(phones)};
}

namespace {

// The "description" child of a change: a new description or its deletion.
base::Result<types::GroupTopic> ParseTopicChange(const Node& child, AttrUtility& cag, const events::GroupInfo& evt) {
  // A delete child wins over a body: the body is then not read and Topic stays empty.
  bool deleted = child.GetOptionalChildByTag({"delete"}).second;
  std::string topic;
  if (!deleted) {
    auto [body, found] = child.GetOptionalChildByTag({"body"});
    const auto* bytes = found ? std::get_if<Bytes>(&body.Content) : nullptr;
    // Covers a missing body and a body whose content is not bytes, such as a plain string. An
    // empty byte body passes and gives an empty topic.
    if (bytes == nullptr) {
      return base::Fail(
          base::Error::New(fmt::format("group change description has unexpected body: {}", body.String())));
    }
    topic = ToString(*bytes);
  }
  // Time and author come from the notification, not from the description element, so evt needs
  // Timestamp and Sender set beforehand. A missing id is recorded in cag and turns into a failure
  // in parseGroupChange.
  return types::GroupTopic{.Topic = std::move(topic),
                           .TopicID = cag.String("id"),
                           .TopicSetAt = evt.Timestamp,
                           .TopicSetBy = evt.Sender ? *evt.Sender : types::JID{},
                           .TopicSetByPN = {},
                           .TopicDeleted = deleted};
}

// The "link" or "unlink" child of a change: the group it names.
base::Result<types::GroupLinkTarget> ParseLinkTarget(const Node& child, std::string_view what) {
  auto [groupNode, found] = child.GetOptionalChildByTag({"group"});
  if (!found) return base::Fail(MakeElementMissingError("group", fmt::format("group {}", what)));
  auto target = parseGroupLinkTargetNode(groupNode);
  if (target.err) {
    return base::Fail(base::Error::Wrap(fmt::format("failed to parse group {} node in group change", what), *target.err));
  }
  // The explicit move is needed because returning a member of a local object would copy it.
  return std::move(target.value);
}

}  // namespace

// Folds the children into one event, in order. The first child that fails discards the whole
// event, including changes already read. If a tag that fills a single field occurs twice, the
// later element replaces the earlier one.
base::Result<std::pair<events::GroupInfo, std::vector<store::LIDMapping>>> Groups::parseGroupChange(
    const Node& node) const {
  events::GroupInfo evt;
  std::vector<store::LIDMapping> lidPairs;
  AttrUtility ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  if (auto sender = ag.OptionalJID("participant")) evt.Sender = std::make_shared<types::JID>(*sender);
  if (auto senderPN = ag.OptionalJID("participant_pn")) evt.SenderPN = std::make_shared<types::JID>(*senderPN);
  evt.Timestamp = ag.UnixTime("t");
  // Checked before the loop because the children rely on these values; a description, for
  // instance, takes its time from Timestamp.
  if (auto err = ag.Error()) return base::Fail(base::Error::Wrap("group change doesn't contain required attributes", *err));

  for (const Node& child : node.GetChildren()) {
    AttrUtility cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    bool members = tag == "add" || tag == "remove" || tag == "promote" || tag == "demote";
    if (members) {
      evt.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt.ParticipantVersionID = cag.OptionalString("v_id");
    }
    if (members) {
      auto [list, pairs] = parseParticipantList(child);
      // The assignment replaces the pairs of an earlier member list, so the result carries those
      // of the last list in the notification.
      lidPairs = std::move(pairs);
      if (tag == "add") {
        evt.JoinReason = cag.OptionalString("reason");
        evt.Join = std::move(list);
      } else if (tag == "remove") {
        evt.Leave = std::move(list);
      } else if (tag == "promote") {
        evt.Promote = std::move(list);
      } else {
        evt.Demote = std::move(list);
      }
    } else if (tag == "locked" || tag == "unlocked") {
      evt.Locked = std::make_shared<types::GroupLocked>(types::GroupLocked{.IsLocked = tag == "locked"});
    } else if (tag == "announcement" || tag == "not_announcement") {
      evt.Announce = std::make_shared<types::GroupAnnounce>(
          types::GroupAnnounce{.IsAnnounce = tag == "announcement", .AnnounceVersionID = cag.String("v_id")});
    } else if (tag == "ephemeral") {
      evt.Ephemeral = std::make_shared<types::GroupEphemeral>(types::GroupEphemeral{
          .IsEphemeral = true, .DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"))});
    } else if (tag == "not_ephemeral") {
      evt.Ephemeral = std::make_shared<types::GroupEphemeral>(types::GroupEphemeral{.IsEphemeral = false});
    } else if (tag == "membership_approval_mode") {
      evt.MembershipApprovalMode = std::make_shared<types::GroupMembershipApprovalMode>(
          types::GroupMembershipApprovalMode{.IsJoinApprovalRequired = true});
    } else if (tag == "subject") {
      evt.Name = std::make_shared<types::GroupName>(types::GroupName{.Name = cag.String("subject"),
                                                                     .NameSetAt = cag.UnixTime("s_t"),
                                                                     .NameSetBy = cag.OptionalJIDOrEmpty("s_o"),
                                                                     .NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn")});
    } else if (tag == "description") {
      auto topic = ParseTopicChange(child, cag, evt);
      if (!topic) return base::Fail(topic.error());
      evt.Topic = std::make_shared<types::GroupTopic>(std::move(*topic));
    } else if (tag == "delete") {
      evt.Delete = std::make_shared<types::GroupDelete>(
          types::GroupDelete{.Deleted = true, .DeleteReason = cag.OptionalString("reason")});
    } else if (tag == "invite") {
      evt.NewInviteLink = std::make_shared<std::string>(std::string(InviteLinkPrefix) + cag.String("code"));
    } else if (tag == "link" || tag == "unlink") {
      bool link = tag == "link";
      types::GroupLinkChange change;
      change.Type = types::GroupLinkChangeType(cag.String(link ? "link_type" : "unlink_type"));
      // Read for unlink alone: on a link element this required read would record a missing
      // attribute and fail the notification.
      if (!link) change.UnlinkReason = types::GroupUnlinkReason(cag.String("unlink_reason"));
      auto target = ParseLinkTarget(child, tag);
      if (!target) return base::Fail(target.error());
      change.Group = std::move(*target);
      (link ? evt.Link : evt.Unlink) = std::make_shared<types::GroupLinkChange>(std::move(change));
    } else if (tag == "suspended") {
      evt.Suspended = true;
    } else if (tag == "unsuspended") {
      evt.Unsuspended = true;
    } else {
      // The event gets its own copy of the element, so it does not depend on the lifetime of the
      // notification node.
      evt.UnknownChanges.push_back(std::make_shared<Node>(child));
    }
    // The reads above record a missing attribute instead of failing at once, and this check turns
    // the record into an error. An invite without a code therefore never reaches the caller as a
    // bare link prefix.
    if (auto err = cag.Error()) {
      return base::Fail(
          base::Error::Wrap(fmt::format("group change {} element doesn't contain required attributes", tag), *err));
    }
  }
  return std::pair{std::move(evt), std::move(lidPairs)};
}

}  // namespace pellix::groups

// Group notifications: the change table, group creation, the cache following joins and leaves, and the handler
// end to end (store, event, acknowledgement).
#include <fmt/format.h>

#include "pellix/groups/group_test_fixture.h"
#include "pellix/groups/groups.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using S = std::string;

// Wraps the children in a complete notification from group 1, sent by 901@lid, so that a test
// spells out just what it varies. Tests that need another header edit Attrs on the returned node.
Node Notification(NodeList children, std::string id = "n1") {
  return Node{"notification",
              {{"id", id},
               {"type", S("w:gp2")},
               {"from", Group("1")},
               {"t", S("1700000000")},
               {"participant", LID("901")},
               {"participant_pn", PN("1555")},
               {"notify", S("Ann")}},
              std::move(children)};
}

std::string JIDs(const std::vector<types::JID>& jids) {
  std::string out;
  for (const auto& j : jids) out += (out.empty() ? "" : ",") + j.String();
  return out;
}

// The fields a change set, one "name=value" each, in field order.
std::string Describe(const events::GroupInfo& e, const std::vector<store::LIDMapping>& pairs) {
  // Only fields that are set are printed, so comparing the whole string also proves that a change
  // left the other fields alone.
  std::vector<std::string> parts;
  if (e.Name) {
    parts.push_back(fmt::format("name={}@{} by {}/{}", e.Name->Name, e.Name->NameSetAt.Unix(), e.Name->NameSetBy.String(),
                                e.Name->NameSetByPN.String()));
  }
  if (e.Topic) {
    parts.push_back(fmt::format("topic={}#{}@{} by {} deleted={}", e.Topic->Topic, e.Topic->TopicID,
                                e.Topic->TopicSetAt.Unix(), e.Topic->TopicSetBy.String(), e.Topic->TopicDeleted));
  }
  if (e.Locked) parts.push_back(fmt::format("locked={}", e.Locked->IsLocked));
  if (e.Announce) parts.push_back(fmt::format("announce={}#{}", e.Announce->IsAnnounce, e.Announce->AnnounceVersionID));
  if (e.Ephemeral) parts.push_back(fmt::format("ephemeral={}/{}", e.Ephemeral->IsEphemeral, e.Ephemeral->DisappearingTimer));
  if (e.MembershipApprovalMode) parts.push_back(fmt::format("approval={}", e.MembershipApprovalMode->IsJoinApprovalRequired));
  if (e.Delete) parts.push_back(fmt::format("delete={}/{}", e.Delete->Deleted, e.Delete->DeleteReason));
  // Link and Unlink have the same type, so one loop prints both under their own labels.
  for (auto [label, link] : {std::pair{"link", e.Link}, std::pair{"unlink", e.Unlink}}) {
    if (link) {
      parts.push_back(fmt::format("{}={}/{} {} {} sub={}", label, link->Type.str(), link->UnlinkReason.str(),
                                  link->Group.JID.String(), link->Group.Name, link->Group.IsDefaultSubGroup));
    }
  }
  if (e.NewInviteLink) parts.push_back("invite=" + *e.NewInviteLink);
  // Printed when either version is set; a remove with just v_id 3 shows as "versions=->3".
  if (!e.PrevParticipantVersionID.empty() || !e.ParticipantVersionID.empty()) {
    parts.push_back(fmt::format("versions={}->{}", e.PrevParticipantVersionID, e.ParticipantVersionID));
  }
  if (!e.JoinReason.empty()) parts.push_back("reason=" + e.JoinReason);
  if (!e.Join.empty()) parts.push_back("join=" + JIDs(e.Join));
  if (!e.Leave.empty()) parts.push_back("leave=" + JIDs(e.Leave));
  if (!e.Promote.empty()) parts.push_back("promote=" + JIDs(e.Promote));
  if (!e.Demote.empty()) parts.push_back("demote=" + JIDs(e.Demote));
  if (e.Suspended) parts.push_back("suspended");
  if (e.Unsuspended) parts.push_back("unsuspended");
  for (const auto& n : e.UnknownChanges) parts.push_back("unknown=" + n->Tag);
  for (const auto& p : pairs) parts.push_back(fmt::format("pair={}={}", p.LID.String(), p.PN.String()));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Runs a table of child lists through parseGroupNotification and compares the described event, or
// the error text, with one expected string per case. The client is not connected, as parsing needs
// no server.
TEST_F(GroupsTest, EachChangeTagFillsItsFieldOrFailsTheNotification) {
  auto& c = *MakeClient(service);
  auto& g = Internals(c).groups();
  struct Case {
    std::string name;
    NodeList children;
    std::string want;  // Describe() of the event, or "error: " and the error's text
  };
  // Three kinds of member: listed by LID with a phone number, listed by phone number with a LID,
  // and without a jid. The first two give a mapping each, and the third has to vanish from both
  // the join list and the pairs.
  Node members{"participant", {{"jid", LID("902")}, {"phone_number", PN("1556")}}, {}};
  Node pnMember{"participant", {{"jid", PN("1557")}, {"lid", LID("903")}}, {}};
  Node noJID{"participant", {{"phone_number", PN("1")}}, {}};
  // Some cases pin down less obvious results. An expiration of 4294967297 is 2^32 + 1 and comes
  // out as 1 after the cast to 32 bits. A deleted description ignores the body next to it. In the
  // last case the locked element parses, but the announcement after it fails and no event results.
  std::vector<Case> cases = {
      {"add", {Node{"add", {{"reason", S("invite")}, {"prev_v_id", S("1")}, {"v_id", S("2")}}, NodeList{members, pnMember, noJID}}},
       "versions=1->2; reason=invite; join=902@lid,1557@s.whatsapp.net; pair=902@lid=1556@s.whatsapp.net; "
       "pair=903@lid=1557@s.whatsapp.net"},
      {"add then remove keeps the last list's pairs",
       {Node{"add", {}, NodeList{members}}, Node{"remove", {{"v_id", S("3")}}, NodeList{pnMember}}},
       "versions=->3; join=902@lid; leave=1557@s.whatsapp.net; pair=903@lid=1557@s.whatsapp.net"},
      {"promote and demote", {Node{"promote", {}, NodeList{members}}, Node{"demote", {}, NodeList{pnMember}}},
       "promote=902@lid; demote=1557@s.whatsapp.net; pair=903@lid=1557@s.whatsapp.net"},
      {"locked", {Node{"locked", {}, {}}}, "locked=true"},
      {"unlocked", {Node{"unlocked", {}, {}}}, "locked=false"},
      {"announcement", {Node{"announcement", {{"v_id", S("a1")}}, {}}}, "announce=true#a1"},
      {"not announcement", {Node{"not_announcement", {{"v_id", S("a2")}}, {}}}, "announce=false#a2"},
      {"announcement without v_id", {Node{"announcement", {}, {}}},
       "error: group change announcement element doesn't contain required attributes: [didn't find required "
       "attribute 'v_id']"},
      {"ephemeral", {Node{"ephemeral", {{"expiration", S("4294967297")}}, {}}}, "ephemeral=true/1"},
      {"not ephemeral", {Node{"not_ephemeral", {}, {}}}, "ephemeral=false/0"},
      {"approval", {Node{"membership_approval_mode", {}, {}}}, "approval=true"},
      {"subject", {Node{"subject", {{"subject", S("New")}, {"s_t", S("1700000005")}, {"s_o", LID("901")}}, {}}},
       "name=New@1700000005 by 901@lid/"},
      {"subject without s_t", {Node{"subject", {{"subject", S("New")}}, {}}},
       "error: group change subject element doesn't contain required attributes: [didn't find required attribute 's_t']"},
      {"description", {Node{"description", {{"id", S("d1")}}, NodeList{Node{"body", {}, ToBytes("Hi")}}}},
       "topic=Hi#d1@1700000000 by 901@lid deleted=false"},
      {"description deleted", {Node{"description", {{"id", S("d2")}}, NodeList{Node{"delete", {}, {}}, Node{"body", {}, ToBytes("Hi")}}}},
       "topic=#d2@1700000000 by 901@lid deleted=true"},
      {"description without body", {Node{"description", {{"id", S("d3")}}, {}}},
       R"(error: group change description has unexpected body: <description id="d3"/>)"},
      {"description with a text body", {Node{"description", {{"id", S("d4")}}, NodeList{Node{"body", {}, S("Hi")}}}},
       "error: group change description has unexpected body: <body>Hi</body>"},
      {"delete", {Node{"delete", {{"reason", S("admin")}}, {}}}, "delete=true/admin"},
      {"invite", {Node{"invite", {{"code", S("XyZ")}}, {}}}, "invite=https://chat.whatsapp.com/XyZ"},
      {"invite without code", {Node{"invite", {}, {}}},
       "error: group change invite element doesn't contain required attributes: [didn't find required attribute 'code']"},
      {"link",
       {Node{"link", {{"link_type", S("sub_group")}},
             NodeList{Node{"group", {{"id", S("22")}, {"subject", S("Sub")}}, NodeList{Node{"default_sub_group", {}, {}}}}}}},
       "link=sub_group/ 22@g.us Sub sub=true"},
      {"link without group", {Node{"link", {{"link_type", S("sub_group")}}, {}}},
       "error: missing <group> element in group link"},
      {"unlink",
       {Node{"unlink", {{"unlink_type", S("sub_group")}, {"unlink_reason", S("delete_parent")}},
             NodeList{Node{"group", {{"jid", Group("23")}}, {}}}}},
       "unlink=sub_group/delete_parent 23@g.us  sub=false"},
      {"unlink of a group without id",
       {Node{"unlink", {{"unlink_type", S("sub_group")}, {"unlink_reason", S("x")}}, NodeList{Node{"group", {}, {}}}}},
       "error: failed to parse group unlink node in group change: [didn't find required attribute 'id']"},
      {"suspended", {Node{"suspended", {}, {}}, Node{"unsuspended", {}, {}}}, "suspended; unsuspended"},
      {"unknown and a create among others", {Node{"mystery", {}, {}}, Node{"create", {}, {}}}, "unknown=mystery; unknown=create"},
      {"a failing child stops the rest", {Node{"locked", {}, {}}, Node{"announcement", {}, {}}, Node{"unknown", {}, {}}},
       "error: group change announcement element doesn't contain required attributes: [didn't find required "
       "attribute 'v_id']"},
  };
  for (const auto& k : cases) {
    auto got = g.parseGroupNotification(Notification(k.children));
    // An unexpected error also lands here and is compared as "error: ..." with the wanted text, so
    // the mismatch shows the message.
    if (!got) {
      EXPECT_EQ("error: " + got.error().Text(), k.want) << k.name;
      continue;
    }
    // As gives null when the event holds another type. The assertion guards the dereferences
    // below.
    const auto* evt = got->event.As<events::GroupInfo>();
    ASSERT_NE(evt, nullptr) << k.name;
    EXPECT_EQ(evt->JID, Group("1")) << k.name;
    EXPECT_EQ(evt->Notify, "Ann") << k.name;
    ASSERT_TRUE(evt->Sender && evt->SenderPN) << k.name;
    EXPECT_EQ(*evt->Sender, LID("901")) << k.name;
    EXPECT_EQ(*evt->SenderPN, PN("1555")) << k.name;
    EXPECT_EQ(evt->Timestamp.Unix(), 1700000000) << k.name;
    // A change has no redacted phones to report; those come from the create path.
    EXPECT_TRUE(got->redactedPhones.empty()) << k.name;
    EXPECT_EQ(Describe(*evt, got->lidPairs), k.want) << k.name;
  }

  // Without t the header check fails before the children are looked at, so the valid locked
  // element makes no difference.
  Node noTime = Notification({Node{"locked", {}, {}}});
  noTime.Attrs.erase("t");
  auto missing = g.parseGroupNotification(noTime);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "group change doesn't contain required attributes: [didn't find required attribute 't']");
}

// Follows one create notification into its four results: the event, the LID pairs, the redacted
// phones and the cache entry.
TEST_F(GroupsTest, ACreateNotificationYieldsTheJoinedGroupAndCachesIt) {
  auto& c = *MakeClient(service);
  auto& g = Internals(c).groups();
  // The two members differ on purpose. The first has a phone number and a display name, while the
  // second has a phone JID and nothing else.
  Node group{"group", {{"id", S("5")}, {"subject", S("New group")}},
             NodeList{Node{"participant", {{"jid", LID("902")}, {"phone_number", PN("1556")}, {"display_name", S("+1 ***56")}}, {}},
                      Node{"participant", {{"jid", PN("1557")}}, {}}}};
  Node note = Notification({Node{"create", {{"reason", S("invite")}, {"key", S("K1")}, {"type", S("new")}}, NodeList{group}}});
  // Set on the notification and not on the group element, to exercise the fallback in
  // parseGroupCreate. The event and the cache entry are both expected to show it.
  note.Attrs["addressing_mode"] = S("lid");
  auto got = g.parseGroupNotification(note);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto* joined = got->event.As<events::JoinedGroup>();
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->Reason, "invite");
  EXPECT_EQ(joined->CreateKey, "K1");
  EXPECT_EQ(joined->Type, "new");
  ASSERT_TRUE(joined->Sender && joined->SenderPN);
  EXPECT_EQ(*joined->Sender, LID("901"));
  EXPECT_EQ(*joined->SenderPN, PN("1555"));
  EXPECT_EQ(joined->Notify, "Ann");
  EXPECT_EQ(joined->JID, Group("5"));
  EXPECT_EQ(joined->Name, "New group");
  EXPECT_EQ(joined->AddressingMode, "lid");
  ASSERT_EQ(got->lidPairs.size(), 2u);
  EXPECT_EQ(got->lidPairs[0], (store::LIDMapping{LID("902"), PN("1556")}));
  // The second member has no lid attribute. Its slot holds an empty mapping, so the pairs line up
  // with the participants.
  EXPECT_EQ(got->lidPairs[1], store::LIDMapping{});
  // Just the member with a display_name gives an entry, under the JID it is listed by.
  ASSERT_EQ(got->redactedPhones.size(), 1u);
  EXPECT_EQ(got->redactedPhones[0].JID, LID("902"));
  EXPECT_EQ(got->redactedPhones[0].RedactedPhone, "+1 ***56");
  // The client is offline, so a hit here can come just from the cache that parsing filled.
  auto cached = g.getCachedGroupData(ctx_, Group("5"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->AddressingMode, "lid");
  EXPECT_EQ(cached->Members, (std::vector<types::JID>{LID("902"), PN("1557")}));

  struct Bad {
    NodeList create;
    std::string text;
  };
  // Two ways to lack a group: no group element at all, and one without the required id. The second
  // passes the lookup and fails in parseGroupNode, hence the longer message.
  for (const auto& k : std::vector<Bad>{
           {{Node{"create", {}, {}}}, "group create notification didn't contain group info"},
           {{Node{"create", {}, NodeList{Node{"group", {}, {}}}}},
            "failed to parse group info in create notification: [didn't find required attribute 'id']"},
       }) {
    auto bad = g.parseGroupNotification(Notification(k.create));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), k.text);
  }
}

// Covers joins and leaves on a cached group, including a member already present and one that is
// not there, and then a change to a group the cache does not know.
TEST_F(GroupsTest, JoinsAndLeavesEditOnlyCachedGroups) {
  auto& c = *MakeClient(service);
  auto& g = Internals(c).groups();
  types::GroupInfo info;
  info.JID = Group("1");
  for (auto jid : {PN("1"), PN("2"), PN("3")}) {
    types::GroupParticipant member;
    member.JID = jid;
    info.Participants.push_back(member);
  }
  // Puts the group into the cache directly, with members 1, 2 and 3 in that order.
  g.cacheGroupInfo(info, true);
  // Kept as a snapshot, to show below that a later change does not reach data already handed out.
  auto before = g.getCachedGroupData(ctx_, Group("1"));
  ASSERT_TRUE(before.has_value());

  auto p = [](const types::JID& j) { return Node{"participant", {{"jid", j}}, {}}; };
  // Traced from 1,2,3: adding 2 changes nothing and adding 4 gives 1,2,3,4. Removing 1 moves the
  // last member into its slot, giving 4,2,3, and removing 9 finds nothing.
  ASSERT_TRUE(g.parseGroupNotification(Notification({Node{"add", {}, NodeList{p(PN("2")), p(PN("4"))}},
                                                     Node{"remove", {}, NodeList{p(PN("1")), p(PN("9"))}}}))
                  .has_value());
  auto after = g.getCachedGroupData(ctx_, Group("1"));
  ASSERT_TRUE(after.has_value());
  // PN 2 was a member already; PN 1's slot takes the last member.
  EXPECT_EQ(after->Members, (std::vector<types::JID>{PN("4"), PN("2"), PN("3")}));
  // The copy taken before the change is untouched.
  EXPECT_EQ(before->Members, (std::vector<types::JID>{PN("1"), PN("2"), PN("3")}));

  // A group that is not cached stays uncached (a lookup would have to query, and this client is offline).
  Node other = Notification({Node{"add", {}, NodeList{p(PN("5"))}}});
  // Redirects the notification to a group that was not cached. Parsing still has to succeed,
  // because the event does not depend on the cache.
  other.Attrs["from"] = Group("2");
  ASSERT_TRUE(g.parseGroupNotification(other).has_value());
  auto uncached = g.getCachedGroupData(ctx_, Group("2"));
  EXPECT_FALSE(uncached.has_value());
}

// Matches on class as well as id, so an acknowledgement of another kind of stanza with the same id
// does not count.
bool IsAckOf(const Node& n, const std::string& id) {
  return n.Tag == "ack" && Attr(n, "class") == "notification" && Attr(n, "id") == id;
}

// Sends three notifications through a connected client: a create, an add and an announcement
// without its required v_id. The last one cannot be parsed and yields no event, yet it is
// acknowledged like the others.
TEST_F(GroupsTest, TheHandlerStoresWhatANotificationRevealsThenDispatchesIt) {
  auto& c = Connected();
  Node group{"group", {{"id", S("5")}},
             NodeList{Node{"participant", {{"jid", LID("902")}, {"phone_number", PN("1556")}, {"display_name", S("+1 ***56")}}, {}}}};
  ASSERT_TRUE(service.Inject(Notification({Node{"create", {}, NodeList{group}}}, "c1")));
  ASSERT_TRUE(service.Inject(Notification({Node{"add", {}, NodeList{Node{"participant", {{"jid", PN("1557")}, {"lid", LID("903")}}, {}}}}}, "c2")));
  ASSERT_TRUE(service.Inject(Notification({Node{"announcement", {}, {}}}, "c3")));
  // Waiting for the three acknowledgements comes first, so that the counts and store lookups below
  // do not run ahead of the handler.
  for (std::string id : {"c1", "c2", "c3"}) {
    ASSERT_TRUE(service.WaitFor([&](const Node& n) { return IsAckOf(n, id); }).has_value()) << id;
  }
  // Exactly one parse failure is expected, from c3. Eventually polls because the log line may show
  // up later than the acknowledgement.
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Failed to parse group notification:") == 1; }));
  EXPECT_EQ(events_->Count("events.JoinedGroup"), 1);
  // One event, from c2; a second would mean that the unparsable c3 had been dispatched.
  EXPECT_EQ(events_->Count("events.GroupInfo"), 1);
  // The two pairs arrived by different routes, 902 from the create and 903 from the add, and both
  // have to be in the store.
  for (auto [lid, pn] : std::vector<std::pair<types::JID, types::JID>>{{LID("902"), PN("1556")}, {LID("903"), PN("1557")}}) {
    auto got = c.Store->LIDs->GetPNForLID(ctx_, lid);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, pn);
  }
  // The redacted phone is stored under the member's LID, the JID under which the create listed it.
  auto contact = c.Store->Contacts->GetContact(ctx_, LID("902"));
  ASSERT_TRUE(contact.has_value());
  EXPECT_EQ(contact->RedactedPhone, "+1 ***56");
}

TEST_F(GroupsTest, WithSynchronousAcksARejectedGroupEventIsNotAcknowledged) {
  Serve({"w:g2"});
  auto& c = *MakeClient(service);
  c.SynchronousAck = true;
  // The handler reports failure for group changes and success for other events. With
  // SynchronousAck set, that result decides whether the notification is acknowledged.
  c.AddEventHandlerWithSuccessStatus([](const events::Event& e) { return !e.Is<events::GroupInfo>(); });
  ConnectAndLogin(c);
  ASSERT_TRUE(service.Inject(Notification({Node{"locked", {}, {}}}, "rejected")));
  // Fails to parse, so no handler gets to refuse it and it is acknowledged. That makes it a marker
  // for the end of the first notification's handling.
  ASSERT_TRUE(service.Inject(Notification({Node{"announcement", {}, {}}}, "unparsable")));
  // Handled in order on one worker: once the second is acknowledged, the first has had its chance.
  ASSERT_TRUE(service.WaitFor([](const Node& n) { return IsAckOf(n, "unparsable"); }).has_value());
  // A zero timeout suffices, since the marker's acknowledgement has already been seen.
  EXPECT_FALSE(service.WaitFor([](const Node& n) { return IsAckOf(n, "rejected"); }, std::chrono::milliseconds(0)).has_value());
  // The rejected event did reach the handlers, so the missing acknowledgement comes from the
  // refusal and not from a lost notification.
  EXPECT_EQ(events_->Count("events.GroupInfo"), 1);
}

}  // namespace
}  // namespace pellix::testing

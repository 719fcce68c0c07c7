// Reading groups: the group element, the queries against the scripted service with their error mapping, what a
// fetch leaves in the SQLite store, and the group cache under concurrent senders and a racing notification.
#include <atomic>
#include <thread>

#include "pellix/groups/group_test_fixture.h"
#include "pellix/groups/groups.h"
#include "pellix/usync/users.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using S = std::string;

// A group as the server describes it, every attribute and child kind present.
Node FullGroup(std::string id = "120363001") {
  // The three participants cover three ways of naming a member: a phone number with a separate
  // LID, a LID with a separate phone number, and a LID alone. The last child, "mystery", is there
  // to be unknown to the parser. The id can be changed so that one test can hold several groups.
  return Node{"group",
              {{"id", id},
               {"creator", PN("1555")},
               {"creator_pn", PN("1555")},
               {"subject", S("Team")},
               {"s_t", S("1700000000")},
               {"s_o", LID("901")},
               {"s_o_pn", PN("1555")},
               {"creation", S("1690000000")},
               {"creator_country_code", S("US")},
               {"a_v_id", S("av1")},
               {"p_v_id", S("pv1")},
               {"size", S("3")},
               {"addressing_mode", S("lid")}},
              NodeList{
                  Node{"participant", {{"jid", PN("1555")}, {"type", S("superadmin")}, {"lid", LID("901")}}, {}},
                  Node{"participant",
                       {{"jid", LID("902")},
                        {"type", S("admin")},
                        {"phone_number", PN("1556")},
                        {"display_name", S("+1 555 **56")}},
                       {}},
                  Node{"participant", {{"jid", LID("903")}, {"type", S("member")}}, {}},
                  Node{"description",
                       {{"id", S("T1")}, {"participant", LID("901")}, {"participant_pn", PN("1555")}, {"t", S("1700000001")}},
                       NodeList{Node{"body", {}, ToBytes("About us")}}},
                  Node{"announcement", {}, {}},
                  Node{"locked", {}, {}},
                  Node{"ephemeral", {{"expiration", S("86400")}}, {}},
                  Node{"member_add_mode", {}, ToBytes("admin_add")},
                  Node{"default_sub_group", {}, {}},
                  Node{"linked_parent", {{"jid", Group("999")}}, {}},
                  Node{"parent", {{"default_membership_approval_mode", S("request_required")}}, {}},
                  Node{"incognito", {}, {}},
                  Node{"membership_approval_mode", {}, {}},
                  Node{"suspended", {}, {}},
                  Node{"mystery", {}, {}},
              }};
}

// The expected JID is fixed, so this fits FullGroup() with its default id. A failing ASSERT in
// here ends this helper but not the test that called it.
void ExpectFullGroup(const types::GroupInfo& g) {
  EXPECT_EQ(g.JID, Group("120363001"));
  EXPECT_EQ(g.OwnerJID, PN("1555"));
  EXPECT_EQ(g.OwnerPN, PN("1555"));
  EXPECT_EQ(g.Name, "Team");
  EXPECT_EQ(g.NameSetAt.Unix(), 1700000000);
  EXPECT_EQ(g.NameSetBy, LID("901"));
  EXPECT_EQ(g.NameSetByPN, PN("1555"));
  EXPECT_EQ(g.GroupCreated.Unix(), 1690000000);
  EXPECT_EQ(g.CreatorCountryCode, "US");
  EXPECT_EQ(g.AnnounceVersionID, "av1");
  EXPECT_EQ(g.ParticipantVersionID, "pv1");
  EXPECT_EQ(g.ParticipantCount, 3);
  EXPECT_EQ(g.AddressingMode, "lid");
  EXPECT_EQ(g.Topic, "About us");
  EXPECT_EQ(g.TopicID, "T1");
  EXPECT_EQ(g.TopicSetBy, LID("901"));
  EXPECT_EQ(g.TopicSetByPN, PN("1555"));
  EXPECT_EQ(g.TopicSetAt.Unix(), 1700000001);
  EXPECT_FALSE(g.TopicDeleted);
  EXPECT_TRUE(g.IsAnnounce);
  EXPECT_TRUE(g.IsLocked);
  EXPECT_TRUE(g.IsEphemeral);
  EXPECT_EQ(g.DisappearingTimer, 86400u);
  EXPECT_EQ(g.MemberAddMode, "admin_add");
  EXPECT_TRUE(g.IsDefaultSubGroup);
  EXPECT_EQ(g.LinkedParentJID, Group("999"));
  EXPECT_TRUE(g.IsParent);
  EXPECT_EQ(g.DefaultMembershipApprovalMode, "request_required");
  EXPECT_TRUE(g.IsIncognito);
  EXPECT_TRUE(g.IsJoinApprovalRequired);
  EXPECT_TRUE(g.Suspended);
  // This must stop the helper on a wrong size, because the lines below index the list without a
  // check.
  ASSERT_EQ(g.Participants.size(), 3u);
  const auto& p = g.Participants;
  EXPECT_EQ(p[0].JID, PN("1555"));
  // With a phone number as its JID, the member's PhoneNumber is taken from "jid" and its LID from
  // the "lid" attribute.
  EXPECT_EQ(p[0].PhoneNumber, PN("1555"));
  EXPECT_EQ(p[0].LID, LID("901"));
  // The single type "superadmin" sets both flags, while "admin" below sets just the first.
  EXPECT_TRUE(p[0].IsAdmin && p[0].IsSuperAdmin);
  EXPECT_EQ(p[1].JID, LID("902"));
  // This is the reverse of the first member: the JID is itself a LID, so it fills LID, and
  // "phone_number" fills PhoneNumber.
  EXPECT_EQ(p[1].LID, LID("902"));
  EXPECT_EQ(p[1].PhoneNumber, PN("1556"));
  EXPECT_TRUE(p[1].IsAdmin);
  EXPECT_FALSE(p[1].IsSuperAdmin);
  EXPECT_EQ(p[1].DisplayName, "+1 555 **56");
  EXPECT_EQ(p[2].LID, LID("903"));
  // Nothing in this participant names a phone number, so the field stays empty and no error is
  // raised.
  EXPECT_TRUE(p[2].PhoneNumber.IsEmpty());
  EXPECT_FALSE(p[2].IsAdmin || p[2].IsSuperAdmin);
}

TEST(StripURLPrefix, CutsTheKnownPrefixAndAQueryAfterTheFirstCharacter) {
  struct Case {
    std::string in, want;
  };
  // The query is cut only after a prefix matched, and only when something stands before the "?".
  // So "/?abc" after the host leaves "?abc", and a bare "AbCd123?x=1" is kept whole. The http form
  // does not match the https prefix and comes back untouched.
  for (const auto& k : std::vector<Case>{
           {"https://chat.whatsapp.com/AbCd123?utm=x&y=z", "AbCd123"},
           {"https://chat.whatsapp.com/AbCd123", "AbCd123"},
           {"https://chat.whatsapp.com/", ""},
           {"https://chat.whatsapp.com/?abc", "?abc"},
           {"AbCd123?x=1", "AbCd123?x=1"},
           {"http://chat.whatsapp.com/AbCd", "http://chat.whatsapp.com/AbCd"},
       }) {
    EXPECT_EQ(usync::stripURLPrefix(k.in, {std::string(groups::InviteLinkPrefix)}), k.want) << k.in;
  }
  // Every prefix in the list gets its chance: "a/" does not match, "b/" does and leaves "x?q", and
  // the query cut then gives "x".
  EXPECT_EQ(usync::stripURLPrefix("b/x?q", {"a/", "b/"}), "x");
}

TEST_F(GroupsTest, AGroupElementIsReadWholeAndItsFaultsAreLoggedOrReturned) {
  auto& c = *MakeClient(service);
  auto& g = Internals(c).groups();
  auto full = g.parseGroupNode(FullGroup());
  // The streamed text is evaluated only when the check fails, which is exactly when err holds a
  // value, so reading it here is sound.
  EXPECT_FALSE(full.err.has_value()) << full.err->Text();
  ExpectFullGroup(full.value);
  // An unknown child costs one log line and no error, so a new kind of element from the server
  // does not make the group unreadable.
  EXPECT_EQ(lines_->Count("Unknown element in group node 120363001@g.us: <mystery/>"), 1);

  // Without "id": the group server with an empty user, and the error with it.
  auto noID = g.parseGroupNode(Node{"group", {{"subject", S("x")}}, {}});
  ASSERT_TRUE(noID.err.has_value());
  EXPECT_EQ(noID.err->Text(), "[didn't find required attribute 'id']");
  EXPECT_EQ(noID.value.JID, Group(""));
  // The name is read although the id is missing: the parser goes on after an attribute error and
  // returns what it found along with the error.
  EXPECT_EQ(noID.value.Name, "x");

  // Faults inside children are only logged; a description without body sets nothing; add requests are read only
  // for a participant with an error.
  auto soft = g.parseGroupNode(Node{
      "group", {{"id", S("7")}},
      NodeList{Node{"ephemeral", {}, {}},
               Node{"description", {{"id", S("T9")}, {"t", S("5")}}, {}},
               Node{"participant", {{"jid", PN("1")}, {"error", S("403")}},
                    NodeList{Node{"add_request", {{"code", S("AR1")}, {"expiration", S("1800000000")}}, {}}}},
               Node{"participant", {{"jid", PN("2")}},
                    NodeList{Node{"add_request", {{"code", S("AR2")}, {"expiration", S("1800000000")}}, {}}}},
               Node{"participant", {{"jid", types::NewJID("x", types::GroupServer)}, {"lid", LID("5")}}, {}}}});
  EXPECT_FALSE(soft.err.has_value());
  // The presence of the element sets the flag, and the missing expiration leaves the timer at
  // zero. The two fields can therefore disagree.
  EXPECT_TRUE(soft.value.IsEphemeral);
  EXPECT_EQ(soft.value.DisappearingTimer, 0u);
  EXPECT_EQ(lines_->Count("Possibly failed to parse ephemeral element in group node: [didn't find required "
                          "attribute 'expiration']"),
            1);
  // The id "T9" and the time 5 were present in the description, yet both are dropped because there
  // is no body.
  EXPECT_EQ(soft.value.TopicID, "");
  EXPECT_TRUE(soft.value.TopicSetAt.IsZero());
  ASSERT_EQ(soft.value.Participants.size(), 3u);
  // ASSERT is needed because the checks below dereference the pointer.
  ASSERT_NE(soft.value.Participants[0].AddRequest, nullptr);
  EXPECT_EQ(soft.value.Participants[0].Error, 403);
  EXPECT_EQ(soft.value.Participants[0].AddRequest->Code, "AR1");
  EXPECT_EQ(soft.value.Participants[0].AddRequest->Expiration.Unix(), 1800000000);
  // The second participant carries the same kind of add_request but no "error" attribute, so the
  // request is ignored and the pointer stays null.
  EXPECT_EQ(soft.value.Participants[1].AddRequest, nullptr);
  // A JID on the group server is neither a phone number nor a LID. Both fields stay empty, even
  // though this participant has an explicit "lid" of 5.
  EXPECT_TRUE(soft.value.Participants[2].LID.IsEmpty() && soft.value.Participants[2].PhoneNumber.IsEmpty());
}

TEST_F(GroupsTest, CommunityAnnouncementNeedsBothAnnouncementAndDefaultSubGroup) {
  auto& c = *MakeClient(service);
  auto& g = Internals(c).groups();
  struct Case {
    bool announce, defaultSub, want;
  };
  // Each case gets a group of its own, "1" to "4", so a case cannot read the entry an earlier one
  // left in the cache.
  int n = 0;
  for (auto k : std::vector<Case>{{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}}) {
    types::GroupInfo info;
    info.JID = Group(std::to_string(++n));
    info.IsAnnounce = k.announce;
    info.IsDefaultSubGroup = k.defaultSub;
    // No cache lock is held here, so true lets cacheGroupInfo take it. The returned rows are of no
    // interest to this test.
    g.cacheGroupInfo(info, true);
    // The entry was filled just above, so this read is answered from the cache, and no reply is
    // scripted for a query.
    auto cached = g.getCachedGroupData(ctx_, info.JID);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->CommunityAnnouncementGroup, k.want) << k.announce << k.defaultSub;
  }
}

TEST_F(GroupsTest, GroupInfoIsFetchedCachedAndItsMembersLandInTheStore) {
  auto& c = Connected();
  Reply(NodeList{FullGroup()});
  auto info = c.GetGroupInfo(ctx_, Group("120363001"));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ExpectFullGroup(*info);
  auto req = OnlyRequest();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(Attr(*req, "xmlns"), "w:g2");
  EXPECT_EQ(Attr(*req, "type"), "get");
  EXPECT_EQ(Attr(*req, "to"), "120363001@g.us");
  EXPECT_EQ(FirstChild(*req), R"(<query request="interactive"/>)");

  // The two pairs come from opposite forms: 901 from the "lid" beside a phone number JID, 902 from
  // the "phone_number" beside a LID JID. Member 903 has no phone number, so there is no pair to
  // look for.
  auto pn901 = c.Store->LIDs->GetPNForLID(ctx_, LID("901"));
  auto pn902 = c.Store->LIDs->GetPNForLID(ctx_, LID("902"));
  ASSERT_TRUE(pn901.has_value() && pn902.has_value());
  EXPECT_EQ(*pn901, PN("1555"));
  EXPECT_EQ(*pn902, PN("1556"));
  // The display name "+1 555 **56" of participant 902 is stored as the redacted phone of the
  // contact under its LID.
  auto contact = c.Store->Contacts->GetContact(ctx_, LID("902"));
  ASSERT_TRUE(contact.has_value());
  EXPECT_EQ(contact->RedactedPhone, "+1 555 **56");
  // Store failures do not reach the caller of GetGroupInfo, so the log is the place where one
  // would show.
  EXPECT_EQ(lines_->Count("Failed to store"), 0);

  // The cache answers the next send without a query.
  auto cached = Internals(c).groups().getCachedGroupData(ctx_, Group("120363001"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->AddressingMode, "lid");
  EXPECT_TRUE(cached->CommunityAnnouncementGroup);
  // Members keep the JID from each participant's "jid" attribute, in the order received. The first
  // one stays a phone number although its LID is known and the group's addressing mode is "lid".
  EXPECT_EQ(cached->Members, (std::vector<types::JID>{PN("1555"), LID("902"), LID("903")}));
  EXPECT_EQ(Requests().size(), 1u);
  // A dropped entry is fetched again.
  Internals(c).groups().deleteCachedGroupData(Group("120363001"));
  ASSERT_TRUE(Internals(c).groups().getCachedGroupData(ctx_, Group("120363001")).has_value());
  // One request came from GetGroupInfo and one from the read after the delete. The reply set at
  // the start answered both.
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_TRUE(service.Problems().empty());
}

TEST_F(GroupsTest, AGroupWithAttributeErrorsIsNeitherCachedNorStored) {
  auto& c = Connected();
  Node bad = FullGroup();
  // Everything but the id is left in place, members included, so an empty store afterwards is due
  // to the error and not to missing data.
  bad.Attrs.erase("id");
  Reply(NodeList{bad});
  auto info = c.GetGroupInfo(ctx_, Group("120363001"));
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "[didn't find required attribute 'id']");
  auto pn = c.Store->LIDs->GetPNForLID(ctx_, LID("902"));
  // A LID without a pair is a successful lookup with an empty JID, not an error. That is why the
  // result is checked first and its emptiness after.
  ASSERT_TRUE(pn.has_value());
  EXPECT_TRUE(pn->IsEmpty());
}

TEST_F(GroupsTest, JoinedGroupsAreListedCachedAndStoredEvenWhenOneIsFaulty) {
  auto& c = Connected();
  // The id is erased again on the next line, so "5" appears nowhere in the reply.
  Node noID = FullGroup("5");
  noID.Attrs.erase("id");
  Reply(NodeList{Node{"groups", {}, NodeList{FullGroup(), Node{"note", {}, {}}, noID}}});
  auto list = c.GetJoinedGroups(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // The reply has three children: a good group, a note and a group without an id. The note is
  // skipped and the faulty group is kept, which makes two.
  ASSERT_EQ(list->size(), 2u);
  ExpectFullGroup((*list)[0]);
  EXPECT_EQ((*list)[1].JID, Group(""));
  EXPECT_EQ(lines_->Count("Unexpected child in group list response: <note/>"), 1);
  // A JID with an empty user prints as its server alone, hence "group g.us" in the line.
  EXPECT_EQ(lines_->Count("Error parsing group g.us: [didn't find required attribute 'id']"), 1);
  auto req = OnlyRequest();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(Attr(*req, "to"), "g.us");
  EXPECT_EQ(Attr(*req, "type"), "get");
  EXPECT_EQ(FirstChild(*req), "<participating><participants/><description/></participating>");
  auto pn = c.Store->LIDs->GetPNForLID(ctx_, LID("902"));
  ASSERT_TRUE(pn.has_value());
  // The rows are written after the loop over the groups, so this also shows that the faulty group
  // did not stop the write.
  EXPECT_EQ(*pn, PN("1556"));
  // Both are cached, the faulty one too.
  ASSERT_TRUE(Internals(c).groups().getCachedGroupData(ctx_, Group("120363001")).has_value());
  ASSERT_TRUE(Internals(c).groups().getCachedGroupData(ctx_, Group("")).has_value());
  // The count is still the one list query, so both reads above were answered from the cache. A
  // missing entry would have caused a second request.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(GroupsTest, InvitationQueriesSendTheCodeAndCacheNothing) {
  auto& c = Connected();
  Reply(NodeList{FullGroup()});
  struct Case {
    std::string name;
    std::function<groups::Partial<types::GroupInfo>()> call;
    std::string to, child;
  };
  // The expected text has the attributes in alphabetical order, admin before code before
  // expiration, although the query sets them in another order. The two link cases differ in their
  // input alone: the full link loses "?x=1" and the bare code keeps it.
  std::vector<Case> cases = {
      {"from invite", [&] { return c.GetGroupInfoFromInvite(ctx_, Group("120363001"), PN("1777"), "INV", 1800000000); },
       "120363001@g.us", R"(<query><add_request admin="1777@s.whatsapp.net" code="INV" expiration="1800000000"/></query>)"},
      {"from full link", [&] { return c.GetGroupInfoFromLink(ctx_, "https://chat.whatsapp.com/CoDe9?x=1"); }, "g.us",
       R"(<invite code="CoDe9"/>)"},
      {"from bare code", [&] { return c.GetGroupInfoFromLink(ctx_, "CoDe9?x=1"); }, "g.us",
       R"(<invite code="CoDe9?x=1"/>)"},
  };
  for (auto& k : cases) {
    // OnlyRequest looks for a single request, so what the previous case sent has to go first.
    ClearRequests();
    auto got = k.call();
    ASSERT_TRUE(got.ok()) << k.name << ": " << got.err->Text();
    EXPECT_EQ(got.value.Name, "Team") << k.name;
    auto req = OnlyRequest();
    ASSERT_TRUE(req.has_value()) << k.name;
    EXPECT_EQ(Attr(*req, "type"), "get") << k.name;
    EXPECT_EQ(Attr(*req, "to"), k.to) << k.name;
    EXPECT_EQ(FirstChild(*req), k.child) << k.name;
  }
  // By now the same full group has been read three times, and the pair for 902 is still absent, so
  // none of the three calls wrote to the store.
  auto pn = c.Store->LIDs->GetPNForLID(ctx_, LID("902"));
  ASSERT_TRUE(pn.has_value());
  EXPECT_TRUE(pn->IsEmpty());
}

TEST_F(GroupsTest, ServerErrorsBecomeReadableErrorsThatKeepTheServerCode) {
  auto& c = Connected();
  const auto g = Group("1");
  using Call = std::function<std::optional<base::Error>()>;
  // The calls report errors in two ways: a Partial has an err member, a Result has has_value() and
  // error(). The choice is made at compile time, because the branch not taken would not compile
  // for the other type.
  auto err = [](auto r) -> std::optional<base::Error> {
    if constexpr (requires { r.err; }) {
      return r.err;
    } else {
      return r.has_value() ? std::nullopt : std::optional<base::Error>(r.error());
    }
  };
  struct Case {
    std::string name;
    Call call;
    int code;
    const base::Error* human;  // null: the server's error unchanged
  };
  Call info = [&] { return err(c.GetGroupInfo(ctx_, g)); };
  Call link = [&] { return err(c.GetGroupInfoFromLink(ctx_, "C")); };
  Call join = [&] { return err(c.JoinGroupWithLink(ctx_, "C")); };
  Call invite = [&] { return err(c.GetGroupInviteLink(ctx_, g, false)); };
  Call photo = [&] { return err(c.SetGroupPhoto(ctx_, g, ToBytes("img"))); };
  // The same status can mean different things to different calls. A 404 becomes ErrGroupNotFound
  // for info and invite but stays raw for link, and a 403 is translated for info and invite but
  // not for photo. The null rows keep a translation from spreading to a call that should not have
  // it.
  std::vector<Case> cases = {
      {"info 404", info, 404, &ErrGroupNotFound},      {"info 403", info, 403, &ErrNotInGroup},
      {"info 500", info, 500, nullptr},                {"link 410", link, 410, &ErrInviteLinkRevoked},
      {"link 406", link, 406, &ErrInviteLinkInvalid},  {"link 404", link, 404, nullptr},
      {"join 410", join, 410, &ErrInviteLinkRevoked},  {"join 406", join, 406, &ErrInviteLinkInvalid},
      {"invite 401", invite, 401, &ErrGroupInviteLinkUnauthorized},
      {"invite 404", invite, 404, &ErrGroupNotFound},  {"invite 403", invite, 403, &ErrNotInGroup},
      {"photo 406", photo, 406, &ErrInvalidImageFormat}, {"photo 403", photo, 403, nullptr},
  };
  for (auto& k : cases) {
    // The script holds its own copy of the code and answers each request with that status and no
    // content.
    SetScript([code = k.code](const Node&) { return Answer{{}, code}; });
    auto e = k.call();
    ASSERT_TRUE(e.has_value()) << k.name;
    // The server's error must be found in both kinds of row, translated or not, so callers can
    // still read the numeric code behind a readable error.
    const auto* iq = e->As<IQError>();
    ASSERT_NE(iq, nullptr) << k.name;
    EXPECT_EQ(iq->Code, k.code) << k.name;
    if (k.human != nullptr) {
      // Is shows that the error can be matched, and Text shows that the message is the readable
      // one alone, without the server's status added.
      EXPECT_TRUE(e->Is(*k.human)) << k.name;
      EXPECT_EQ(e->Text(), k.human->Text()) << k.name;
    } else {
      EXPECT_EQ(e->Text(), fmt::format("info query returned status {}: {}", k.code, ErrorText(k.code))) << k.name;
    }
  }
  // Answers without the element they must carry.
  Reply(NodeList{Node{"other", {}, {}}});
  struct Missing {
    Call call;
    std::string text;
  };
  // All five calls get the same answer, a lone <other/>, so the text differs by call alone. It
  // names the element that was expected and the query that missed it.
  for (const auto& k : std::vector<Missing>{
           {info, "missing <group> element in response to group info query"},
           {[&] { return err(c.GetJoinedGroups(ctx_)); }, "missing <groups> element in response to group list query"},
           {[&] { return err(c.GetGroupInfoFromInvite(ctx_, g, PN("2"), "C", 1)); },
            "missing <group> element in response to invite group info query"},
           {link, "missing <group> element in response to group link info query"},
           {join, "missing <group> element in response to group link join query"},
       }) {
    auto e = k.call();
    ASSERT_TRUE(e.has_value()) << k.text;
    EXPECT_EQ(e->Text(), k.text);
    // The type is checked as well as the text, so callers can recognise this failure without
    // comparing strings.
    ASSERT_NE(e->As<ElementMissingError>(), nullptr) << k.text;
  }
}

// Senders of one uncached group make one query between them, and a join announced while that query is out lands
// in the entry it fills.
TEST_F(GroupsTest, ConcurrentSendersFetchOnceAndARacingJoinLandsInTheFetchedEntry) {
  auto& c = Connected();
  constexpr int kSenders = 8;
  // Counts the senders that have begun, so that the script can hold back its answer until all
  // eight are running.
  std::atomic<int> started{0};
  SetScript([&](const Node&) {
    // If the answer came at once, the first sender could fill the cache before the others had
    // started, and the test would show nothing about waiting senders.
    testkit::Eventually([&] { return started.load() == kSenders; });
    // The join is on the wire before the answer, while the fetch holds the cache.
    Node join{"notification",
              {{"id", S("n1")}, {"type", S("w:gp2")}, {"from", Group("120363001")}, {"t", S("1700000002")},
               {"participant", LID("901")}},
              NodeList{Node{"add", {}, NodeList{Node{"participant", {{"jid", LID("904")}, {"phone_number", PN("1557")}}, {}}}}}};
    return Answer{NodeList{FullGroup()}, 0, {join}};
  });
  std::vector<std::thread> senders;
  // The outer vector gets its full size up front, so each thread writes to its own slot and needs
  // no lock.
  std::vector<std::vector<types::JID>> seen(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    senders.emplace_back([&, i] {
      ++started;
      auto r = Internals(c).groups().getCachedGroupData(ctx_, Group("120363001"));
      // A failed read leaves the slot empty. An empty list equals neither expected list, so the
      // comparison after the joins reports it in the main thread.
      if (r) seen[i] = r->Members;
    });
  }
  // All threads must have ended before their slots are read and before ctx_ and the locals they
  // refer to can go away.
  for (auto& t : senders) t.join();
  // Eight senders and one request: the seven others waited for the first fetch, or found its
  // entry, instead of asking for themselves.
  EXPECT_EQ(Requests().size(), 1u);
  const std::vector<types::JID> fetched{PN("1555"), LID("902"), LID("903")};
  const std::vector<types::JID> joined{PN("1555"), LID("902"), LID("903"), LID("904")};
  // A sender still on its way to the cache when the answer came reads the entry after the join landed in it.
  for (const auto& members : seen) EXPECT_TRUE(members == fetched || members == joined) << members.size();
  // The senders can finish before the notification has been handled, so the test waits for its
  // event before it reads the final member list.
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.GroupInfo") == 1; }));
  auto cached = Internals(c).groups().getCachedGroupData(ctx_, Group("120363001"));
  ASSERT_TRUE(cached.has_value());
  // Here the list with 904 is required, not merely allowed. Had the join been handled before the
  // fetch filled the entry and then been overwritten, 904 would be absent.
  EXPECT_EQ(cached->Members, joined);
  // The pair for 904 appears in the notification and not in the fetched group, so finding it shows
  // that a join also feeds the LID store.
  auto pn = c.Store->LIDs->GetPNForLID(ctx_, LID("904"));
  ASSERT_TRUE(pn.has_value());
  EXPECT_EQ(*pn, PN("1557"));
}

}  // namespace
}  // namespace pellix::testing

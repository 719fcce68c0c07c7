// Group management against the scripted service: for every operation the element the service receives, and what
// the operation makes of the answer.
#include <fmt/format.h>

#include <regex>

#include "pellix/groups/group_test_fixture.h"
#include "pellix/groups/groups.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using S = std::string;

// Turns a status into one string, so a table row can state success or failure as a plain expected
// text and a mismatch prints the actual error.
std::string Summary(const base::Status& s) { return s ? "ok" : "error: " + s.error().Text(); }
// Callers must spell out T, as in Summary<std::string>(...), because it can't be deduced from a
// lambda passed for the std::function parameter. The show function runs only on success, so it
// never has to deal with an error.
template <class T>
std::string Summary(const base::Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : "error: " + r.error().Text();
}
std::string Participants(const std::vector<types::GroupParticipant>& ps) {
  std::string out;
  for (const auto& p : ps) {
    out += fmt::format("[{} err={}", p.JID.String(), p.Error);
    if (p.AddRequest) out += fmt::format(" req={}@{}", p.AddRequest->Code, p.AddRequest->Expiration.Unix());
    out += "]";
  }
  return out;
}
// Joins the JIDs with commas in the order received, so the expected text also pins the order. An
// empty list gives an empty string.
std::string JIDs(const std::vector<types::JID>& jids) {
  std::string out;
  for (const auto& j : jids) out += (out.empty() ? "" : ",") + j.String();
  return out;
}

// One row of the table: the scripted answer, the operation, its expected outcome as text, and the
// expected type, addressee and first child of the request. Rows are filled by position, so the
// order of the fields must stay as it is. The operation is a function because it may run only
// after its answer is in place.
struct Case {
  std::string name;
  binary::Value answer;
  std::function<std::string()> call;
  std::string result;
  std::string type, to, child;
};

// Adds a table runner to the group fixture. Each row is expected to cause exactly one request;
// operations that send more, or need other attributes checked, have their own tests below.
class GroupManagementTest : public GroupsTest {
 protected:
  void Run(const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      // Drops what the row before sent; otherwise OnlyRequest would see several requests from the
      // second row on.
      ClearRequests();
      // The answer has to be scripted before the call, which waits for it and returns the parsed
      // result.
      Reply(k.answer);
      // The outcome is compared before the request, and without stopping, so a wrong result still
      // lets the request be checked.
      EXPECT_EQ(k.call(), k.result) << k.name;
      auto req = OnlyRequest();
      // Stops here because the lines below dereference the request. A fatal assertion leaves only
      // this function: the remaining rows are skipped, but the calling test goes on after Run.
      ASSERT_TRUE(req.has_value()) << k.name << ": " << Requests().size() << " requests";
      EXPECT_EQ(Attr(*req, "type"), k.type) << k.name;
      EXPECT_EQ(Attr(*req, "to"), k.to) << k.name;
      EXPECT_EQ(FirstChild(*req), k.child) << k.name;
    }
    // Checked once for the whole table, so a problem noted by the service isn't tied to a row
    // name.
    EXPECT_TRUE(service.Problems().empty());
  }
};

// Covers the operations that take a single request. Requests are compared as serialized text, so
// the order of child elements matters as well as their content.
TEST_F(GroupManagementTest, EachOperationSendsItsElementAndReadsItsAnswer) {
  auto& c = Connected();
  // This pair must be stored before the table runs: it is where the create and add rows get
  // phone_number 1556 for the LID 902.
  ASSERT_TRUE(c.Store->LIDs->PutLIDMapping(ctx_, LID("902"), PN("1556")).has_value());
  const auto g = Group("120363001");
  const std::string to = "120363001@g.us";
  // The answer lists one participant although the full request names two, so the expected "Team 1"
  // shows that the returned group is read from the answer and not copied from the request.
  Node created{"group", {{"id", S("120363009")}, {"subject", S("Team")}},
               NodeList{Node{"participant", {{"jid", PN("1555")}, {"type", S("superadmin")}}, {}}}};
  auto showGroup = [](const groups::Partial<types::GroupInfo>& p) {
    return p.ok() ? fmt::format("{} {} {}", p.value.JID.String(), p.value.Name, p.value.Participants.size())
                  : "error: " + p.err->Text();
  };

  // Sets every option the first row expects to see. The row with an empty request shows what is
  // sent regardless: the add mode, the ephemeral element and the approval mode.
  groups::ReqCreateGroup full;
  full.Name = "Team";
  full.Participants = {types::JID{"1555", 0, 3, 0, S(types::DefaultUserServer)}, LID("902")};
  full.MemberAddMode = types::GroupMemberAddModeAdmin;
  full.LinkedParentJID = Group("999");
  full.IsLocked = true;
  full.IsAnnounce = true;
  full.IsEphemeral = true;
  // A nonzero timer is sent together with a trigger attribute. The rows that leave it unset expect
  // expiration 0 and no trigger.
  full.DisappearingTimer = 604800;
  full.IsJoinApprovalRequired = true;
  // Both IsParent and a linked parent are set on purpose: the expected element has the parent
  // child but no linked_parent, so being a community wins over being linked to one.
  groups::ReqCreateGroup parent;
  parent.IsParent = true;
  parent.LinkedParentJID = Group("999");

  // The lambdas capture the locals above by reference and run later, inside Run, so the client,
  // the group and the two create requests must stay in scope until then. An empty answer stands
  // for operations that read nothing from the reply.
  std::vector<Case> cases = {
      {"create with everything", NodeList{created}, [&] { return showGroup(c.CreateGroup(ctx_, full)); },
       "120363009@g.us Team 1", "set", "g.us",
       R"(<create subject="Team"><participant jid="1555@s.whatsapp.net"/>)"
       R"(<participant jid="902@lid" phone_number="1556@s.whatsapp.net"/>)"
       R"(<member_add_mode>admin_add</member_add_mode><linked_parent jid="999@g.us"/><locked/><announcement/>)"
       R"(<ephemeral expiration="604800" trigger="1"/>)"
       R"(<membership_approval_mode><group_join state="on"/></membership_approval_mode></create>)"},
      {"create with nothing", NodeList{created}, [&] { return showGroup(c.CreateGroup(ctx_, {})); },
       "120363009@g.us Team 1", "set", "g.us",
       R"(<create><member_add_mode>all_member_add</member_add_mode><ephemeral expiration="0"/>)"
       R"(<membership_approval_mode><group_join state="off"/></membership_approval_mode></create>)"},
      {"create a community", NodeList{Node{"other", {}, {}}}, [&] { return showGroup(c.CreateGroup(ctx_, parent)); },
       "error: missing <group> element in response to create group query", "set", "g.us",
       R"(<create><member_add_mode>all_member_add</member_add_mode>)"
       R"(<parent default_membership_approval_mode="request_required"/><ephemeral expiration="0"/>)"
       R"(<membership_approval_mode><group_join state="off"/></membership_approval_mode></create>)"},
      {"leave", {}, [&] { return Summary(c.LeaveGroup(ctx_, g)); }, "ok", "set", "g.us",
       R"(<leave><group id="120363001@g.us"/></leave>)"},
      {"add",
       NodeList{Node{"add", {},
                     NodeList{Node{"participant", {{"jid", LID("902")}}, {}},
                              Node{"participant", {{"jid", PN("1557")}, {"error", S("403")}},
                                   NodeList{Node{"add_request", {{"code", S("AR")}, {"expiration", S("1800000000")}}, {}}}}}}},
       [&] {
         // Mixes one accepted and one refused member: the 403 for 1557 stays in that member's
         // entry, and the call as a whole succeeds.
         return Summary<std::vector<types::GroupParticipant>>(
             c.UpdateGroupParticipants(ctx_, g, {LID("902"), PN("1557")}, groups::ParticipantChangeAdd), Participants);
       },
       "[902@lid err=0][1557@s.whatsapp.net err=403 req=AR@1800000000]", "set", to,
       R"(<add><participant jid="902@lid" phone_number="1556@s.whatsapp.net"/><participant jid="1557@s.whatsapp.net"/></add>)"},
      {"remove looks nothing up", NodeList{Node{"remove", {}, NodeList{Node{"participant", {{"jid", LID("902")}}, {}}}}},
       [&] {
         // Uses the same LID as the add row, whose phone number is in the store. Its absence from
         // the expected element shows that removal skips the lookup.
         return Summary<std::vector<types::GroupParticipant>>(
             c.UpdateGroupParticipants(ctx_, g, {LID("902")}, groups::ParticipantChangeRemove), Participants);
       },
       "[902@lid err=0]", "set", to, R"(<remove><participant jid="902@lid"/></remove>)"},
      {"promote without its answer", NodeList{Node{"demote", {}, {}}},
       [&] {
         // The service answers with a demote element to a promote request, so the reader must look
         // for the action it sent and not take whatever child comes first.
         return Summary<std::vector<types::GroupParticipant>>(
             c.UpdateGroupParticipants(ctx_, g, {PN("1557")}, groups::ParticipantChangePromote), Participants);
       },
       "error: missing <promote> element in response to group participants update", "set", to,
       R"(<promote><participant jid="1557@s.whatsapp.net"/></promote>)"},
      {"join requests",
       NodeList{Node{"membership_approval_requests", {},
                     NodeList{Node{"membership_approval_request", {{"jid", PN("1558")}, {"request_time", S("1700000000")}}, {}},
                              Node{"membership_approval_request", {}, {}}, Node{"other", {}, {}}}}},
       [&] {
         // The answer holds a full entry, one without attributes and one with a foreign tag. The
         // bare entry is kept with an empty JID and a zero time, and the foreign one is skipped,
         // so two entries are expected.
         return Summary<std::vector<types::GroupParticipantRequest>>(
             c.GetGroupRequestParticipants(ctx_, g), [](const auto& rs) {
               std::string out;
               // The expected text for the bare entry computes base::Time{}.Unix() instead of
               // spelling out a number, so it follows whatever the zero time converts to.
               for (const auto& r : rs) out += fmt::format("[{}@{}]", r.JID.String(), r.RequestedAt.Unix());
               return out;
             });
       },
       fmt::format("[1558@s.whatsapp.net@1700000000][@{}]", base::Time{}.Unix()), "get", to,
       "<membership_approval_requests/>"},
      {"approve requests",
       NodeList{Node{"membership_requests_action", {},
                     NodeList{Node{"approve", {}, NodeList{Node{"participant", {{"jid", PN("1558")}}, {}}}}}}},
       [&] {
         // The participants sit two levels deep here, under the action inside
         // membership_requests_action.
         return Summary<std::vector<types::GroupParticipant>>(
             c.UpdateGroupRequestParticipants(ctx_, g, {PN("1558")}, "approve"), Participants);
       },
       "[1558@s.whatsapp.net err=0]", "set", to,
       R"(<membership_requests_action><approve><participant jid="1558@s.whatsapp.net"/></approve></membership_requests_action>)"},
      {"reject requests without the action in the answer", NodeList{Node{"membership_requests_action", {}, {}}},
       [&] {
         // The outer element is present but empty, so this reaches the second check, and the error
         // names the missing action rather than the wrapper.
         return Summary<std::vector<types::GroupParticipant>>(
             c.UpdateGroupRequestParticipants(ctx_, g, {PN("1558")}, "reject"), Participants);
       },
       "error: missing <reject> element in response to group request participants update", "set", to,
       R"(<membership_requests_action><reject><participant jid="1558@s.whatsapp.net"/></reject></membership_requests_action>)"},
      {"name", {}, [&] { return Summary(c.SetGroupName(ctx_, g, "New name")); }, "ok", "set", to,
       "<subject>New name</subject>"},
      {"topic", {}, [&] { return Summary(c.SetGroupTopic(ctx_, g, "P0", "N1", "Hello")); }, "ok", "set", to,
       R"(<description id="N1" prev="P0"><body>Hello</body></description>)"},
      {"topic deleted", {}, [&] { return Summary(c.SetGroupTopic(ctx_, g, "P0", "N1", "")); }, "ok", "set", to,
       R"(<description delete="true" id="N1" prev="P0"/>)"},
      {"locked", {}, [&] { return Summary(c.SetGroupLocked(ctx_, g, true)); }, "ok", "set", to, "<locked/>"},
      {"unlocked", {}, [&] { return Summary(c.SetGroupLocked(ctx_, g, false)); }, "ok", "set", to, "<unlocked/>"},
      {"announce", {}, [&] { return Summary(c.SetGroupAnnounce(ctx_, g, true)); }, "ok", "set", to, "<announcement/>"},
      {"not announce", {}, [&] { return Summary(c.SetGroupAnnounce(ctx_, g, false)); }, "ok", "set", to,
       "<not_announcement/>"},
      {"approval on", {}, [&] { return Summary(c.SetGroupJoinApprovalMode(ctx_, g, true)); }, "ok", "set", to,
       R"(<membership_approval_mode><group_join state="on"/></membership_approval_mode>)"},
      {"approval off", {}, [&] { return Summary(c.SetGroupJoinApprovalMode(ctx_, g, false)); }, "ok", "set", to,
       R"(<membership_approval_mode><group_join state="off"/></membership_approval_mode>)"},
      {"add mode", {}, [&] { return Summary(c.SetGroupMemberAddMode(ctx_, g, types::GroupMemberAddModeAllMember)); },
       "ok", "set", to, "<member_add_mode>all_member_add</member_add_mode>"},
      {"invite link", NodeList{Node{"invite", {{"code", S("AbC")}}, {}}},
       [&] { return Summary<std::string>(c.GetGroupInviteLink(ctx_, g, false), [](auto& s) { return s; }); },
       "https://chat.whatsapp.com/AbC", "get", to, "<invite/>"},
      {"invite link reset without code", NodeList{Node{"invite", {}, {}}},
       [&] { return Summary<std::string>(c.GetGroupInviteLink(ctx_, g, true), [](auto& s) { return s; }); },
       "error: didn't find invite code in response", "set", to, "<invite/>"},
      {"join with link", NodeList{Node{"group", {{"jid", g}}, {}}},
       [&] {
         return Summary<types::JID>(c.JoinGroupWithLink(ctx_, "https://chat.whatsapp.com/AbC?s=1"),
                                    [](auto& j) { return j.String(); });
       },
       "120363001@g.us", "set", "g.us", R"(<invite code="AbC"/>)"},
      {"join pending approval", NodeList{Node{"membership_approval_request", {{"jid", Group("77")}}, {}}},
       [&] { return Summary<types::JID>(c.JoinGroupWithLink(ctx_, "AbC"), [](auto& j) { return j.String(); }); },
       "77@g.us", "set", "g.us", R"(<invite code="AbC"/>)"},
      {"join with invite", {}, [&] { return Summary(c.JoinGroupWithInvite(ctx_, g, PN("1777"), "INV", 1800000000)); },
       "ok", "set", to, R"(<accept admin="1777@s.whatsapp.net" code="INV" expiration="1800000000"/>)"},
      {"link", {}, [&] { return Summary(c.LinkGroup(ctx_, Group("10"), Group("20"))); }, "ok", "set", "10@g.us",
       R"(<links><link link_type="sub_group"><group jid="20@g.us"/></link></links>)"},
      {"unlink", {}, [&] { return Summary(c.UnlinkGroup(ctx_, Group("10"), Group("20"))); }, "ok", "set", "10@g.us",
       R"(<unlink unlink_type="sub_group"><group jid="20@g.us"/></unlink>)"},
      {"sub-groups, stopping at a bad one",
       NodeList{Node{"sub_groups", {},
                     NodeList{Node{"group", {{"id", S("21")}, {"subject", S("A")}}, NodeList{Node{"default_sub_group", {}, {}}}},
                              Node{"note", {}, {}}, Node{"group", {{"jid", Group("22")}, {"s_t", S("5")}}, {}},
                              Node{"group", {{"subject", S("bad")}}, {}}, Node{"group", {{"id", S("23")}}, {}}}}},
       [&] {
         // Keeps the value and the error, since this operation returns both. Group 21 is named by
         // id and 22 by a full jid, the note is skipped, and the group without either stops the
         // parse, so 23 never shows up although it is well formed.
         auto r = c.GetSubGroups(ctx_, Group("10"));
         std::string out;
         for (const auto& t : r.value)
           out += fmt::format("[{} {} {} {}]", t.JID.String(), t.Name, t.NameSetAt.Unix(), t.IsDefaultSubGroup);
         // The error goes after the groups, so one string proves that the first two survived the
         // failure.
         return out + (r.err ? " error: " + r.err->Text() : "");
       },
       "[21@g.us A " + std::to_string(base::Time{}.Unix()) +
           " true][22@g.us  5 false] error: failed to parse group in subgroups list: [didn't find required attribute 'id']",
       "get", "10@g.us", "<sub_groups/>"},
      {"community members",
       NodeList{Node{"linked_groups_participants", {},
                     NodeList{Node{"participant", {{"jid", LID("905")}, {"phone_number", PN("1559")}}, {}},
                              Node{"participant", {{"jid", PN("1560")}, {"lid", LID("906")}}, {}},
                              Node{"participant", {}, {}}}}},
       [&] {
         // Each member is listed under its jid attribute, whether LID or phone number; the other
         // address isn't listed. The participant without a jid is left out.
         return Summary<std::vector<types::JID>>(c.GetLinkedGroupsParticipants(ctx_, Group("10")), JIDs);
       },
       "905@lid,1560@s.whatsapp.net", "get", "10@g.us", "<linked_groups_participants/>"},
  };
  // Has to come before the store check below, which relies on the community row having run.
  Run(cases);
  // The members the community list revealed are in the store.
  for (auto [lid, pn] : std::vector<std::pair<types::JID, types::JID>>{{LID("905"), PN("1559")}, {LID("906"), PN("1560")}}) {
    // The two members came in opposite forms: 905 as a LID with a phone_number, 906 as the lid of
    // a phone number JID. Both must end up as the same kind of mapping.
    auto got = c.Store->LIDs->GetPNForLID(ctx_, lid);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, pn);
  }
}

// Has its own loop because the group appears in the target attribute and the request goes to the
// server, which Run doesn't check.
TEST_F(GroupManagementTest, PhotoIsSetOrRemovedThroughThePictureNamespace) {
  auto& c = Connected();
  const auto g = Group("1");
  // An image without a value asks for removal, which is a different case from an image with bytes.
  struct PhotoCase {
    std::optional<Bytes> image;
    binary::Value answer;
    std::string result, child;
  };
  for (const auto& k : std::vector<PhotoCase>{
           {ToBytes("img"), NodeList{Node{"picture", {{"id", S("P1")}}, {}}}, "P1", R"(<picture type="image">img</picture>)"},
           {ToBytes("img"), NodeList{Node{"other", {}, {}}}, "error: didn't find picture ID in response",
            R"(<picture type="image">img</picture>)"},
           {std::nullopt, {}, "remove", "<none>"},
       }) {
    ClearRequests();
    Reply(k.answer);
    // The removal row has an empty answer and still yields "remove", so that text can't come from
    // the service.
    EXPECT_EQ(Summary<std::string>(c.SetGroupPhoto(ctx_, g, k.image), [](auto& s) { return s; }), k.result);
    auto req = OnlyRequest();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(Attr(*req, "xmlns"), "w:profile:picture");
    EXPECT_EQ(Attr(*req, "type"), "set");
    EXPECT_EQ(Attr(*req, "to"), "s.whatsapp.net");
    EXPECT_EQ(Attr(*req, "target"), "1@g.us");
    EXPECT_EQ(FirstChild(*req), k.child);
  }
}

// Runs once with a description already in place and once without, because the prev attribute
// depends on it.
TEST_F(GroupManagementTest, DescriptionFetchesThePreviousIdAndNamesANewOne) {
  auto& c = Connected();
  const auto g = Group("1");
  // "T7" is the ID the fetch should find; the empty string stands for a group that has no
  // description yet.
  for (std::string previous : {"T7", ""}) {
    ClearRequests();
    NodeList children{Node{"participant", {{"jid", PN("1555")}}, {}}};
    if (!previous.empty()) {
      // Added only when there is an ID, so the second pass gets a group with no description
      // element, not one with an empty ID.
      children.push_back(Node{"description", {{"id", previous}, {"t", S("5")}}, NodeList{Node{"body", {}, ToBytes("old")}}});
    }
    // Answers by request type, since one call sends two: the get receives the group, the set an
    // empty answer.
    SetScript([&](const Node& req) {
      if (Attr(req, "type") == "get") return Answer{NodeList{Node{"group", {{"id", S("1")}}, children}}};
      return Answer{};
    });
    ASSERT_TRUE(c.SetGroupDescription(ctx_, g, "new").has_value());
    auto reqs = Requests();
    // Fatal because the checks below index both requests: the fetch must be first and the change
    // second.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(FirstChild(reqs[0]), R"(<query request="interactive"/>)");
    const Node& d = reqs[1].GetChildren().front();
    EXPECT_EQ(d.Tag, "description");
    EXPECT_EQ(Attr(d, "prev"), previous);
    // Attr gives the same empty text for a missing attribute as for an empty one, so this line is
    // what shows that prev is left out when there was no description.
    EXPECT_EQ(d.Attrs.contains("prev"), !previous.empty());
    // The ID is generated for each call, so only its shape can be checked: 3EB0 and 18 uppercase
    // hex digits, 22 characters in all.
    EXPECT_TRUE(std::regex_match(Attr(d, "id"), std::regex("^3EB0[0-9A-F]{18}$"))) << Attr(d, "id");
    EXPECT_EQ(d.GetChildren().front().String(), "<body>new</body>");
  }
  // The fetch refreshed the cache on the way.
  ClearRequests();
  // A cache hit returns without asking the service, so the empty request list below proves that
  // the entry was already there.
  ASSERT_TRUE(Internals(c).groups().getCachedGroupData(ctx_, g).has_value());
  EXPECT_TRUE(Requests().empty());
}

// Two kinds of early failure: an argument refused locally, and a preparatory fetch refused by the
// service. Neither may lead to a set request.
TEST_F(GroupManagementTest, FaultsBeforeSendingSendNothing) {
  auto& c = Connected();
  auto bad = c.SetGroupMemberAddMode(ctx_, Group("1"), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid mode, must be 'admin_add' or 'all_member_add'");
  // The fetch of the previous description is refused.
  SetScript([](const Node&) { return Answer{{}, 403}; });
  // The empty previous ID is what triggers the fetch; with an ID given, as in the table's topic
  // rows, the change is sent directly. The expected text shows the 403 translated and then wrapped
  // with the step that failed.
  auto failed = c.SetGroupTopic(ctx_, Group("1"), "", "N", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to get old group info to update topic: you're not participating in that group");
  // Requests aren't cleared between the two parts, so this covers both: only the fetch may have
  // gone out.
  for (const auto& r : Requests()) EXPECT_EQ(Attr(r, "type"), "get");
}

}  // namespace
}  // namespace pellix::testing

namespace pellix::testing {
namespace {

// Builds a second Groups on the client's core with hand-written hooks, so the test decides which
// participant has a token, has none, or makes the lookup fail.
TEST_F(GroupManagementTest, ParticipantsCarryTheirPrivacyTokenAndATokenFaultFailsTheChange) {
  auto& c = Connected();
  groups::Groups g(Internals(c).core(),
                   {.ensureTCToken = [](const base::Context&, const types::JID& jid) -> base::Result<Bytes> {
                      // User 1666 stands for a lookup that fails, which must abort the operation
                      // rather than send the participant without a token.
                      if (jid.User == "1666") return base::Fail(base::Error::New("store closed"));
                      // Empty bytes are a success meaning "no token": 1555 gets a privacy child,
                      // 1557 none.
                      return jid.User == "1555" ? ToBytes("tok") : Bytes{};
                    },
                    .generateMessageID = [] { return std::string("ID"); }});
  // An add element without participants is enough for the call to succeed; only the request
  // matters here.
  Reply(binary::NodeList{binary::Node{"add", {}, {}}});
  ASSERT_TRUE(g.UpdateGroupParticipants(ctx_, Group("1"), {PN("1555"), PN("1557")}, "add").has_value());
  auto req = OnlyRequest();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(FirstChild(*req), R"(<add><participant jid="1555@s.whatsapp.net"><privacy>tok</privacy></participant>)"
                              R"(<participant jid="1557@s.whatsapp.net"/></add>)");
  // Starts the count afresh, so the final check covers just the failed creation and the removal.
  ClearRequests();
  groups::ReqCreateGroup create;
  create.Participants = {PN("1666")};
  auto failed = g.CreateGroup(ctx_, create);
  ASSERT_TRUE(failed.err.has_value());
  // The error names the participant and keeps the cause, so a failure in a long member list can be
  // traced to one entry.
  EXPECT_EQ(failed.err->Text(), "failed to get privacy token for participant 1666@s.whatsapp.net: store closed");
  // Removal never asks for tokens.
  ASSERT_TRUE(g.UpdateGroupParticipants(ctx_, Group("1"), {PN("1666")}, "remove").error().Text().starts_with("missing"));
  // The one request is the removal's, so the failed creation sent nothing. The removal reached the
  // service even though a token lookup for 1666 would have failed, and its own error only says
  // that the answer lacked a remove element.
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace pellix::testing

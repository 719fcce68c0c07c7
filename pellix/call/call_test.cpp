// Call signalling: each "call" node becomes one event and is acknowledged; a rejection goes out in the service's
// shape.
#include <fmt/format.h>

#include <regex>

#include "pellix/call/calls.h"
#include "pellix/groups/group_test_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using S = std::string;

// A "call" node with fixed sender, time, platform and version; tests vary the children, and the id
// where they must tell acknowledgements apart.
Node Call(NodeList children, std::string id = "c1") {
  return Node{"call",
              {{"id", id}, {"from", PN("1555")}, {"t", S("1700000000")}, {"platform", S("android")}, {"version", S("2.24")}},
              std::move(children)};
}

// Takes the shared base, so one formatter serves every event type that carries it. Absent
// addresses print as nothing, as in "group=".
std::string Meta(const types::BasicCallMeta& m) {
  return fmt::format("from={} t={} creator={} alt={} id={} group={}", m.From.String(), m.Timestamp.Unix(),
                     m.CallCreator.String(), m.CallCreatorAlt.String(), m.CallID, m.GroupJID.String());
}
// The leading space lets the result be appended straight to Meta's text.
std::string Remote(const types::CallRemoteMeta& r) { return fmt::format(" {}/{}", r.RemotePlatform, r.RemoteVersion); }

// Turns an event into one line whose first word names its type, so a single string comparison
// checks both type and fields. For an unknown event it prints the stored node's tag and child
// count: "call/2" shows that the outer node was kept, not a child.
std::string Describe(const events::Event& e) {
  if (auto* x = e.As<events::CallOffer>()) return "offer " + Meta(*x) + Remote(*x) + " data=" + x->Data->Tag;
  if (auto* x = e.As<events::CallAccept>()) return "accept " + Meta(*x) + Remote(*x);
  if (auto* x = e.As<events::CallPreAccept>()) return "preaccept " + Meta(*x) + Remote(*x);
  if (auto* x = e.As<events::CallTransport>()) return "transport " + Meta(*x) + Remote(*x);
  if (auto* x = e.As<events::CallOfferNotice>()) return fmt::format("notice {} {}/{}", Meta(*x), x->Media, x->Type);
  if (auto* x = e.As<events::CallRelayLatency>()) return "latency " + Meta(*x);
  if (auto* x = e.As<events::CallTerminate>()) return fmt::format("terminate {} reason={}", Meta(*x), x->Reason);
  if (auto* x = e.As<events::CallReject>()) return "reject " + Meta(*x);
  if (auto* x = e.As<events::UnknownCallEvent>()) return "unknown " + x->Node->Tag + "/" + std::to_string(x->Node->GetChildren().size());
  return "other " + e.TypeName();
}

TEST(CallEvents, EachChildTagBecomesItsEvent) {
  // Both caller attributes are present on purpose: with a LID creator the right alternate is 1555,
  // and reading caller_lid instead would show 7@lid. The tag "x" is replaced for each case.
  Node byLID{"x", {{"call-id", S("ID1")}, {"call-creator", LID("901")}, {"caller_pn", PN("1555")}, {"caller_lid", LID("7")},
                   {"group-jid", Group("9")}, {"media", S("video")}, {"type", S("group")}, {"reason", S("timeout")}}, {}};
  // The mirror case, where caller_pn is the decoy. It has no group and no reason, so those must
  // come out empty.
  Node byPN{"x", {{"call-id", S("ID2")}, {"call-creator", PN("1555")}, {"caller_lid", LID("901")}, {"caller_pn", PN("7")}}, {}};
  // The child is taken by value, so retagging it leaves the two templates unchanged for the next
  // case.
  auto with = [](Node child, std::string tag) {
    child.Tag = std::move(tag);
    return child;
  };
  const std::string lidMeta = "from=1555@s.whatsapp.net t=1700000000 creator=901@lid alt=1555@s.whatsapp.net id=ID1 group=9@g.us";
  const std::string pnMeta = "from=1555@s.whatsapp.net t=1700000000 creator=1555@s.whatsapp.net alt=901@lid id=ID2 group=";
  struct Case {
    NodeList children;
    std::string want;
  };
  // The last three cases give the unknown event for its three causes: a tag without an event, two
  // children, and none.
  for (const auto& k : std::vector<Case>{
           {{with(byLID, "offer")}, "offer " + lidMeta + " android/2.24 data=offer"},
           {{with(byPN, "offer")}, "offer " + pnMeta + " android/2.24 data=offer"},
           {{with(byLID, "accept")}, "accept " + lidMeta + " android/2.24"},
           {{with(byLID, "preaccept")}, "preaccept " + lidMeta + " android/2.24"},
           {{with(byLID, "transport")}, "transport " + lidMeta + " android/2.24"},
           {{with(byLID, "offer_notice")}, "notice " + lidMeta + " video/group"},
           {{with(byLID, "relaylatency")}, "latency " + lidMeta},
           {{with(byLID, "terminate")}, "terminate " + lidMeta + " reason=timeout"},
           {{with(byPN, "terminate")}, "terminate " + pnMeta + " reason="},
           {{with(byLID, "reject")}, "reject " + lidMeta},
           {{with(byLID, "mystery")}, "unknown call/1"},
           {{with(byLID, "offer"), with(byLID, "accept")}, "unknown call/2"},
           {{}, "unknown call/0"},
       }) {
    EXPECT_EQ(Describe(call::parseCallEvent(Call(k.children))), k.want);
  }
  // Missing values stay empty and the event still comes.
  EXPECT_EQ(Describe(call::parseCallEvent(Node{"call", {}, NodeList{Node{"reject", {}, {}}}})),
            fmt::format("reject from= t={} creator= alt= id= group=", base::Time{}.Unix()));
}

class CallsTest : public GroupsTest {};

// The class is compared along with the id, so an acknowledgement of another kind of node with the
// same id does not match.
bool IsAckOf(const Node& n, const std::string& id) {
  return n.Tag == "ack" && Attr(n, "class") == "call" && Attr(n, "id") == id;
}

TEST_F(CallsTest, CallNodesAreDispatchedAndAcknowledged) {
  auto& c = Connected();
  (void)c;
  // Carries neither caller attribute nor a group; the offer must be dispatched all the same.
  Node offer{"offer", {{"call-id", S("ID1")}, {"call-creator", PN("1555")}}, {}};
  ASSERT_TRUE(service.Inject(Call({offer}, "k1")));
  // Two children make this one unknown event, not two offers, and it must be acknowledged like the
  // first.
  ASSERT_TRUE(service.Inject(Call({offer, offer}, "k2")));
  for (std::string id : {"k1", "k2"}) {
    auto ack = service.WaitFor([&](const Node& n) { return IsAckOf(n, id); });
    ASSERT_TRUE(ack.has_value()) << id;
    // The acknowledgement goes back to the address in the node's "from".
    EXPECT_EQ(Attr(*ack, "to"), "1555@s.whatsapp.net");
  }
  // Dispatch runs apart from this thread, so the count is polled. The offer was injected earlier,
  // so its count is read once afterwards; exactly 1 also shows that the second node added no
  // offer.
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.UnknownCallEvent") == 1; }));
  EXPECT_EQ(events_->Count("events.CallOffer"), 1);
}

TEST_F(CallsTest, ARejectionNamesTheCreatorWithoutDevice) {
  auto& c = Connected();
  // The 7 in this address must be gone from both "to" and "call-creator" below.
  ASSERT_TRUE(c.RejectCall(ctx_, types::JID{"1555", 0, 7, 0, S(types::DefaultUserServer)}, "CALL1").has_value());
  auto sent = service.WaitFor([](const Node& n) { return n.Tag == "call"; });
  ASSERT_TRUE(sent.has_value());
  // The prefix and 18 upper-case hex digits make an id of 22 characters.
  EXPECT_TRUE(std::regex_match(Attr(*sent, "id"), std::regex("^3EB0[0-9A-F]{18}$"))) << Attr(*sent, "id");
  // The own address, too, goes out without a device part.
  EXPECT_EQ(Attr(*sent, "from"), "15550001@s.whatsapp.net");
  EXPECT_EQ(Attr(*sent, "to"), "1555@s.whatsapp.net");
  // Comparing the whole rendered child also catches an extra or missing attribute. The text puts
  // call-creator before call-id although RejectCall lists them the other way round.
  EXPECT_EQ(FirstChild(*sent), R"(<reject call-creator="1555@s.whatsapp.net" call-id="CALL1" count="0"/>)");
}

TEST_F(CallsTest, AnUnpairedDeviceCannotReject) {
  auto& c = *MakeClient(service, false);
  // With no device id, RejectCall returns before building a node, so the error comes from the
  // login check and not from a failed send.
  auto r = c.RejectCall(ctx_, PN("1555"), "CALL1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotLoggedIn));
  // The wording is checked besides the kind, so changing the message text breaks this test.
  EXPECT_EQ(r.error().Text(), "the store doesn't contain a device JID");
}

}  // namespace
}  // namespace pellix::testing

// Lookups, avatars and presence of the channel against the scripted service and the device store.
#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/ops_test_fixture.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

using pellix::binary::Node;
using pellix::binary::NodeList;

// Scripts the picture answers of the service, reads back the nodes it received and drains avatar
// queues for the tests below.
class LookupsTest : public OpsTest {
 protected:
  // Pictures by user: a URL, or an error code for the others.
  void ServePictures(std::map<std::string, std::string> urls) {
    // The map is captured by value because the route is used long after this helper has returned.
    service_.Route({"w:profile:picture", "get", "picture"}, [urls](testkit::ScriptedSession& s, const Node& n) {
      auto target = n.AttrGetter().OptionalJIDOrEmpty("target").String();
      auto it = urls.find(target);
      // A user without an entry gets an error answer, which the channel turns into an empty URL.
      if (it == urls.end()) {
        s.Send(testkit::ScriptedService::ErrorAnswer(n, 404, "item-not-found"));
        return;
      }
      s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"picture",
                                                               {{"id", std::string("5")},
                                                                {"url", it->second},
                                                                {"type", std::string("image")},
                                                                {"direct_path", std::string("/p")}},
                                                               {}}}));
    });
  }
  // Nodes of the first session with the given tag, as text and in the order received. Without a
  // session the list is empty, so it can be polled before the node arrives.
  std::vector<std::string> Sent(const std::string& tag) {
    std::vector<std::string> out;
    auto session = service_.Session(0);
    if (!session) return out;
    for (const auto& n : session->Received()) {
      if (n.Tag == tag) out.push_back(n.String());
    }
    return out;
  }
  // Blocks until the queue is closed, as the background context sets no limit; a sender that never
  // closed its queue would hang the test here.
  static std::vector<gateway::AvatarUpdate> Drain(const base::Chan<gateway::AvatarUpdate>& updates) {
    std::vector<gateway::AvatarUpdate> out;
    for (;;) {
      // The outer check catches a failed receive and the inner one a queue that has ended; both
      // finish the list.
      auto got = updates.Recv(base::Context::Background());
      if (!got || !*got) return out;
      out.push_back(**got);
    }
  }
};

// Covers a bare number, a user without a picture and a malformed address, first singly and then in
// one hydration, where the malformed one no longer produces an error.
TEST_F(LookupsTest, PicturesOneByOneAndHydratedInOrder) {
  ServePictures({{"15550002@s.whatsapp.net", "https://mmg.example/a"}, {"120363001@g.us", "https://mmg.example/g"}});
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);

  auto url = channel->GetProfilePicture(ctx_, "15550002");
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  EXPECT_EQ(*url, "https://mmg.example/a");
  auto none = channel->GetProfilePicture(ctx_, "15550003@s.whatsapp.net");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, "");
  // The user part 1.2.3 has two dots, which the parser rejects, so the error comes from parsing
  // and not from the service.
  auto bad = channel->GetProfilePicture(ctx_, "1.2.3@s.whatsapp.net");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid JID: unexpected number of dots in JID");

  // Four IDs must give four updates, including the two that have no URL to offer.
  auto updates = Drain(channel->HydrateAvatars(ctx_, {"15550002", "15550003", "120363001@g.us", "1.2.3@x"}));
  ASSERT_EQ(updates.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {{"15550002", "https://mmg.example/a"},
                                                                 {"15550003", ""},
                                                                 {"120363001@g.us", "https://mmg.example/g"},
                                                                 {"1.2.3@x", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(updates[i].RemoteID, want[i].first);
    EXPECT_EQ(updates[i].AvatarURL, want[i].second);
  }
}

// Three ways for a sender to end early: a context cancelled beforehand, one cancelled midway, and
// the loss of the channel.
TEST_F(LookupsTest, HydrationEndsWithItsContextOrItsChannel) {
  auto channel = OwnChannel();
  // Ended before the first token: the queue closes without an update.
  auto [done, cancel] = ctx_.WithCancel();
  cancel();
  auto cancelled = channel->HydrateAvatars(done, {"15550002", "15550003"});
  // The queue is closed by the task, not by the call, so the test has to wait for it.
  ASSERT_TRUE(testkit::Eventually([&] { return cancelled.Closed(); }));
  EXPECT_TRUE(Drain(cancelled).empty());

  // A reader that stops reading: cancelling its context lets the sender go.
  auto [reading, stop] = ctx_.WithCancel();
  auto slow = channel->HydrateAvatars(reading, {"15550002", "15550003", "15550004"});
  // Receiving one update first proves that the sender is under way, so the cancellation hits it in
  // the middle of its list.
  auto first = slow.Recv(ctx_);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->RemoteID, "15550002");
  stop();
  ASSERT_TRUE(testkit::Eventually([&] { return slow.Closed(); }));

  // Nobody reads and nobody cancels: the channel going away ends the sender.
  auto orphan = channel->HydrateAvatars(ctx_, {"15550002"});
  // The fixture's list and the local pointer are both dropped, so that the channel goes away while
  // the test still holds the queue.
  channels_.clear();
  channel.reset();
  ASSERT_TRUE(testkit::Eventually([&] { return orphan.Closed(); }));
}

// Two hydrations of the same channel run at once. Each queue must carry its own full list in
// order, whatever way the shared limiter interleaves them.
TEST_F(LookupsTest, ConcurrentHydrationsShareThePacing) {
  auto channel = OwnChannel();
  std::vector<std::string> ids;
  // Gives 15550000 to 15550005.
  for (int i = 0; i < 6; ++i) ids.push_back("1555000" + std::to_string(i));
  std::vector<gateway::AvatarUpdate> a, b;
  // This thread alone writes b, and the test thread writes a, so the two need no lock.
  std::jthread other([&] { b = Drain(channel->HydrateAvatars(ctx_, ids)); });
  a = Drain(channel->HydrateAvatars(ctx_, ids));
  // Must come before b is read: the join makes the other thread's writes visible here.
  other.join();
  ASSERT_EQ(a.size(), ids.size());
  ASSERT_EQ(b.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(a[i].RemoteID, ids[i]);
    EXPECT_EQ(b[i].RemoteID, ids[i]);
  }
}

// Uses the device store without a scripted answer: address resolution first, then the contact
// fields.
TEST_F(LookupsTest, PhoneAddressesAndStoredContacts) {
  auto channel = OwnChannel();
  auto device = PellixChannelInternals::Device(*channel);
  // The names are stored under the phone address, which is what the bare 15550009 below has to be
  // parsed into for the lookup to find them.
  ASSERT_TRUE(device->Contacts->PutContactName(ctx_, kBobPN, "Bob", "Bob Stone").has_value());
  ASSERT_TRUE(device->Contacts->PutPushName(ctx_, kBobPN, "bobby").has_value());

  // In order: a mapped LID, an unmapped one, an address that is already a phone, a bare number,
  // and a LID that does not parse. Only the first may change.
  const std::vector<std::pair<std::string, std::string>> resolved = {
      {"700009@lid", "15550009@s.whatsapp.net"},
      {"700010@lid", "700010@lid"},
      {"15550009@s.whatsapp.net", "15550009@s.whatsapp.net"},
      {"15550009", "15550009"},
      {"1.2.3@lid", "1.2.3@lid"},
  };
  for (const auto& [in, want] : resolved) EXPECT_EQ(channel->ResolvePhoneJID(ctx_, in), want) << in;

  auto known = channel->GetIndividualContactInfo(ctx_, "15550009");
  ASSERT_TRUE(known.has_value()) << known.error().Text();
  ASSERT_TRUE(known->has_value());
  // The caller's text comes back, without the server that parsing added.
  EXPECT_EQ((*known)->JID, "15550009");
  EXPECT_EQ((*known)->FirstName, "Bob");
  EXPECT_EQ((*known)->FullName, "Bob Stone");
  EXPECT_EQ((*known)->PushName, "bobby");
  EXPECT_EQ((*known)->BusinessName, "");
  // An unknown contact is a success with nothing in it, unlike the malformed address further down.
  auto unknown = channel->GetIndividualContactInfo(ctx_, "15550077@s.whatsapp.net");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Text();
  EXPECT_FALSE(unknown->has_value());
  auto bad = channel->GetIndividualContactInfo(ctx_, "1.2.3@s.whatsapp.net");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid JID: unexpected number of dots in JID");
}

// Three members cover the cases: Bob's LID has a phone address, the second LID has none, and Carol
// is listed by her phone address from the start.
TEST_F(LookupsTest, GroupMembersByTheirPhoneAddressWhenKnown) {
  const pellix::types::JID group{"120363001", 0, 0, 0, "g.us"};
  const pellix::types::JID unmappedLID{"700010", 0, 0, 0, "lid"};
  const pellix::types::JID carol{"15550002", 0, 0, 0, "s.whatsapp.net"};
  // The owner and the members are sent in different address forms, so the expected IDs show which
  // of them were resolved.
  service_.Route(
      {"w:g2", "get", "query"}, [carol, unmappedLID, bob = kBobLID](testkit::ScriptedSession& s, const Node& n) {
        s.Send(testkit::ScriptedService::Result(
            n, NodeList{Node{"group",
                             {{"id", std::string("120363001")},
                              {"creator", carol},
                              {"subject", std::string("Team")},
                              {"addressing_mode", std::string("lid")}},
                             NodeList{Node{"participant", {{"jid", bob}, {"type", std::string("admin")}}, {}},
                                      Node{"participant", {{"jid", unmappedLID}}, {}},
                                      Node{"participant", {{"jid", carol}, {"type", std::string("superadmin")}}, {}},
                                      Node{"description",
                                           {{"id", std::string("D1")}},
                                           NodeList{Node{"body", {}, pellix::Bytes{'A', 'b', 'o', 'u', 't'}}}}}}}));
      });
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  auto device = PellixChannelInternals::Device(*channel);
  ASSERT_TRUE(device->Contacts->PutPushName(ctx_, kBobPN, "Bob").has_value());
  // Bob has a name under both addresses; the result must show the one stored under his phone
  // address, since that is tried first.
  ASSERT_TRUE(device->Contacts->PutPushName(ctx_, kBobLID, "Bob by LID").has_value());
  // Dana's name exists only under the LID, which is also the address she is listed by.
  ASSERT_TRUE(device->Contacts->PutPushName(ctx_, unmappedLID, "Dana").has_value());

  auto info = channel->GetGroupInfo(ctx_, "120363001@g.us");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_TRUE(info->has_value());
  const auto& g = **info;
  EXPECT_EQ(g.ID, "120363001@g.us");
  EXPECT_EQ(g.OwnerJID, "15550002@s.whatsapp.net");
  EXPECT_EQ(g.Name, "Team");
  EXPECT_EQ(g.Description, "About");
  ASSERT_EQ(g.Participants.size(), 3u);
  // 700009@lid was sent by the service; the phone address comes from the device's map.
  EXPECT_EQ(g.Participants[0].ID, "15550009@s.whatsapp.net");
  EXPECT_EQ(g.Participants[0].Name, "Bob");
  EXPECT_TRUE(g.Participants[0].IsAdmin);
  EXPECT_FALSE(g.Participants[0].IsSuperAdmin);
  EXPECT_EQ(g.Participants[1].ID, "700010@lid");
  EXPECT_EQ(g.Participants[1].Name, "Dana");
  EXPECT_FALSE(g.Participants[1].IsAdmin);
  EXPECT_EQ(g.Participants[2].ID, "15550002@s.whatsapp.net");
  // No name was stored for Carol, and a member without one is still listed.
  EXPECT_EQ(g.Participants[2].Name, "");
  EXPECT_TRUE(g.Participants[2].IsSuperAdmin);

  auto bad = channel->GetGroupInfo(ctx_, "1.2.3@g.us");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid group JID: unexpected number of dots in JID");
}

// Checks the nodes that reach the service, and that rejected values send none.
TEST_F(LookupsTest, PresenceAndChatStates) {
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  // The own name is set first because the presence node expected below carries it.
  PellixChannelInternals::Device(*channel)->UpdateIdentity(
      [](pellix::store::DeviceIdentity& identity) { identity.PushName = "Own"; });

  auto unknown = channel->SetPresence(ctx_, "BUSY");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown presence: BUSY");
  ASSERT_TRUE(channel->SetPresence(ctx_, "UNAVAILABLE").has_value());
  // Exactly one node: the rejected BUSY before it must not have been sent.
  ASSERT_TRUE(testkit::Eventually([&] { return Sent("presence").size() == 1; }));
  EXPECT_EQ(Sent("presence")[0], R"(<presence name="Own" type="unavailable"/>)");

  // Recording has no element of its own on the wire; it is a composing element with an audio
  // attribute.
  const std::vector<std::pair<std::string, std::string>> states = {
      {"composing", "<composing/>"}, {"recording", R"(<composing media="audio"/>)"}, {"paused", "<paused/>"}};
  for (const auto& [value, child] : states) ASSERT_TRUE(channel->SendChatPresence(ctx_, "15550009", value));
  // Waits for all three nodes before comparing them by index, as they arrive at the service
  // asynchronously.
  ASSERT_TRUE(testkit::Eventually([&] { return Sent("chatstate").size() == states.size(); }));
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(Sent("chatstate")[i], R"(<chatstate to="15550009@s.whatsapp.net">)" + states[i].second + "</chatstate>");
  }
  auto typing = channel->SendChatPresence(ctx_, "15550009", "typing");
  ASSERT_FALSE(typing.has_value());
  EXPECT_EQ(typing.error().Text(), "unknown chat presence: typing");
  // Both arguments are wrong here, and the chat's error is the one expected.
  auto badChat = channel->SendChatPresence(ctx_, "1.2.3@s.whatsapp.net", "typing");
  ASSERT_FALSE(badChat.has_value());
  EXPECT_EQ(badChat.error().Text(), "invalid JID: unexpected number of dots in JID");
  // The count is still three, so neither of the two rejected calls sent a node.
  EXPECT_EQ(Sent("chatstate").size(), states.size());
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

// The service answers in the reverse of the order asked, so the test fails if results are paired
// with the identifiers by position.
TEST_F(LookupsTest, NumbersCheckedInTheAnswersOrder) {
  service_.Route({"usync", "get", "usync"}, [this](testkit::ScriptedSession& s, const Node& n) {
    const Node& usync = n.GetChildByTag({"usync"});
    // Queries of other kinds use the same route; those that do not ask about contacts get the
    // directory's usual answer, and only the contact check is scripted.
    if (!usync.GetChildByTag({"query"}).GetOptionalChildByTag({"contact"}).second) {
      s.Send(testkit::ScriptedService::Result(n, NodeList{service_.Directory().Answer(usync)}));
      return;
    }
    // Builds one user entry. The query text is copied by its length, so the closing zero byte
    // stays out of the content.
    auto user = [](pellix::types::JID jid, const char* type, const char* query) {
      return Node{"user",
                  {{"jid", jid}},
                  NodeList{Node{"contact",
                                {{"type", std::string(type)}},
                                pellix::Bytes(query, query + std::char_traits<char>::length(query))}}};
    };
    s.Send(testkit::ScriptedService::Result(
        n, NodeList{Node{
               "usync",
               {},
               NodeList{Node{
                   "list",
                   {},
                   NodeList{user(pellix::types::JID{"15550008", 0, 0, 0, "s.whatsapp.net"}, "out", "15550008@c.us"),
                            user(pellix::types::JID{"700009", 0, 0, 0, "lid"}, "in", "+15550009@c.us")}}}}}));
  });
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  // Asked as +15550009 then 15550008, but answered the other way round.
  auto got = channel->CheckIsOnPlatform(ctx_, {"+15550009", "15550008"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Identifier, "15550008");
  EXPECT_FALSE((*got)[0].IsOnPlatform);
  EXPECT_EQ((*got)[0].PlatformID, "15550008@s.whatsapp.net");
  EXPECT_EQ((*got)[1].Identifier, "+15550009");
  EXPECT_TRUE((*got)[1].IsOnPlatform);
  // The ID is passed on as answered: a LID is not turned into a phone address here.
  EXPECT_EQ((*got)[1].PlatformID, "700009@lid");
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing

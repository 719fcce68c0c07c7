/*
 * Drives the scripted channel through the gateway port and compares what it returns and what it
 * leaves in the fixture's event store. Make builds a channel with a fixed id over that store; the
 * tests then read the stored events back by name through EventNames or as JSON text through
 * Payloads. Pairing runs in the background after the scenario's delay, so the pairing tests wait
 * with Eventually for the expected number of events before they compare names and order.
 */
#include "gateway/internal/channel/services/gateway/mock/mock_channel.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"
#include "testkit/eventually.h"

namespace tolm::gateway::channel::gateway::mock {
namespace {

class MockChannelTest : public ::testing::Test, protected usecases::testing::UseCaseFixture {
 protected:
  // An empty ownerRemote stands for a channel never linked, so its address has to come from the
  // OwnerID "owner-1".
  std::shared_ptr<MockChannel> Make(Scenario s, std::string ownerRemote = "") {
    return NewMockChannel(id, {.ProxyURL = "", .OwnerRemoteID = std::move(ownerRemote), .OwnerID = "owner-1"}, events,
                          std::move(s));
  }
  std::vector<std::string> Payloads(const std::string& name) {
    // Ordered by rowid, so at(0) is the earliest stored event of that name.
    auto rows = t.db().Query(ctx, "SELECT payload FROM shared_events WHERE name = ? ORDER BY rowid", name);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r.GetText(0));
    return out;
  }

  // Fixed, because the expected payloads below spell it out.
  base::Uuid id = *base::Uuid::Parse("11111111-2222-4333-8444-555555555555");
};

TEST_F(MockChannelTest, AddressesFollowTheConfiguration) {
  auto fresh = Make({});
  EXPECT_EQ(fresh->GetOwnerRemoteID(), "mock-owner-1@s.whatsapp.net");
  EXPECT_EQ(fresh->GetDeviceID(), "mock-owner-1:1@s.whatsapp.net");
  auto paired = Make({}, "5511999990000@s.whatsapp.net");
  EXPECT_EQ(paired->GetOwnerRemoteID(), "5511999990000@s.whatsapp.net");
  // The device address is the owner address with ":1" put between the user part and the "@".
  EXPECT_EQ(paired->GetDeviceID(), "5511999990000:1@s.whatsapp.net");
  EXPECT_EQ(paired->ResolvePhoneJID(ctx, "123@lid"), "123@lid");
  EXPECT_TRUE(paired->IsGroupJID("1203@g.us"));
  EXPECT_FALSE(paired->IsGroupJID("5511@s.whatsapp.net"));
}

TEST_F(MockChannelTest, PairsAfterTheDelayThroughTheMapper) {
  Scenario s = E2EScenario();
  // Overrides the script's own delay: short for the test, yet long enough to see CONNECTING before
  // the pairing.
  s.AutoPairAfter = std::chrono::milliseconds(50);
  // The empty SenderID falls back to the chat, so the group's address is expected as senderId in
  // the payload.
  s.InboundMessages = {{.RemoteID = "1203@g.us", .SenderID = "", .Text = "hello"}};
  auto ch = Make(s);
  // Asking for the codes also starts the pairing; no Connect is needed.
  auto codes = ch->GetQRChannel(ctx);
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ(ch->Status(), "CONNECTING");
  EXPECT_EQ((*codes->Recv(ctx))->Code, "tolm-e2e-qr-1");
  EXPECT_EQ((*codes->Recv(ctx))->Code, "tolm-e2e-qr-2");
  // An empty optional is the end of the stream: it closes after the two scripted codes.
  EXPECT_FALSE(codes->Recv(ctx)->has_value());
  // The inbound message is the third and last event, so the whole script has run once the count is
  // reached.
  ASSERT_TRUE(testkit::Eventually([&] { return EventNames().size() == 3; }));
  EXPECT_EQ(ch->Status(), "CONNECTED");
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"channel.gateway_connected", "channel.gateway.sync_complete",
                                                    "channel.message_received"}));
  EXPECT_EQ(Payloads("channel.gateway_connected").at(0),
            R"({"channelId":"11111111-2222-4333-8444-555555555555","platform":"WHATSAPP","ownerId":"owner-1"})");
  const std::string msg = Payloads("channel.message_received").at(0);
  EXPECT_NE(msg.find(R"("senderId":"1203@g.us","fromMe":false,"author":"HUMAN","isGroup":true)"), std::string::npos)
      << msg;
  EXPECT_NE(msg.find(R"("content":{"text":"hello"})"), std::string::npos) << msg;
  // The id is derived from the seed's position 0, its chat and its text, so the same script on the
  // same channel id gives the same message id.
  EXPECT_NE(msg.find(R"("messageId":")" + ch->deterministicID({"inbound", "0", "1203@g.us", "hello"})),
            std::string::npos);
  EXPECT_EQ(ch->GetQRChannel(ctx).error().Text(), "already logged in");

  auto contacts = ch->StreamContactSnapshot(ctx);
  EXPECT_EQ((*contacts.Recv(ctx))->Name, "Mira Delgado");
  EXPECT_EQ((*contacts.Recv(ctx))->RemoteID, "5511999990002@s.whatsapp.net");
  EXPECT_FALSE(contacts.Recv(ctx)->has_value());
}

TEST_F(MockChannelTest, DisconnectBeforeTheDelayPreventsThePairing) {
  Scenario s = E2EScenario();
  s.AutoPairAfter = std::chrono::milliseconds(100);
  auto ch = Make(s);
  ASSERT_TRUE(ch->Connect(ctx));
  ASSERT_TRUE(ch->Connect(ctx));  // no second clock; the pending stop signal stays in force
  ASSERT_TRUE(ch->Disconnect());
  EXPECT_EQ(ch->Status(), "DISCONNECTED");
  // A new pairing started after the stop: by the time it pairs, the stopped clock's delay has passed too.
  ASSERT_TRUE(ch->Connect(ctx));
  // One disconnection, then the connection and sync of the second pairing; a stopped clock that
  // still paired would add a second pair of events.
  ASSERT_TRUE(testkit::Eventually([&] { return EventNames().size() == 3; }));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"channel.gateway_disconnected", "channel.gateway_connected",
                                                    "channel.gateway.sync_complete"}));
}

TEST_F(MockChannelTest, LogoutStoresTheReasonAndSendsAreDeterministic) {
  auto ch = Make(IntegrationScenario());
  // Called without a Connect before it: the logout event is stored even for a channel that never
  // paired.
  ASSERT_TRUE(ch->Logout(ctx));
  EXPECT_EQ(Payloads("channel.gateway_logged_out").at(0),
            R"({"channelId":"11111111-2222-4333-8444-555555555555","reason":"401: logged out from another device",)"
            R"("platform":"WHATSAPP","ownerId":"owner-1"})");

  SendMessageParams p{.To = "5511@s.whatsapp.net", .MessageType = "TEXT", .Content = SendTextContent{.Text = "hi"}};
  auto a = ch->SendMessage(ctx, p);
  auto b = ch->SendMessage(ctx, p);
  // Same owner, script and message but a random channel id, which is part of the hashed name, so
  // the message id must differ.
  auto other = NewMockChannel(base::Uuid::NewV4(), {.OwnerID = "owner-1"}, events, IntegrationScenario());
  auto c = other->SendMessage(ctx, p);
  EXPECT_EQ(a->MessageID, b->MessageID);
  EXPECT_NE(a->MessageID, c->MessageID);
  // v5 in the scripted namespace of "<channel>|send|5511@s.whatsapp.net|TEXT|<content JSON>".
  EXPECT_EQ(a->MessageID,
            base::Uuid::NewV5(MockIDNamespace(), id.String() + R"(|send|5511@s.whatsapp.net|TEXT|{"Text":"hi",)"
                                                 R"("QuotedMessageID":"","LinkPreview":false,"Title":"",)"
                                                 R"("Description":"","ThumbnailURL":""})")
                .String());
  EXPECT_EQ(a->PersistContent.text.substr(0, 12), R"({"Text":"hi")");
  // A send only returns its result; the mock stores no sent event for it.
  EXPECT_EQ(Payloads("channel.message_sent").size(), 0u);
}

}  // namespace
}  // namespace tolm::gateway::channel::gateway::mock

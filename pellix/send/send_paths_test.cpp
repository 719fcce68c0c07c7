// The send paths beside the one-to-one and group ones: newsletters, peer messages, privacy and reporting tokens,
// the status broadcast, and the disappearing timer.
#include <gtest/gtest.h>

#include "pellix/send/builders.h"
#include "pellix/send/reporting_token.h"
#include "pellix/send/send_test_fixture.h"

namespace pellix::testing {
namespace {

// Checks what each kind of send puts on the wire and, where parts are encrypted, what the fake
// devices read from them. Stanzas are looked up by message ID, so the tests depend on the ID the
// send returns or takes from the message's key. Routes that answer privacy and group queries are
// registered before StartClient, and their handlers stand in for the server's stored settings. The
// constants name Bob's two devices and the own phone by LID.
const types::JID kBob0{"700009", 0, 0, 0, "lid"};
const types::JID kBob2{"700009", 0, 2, 0, "lid"};
const types::JID kPrimary{"900001", 0, 0, 0, "lid"};

// Absent content and a list of children both give empty bytes, so an empty result does not prove
// that the node has no content.
Bytes ContentBytes(const binary::Node& n) {
  if (const auto* b = std::get_if<Bytes>(&n.Content)) return *b;
  return {};
}

// In a newsletter, edits and revokes go out under the ID of the post they change, so both stanzas
// are looked up by the target's ID.
TEST_F(SendTest, NewsletterPostsEditsAndRevokes) {
  StartClient(service);
  const types::JID channel{"120363", 0, 0, 0, "newsletter"};

  e2e::Message revoke;
  // Only the key is set. The type stays at its zero value, which sendNewsletter takes for a
  // revoke.
  revoke.mutable_protocolmessage()->mutable_key()->set_id("SRV1");
  auto [r1, e1] = client_->SendMessage(ctx_, channel, revoke);
  ASSERT_TRUE(e1.has_value()) << e1.error().Text();
  EXPECT_EQ(r1.ID, "SRV1");
  auto n1 = MessageNode(service, "SRV1");
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->AttrGetter().String("edit"), "8");
  EXPECT_EQ(Tags(*n1), (std::vector<std::string>{"plaintext"}));
  // The plaintext child is still there, but empty, because a revoke has no content to send.
  EXPECT_TRUE(ContentBytes(n1->GetChildren().front()).empty());

  e2e::Message content;
  content.mutable_imagemessage()->set_caption("new");
  auto edit = send::BuildEdit(channel, "SRV2", content, 1);
  SendRequestExtra extra;
  // The edit's target ID must win over the ID the caller asks for; the lookup of SRV2 below shows
  // that it does.
  extra.ID = "IGNORED";
  extra.MediaHandle = "handle-1";
  auto [r2, e2] = client_->SendMessage(ctx_, channel, edit, {extra});
  ASSERT_TRUE(e2.has_value()) << e2.error().Text();
  auto n2 = MessageNode(service, "SRV2");
  ASSERT_TRUE(n2.has_value());
  auto ag = n2->AttrGetter();
  EXPECT_EQ(ag.String("edit"), "3");
  EXPECT_EQ(ag.String("media_id"), "handle-1");
  EXPECT_EQ(ag.String("type"), "text");  // from the edit wrapper as given
  const auto& plaintext = n2->GetChildren().front();
  // The media type comes from the new content inside the edit, unlike the stanza's type above.
  EXPECT_EQ(plaintext.AttrGetter().String("mediatype"), "image");
  e2e::Message decoded;
  // The bytes decode straight to the new content: no edit wrapper around it and no decryption
  // step.
  ASSERT_TRUE(proto::Decode(AsText(ContentBytes(plaintext)), decoded).has_value());
  EXPECT_EQ(decoded.imagemessage().caption(), "new");
}

// A peer message goes to one device, so its enc child sits directly in the stanza without a
// participants list.
TEST_F(SendTest, PeerMessageGoesToThePrimaryDeviceOnly) {
  const types::JID primaryPN{"15550001", 0, 0, 0, "s.whatsapp.net"};
  auto fake = testkit::FakeDevice::New(primaryPN);
  ASSERT_TRUE(fake.has_value());
  // The device is added before the client starts. The peer path addresses the own phone by phone
  // number, so it needs a fake device under that address.
  service.AddDevice(*fake);
  StartClient(service);
  // With a session established from the phone's side, the part is a msg and the stanza needs no
  // device-identity child.
  EstablishFrom(service, primaryPN);

  e2e::Message request;
  request.mutable_protocolmessage()->set_type(e2e::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  auto [resp, err] = client_->SendPeerMessage(ctx_, request);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  auto ag = stanza->AttrGetter();
  EXPECT_EQ(ag.String("category"), "peer");
  EXPECT_EQ(ag.String("push_priority"), "high");
  EXPECT_EQ(ag.JID("to"), primaryPN);
  EXPECT_EQ(Tags(*stanza), (std::vector<std::string>{"meta", "enc"}));
  auto got = Decrypted(service, primaryPN);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "msg");
  EXPECT_EQ(got[0].second.protocolmessage().type(), e2e::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  // Peer messages must leave no entry in the list where ordinary sends record their IDs.
  EXPECT_TRUE(neighbours_->Recent().empty());
}

// Runs the three token outcomes of a direct send and recomputes the reporting token from the
// caller's message for each.
TEST_F(SendTest, TokenChildrenAndReportingToken) {
  StartClient(service);
  client_->SendReportingTokens = true;
  struct Case {
    std::string name;
    Bytes tc, cs;
    std::vector<std::string> tail;
  };
  // The first case offers both tokens and expects only tctoken, which proves the precedence; the
  // cstoken appears only when the privacy token is empty.
  const std::vector<Case> cases = {
      {"privacy token", ToBytes("TC"), ToBytes("CS"), {"reporting", "tctoken"}},
      {"contact-secret token", {}, ToBytes("CS"), {"reporting", "cstoken"}},
      {"no token", {}, {}, {"reporting"}},
  };
  for (const auto& c : cases) {
    neighbours_->SetTokens(c.tc, c.cs);
    auto message = e2e::Message();
    message.set_conversation("reported");
    auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message);
    ASSERT_TRUE(err.has_value()) << err.error().Text();
    auto stanza = MessageNode(service, resp.ID);
    ASSERT_TRUE(stanza.has_value());
    auto tags = Tags(*stanza);
    // Compares just the last children, because participants and perhaps device-identity come
    // before them. For participants, device-identity, reporting, tctoken and a tail of two, that
    // leaves reporting and tctoken.
    std::vector<std::string> tail(tags.end() - static_cast<long>(c.tail.size()), tags.end());
    EXPECT_EQ(tail, c.tail) << c.name;
    // The secret was set on the caller's message and stored; the token is the one recomputed from it.
    ASSERT_EQ(message.messagecontextinfo().messagesecret().size(), 32u) << c.name;
    auto stored = client_->Store->MsgSecrets->GetMessageSecret(ctx_, kBobLID, kOwnLID, resp.ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ToString(stored->Secret), message.messagecontextinfo().messagesecret()) << c.name;
    // Encoding after the send matters: the message now holds the secret the send added, so these
    // bytes match the plaintext the token was computed over.
    auto encoded = proto::Encode(message);
    ASSERT_TRUE(encoded.has_value());
    auto want = send::getMessageReportingToken(AsBytes(*encoded), message, kOwnLID, kBobLID, resp.ID);
    EXPECT_EQ(ContentBytes(stanza->GetChildByTag({"reporting", "reporting_token"})),
              ContentBytes(want.GetChildren().front()))
        << c.name;
    for (const auto& n : stanza->GetChildren()) {
      if (n.Tag == "tctoken" || n.Tag == "cstoken") {
        EXPECT_EQ(ContentBytes(n), c.tc.empty() ? c.cs : c.tc);
      }
    }
  }
  // A reaction never carries a reporting token.
  e2e::Message reaction = send::BuildReaction({kOwn, kOwnLID}, kBobLID, {}, "X", "+", 1);
  // The reporting setting is still on here, so the missing child is due to the kind of message.
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, reaction);
  ASSERT_TRUE(err.has_value());
  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  for (const auto& n : stanza->GetChildren()) EXPECT_NE(n.Tag, "reporting");
}

// The service answers with a whitelist holding only Bob, and the post must reach both of his
// devices through a sender key.
TEST_F(SendTest, StatusGoesToTheWhitelistAndTheOwnAccount) {
  service.Route({"status", "get", "privacy"}, [&](testkit::ScriptedSession& s, const binary::Node& n) {
    binary::Node list{"list",
                      {{"type", std::string("whitelist")}, {"default", std::string("true")}},
                      binary::NodeList{binary::Node{"user", {{"jid", kBobLID}}, {}}}};
    s.Send(testkit::ScriptedService::Result(n, binary::NodeList{binary::Node{"privacy", {}, binary::NodeList{list}}}));
  });
  StartClient(service);
  auto privacy = client_->GetStatusPrivacy(ctx_);
  ASSERT_TRUE(privacy.has_value()) << privacy.error().Text();
  // The size is checked first, as front() on an empty list would be undefined.
  ASSERT_EQ(privacy->size(), 1u);
  EXPECT_EQ(privacy->front().Type, "whitelist");
  EXPECT_TRUE(privacy->front().IsDefault);

  e2e::Message status;
  status.mutable_extendedtextmessage()->set_text("my status");
  auto [resp, err] = client_->SendMessage(ctx_, types::StatusBroadcastJID, status);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  std::vector<std::string> to;
  for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) to.push_back(t.AttrGetter().JID("jid").String());
  // Bob's devices; the own account is added by its phone number, under which the directory lists no other device.
  EXPECT_EQ(to, (std::vector<std::string>{"700009@lid", "700009:2@lid"}));
  for (const auto& bob : {kBob0, kBob2}) {
    auto got = Decrypted(service, bob);
    // Each device gets the key distribution first and then the group ciphertext, so the post
    // itself is at index 1.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, "skmsg");
    EXPECT_EQ(got[1].second.extendedtextmessage().text(), "my status");
  }
}

// A 404 answer must come back as success with the built-in setting: contacts, marked as default,
// with an empty list.
TEST_F(SendTest, StatusPrivacyNotFoundIsTheDefault) {
  service.Route({"status", "get", "privacy"}, [&](testkit::ScriptedSession& s, const binary::Node& n) {
    s.Send(testkit::ScriptedService::ErrorAnswer(n, 404, "item-not-found"));
  });
  StartClient(service);
  auto privacy = client_->GetStatusPrivacy(ctx_);
  ASSERT_TRUE(privacy.has_value()) << privacy.error().Text();
  ASSERT_EQ(privacy->size(), 1u);
  EXPECT_EQ(privacy->front().Type, "contacts");
  EXPECT_TRUE(privacy->front().IsDefault);
  EXPECT_TRUE(privacy->front().List.empty());
}

// A direct chat takes the timer as an encrypted protocol message and a group takes it as a query,
// so the two are checked in different places.
TEST_F(SendTest, DisappearingTimer) {
  std::vector<binary::Node> groupQueries;
  std::mutex mu;
  service.Route({"w:g2", "set", ""}, [&](testkit::ScriptedSession& s, const binary::Node& n) {
    {
      // The handler and the test body both use the list, so both take the mutex; the lock ends
      // before the answer is sent.
      std::lock_guard g(mu);
      groupQueries.push_back(n);
    }
    // Setting a timer is refused and switching it off is accepted, so one route serves both group
    // calls below.
    if (n.GetChildren().front().Tag == "ephemeral") {
      s.Send(testkit::ScriptedService::ErrorAnswer(n, 400, "bad-request"));
    } else {
      s.Send(testkit::ScriptedService::Result(n));
    }
  });
  StartClient(service);
  // The timer is sent in whole seconds and the rest is cut off, not rounded: 1900 ms becomes 1.
  ASSERT_TRUE(client_->SetDisappearingTimer(ctx_, kBobLID, std::chrono::milliseconds(1900)).has_value());
  auto got = Decrypted(service, kBob0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.protocolmessage().type(), e2e::ProtocolMessage::EPHEMERAL_SETTING);
  EXPECT_EQ(got[0].second.protocolmessage().ephemeralexpiration(), 1u);

  const types::JID group{"1203630", 0, 0, 0, "g.us"};
  // Zero switches the timer off, which for a group is a not_ephemeral child and not an expiration
  // of 0.
  EXPECT_TRUE(client_->SetDisappearingTimer(ctx_, group, std::chrono::seconds(0)).has_value());
  auto bad = client_->SetDisappearingTimer(ctx_, group, std::chrono::seconds(7));
  ASSERT_FALSE(bad.has_value());
  // The error must match twice: as the timer error a caller tests for, and as the server's
  // bad-request answer underneath it.
  EXPECT_TRUE(bad.error().Is(ErrInvalidDisappearingTimer));
  EXPECT_TRUE(IsIQError(bad.error(), ErrIQBadRequest));
  {
    std::lock_guard g(mu);
    // Two queries, one for each group call; the direct chat's timer did not go through this route.
    ASSERT_EQ(groupQueries.size(), 2u);
    EXPECT_EQ(groupQueries[0].GetChildren().front().Tag, "not_ephemeral");
    EXPECT_EQ(groupQueries[1].GetChildren().front().AttrGetter().String("expiration"), "7");
  }
  auto news = client_->SetDisappearingTimer(ctx_, types::JID{"1", 0, 0, 0, "newsletter"}, std::chrono::seconds(1));
  ASSERT_FALSE(news.has_value());
  EXPECT_EQ(news.error().Text(), "can't set disappearing time in a newsletter chat");
}

}  // namespace
}  // namespace pellix::testing

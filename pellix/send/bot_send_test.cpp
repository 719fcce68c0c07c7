// Sends that involve bots: a message to a bot, an inline-bot invocation beside a message to a person, and a message
// to the assistant bot sealed under its root secret. Fake devices decrypt every part.
#include <gtest/gtest.h>

#include "pellix/errors.h"
#include "pellix/msgsecret/message_secrets.h"
#include "pellix/send/send_test_fixture.h"
#include "pellix/tests/internals.h"
#include "pellix/util/gcmutil/gcmutil.h"

namespace pellix::testing {
namespace {

// The bot's user part comes back as the part before the "$" in kDefaultPersona, so the two
// constants have to change together.
const types::JID kBot{"867051314767696", 0, 0, 0, "bot"};
const types::JID kPrimary{"900001", 0, 0, 0, "lid"};
const types::JID kPrimaryPN{"15550001", 0, 0, 0, "s.whatsapp.net"};
// Two devices of one user, 0 and 2; the inline-bot test expects each of them to receive its own
// encrypted copy.
const types::JID kBob0{"700009", 0, 0, 0, "lid"};
const types::JID kBob2{"700009", 0, 2, 0, "lid"};
constexpr std::string_view kDefaultPersona = "867051314767696$760019659443059";

// Bytes 1 to 32 in order. The value is fixed because kBotMessageSecret was derived from it;
// another pattern here would break that comparison.
Bytes Secret() {
  Bytes s;
  for (uint8_t i = 1; i <= 32; ++i) s.push_back(i);
  return s;
}

// HKDF-SHA256 of Secret() with no salt and the info "Bot Message", computed outside the project.
constexpr std::string_view kBotMessageSecret = "49b8d2b6b0aa75b30548df34fa9e0ea272bc5b80c59b909be1b42edb287de84d";

// The assistant's message key and the sealing's additional data for the root secret 0x40..0x5f, the id
// "3EB0000000000000WASA01", the own LID "900001@lid" and the assistant "1807055946647697@bot", computed outside
// the project.
constexpr std::string_view kWASAKey = "28f8408571ba454b3e86bc0fc4de5eca6fb9fafc895f5f96e60bd1337000c319";
// Both values hold only for the inputs named above. If a test changes the message id, the own LID,
// the assistant or the root secret, they have to be computed again, or the decryption in the last
// test fails.
constexpr std::string_view kWASAAD = "3345423030303030303030303030303057415341303100393030303031406c6964";

// The result is unwrapped without a check, so this is for the well-formed literals of this file.
Bytes Hex(std::string_view hex) { return FromHex(hex).value(); }

// Sending's neighbours for these tests: the directory's, with the assistant's sealing done by the client's own
// message-secret feature.
class AssistantNeighbours final : public send::Neighbours {
 public:
  // The directory is shared, but the message secrets are held by reference: they belong to the
  // client, which has to outlive this object.
  AssistantNeighbours(std::shared_ptr<DirectoryNeighbours> directory, msgsecret::MessageSecrets& secrets)
      : directory_(std::move(directory)), secrets_(secrets) {}

  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx,
                                                       const std::vector<types::JID>& users) override {
    return directory_->GetUserDevices(ctx, users);
  }
  base::Result<types::JID> GetUserInfoLID(const base::Context& ctx, const types::JID& user) override {
    return directory_->GetUserInfoLID(ctx, user);
  }
  base::Result<send::GroupInfo> getCachedGroupData(const base::Context& ctx, const types::JID& group) override {
    return directory_->getCachedGroupData(ctx, group);
  }
  void ForgetUserDevices(const types::JID& user) override { directory_->ForgetUserDevices(user); }
  void ForgetGroup(const types::JID& group) override { directory_->ForgetGroup(group); }
  base::Status addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                const e2e::Message& message, const std::vector<types::JID>& recipients) override {
    return directory_->addRecentMessage(ctx, to, id, message, recipients);
  }
  base::Result<Bytes> ensureTCToken(const base::Context& ctx, const types::JID& to) override {
    return directory_->ensureTCToken(ctx, to);
  }
  Bytes generateCsToken(const base::Context& ctx, const types::JID& to) override {
    return directory_->generateCsToken(ctx, to);
  }
  // Deliberately not passed on to the directory, unlike the calls above: nothing follows a direct
  // send in these tests.
  void AfterDirectSend(const base::Context&, const types::JID&) override {}
  // The one call answered by the client's real code. The interface passes no context here, so the
  // sealing runs under the background context and is not tied to the test's.
  base::Result<Bytes> encryptWASAMessage(const std::string& id, const e2e::Message& message,
                                         const types::JID& bot) override {
    return secrets_.encryptWASAMessage(base::Context::Background(), id, message, bot);
  }

 private:
  std::shared_ptr<DirectoryNeighbours> directory_;
  msgsecret::MessageSecrets& secrets_;
};

class BotSendTest : public SendTest {
 protected:
  // The bot and the own phone (by its phone number, as a send to a bot addresses the own devices) as fake devices.
  void StartWith(const types::JID& bot) {
    // Each device is added twice: to the service, which holds the fake that decrypts, and to the
    // directory, from which the sender learns that it exists. Both are filled before the client
    // starts.
    for (const auto& jid : {bot, kPrimaryPN}) {
      auto fake = testkit::FakeDevice::New(jid);
      ASSERT_TRUE(fake.has_value()) << fake.error().Text();
      service.AddDevice(*fake);
      service.Directory().AddDevice(jid);
    }
    StartClient(service);
  }
};

TEST_F(BotSendTest, MessageToABotCarriesASecretAndTheDefaultPersona) {
  StartWith(kBot);
  e2e::Message message;
  message.set_conversation("hi bot");
  // err is a status, so has_value() means that the send succeeded. The message is passed as a
  // modifiable object and the send writes into it, which the checks below rely on.
  auto [resp, err] = client_->SendMessage(ctx_, kBot, message);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  EXPECT_EQ(resp.Chat, kBot);
  EXPECT_EQ(resp.Sender, kOwn);

  // The caller's message got the secret and the persona.
  const auto& info = message.messagecontextinfo();
  ASSERT_EQ(info.messagesecret().size(), 32u);
  EXPECT_EQ(info.botmetadata().personaid(), kDefaultPersona);
  // The secret is stored under chat, sender and message id. Looking it up with the same three
  // shows that the stored value is the one written into the message.
  auto stored = client_->Store->MsgSecrets->GetMessageSecret(ctx_, kBot, kOwn, resp.ID);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(ToString(stored->Secret), info.messagesecret());

  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  EXPECT_EQ(stanza->AttrGetter().JID("to"), kBot);
  EXPECT_FALSE(stanza->Attrs.contains("peer_recipient_pn"));
  auto got = Decrypted(service, kBot);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.conversation(), "hi bot");
  EXPECT_EQ(got[0].second.messagecontextinfo().messagesecret(), info.messagesecret());
  EXPECT_EQ(got[0].second.messagecontextinfo().botmetadata().personaid(), kDefaultPersona);
  // In a direct chat the bot gets the message secret itself, so no derived one is sent. The
  // inline-bot test expects the opposite.
  EXPECT_FALSE(got[0].second.messagecontextinfo().has_botmessagesecret());
  auto copy = Decrypted(service, kPrimaryPN);
  ASSERT_EQ(copy.size(), 1u);
  // The own phone's copy is wrapped in a device-sent message, which names the bot as destination
  // because the phone is not the addressee.
  EXPECT_EQ(copy[0].second.devicesentmessage().destinationjid(), "867051314767696@bot");
  EXPECT_EQ(copy[0].second.devicesentmessage().message().conversation(), "hi bot");

  // A persona the caller set is kept, and so is a secret it set.
  e2e::Message own;
  own.set_conversation("again");
  own.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid("mine");
  own.mutable_messagecontextinfo()->set_messagesecret(ToString(Secret()));
  auto [resp2, err2] = client_->SendMessage(ctx_, kBot, own);
  ASSERT_TRUE(err2.has_value()) << err2.error().Text();
  // Decrypted returns what the device has received since the start, so the second send is at index
  // 1 and the size is 2.
  got = Decrypted(service, kBot);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second.messagecontextinfo().botmetadata().personaid(), "mine");
  EXPECT_EQ(got[1].second.messagecontextinfo().messagesecret(), ToString(Secret()));
}

TEST_F(BotSendTest, InlineBotGetsItsInvocationWithTheDerivedSecret) {
  StartWith(kBot);
  e2e::Message message;
  message.mutable_extendedtextmessage()->set_text("@bot what's up");
  // The secret is set by the caller instead of being left to the sender, because a random one
  // could not be compared with the precomputed kBotMessageSecret.
  message.mutable_messagecontextinfo()->set_messagesecret(ToString(Secret()));
  SendRequestExtra extra;
  extra.InlineBotJID = kBot;
  // The chat is the person; the bot comes in only through the extra, so its part travels beside
  // the participants of the same stanza.
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message, {extra});
  ASSERT_TRUE(err.has_value()) << err.error().Text();

  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  // Checks the order as well as the presence of the children. The bot's part has its own node and
  // is not listed among the participants.
  EXPECT_EQ(Tags(*stanza), (std::vector<std::string>{"participants", "device-identity", "bot"}));
  const auto& botNode = stanza->GetChildByTag({"bot"});
  EXPECT_TRUE(botNode.Attrs.empty());
  ASSERT_EQ(botNode.GetChildren().size(), 1u);
  EXPECT_EQ(botNode.GetChildren().front().AttrGetter().JID("jid"), kBot);
  // "pkmsg" is the type of a message that also sets up the session, as expected for the first
  // message to this bot.
  EXPECT_EQ(botNode.GetChildren().front().GetChildByTag({"enc"}).AttrGetter().String("type"), "pkmsg");

  // The bot's copy: the invocation, the persona and the derived secret, never the secret itself.
  auto bot = Decrypted(service, kBot);
  ASSERT_EQ(bot.size(), 1u);
  const auto& copy = bot[0].second;
  EXPECT_EQ(copy.botinvokemessage().message().extendedtextmessage().text(), "@bot what's up");
  EXPECT_EQ(copy.botinvokemessage().message().messagecontextinfo().botmetadata().personaid(), kDefaultPersona);
  // The secret must be missing both from the invoked message here and from the outer context
  // checked below; finding it in either place would give the bot more than the derived value.
  EXPECT_FALSE(copy.botinvokemessage().message().messagecontextinfo().has_messagesecret());
  EXPECT_EQ(copy.messagecontextinfo().botmetadata().personaid(), kDefaultPersona);
  // Compares the derivation with a value computed independently, so a change to the info string or
  // the hash in the sending code shows up here.
  EXPECT_EQ(copy.messagecontextinfo().botmessagesecret(), ToString(Hex(kBotMessageSecret)));
  EXPECT_FALSE(copy.messagecontextinfo().has_messagesecret());
  EXPECT_FALSE(copy.has_extendedtextmessage());

  // The person's devices get the invocation with the caller's context; the own phone its device-sent copy.
  for (const auto& device : {kBob0, kBob2}) {
    auto got = Decrypted(service, device);
    ASSERT_EQ(got.size(), 1u) << device.String();
    EXPECT_EQ(got[0].second.botinvokemessage().message().extendedtextmessage().text(), "@bot what's up");
    // People keep the original secret, where the bot gets only the derived one. The context stays
    // on the outer message while the text moves into the invocation.
    EXPECT_EQ(got[0].second.messagecontextinfo().messagesecret(), ToString(Secret()));
    EXPECT_EQ(got[0].second.messagecontextinfo().botmetadata().personaid(), kDefaultPersona);
    EXPECT_FALSE(got[0].second.has_extendedtextmessage());
  }
  // The own phone is looked up by its LID here because the chat is addressed by LID; a send to a
  // bot reaches it by phone number.
  auto own = Decrypted(service, kPrimary);
  ASSERT_EQ(own.size(), 1u);
  // Two wrappers around the text: the device-sent message outside, the bot invocation inside it.
  EXPECT_EQ(own[0].second.devicesentmessage().message().botinvokemessage().message().extendedtextmessage().text(),
            "@bot what's up");
  // The caller's record became the invocation.
  EXPECT_TRUE(message.has_botinvokemessage());
  // The text was moved, not copied: a caller that reuses the message after the send finds it only
  // inside the invocation.
  EXPECT_FALSE(message.has_extendedtextmessage());
}

TEST_F(BotSendTest, InlineBotMustBeABot) {
  // No bot device is set up, as the send has to be refused before anything is encrypted.
  StartClient(service);
  e2e::Message message;
  message.mutable_extendedtextmessage()->set_text("x");
  SendRequestExtra extra;
  // An ordinary person's LID, which is a valid address but not a bot's.
  extra.InlineBotJID = kBobLID;
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message, {extra});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrInvalidInlineBotID)) << err.error().Text();
  // The refusal comes before the sender adds a secret, so the caller's message carries none after
  // the failure.
  EXPECT_FALSE(message.messagecontextinfo().has_messagesecret());
  // The session may hold other stanzas from connecting, so the check is for the tag "message" and
  // not for an empty list.
  for (const auto& n : service.Session(0)->Received()) EXPECT_NE(n.Tag, "message");
}

TEST_F(BotSendTest, AssistantGetsTheMessageSealedUnderItsRootSecret) {
  StartWith(types::MuseJID);
  auto& device = *client_->Store;
  Bytes root;
  // 32 bytes, 0x40 up to and including 0x5f, the root secret for which kWASAKey was computed.
  for (uint8_t i = 0x40; i < 0x60; ++i) root.push_back(i);
  // Sealing needs both entries: this one names the current root secret's id, and the next stores
  // the secret under that id. "ROOT1" has to be the same in both.
  ASSERT_TRUE(device.ChatSettings->PutWASARootSecretID(ctx_, types::MuseJID, "ROOT1").has_value());
  // The sender in the key is the own LID without its device part, so the entry is not bound to one
  // device.
  ASSERT_TRUE(device.MsgSecrets->PutMessageSecret(ctx_, types::MuseJID, kOwnLID.ToNonAD(), "ROOT1", root).has_value());
  // Has to follow StartWith, because the replacement wraps the fixture's neighbours and borrows
  // the message secrets of a client that must already exist.
  Internals(*client_).sender().SetNeighbours(
      std::make_shared<AssistantNeighbours>(neighbours_, Internals(*client_).messageSecrets()));

  e2e::Message message;
  message.set_conversation("hello assistant");
  SendRequestExtra extra;
  // The id is an input to both the key and the additional data, so a generated one would not fit
  // the precomputed constants.
  extra.ID = "3EB0000000000000WASA01";
  auto [resp, err] = client_->SendMessage(ctx_, types::MuseJID, message, {extra});
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  ASSERT_EQ(message.messagecontextinfo().messagesecret().size(), 32u);
  EXPECT_EQ(message.messagecontextinfo().botmetadata().personaid(), "1807055946647697$1");

  auto got = Decrypted(service, types::MuseJID);
  ASSERT_EQ(got.size(), 1u);
  const auto& sealed = got[0].second.secretencryptedmessage();
  EXPECT_EQ(sealed.targetmessagekey().remotejid(), "1807055946647697@bot");
  EXPECT_TRUE(sealed.targetmessagekey().fromme());
  // The target key points at the message that holds the root secret, not at the one being sent;
  // this tells the receiver which secret to derive from.
  EXPECT_EQ(sealed.targetmessagekey().id(), "ROOT1");
  // Opening with an outside key and additional data checks the whole sealing at once: GCM rejects
  // the payload if the key, the IV or the additional data differs.
  auto opened = gcmutil::Decrypt(Hex(kWASAKey), AsBytes(sealed.enciv()), AsBytes(sealed.encpayload()), Hex(kWASAAD));
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  e2e::Message inner;
  ASSERT_TRUE(proto::Decode(AsText(*opened), inner).has_value());
  EXPECT_EQ(inner.conversation(), "hello assistant");
  // The sealed message carries its own 32-byte secret, the one written into the caller's message,
  // which is separate from the root secret used for sealing.
  EXPECT_EQ(inner.messagecontextinfo().messagesecret(), message.messagecontextinfo().messagesecret());
  EXPECT_EQ(inner.messagecontextinfo().botmetadata().personaid(), "1807055946647697$1");

  // The own phone gets the plain device-sent copy.
  auto own = Decrypted(service, kPrimaryPN);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].second.devicesentmessage().destinationjid(), "1807055946647697@bot");
  // The text is readable directly under the device-sent wrapper: sealing under the root secret
  // applies to the assistant's copy and not to this one.
  EXPECT_EQ(own[0].second.devicesentmessage().message().conversation(), "hello assistant");
}

}  // namespace
}  // namespace pellix::testing

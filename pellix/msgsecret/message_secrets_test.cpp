// Message secrets against vectors computed by testdata/msgsecret_vectors.py (python3 + cryptography, from the
// derivation's definition), so a mistake made the same way on both sides of a round trip cannot hide.
#include "pellix/msgsecret/message_secrets.h"
#include "pellix/proto/proto_util.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/util/gcmutil/gcmutil.h"

namespace pellix::testing {
namespace {

using types::JID;
using WAWebProtobufsE2E::Message;

// Computed by testdata/msgsecret_vectors.py.
constexpr std::string_view kReactionPlain = "1203e29da42080d095ffbc31";
// Each sealed vector is the ciphertext followed by the 16-byte GCM tag: the 12 bytes of
// kReactionPlain become 28 bytes here.
constexpr std::string_view kReactionSealed = "a1fc866969b451e785f0902cc8ad85288e515283f2a13d2fe5d57d69";
constexpr std::string_view kCommentSealed = "266418e3be751ca924955ce201aa129c784db71b4e45";
// The last 32 bytes equal kHashYes: a vote carries the hash of the chosen option, not its text.
// Its 34 bytes seal to the 50 of kVoteSealed.
constexpr std::string_view kVotePlain = "0a2085a39ab345d672ff8ca9b9c6876f3adcacf45ee7c1e2dbd2408fd338bd55e07e";
constexpr std::string_view kVoteSealed = "2c38c5c569c2127fca4543c985caee8373ceeae55164869678095f6d3a0d681115187ab0f75311ca2b2b25155f944f6d408b";
// This and kPollEditSealed both open to a message whose conversation is "edited"; which of the two
// fits depends on the type of the edit.
constexpr std::string_view kEditSealed = "995cc461515326ddc1bb61e547aa2626757bd27f7b8d7fb6";
constexpr std::string_view kPollEditSealed = "5353ea688f31248418131c3841256548ba89ef493d3450f4";
// 31 bytes: the 15 of "bot reply bytes" and the tag.
constexpr std::string_view kBotSealed = "7c324accd2a6c54133f17b8f15a80a4cc09a04029d9956a7c3a1c91b4123b7";
// The sealing tests take the IV from the result, so there is no fixed ciphertext to compare with.
// They open the result with these expected keys instead, which fails unless the code derived the
// same key.
constexpr std::string_view kOwnReactionKey = "dfcc9e7ef680ced2015bacfa6ed576d9b2824af2ea87980d4bab09555958cec8";
constexpr std::string_view kOwnCommentKey = "873a6eee0f475d937262e4adc29c0f7dc8038ab765fa627baa898b61455a1268";
constexpr std::string_view kOwnVoteKey = "21a72757e2312ab9b545d0761504cd9de3bf0de68e1760011d11ae214335b19e";
constexpr std::string_view kWASAKey = "e2c6645d68505b6f8520607cd568b4a380ae62db2c3e63391a0daffc4f5face0";
// GCM authenticates this data without encrypting it, so one differing byte makes the opening in
// AssistantMessagesUnderTheRootSecret fail even under the right key.
constexpr std::string_view kWASAAD = "3345423030303030303030303030303057415341303100313030303030303030303030303031406c6964";
constexpr std::string_view kHashYes = "85a39ab345d672ff8ca9b9c6876f3adcacf45ee7c1e2dbd2408fd338bd55e07e";
constexpr std::string_view kHashEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const JID kGroup{"120363000000000001", 0, 0, 0, "g.us"};
const JID kGroup2{"120363000000000002", 0, 0, 0, "g.us"};
using pellix::messageEncryptedSecret;
// kOrigLID and kOrigPN are two addresses of one account. They become equivalent for lookups
// through the mapping that SetUp stores.
const JID kOrigLID{"200000000000001", 0, 0, 0, "lid"};
const JID kOrigPN{"15550002", 0, 0, 0, "s.whatsapp.net"};
// The 2 is the device number, so add-ons in these tests come from one device and not from the bare
// account.
const JID kReactorDevice{"200000000000005", 0, 2, 0, "lid"};
const JID kOwnLID{"100000000000001", 0, 0, 0, "lid"};
// The three secrets that SetUp stores share this ID, so a lookup can tell them apart only by chat
// and sender.
constexpr std::string_view kOrigID = "3EB0AABBCCDDEEFF001122";

// B gives bytes for keys and additional data, while S gives the std::string that protobuf fields
// and messageEncryptedSecret take.
Bytes B(std::string_view hex) { return FromHex(hex).value(); }
std::string S(std::string_view hex) { return ToString(B(hex)); }
std::string Str(ByteView b) { return ToString(b); }
// The bytes 1, 2, ... 32. The vectors under the original message's secret depend on these values,
// so a change here means computing them anew.
Bytes SecretBytes() {
  Bytes b;
  for (int i = 1; i <= 32; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}
// The 12-byte IV under which the sealed vectors were made; it goes into each event beside its
// ciphertext.
const std::string kIV = S("a0a1a2a3a4a5a6a7a8a9aaab");

// Gives each test a fresh client that knows its own LID, the address pair of the original sender,
// and one secret stored in three chats. Tests go through the client's public methods, or through
// Secrets() for calls they make on MessageSecrets directly.
class MessageSecretTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client_ptr_ = MakeClient(service_);
    // Sealing needs an own LID: FailuresNameTheirCause clears it again and gets ErrNotLoggedIn.
    client_ptr_->Store->UpdateIdentity([](store::DeviceIdentity& id) { id.LID = kOwnLID; });
    auto& d = *client_ptr_->Store;
    // Lets a lookup by kOrigPN find a secret stored under kOrigLID, which the poll vote in
    // OpensTheVectors relies on. A failed assertion in SetUp keeps the test body from running, so
    // no test goes on with a half-filled store.
    ASSERT_TRUE(d.LIDs->PutLIDMapping(ctx_, kOrigLID, kOrigPN).has_value());
    // The original message in the group, by its sender's LID; in the one-to-one chat too.
    ASSERT_TRUE(d.MsgSecrets->PutMessageSecret(ctx_, kGroup, kOrigLID, kOrigID, SecretBytes()).has_value());
    // The arguments are chat, sender, message ID and secret; in a one-to-one chat the first two
    // are the same JID. The edit cases look the secret up here.
    ASSERT_TRUE(d.MsgSecrets->PutMessageSecret(ctx_, kOrigLID, kOrigLID, kOrigID, SecretBytes()).has_value());
    // A poll in a second group, stored under its creator's phone number.
    ASSERT_TRUE(d.MsgSecrets->PutMessageSecret(ctx_, kGroup2, kOrigPN, kOrigID, SecretBytes()).has_value());
  }
  msgsecret::MessageSecrets& Secrets() { return Internals(*client_ptr_).messageSecrets(); }

  // An empty participant leaves the field unset instead of setting it to an empty string, as in
  // the keys of one-to-one chats. The ID is that of the original message.
  static WACommon::MessageKey Key(std::string remote, bool from_me, std::string participant) {
    WACommon::MessageKey k;
    k.set_remotejid(std::move(remote));
    k.set_fromme(from_me);
    k.set_id(std::string(kOrigID));
    if (!participant.empty()) k.set_participant(std::move(participant));
    return k;
  }
  // IsGroup follows from the chat's server, so a case picks the group or the direct path by its
  // chat alone. The add-on's own ID differs from kOrigID, so a key derived from the wrong one of
  // the two would not open a vector.
  static events::Message Event(JID chat, JID sender, Message content) {
    events::Message e;
    e.Info.Chat = std::move(chat);
    e.Info.Sender = std::move(sender);
    e.Info.IsGroup = e.Info.Chat.Server == types::GroupServer;
    e.Info.ID = "ADDON1";
    e.Message = std::make_shared<Message>(std::move(content));
    return e;
  }

  // Members are destroyed in reverse order, so the client goes before the service it was made
  // with.
  testkit::ScriptedService service_;
  std::shared_ptr<Client> client_ptr_;
};

// The ciphertexts here were not sealed by the code under test, so each opening checks the label,
// the senders and the message ID that enter the key, not just that sealing and opening agree.
TEST_F(MessageSecretTest, OpensTheVectors) {
  auto& c = *client_ptr_;
  {
    Message m;
    auto* enc = m.mutable_encreactionmessage();
    *enc->mutable_targetmessagekey() = Key(kGroup.String(), false, kOrigLID.String());
    enc->set_encpayload(S(kReactionSealed));
    enc->set_enciv(kIV);
    auto r = c.DecryptReaction(ctx_, Event(kGroup, kReactorDevice, m));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->text(), "\u2764");
    EXPECT_EQ(r->sendertimestampms(), 1700000000000);
    // Shows that the first attempt succeeded, as the key names the sender under whom the secret is
    // stored. It is counted here, before later openings in this test can log the same line.
    EXPECT_EQ(lines_->Count("Decrypted message secret without hack"), 1);
  }
  {
    Message m;
    auto* enc = m.mutable_enccommentmessage();
    *enc->mutable_targetmessagekey() = Key(kGroup.String(), false, kOrigLID.String());
    enc->set_encpayload(S(kCommentSealed));
    enc->set_enciv(kIV);
    auto r = c.DecryptComment(ctx_, Event(kGroup, kReactorDevice, m));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->conversation(), "nice");
  }
  {
    // The vote names the creator by phone number; the secret was stored under the LID, and the vote was sealed
    // with it: the first opening fails and the one with the stored sender succeeds.
    Message m;
    auto* update = m.mutable_pollupdatemessage();
    *update->mutable_pollcreationmessagekey() = Key(kGroup.String(), false, kOrigPN.String());
    update->mutable_vote()->set_encpayload(S(kVoteSealed));
    update->mutable_vote()->set_enciv(kIV);
    auto r = c.DecryptPollVote(ctx_, Event(kGroup, kReactorDevice, m));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // A fatal check, because reading option 0 of an empty list below would be out of range.
    ASSERT_EQ(r->selectedoptions_size(), 1);
    EXPECT_EQ(Hex(AsBytes(r->selectedoptions(0))), kHashYes);
    // The result alone would not tell which attempt opened the vote; this line proves it was the
    // second.
    EXPECT_EQ(lines_->Count("Decrypted message secret with orig sender hack"), 1);
  }
  struct EditCase {
    WAWebProtobufsE2E::SecretEncryptedMessage::SecretEncType type;
    std::string_view sealed;
  };
  // Adding an option and editing a poll share one vector with the same senders, ID and IV, so both
  // types must lead to the same key. A message edit has its own.
  for (const auto& ec : {EditCase{WAWebProtobufsE2E::SecretEncryptedMessage::MESSAGE_EDIT, kEditSealed},
                         EditCase{WAWebProtobufsE2E::SecretEncryptedMessage::POLL_ADD_OPTION, kPollEditSealed},
                         EditCase{WAWebProtobufsE2E::SecretEncryptedMessage::POLL_EDIT, kPollEditSealed}}) {
    Message m;
    auto* enc = m.mutable_secretencryptedmessage();
    *enc->mutable_targetmessagekey() = Key(kOrigLID.String(), false, "");
    enc->set_encpayload(S(ec.sealed));
    enc->set_enciv(kIV);
    enc->set_secretenctype(ec.type);
    m.mutable_messagecontextinfo()->set_messagesecret("outer");
    // The author edits from device 7 in a one-to-one chat. The key has no participant, so the
    // original sender comes from its remote JID.
    auto r = c.DecryptSecretEncryptedMessage(ctx_, Event(kOrigLID, JID{"200000000000001", 0, 7, 0, "lid"}, m));
    ASSERT_TRUE(r.has_value()) << ec.type << ": " << r.error().Text();
    EXPECT_EQ(r->conversation(), "edited");
    // The edit had no context of its own, so it takes the outer one.
    EXPECT_EQ(r->messagecontextinfo().messagesecret(), "outer");
  }
  {
    // A bot reply to our message: the reply's sender modifies, our LID is the target sender.
    types::MessageInfo reply;
    reply.Sender = types::MuseJID;
    auto r = Secrets().decryptBotMessage(ctx_, SecretBytes(), messageEncryptedSecret{kIV, S(kBotSealed)}, reply,
                                         std::string(kOrigID), kOwnLID);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Str(*r), "bot reply bytes");
    // The same ciphertext with another target sender. The derived key differs, so the tag check
    // fails, which proves that the target sender takes part in the derivation.
    auto wrong = Secrets().decryptBotMessage(ctx_, SecretBytes(), messageEncryptedSecret{kIV, S(kBotSealed)}, reply,
                                             std::string(kOrigID), kOrigLID);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Text(), "failed to decrypt secret message: cipher: message authentication failed");
  }
}

TEST_F(MessageSecretTest, SealsUnderTheIndependentlyDerivedKeys) {
  auto& c = *client_ptr_;
  types::MessageInfo root;
  root.Chat = kGroup;
  root.Sender = JID{"15550002", 0, 5, 0, "s.whatsapp.net"};  // the lookup finds the secret stored under the LID
  root.IsGroup = true;
  root.ID = std::string(kOrigID);

  WAWebProtobufsE2E::ReactionMessage reaction;
  *reaction.mutable_key() = Key(kGroup.String(), false, kOrigLID.String());
  reaction.set_text("\u2764");
  reaction.set_sendertimestampms(1700000000000);
  auto enc = c.EncryptReaction(ctx_, root, reaction);
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  // The key has moved into the target key of the result. It must leave before the reaction is
  // encoded, or the sealed text would carry it and not match kReactionPlain.
  EXPECT_FALSE(reaction.has_key());
  // The caller's key is taken as it stands, with the LID, although root names the sender by phone
  // number.
  EXPECT_EQ(enc->targetmessagekey().participant(), kOrigLID.String());
  ASSERT_EQ(enc->enciv().size(), 12u);
  // Reactions and comments are opened with empty additional data; the vote further down needs
  // some.
  auto opened = gcmutil::Decrypt(B(kOwnReactionKey), AsBytes(enc->enciv()), AsBytes(enc->encpayload()), {});
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(Hex(*opened), kReactionPlain);

  Message comment;
  comment.set_conversation("nice");
  auto wrapped = c.EncryptComment(ctx_, root, comment);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Text();
  const auto& ec = wrapped->enccommentmessage();
  EXPECT_EQ(ec.targetmessagekey().remotejid(), kGroup.String());
  // Unlike the reaction, a comment brings no key, so this one is built from root and keeps its
  // phone-number address.
  EXPECT_EQ(ec.targetmessagekey().participant(), "15550002@s.whatsapp.net");
  EXPECT_FALSE(ec.targetmessagekey().fromme());
  EXPECT_EQ(ec.targetmessagekey().id(), kOrigID);
  opened = gcmutil::Decrypt(B(kOwnCommentKey), AsBytes(ec.enciv()), AsBytes(ec.encpayload()), {});
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(Str(*opened), *proto::Encode(comment));

  // A poll by a phone-number sender is voted on as our phone number, with the vote's additional data.
  types::MessageInfo poll = root;
  // In this group the secret is stored under the phone number itself, so the lookup needs no
  // mapping.
  poll.Chat = kGroup2;
  poll.Sender = kOrigPN;
  auto [vote_msg, err] = c.BuildPollVote(ctx_, poll, {"Yes"});
  ASSERT_FALSE(err.has_value()) << err->Text();
  const auto& update = vote_msg.pollupdatemessage();
  EXPECT_EQ(update.pollcreationmessagekey().remotejid(), kGroup2.String());
  EXPECT_EQ(update.pollcreationmessagekey().participant(), kOrigPN.String());
  EXPECT_FALSE(update.has_metadata());
  // The bound also checks the unit: a time in seconds would be near 1700000000 and fail.
  EXPECT_GT(update.sendertimestampms(), 1700000000000);
  // The poll's ID, one zero byte, then the voter's JID without a device. The zero byte is built as
  // a string of length 1, because appending the literal "\0" would add nothing.
  std::string ad = std::string(kOrigID) + std::string(1, '\0') + "15550001@s.whatsapp.net";
  opened = gcmutil::Decrypt(B(kOwnVoteKey), AsBytes(update.vote().enciv()), AsBytes(update.vote().encpayload()),
                            AsBytes(ad));
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(Hex(*opened), kVotePlain);
}

// The cases follow the order of the decision: fromme wins over all other fields, then the kind of
// chat chooses between the remote JID and the participant. The fields that are not used hold
// values such as "x" or "ignored", which would show up in the result if they were read.
TEST_F(MessageSecretTest, OriginalSenderFromTheKey) {
  struct Case {
    std::string name;
    JID chat;
    WACommon::MessageKey key;
    std::string want;  // the sender's text, or the error's
  };
  // Has a device number, so the first case also shows that the sender is returned with its device.
  const JID sender{"200000000000005", 0, 2, 0, "lid"};
  std::vector<Case> cases = {
      {"own message: the add-on's sender", kGroup, Key("x", true, "y"), sender.String()},
      {"direct chat: the remote JID", kOrigLID, Key("15550002@s.whatsapp.net", false, "ignored"),
       "15550002@s.whatsapp.net"},
      {"group: the participant", kGroup, Key(kGroup.String(), false, "200000000000001:3@lid"),
       "200000000000001:3@lid"},
      {"group participant on the group server", kGroup, Key(kGroup.String(), false, "123@g.us"),
       "failed to parse JID \"123@g.us\" of original message sender: unexpected server"},
      {"group without participant", kGroup, Key(kGroup.String(), false, ""),
       "failed to parse JID \"\" of original message sender: unexpected server"},
      {"unparsable participant", kGroup, Key(kGroup.String(), false, "a.b.c@lid"),
       "failed to parse JID \"a.b.c@lid\" of original message sender: unexpected number of dots in JID"},
  };
  for (const auto& tc : cases) {
    auto got = getOrigSenderFromKey(Event(tc.chat, sender, Message{}), tc.key);
    // Success and failure are compared as text in one column, so an unexpected error appears in
    // the failure output with its own words.
    EXPECT_EQ(got ? got->String() : got.error().Text(), tc.want) << tc.name;
  }
}

// Callers can match an error with Is or read its text. The cases check that the prefix naming the
// operation is added without losing the cause beneath it.
TEST_F(MessageSecretTest, FailuresNameTheirCause) {
  auto& c = *client_ptr_;
  const auto addon = [&](Message m) { return Event(kGroup, kReactorDevice, std::move(m)); };
  // Not the expected kind of message.
  EXPECT_TRUE(c.DecryptReaction(ctx_, addon({})).error().Is(ErrNotEncryptedReactionMessage));
  EXPECT_TRUE(c.DecryptComment(ctx_, addon({})).error().Is(ErrNotEncryptedCommentMessage));
  EXPECT_TRUE(c.DecryptPollVote(ctx_, addon({})).error().Is(ErrNotPollUpdateMessage));
  EXPECT_TRUE(c.DecryptSecretEncryptedMessage(ctx_, addon({})).error().Is(ErrNotSecretEncryptedMessage));

  // A vote on a poll whose secret was never stored.
  Message vote;
  *vote.mutable_pollupdatemessage()->mutable_pollcreationmessagekey() = Key(kGroup.String(), false, "999@lid");
  // The vote has no payload either, yet the error is about the secret: the lookup comes before any
  // opening.
  auto missing = c.DecryptPollVote(ctx_, addon(vote));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrOriginalMessageSecretNotFound));
  EXPECT_EQ(missing.error().Text(), "failed to decrypt poll vote: original message secret key not found");

  // A reaction whose key names a participant on the group server.
  Message reaction;
  *reaction.mutable_encreactionmessage()->mutable_targetmessagekey() = Key(kGroup.String(), false, "1@g.us");
  EXPECT_EQ(c.DecryptReaction(ctx_, addon(reaction)).error().Text(),
            "failed to decrypt reaction: failed to parse JID \"1@g.us\" of original message sender: unexpected server");

  // A scheduled message is not a kind that can be opened; neither is a number the schema does not name.
  for (auto [type, name] : {std::pair{3, "MESSAGE_SCHEDULE"}, std::pair{0, "UNKNOWN"}, std::pair{77, "77"}}) {
    Message m;
    auto* enc = m.mutable_secretencryptedmessage();
    *enc->mutable_targetmessagekey() = Key(kGroup.String(), false, kOrigLID.String());
    // Writes the number directly, since the generated setter takes values of the enum and 77 is
    // not one. The error then gives the number where a known value gives its name.
    proto::SetRawEnum(*enc, WAWebProtobufsE2E::SecretEncryptedMessage::kSecretEncTypeFieldNumber, type);
    EXPECT_EQ(c.DecryptSecretEncryptedMessage(ctx_, addon(m)).error().Text(),
              std::string("unsupported secret enc type: ") + name);
  }

  // Sealing without an own LID.
  client_ptr_->Store->UpdateIdentity([](store::DeviceIdentity& id) { id.LID = JID{}; });
  types::MessageInfo root;
  root.Chat = kGroup;
  root.Sender = kOrigLID;
  root.ID = std::string(kOrigID);
  WAWebProtobufsE2E::ReactionMessage r;
  *r.mutable_key() = Key(kGroup.String(), false, kOrigLID.String());
  auto sealed = c.EncryptReaction(ctx_, root, r);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(sealed.error().Is(ErrNotLoggedIn));
  EXPECT_EQ(sealed.error().Text(), "failed to encrypt reaction: the store doesn't contain a device JID");
  // The key was taken out before sealing failed, so a caller who wants to retry has to set it
  // again.
  EXPECT_FALSE(r.has_key());
}

TEST_F(MessageSecretTest, PollBuilders) {
  auto& c = *client_ptr_;
  struct Case {
    int selectable;
    size_t options;
    uint32_t want;
  };
  // A count below zero or above the number of options becomes 0: -1 and 4 with three options both
  // give 0. Values within the range stay, including the upper end, 3 of 3.
  for (const auto& tc : {Case{-1, 3, 0}, Case{4, 3, 0}, Case{0, 3, 0}, Case{3, 3, 3}, Case{1, 2, 1}}) {
    std::vector<std::string> names;
    for (size_t i = 0; i < tc.options; ++i) names.push_back("opt" + std::to_string(i));
    auto m = c.BuildPollCreation("Lunch?", names, tc.selectable);
    EXPECT_EQ(m.pollcreationmessage().selectableoptionscount(), tc.want) << tc.selectable << "/" << tc.options;
    EXPECT_EQ(m.pollcreationmessage().name(), "Lunch?");
    ASSERT_EQ(m.pollcreationmessage().options_size(), static_cast<int>(tc.options));
    for (size_t i = 0; i < tc.options; ++i) {
      EXPECT_EQ(m.pollcreationmessage().options(static_cast<int>(i)).optionname(), names[i]);
      // The options go out by name alone; HashPollOptions computes the hashes that votes refer to.
      EXPECT_FALSE(m.pollcreationmessage().options(static_cast<int>(i)).has_optionhash());
    }
    // Each new poll gets a 32-byte secret of its own, from which the keys of its votes can be
    // derived.
    EXPECT_EQ(m.messagecontextinfo().messagesecret().size(), 32u);
  }
  // Hashes come back in the order of the names, one for each, and an empty name is hashed rather
  // than skipped.
  auto hashes = HashPollOptions({"Yes", ""});
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(Hex(hashes[0]), kHashYes);
  EXPECT_EQ(Hex(hashes[1]), kHashEmpty);
}

// Takes the root secret through its states in order: none chosen, chosen but too short, and valid.
// Each step builds on what the previous one stored.
TEST_F(MessageSecretTest, AssistantMessagesUnderTheRootSecret) {
  auto& d = *client_ptr_->Store;
  const std::string message_id = "3EB0000000000000WASA01";
  // A welcome request goes as it is, without any root secret.
  Message welcome;
  proto::SetRawEnum(*welcome.mutable_protocolmessage(), WAWebProtobufsE2E::ProtocolMessage::kTypeFieldNumber, 18);
  auto plain = Secrets().encryptWASAMessage(ctx_, message_id, welcome, types::MuseJID);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(Str(*plain), *proto::Encode(welcome));

  Message doc;
  // The document sits inside a caption wrapper, so the checks at the end can tell whether the
  // wrapper was removed before sealing.
  doc.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage()->set_title("report.pdf");
  auto none = Secrets().encryptWASAMessage(ctx_, message_id, doc, types::MuseJID);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no active WASA root secret for 1807055946647697@bot");

  // The chat settings hold just the ID of the root; the secret itself is looked up by the bot's
  // chat, our LID and that ID. Both entries are needed.
  ASSERT_TRUE(d.ChatSettings->PutWASARootSecretID(ctx_, types::MuseJID, "ROOT0").has_value());
  // 16 bytes are found but refused, with a different error from the one for a missing root.
  ASSERT_TRUE(d.MsgSecrets->PutMessageSecret(ctx_, types::MuseJID, kOwnLID, "ROOT0", Bytes(16, 7)).has_value());
  auto short_root = Secrets().encryptWASAMessage(ctx_, message_id, doc, types::MuseJID);
  ASSERT_FALSE(short_root.has_value());
  EXPECT_EQ(short_root.error().Text(), "invalid WASA root secret for 1807055946647697@bot");

  Bytes root;
  for (int i = 0x40; i < 0x60; ++i) root.push_back(static_cast<uint8_t>(i));
  ASSERT_TRUE(d.MsgSecrets->PutMessageSecret(ctx_, types::MuseJID, kOwnLID, "ROOT1", root).has_value());
  // Replaces ROOT0 as the chosen root. The old secret stays in the store, so the target ID below
  // shows which one was used.
  ASSERT_TRUE(d.ChatSettings->PutWASARootSecretID(ctx_, types::MuseJID, "ROOT1").has_value());
  auto sealed = Secrets().encryptWASAMessage(ctx_, message_id, doc, types::MuseJID);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  Message outer;
  ASSERT_TRUE(proto::Decode(Str(*sealed), outer).has_value());
  const auto& enc = outer.secretencryptedmessage();
  // The target key points at the root message, sent by us in the bot's chat, and not at
  // message_id, so the receiver can find the secret to derive from.
  EXPECT_EQ(enc.targetmessagekey().remotejid(), "1807055946647697@bot");
  EXPECT_TRUE(enc.targetmessagekey().fromme());
  EXPECT_EQ(enc.targetmessagekey().id(), "ROOT1");
  EXPECT_FALSE(enc.has_secretenctype());
  EXPECT_FALSE(enc.has_remotekeyid());
  auto opened = gcmutil::Decrypt(B(kWASAKey), AsBytes(enc.enciv()), AsBytes(enc.encpayload()), B(kWASAAD));
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Message inner;
  ASSERT_TRUE(proto::Decode(Str(*opened), inner).has_value());
  EXPECT_EQ(inner.documentmessage().title(), "report.pdf");
  EXPECT_FALSE(inner.has_documentwithcaptionmessage());
  // This metadata is added while sealing and travels inside the ciphertext; doc never had it.
  EXPECT_TRUE(inner.messagecontextinfo().botmetadata().has_capabilitymetadata());
  // The caller's message is left as it was.
  EXPECT_TRUE(doc.has_documentwithcaptionmessage());
  EXPECT_FALSE(doc.has_messagecontextinfo());
}

}  // namespace
}  // namespace pellix::testing

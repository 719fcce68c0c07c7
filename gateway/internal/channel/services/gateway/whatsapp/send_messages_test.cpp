// Sending through the channel: what Bob's phone decrypts, the stored "channel.message_sent" event, and the requests
// refused before anything is uploaded or sent.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"
#include "gateway/internal/channel/services/gateway/errors.h"
#include "gateway/internal/channel/services/gateway/whatsapp/ops_test_fixture.h"
#include "gateway/internal/channel/services/gateway/whatsapp/persist_content.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

namespace wa = WAWebProtobufsE2E;
using gateway::SendMessageParams;

// The smallest PNG header the sniffer recognises, and a PDF.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
// The leading %PDF- is what the type detection has to find, as the cases that send these bytes do
// not declare them as a PDF.
const std::string kPDF = "%PDF-1.4\n%fake document\n";

// Adds nothing to OpsTest; it only gives these tests a suite name of their own.
class SendTest : public OpsTest {};

// Each request must fail while it is parsed or built, so a channel from OwnChannel is enough and
// Bob's side plays no part. The two checks at the end confirm that the refusals left neither a
// stored event nor a request to the media server.
TEST_F(SendTest, RequestsRefusedBeforeAnythingIsSent) {
  auto store = newMediaStoreBeside(dir_.File("gateway.db"));
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  // Set before the channel is made, so that the channel is built with this store.
  deps_.mediaStore = *store;
  auto channel = OwnChannel();
  // The file exists and starts as a valid PNG, so its refusal below can only be due to where it
  // lies. The temporary stream closes at the end of this statement, which puts the bytes on disk
  // before a case uses the path.
  std::ofstream(dir_.File("outside.png")) << kPNG;

  // An empty text skips the comparison of the message, and a null is skips the check of the cause.
  // The case with the oversized payload leaves both unset and is examined after the loop instead.
  struct Case {
    std::string name;
    SendMessageParams params;
    std::string text;  // the error text, exactly
    const base::Error* is = nullptr;
  };
  // The payload after the comma is one byte over the cap, the smallest size that has to be
  // refused.
  const std::string huge = "data:text/plain," + std::string(static_cast<size_t>(kMaxMediaBytes) + 1, 'a');
  // The start of the expected text tells which step refused the request: the recipient address,
  // the media source, the content type or the reaction's key. The generic media case uses
  // "data:,x", a valid URL, so that only its type can be at fault. The malformed addresses have
  // either two dots or two colons in the part before the server, and each produces its own
  // message.
  const std::vector<Case> cases = {
      {"address that does not parse",
       {.To = "1.2.3@s.whatsapp.net", .MessageType = "TEXT", .Content = gateway::SendTextContent{.Text = "hi"}},
       "invalid remote_id: unexpected number of dots in JID",
       &gateway::ErrInvalidRemoteID},
      {"file URL",
       {.To = "15550009",
        .MessageType = "IMAGE",
        .Content = gateway::SendImageContent{.MediaURL = "file:///etc/passwd"}},
       "failed to resolve image: failed to create request: unsupported URL scheme \"file\""},
      {"data URL over the cap",
       {.To = "15550009", .MessageType = "DOCUMENT", .Content = gateway::SendDocumentContent{.MediaURL = huge}},
       ""},
      {"path outside the media store",
       {.To = "15550009",
        .MessageType = "IMAGE",
        .Content = gateway::SendImageContent{.MediaPath = dir_.File("outside.png")}},
       "",
       &gateway::ErrMediaPathNotAllowed},
      {"data URL without comma",
       {.To = "15550009",
        .MessageType = "STATUS",
        .Content = gateway::SendStatusContent{.Type = "AUDIO", .Content = "data:abc"}},
       "failed to resolve audio: invalid data URL: missing comma separator"},
      {"sticker from a file URL",
       {.To = "15550009",
        .MessageType = "STICKER",
        .Content = gateway::SendStickerContent{.MediaURL = "file:///x.webp"}},
       "failed to download sticker: failed to create request: unsupported URL scheme \"file\""},
      {"generic media of type AUDIO",
       {.To = "15550009", .MessageType = "AUDIO", .Content = gateway::SendMediaContent{.MediaURL = "data:,x"}},
       "unsupported media type: AUDIO"},
      {"status of an unknown type",
       {.To = "status@broadcast",
        .MessageType = "STATUS",
        .Content = gateway::SendStatusContent{.Type = "POLL", .Content = "x"}},
       "unsupported status type: POLL"},
      {"no contacts",
       {.To = "15550009", .MessageType = "CONTACT", .Content = gateway::SendContactContent{}},
       "no contacts provided"},
      {"reaction in a chat that does not parse",
       {.To = "15550009",
        .MessageType = "REACTION",
        .Content = gateway::SendReactionContent{.Key = {.RemoteID = "1:2:3@s.whatsapp.net", .ID = "X"}}},
       "invalid chat JID for reaction: unexpected number of colons in JID"},
      {"reaction by a sender that does not parse",
       {.To = "15550009",
        .MessageType = "REACTION",
        .Content = gateway::SendReactionContent{.Key = {.RemoteID = "15550009", .ID = "X", .SenderID = "1.2.3@lid"}}},
       "invalid sender JID for reaction: unexpected number of dots in JID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = channel->SendMessage(ctx_, c.params);
    // Stops the test on an unexpected success, since error() below is only meaningful for a
    // failure.
    ASSERT_FALSE(sent.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(sent.error().Text(), c.text);
    }
    if (c.is) {
      EXPECT_TRUE(sent.error().Is(*c.is)) << sent.error().Text();
    }
  }
  // The oversized payload is refused by its size, not read whole.
  auto big = channel->SendMessage(ctx_, cases[2].params);
  // cases[2] is the oversized document, so the index has to change if a case is inserted before
  // it.
  ASSERT_FALSE(big.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(big.error().Text().rfind("failed to resolve document: ", 0), 0u) << big.error().Text();
  // The message names the limit in bytes: 64 * 1024 * 1024 = 67108864.
  EXPECT_NE(big.error().Text().find("67108864"), std::string::npos) << big.error().Text();
  EXPECT_TRUE(Events(channel->GetChannelID(), "channel.message_sent").empty());
  EXPECT_TRUE(media_.Requests().empty());
}

// deps_.mediaStore is left unset here. A path is then refused with the same error as one outside
// the store, so a caller needs to handle only one cause for both.
TEST_F(SendTest, AMediaPathWithoutAMediaStoreIsRefused) {
  auto channel = OwnChannel();
  auto sent = channel->SendMessage(
      ctx_, {.To = "15550009", .MessageType = "VIDEO", .Content = gateway::SendVideoContent{.MediaPath = "a.mp4"}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "failed to resolve video: media path not allowed");
  EXPECT_TRUE(sent.error().Is(gateway::ErrMediaPathNotAllowed));
}

// Sends one message of each kind over a connected channel and inspects what Bob's side decrypts,
// which covers building, uploading and encrypting together. The stored events are then read back
// and matched with the cases by position, so the order of the table matters.
TEST_F(SendTest, BobDecryptsEachKindAndEachSendIsStored) {
  auto store = newMediaStoreBeside(dir_.File("gateway.db"));
  ASSERT_TRUE(store.has_value());
  deps_.mediaStore = *store;
  // Save returns the path under which the store keeps the bytes; a case below sends it as
  // MediaPath.
  auto stored = (*store)->Save(kPNG, "image/png");
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  const base::Uuid id = channel->GetChannelID();

  // check gets the message as Bob decrypted it, not the one the channel built.
  struct Case {
    std::string name;
    SendMessageParams params;
    std::function<void(const wa::Message&)> check;
  };
  const std::string pngURL = "data:image/png;base64," + base::Base64Encode(kPNG);
  // Declared as a plain byte stream on purpose: application/pdf in the result can then come only
  // from the bytes themselves.
  const std::string pdfURL = "data:application/octet-stream;base64," + base::Base64Encode(kPDF);
  // The image from the media store also has a URL on the reserved .invalid domain, which never
  // resolves, so a successful send shows that the path wins over the URL. The payloads
  // "data:,%01%02%03" and "data:,%01" are percent-encoded bytes that match no known format and
  // thus bring out the default type of each kind.
  const std::vector<Case> cases = {
      {"text with a quote",
       {.To = "15550009",
        .MessageType = "TEXT",
        .Content = gateway::SendTextContent{.Text = "re", .QuotedMessageID = "3EB0Q"}},
       [](const wa::Message& m) {
         // A plain conversation field has no room for a context, so a text with a quote must
         // travel as an extended text message.
         EXPECT_FALSE(m.has_conversation());
         EXPECT_EQ(m.extendedtextmessage().text(), "re");
         EXPECT_EQ(m.extendedtextmessage().contextinfo().stanzaid(), "3EB0Q");
         // The request names only the quoted message's ID, and no participant is made up for it.
         EXPECT_FALSE(m.extendedtextmessage().contextinfo().has_participant());
       }},
      {"image from a data URL",
       {.To = "15550009",
        .MessageType = "IMAGE",
        .Content =
            gateway::SendImageContent{.MediaURL = pngURL, .Caption = "look", .Mentioned = {"15550002@s.whatsapp.net"}}},
       [](const wa::Message& m) {
         const auto& img = m.imagemessage();
         EXPECT_EQ(img.mimetype(), "image/png");
         EXPECT_EQ(img.caption(), "look");
         // The length is that of the image itself, 8 + 24 = 32 bytes, not of the encrypted upload.
         EXPECT_EQ(img.filelength(), kPNG.size());
         EXPECT_EQ(img.mediakey().size(), 32u);
         // Both digests are SHA-256 and hence 32 bytes long: one for the plain file, the other for
         // its encrypted form.
         EXPECT_EQ(img.filesha256().size(), 32u);
         EXPECT_EQ(img.fileencsha256().size(), 32u);
         EXPECT_FALSE(img.directpath().empty());
         // An ASSERT, because the next line indexes the list.
         ASSERT_EQ(img.contextinfo().mentionedjid_size(), 1);
         EXPECT_EQ(img.contextinfo().mentionedjid(0), "15550002@s.whatsapp.net");
       }},
      {"image from the media store",
       {.To = "15550009",
        .MessageType = "IMAGE",
        .Content = gateway::SendImageContent{.MediaURL = "https://unused.invalid/x", .MediaPath = *stored}},
       [](const wa::Message& m) {
         EXPECT_EQ(m.imagemessage().mimetype(), "image/png");
         // Absent rather than present and empty: an unset caption must not reach the recipient as
         // a field, and the same goes for the context below.
         EXPECT_FALSE(m.imagemessage().has_caption());
         EXPECT_FALSE(m.imagemessage().has_contextinfo());
       }},
      {"document with sniffed type",
       {.To = "15550009",
        .MessageType = "DOCUMENT",
        .Content = gateway::SendDocumentContent{.MediaURL = pdfURL, .FileName = "a.pdf"}},
       [](const wa::Message& m) {
         // The bytes win over the declared application/octet-stream.
         EXPECT_EQ(m.documentmessage().mimetype(), "application/pdf");
         EXPECT_EQ(m.documentmessage().filename(), "a.pdf");
       }},
      {"document with its own type",
       {.To = "15550009",
        .MessageType = "DOCUMENT",
        .Content = gateway::SendDocumentContent{.MediaURL = pdfURL, .Mimetype = "text/x-mine"}},
       [](const wa::Message& m) {
         // A MIME type given in the request wins over both the data URL's type and the detected
         // one.
         EXPECT_EQ(m.documentmessage().mimetype(), "text/x-mine");
         EXPECT_FALSE(m.documentmessage().has_filename());
       }},
      {"audio of unknown bytes",
       {.To = "15550009", .MessageType = "AUDIO", .Content = gateway::SendAudioContent{.MediaURL = "data:,%01%02%03"}},
       [](const wa::Message& m) {
         EXPECT_EQ(m.audiomessage().mimetype(), "audio/ogg; codecs=opus");
         // The flag is sent explicitly as false, so an audio file is not merely silent about being
         // a voice note.
         EXPECT_TRUE(m.audiomessage().has_ptt());
         EXPECT_FALSE(m.audiomessage().ptt());
         // The three escapes %01, %02 and %03 decode to three bytes; counting the undecoded text
         // would give nine.
         EXPECT_EQ(m.audiomessage().filelength(), 3u);
       }},
      {"generic video of unknown bytes",
       {.To = "15550009",
        .MessageType = "VIDEO",
        .Content = gateway::SendMediaContent{.MediaURL = "data:,%01", .Caption = "v"}},
       [](const wa::Message& m) {
         // The generic request takes the default type from its message type, VIDEO here.
         EXPECT_EQ(m.videomessage().mimetype(), "video/mp4");
         EXPECT_EQ(m.videomessage().caption(), "v");
       }},
      {"sticker",
       {.To = "15550009", .MessageType = "STICKER", .Content = gateway::SendStickerContent{.MediaURL = pngURL}},
       [](const wa::Message& m) { EXPECT_EQ(m.stickermessage().mimetype(), "image/webp"); }},
      {"poll",
       {.To = "15550009",
        .MessageType = "POLL",
        .Content = gateway::SendPollContent{.Name = "Lunch?", .Options = {{"yes"}, {"no"}}, .SelectableCount = 1}},
       [](const wa::Message& m) {
         // The poll may arrive in either of two message fields; both have the same shape, so the
         // checks accept whichever is set.
         const auto& poll = m.has_pollcreationmessagev3() ? m.pollcreationmessagev3() : m.pollcreationmessage();
         EXPECT_EQ(poll.name(), "Lunch?");
         ASSERT_EQ(poll.options_size(), 2);
         EXPECT_EQ(poll.options(0).optionname(), "yes");
         EXPECT_EQ(poll.options(1).optionname(), "no");
         EXPECT_EQ(poll.selectableoptionscount(), 1u);
         EXPECT_EQ(m.messagecontextinfo().messagesecret().size(), 32u);
       }},
      {"reaction to Bob's message",
       {.To = "15550009",
        .MessageType = "REACTION",
        .Content = gateway::SendReactionContent{.Key = {.RemoteID = "15550009", .FromMe = false, .ID = "BOB1"},
                                                .Reaction = "+1"}},
       [](const wa::Message& m) {
         EXPECT_EQ(m.reactionmessage().text(), "+1");
         EXPECT_EQ(m.reactionmessage().key().id(), "BOB1");
         EXPECT_FALSE(m.reactionmessage().key().fromme());
       }},
      {"reaction to an own message",
       {.To = "15550009",
        .MessageType = "REACTION",
        .Content = gateway::SendReactionContent{.Key = {.RemoteID = "15550009", .FromMe = true, .ID = "OWN1"}}},
       [](const wa::Message& m) {
         // The request has no reaction text, and the empty string still goes out: that is how a
         // reaction is taken back.
         EXPECT_EQ(m.reactionmessage().text(), "");
         EXPECT_TRUE(m.reactionmessage().key().fromme());
       }},
      {"forward",
       {.To = "15550009",
        .MessageType = "TEXT",
        .Content = gateway::SendForwardContent{.RemoteID = "15550002@s.whatsapp.net", .MessageID = "F1"}},
       [](const wa::Message& m) {
         // Presence is checked apart from the value, because an absent conversation would also
         // read as an empty string. The forwarded text is not looked up; only the origin is kept,
         // in the stored record.
         EXPECT_TRUE(m.has_conversation());
         EXPECT_EQ(m.conversation(), "");
       }},
  };
  // Messages on Bob's side are counted from 1, hence the increment before use. A send that
  // produced more than one message would shift the cases after it.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = channel->SendMessage(ctx_, c.params);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_FALSE(sent->MessageID.empty());
    c.check(BobMessage(++n));
    // Only agreement with buildPersistContent is checked here; the exact JSON of each kind has its
    // own tests.
    EXPECT_EQ(sent->PersistContent.text, buildPersistContent(c.params).text);
  }
  // One stored event per send, in order, each naming the message it records.
  auto events = Events(id, "channel.message_sent");
  // Must hold before the loop, which uses the event's index to look up its case.
  ASSERT_EQ(events.size(), cases.size());
  for (size_t i = 0; i < events.size(); ++i) {
    auto p = Payload(events[i]);
    EXPECT_EQ(p.at("remoteId").as_string(), "15550009@s.whatsapp.net");
    EXPECT_EQ(p.at("messageType").as_string(), cases[i].params.MessageType);
  }
}

// Checks one stored event key by key: values known in advance exactly, the random ID by its form,
// and the observed time by a lower bound.
TEST_F(SendTest, TheSentEventCarriesEveryKey) {
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  const base::Uuid id = channel->GetChannelID();
  // Taken before the send, so the event's observedAt cannot be earlier.
  const auto before = base::Time::Now().UTC();
  // A device part in the address is sent to and left out of the stored remote id.
  auto sent = channel->SendMessage(
      ctx_,
      {.To = "15550009:0@s.whatsapp.net", .MessageType = "TEXT", .Content = gateway::SendTextContent{.Text = "hi"}});
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(BobMessage(1).conversation(), "hi");
  EXPECT_GT(sent->Timestamp, 0);

  auto events = Events(id, "channel.message_sent");
  ASSERT_EQ(events.size(), 1u);
  auto p = Payload(events[0]);
  std::vector<std::string> keys;
  // The object is walked in stored order, so the comparison below fixes the order of the keys as
  // well as their names.
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"channelId", "messageId", "internalMessageId", "remoteId", "senderId",
                                            "isGroup", "timestamp", "occurredAt", "observedAt", "messageType",
                                            "content", "platform", "platformData", "ownerId"}));
  EXPECT_EQ(p.at("channelId").as_string(), id.String());
  EXPECT_EQ(p.at("messageId").as_string(), sent->MessageID);
  auto internal = base::Uuid::Parse(std::string(p.at("internalMessageId").as_string()));
  ASSERT_TRUE(internal.has_value());
  // The ID is random, so its version is all that can be predicted.
  EXPECT_EQ(internal->Version(), 4);
  EXPECT_EQ(p.at("remoteId").as_string(), "15550009@s.whatsapp.net");
  EXPECT_EQ(p.at("senderId").as_string(), "15550001@s.whatsapp.net");
  EXPECT_FALSE(p.at("isGroup").as_bool());
  EXPECT_EQ(p.at("timestamp").as_int64(), sent->Timestamp);
  // Recomputed from the returned whole seconds, which shows that occurredAt follows the response's
  // time and not the local clock.
  EXPECT_EQ(p.at("occurredAt").as_string(), base::Time::Unix(sent->Timestamp).UTC().RFC3339Nano());
  auto observed = base::Time::ParseRFC3339(std::string(p.at("observedAt").as_string()));
  ASSERT_TRUE(observed.has_value());
  // Compared in whole seconds, so a fraction lost when the time is written or parsed cannot fail
  // the test.
  EXPECT_GE(observed->Unix(), before.Unix());
  EXPECT_EQ(p.at("messageType").as_string(), "TEXT");
  // The content is embedded as a JSON object, not as a string that holds JSON; platformData below
  // likewise.
  EXPECT_EQ(boost::json::serialize(p.at("content")), R"({"text":"hi"})");
  EXPECT_EQ(p.at("platform").as_string(), "WHATSAPP");
  EXPECT_EQ(boost::json::serialize(p.at("platformData")), R"({"isGroup":false})");
  EXPECT_EQ(p.at("ownerId").as_string(), kOwner);
}

// A repository that refuses every save.
class RefusingRepo final : public core::repositories::DomainEventRepository {
 public:
  // Both ways of saving fail with the same error, so the test does not depend on which one the
  // channel calls.
  base::Status Save(const base::Context&, const core::repositories::DomainEventPtr&) override {
    return base::Fail(base::Error::New("disk full"));
  }
  base::Status SaveAll(const base::Context&, const std::vector<core::repositories::DomainEventPtr>&) override {
    return base::Fail(base::Error::New("disk full"));
  }
};

// The message has reached Bob by the time the event is saved, so a failing repository may cost the
// record but not the send. The warning is then the only trace of the loss, which is why its level
// and attributes are checked too.
TEST_F(SendTest, AFailedSaveIsLoggedAndTheSendStillSucceeds) {
  deps_.domainEventRepo = std::make_shared<RefusingRepo>();
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  auto sent = channel->SendMessage(
      ctx_, {.To = "15550009", .MessageType = "TEXT", .Content = gateway::SendTextContent{.Text = "kept"}});
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(BobMessage(1).conversation(), "kept");
  auto warned = Logged("send_message: failed to emit message_sent event");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(AttrText(warned[0], "channelId"), channel->GetChannelID().String());
  EXPECT_EQ(AttrText(warned[0], "messageId"), sent->MessageID);
  // The repository's own text, with nothing wrapped around it.
  EXPECT_EQ(AttrText(warned[0], "error"), "disk full");
}

TEST_F(SendTest, TheEventAndItsOutboxRowAreStoredTogetherOrNotAtAll) {
  // Kept under its concrete type so the loop can switch refuse while the channel holds the same
  // object.
  auto uow = std::make_shared<RefusableUnitOfWork>(gateway_->DB());
  deps_.uow = uow;
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  const std::string id = channel->GetChannelID().String();
  // rows and warnings are running totals over the three sends, not counts for one send.
  struct Case {
    bool refuse;
    int64_t rows;  // in each of the event table and the outbox, after the send
    size_t warnings;
  };
  // The first send commits, giving 1 row and no warning. The second is refused: still 1 row, now 1
  // warning. The third commits again, giving 2 rows with the warnings still at 1, so a refused
  // transaction leaves nothing behind and does not block the next.
  for (const Case& c : {Case{false, 1, 0}, Case{true, 1, 1}, Case{false, 2, 1}}) {
    SCOPED_TRACE(c.refuse ? "refused" : "committed");
    uow->refuse = c.refuse;
    auto sent = channel->SendMessage(
        ctx_, {.To = "15550009", .MessageType = "TEXT", .Content = gateway::SendTextContent{.Text = "one of three"}});
    // Holds for the refused round as well: the message went out, only its record is missing.
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    // Both tables must show the same count; an event saved without its outbox row would make them
    // differ.
    for (const char* table : {"shared_events", "shared_outbox"}) {
      // Limited to this channel and this event name, as the tables may also hold other events.
      EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE entity_id = '" + id +
                      "' AND name = 'channel.message_sent'"),
                c.rows)
          << table;
    }
    EXPECT_EQ(Logged("send_message: failed to emit message_sent event").size(), c.warnings);
  }
}

// Edits and revokes are messages on the wire, so Bob counts them as 1 and 2, but neither stores a
// sent event. The end of the test covers addresses that do not parse.
TEST_F(SendTest, EditAndRevokeReachBobAndRecordNothing) {
  auto channel = ConnectedChannel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->EditMessage(ctx_, "15550009", "3EB0E", "fixed").has_value());
  auto edit = BobMessage(1);
  // The edit may arrive bare or inside an editedmessage envelope, and both are accepted. The
  // reference points into edit, which therefore has to stay alive as a local.
  const auto& edited =
      edit.has_protocolmessage() ? edit.protocolmessage() : edit.editedmessage().message().protocolmessage();
  EXPECT_EQ(edited.key().id(), "3EB0E");
  EXPECT_EQ(edited.editedmessage().conversation(), "fixed");

  ASSERT_TRUE(channel->DeleteMessage(ctx_, "15550009@s.whatsapp.net", "3EB0D").has_value());
  auto revoke = BobMessage(2);
  EXPECT_EQ(revoke.protocolmessage().type(), wa::ProtocolMessage::REVOKE);
  EXPECT_EQ(revoke.protocolmessage().key().id(), "3EB0D");
  // DeleteMessage gives no sender, and the key then marks the revoked message as the channel's
  // own.
  EXPECT_TRUE(revoke.protocolmessage().key().fromme());
  EXPECT_TRUE(Events(channel->GetChannelID(), "channel.message_sent").empty());

  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and without it the list would have no common element type to loop over.
  for (auto* op :
       {+[](PellixChannel& c) { return c.EditMessage(base::Context::Background(), "1.2.3@s.whatsapp.net", "X", "t"); },
        +[](PellixChannel& c) { return c.DeleteMessage(base::Context::Background(), "1.2.3@s.whatsapp.net", "X"); }}) {
    auto refused = op(*channel);
    ASSERT_FALSE(refused.has_value());
    // Both operations wrap the parse error in the same words, unlike SendMessage, which reports
    // "invalid remote_id".
    EXPECT_EQ(refused.error().Text(), "invalid JID: unexpected number of dots in JID");
  }
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing

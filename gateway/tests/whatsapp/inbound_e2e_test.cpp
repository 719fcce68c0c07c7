// What peers send reaches the gateway's event store and read model: a text, an image kept in the media store, and a
// history batch from the own phone projected in one go.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pellix/media/blob.h"
#include "pellix/types/servers.h"
#include "gateway/tests/whatsapp/real_channel_fixture.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace tolm::gateway::testing {
namespace {

using pellix::types::JID;

// The outbox payload of the newest event of that name for the channel; empty when there is none.
std::string LastPayload(base::sqlite::Database& db, const std::string& name, const std::string& id) {
  // The highest rowid is taken as the newest row, so a later event of the same name on the channel
  // hides the ones before it.
  auto row = db.QueryRow(base::Context::Background(),
                         "SELECT payload FROM shared_outbox WHERE name = ? AND entity_id = ? ORDER BY rowid DESC LIMIT 1",
                         name, id);
  // The text is copied out because the row dies with this function. With no row yet, a find on the
  // empty result gives npos, so a polling caller just keeps waiting.
  return row ? std::string(*row->GetText(0)) : std::string();
}

// The text is waited for and checked before the image is sent, since LastPayload shows only the
// latest event of a name: sent together, the image's event could hide the text's.
TEST_F(RealChannelTest, InboundTextAndImageBecomeReceivedMessages) {
  testkit::MediaHost media;
  ServeMediaFrom(media);
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "inbound");
  // Every query below filters on this id, so an empty one would only make the waits run out.
  ASSERT_FALSE(id.empty());
  auto peer = Peer(pellix::types::NewJID("5511977776666", pellix::types::DefaultUserServer));
  ASSERT_TRUE(peer);
  auto db = DB();

  WAWebProtobufsE2E::Message text;
  text.set_conversation("olá from the peer");
  ASSERT_TRUE(Say(*peer, text, "IN-TEXT-1"));
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    return LastPayload(*db, "channel.message_received", id).find("IN-TEXT-1") != std::string::npos;
  }));
  const std::string got = LastPayload(*db, "channel.message_received", id);
  EXPECT_NE(got.find("olá from the peer"), std::string::npos) << got;
  EXPECT_NE(got.find("5511977776666@s.whatsapp.net"), std::string::npos) << got;

  // An image as the peer's phone uploads it: encrypted on the media host, referenced from the message.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
  // The info string goes into the key derivation and depends on the kind of media, so it has to be
  // the one for images or the receiver derives other keys.
  auto enc = pellix::media::encryptMedia(pellix::AsBytes(png), "WhatsApp Image Keys");
  ASSERT_TRUE(enc.has_value());
  media.Put("/v/t62/inbound-image", enc->Blob);
  WAWebProtobufsE2E::Message image;
  auto* im = image.mutable_imagemessage();
  // The blob was put under the bare path, while the message names it with a query string behind
  // it.
  im->set_directpath("/v/t62/inbound-image?ccb=11-4");
  im->set_mediakey(pellix::ToString(enc->MediaKey));
  im->set_filesha256(pellix::ToString(enc->FileSHA256));
  im->set_fileencsha256(pellix::ToString(enc->FileEncSHA256));
  // This is the length before encryption, 8 signature bytes and 3000 of filler, so 3008, not the
  // size of the uploaded blob.
  im->set_filelength(png.size());
  im->set_mimetype("image/png");
  im->set_caption("a picture");
  ASSERT_TRUE(Say(*peer, image, "IN-IMAGE-1"));
  ASSERT_TRUE(Within(*gw, std::chrono::seconds(30), [&] {
    return LastPayload(*db, "channel.message_received", id).find("IN-IMAGE-1") != std::string::npos;
  }));
  const std::string imagePayload = LastPayload(*db, "channel.message_received", id);
  EXPECT_NE(imagePayload.find("a picture"), std::string::npos) << imagePayload;
  // The image sits in the media store with the bytes the peer sent.
  bool stored = false;
  // The store is searched once, without waiting, so the file must be in place by the time the
  // event can be read. Comparing whole contents keeps the test independent of file names and
  // folders; a missing directory throws and fails the test.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.File("data/media"))) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stored = stored || bytes == png;
  }
  EXPECT_TRUE(stored);
  // The streamed part is evaluated only when the expectation fails, so front is not called on an
  // empty list.
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

TEST_F(RealChannelTest, AHistoryBatchFillsTheMessagesWithOneSyncedEvent) {
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "history");
  ASSERT_FALSE(id.empty());
  // The own phone, device 0 of the account.
  auto phone = Peer(JID{DeviceJID().User, 0, 0, 0, std::string(pellix::types::DefaultUserServer)});
  ASSERT_TRUE(phone);

  WAWebProtobufsHistorySync::HistorySync history;
  history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  history.set_chunkorder(1);
  auto* conv = history.add_conversations();
  conv->set_id("5511955554444@s.whatsapp.net");
  for (int i = 0; i < 3; ++i) {
    auto* m = conv->add_messages()->mutable_message();
    m->mutable_key()->set_remotejid("5511955554444@s.whatsapp.net");
    m->mutable_key()->set_id("HIST-" + std::to_string(i));
    // Only HIST-1 is the account's own message; HIST-0 and HIST-2 are received, so the batch
    // covers both directions.
    m->mutable_key()->set_fromme(i == 1);
    m->set_messagetimestamp(1765000000 + i);
    m->mutable_message()->set_conversation("old message " + std::to_string(i));
  }
  // The notification's own id also fits the pattern HIST-% used below, so storing it as a message
  // would bring that count to 4.
  ASSERT_TRUE(Say(*phone, HistoryNotification(history), "HIST-NOTIFY-1"));

  auto db = DB();
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db, "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + id +
                          "' AND platform_message_id LIKE 'HIST-%'") == 3;
  }));
  EXPECT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.messages_synced' AND entity_id = '" +
                          id + "'") == 1;
  }));
  // The match is on raw text, so it relies on JSON written without a space after the colon. The 3
  // includes the own message.
  EXPECT_NE(LastPayload(*db, "channel.messages_synced", id).find(R"("inserted":3)"), std::string::npos)
      << LastPayload(*db, "channel.messages_synced", id);
}

}  // namespace
}  // namespace tolm::gateway::testing

// History-sync progress events and the records of historical messages.
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/history_sync.h"

#include <gtest/gtest.h>

#include <set>

#include "gateway/internal/channel/records/history_row_id.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/testing/fixture.h"
#include "pellix/store/sqlstore/store_fixture_test.h"
#include "pellix/types/events/events.h"

namespace tolm::gateway::channel::whatsapp::mapper {
namespace {

namespace pe = pellix::events;
using HS = WAWebProtobufsHistorySync::HistorySync;
using pellix::types::JID;

class HistoryProgressTest : public testing::MapperTest {};

// Whether an event comes out depends on the sync type, and the percent is passed on as it stands.
// The payloads are compared as whole JSON text, so a renamed, reordered or extra field fails here
// too.
TEST_F(HistoryProgressTest, OnlyInitialAndRecentReportProgress) {
  pe::HistorySync ev;
  EXPECT_TRUE(Map(ev).empty());  // no data record

  ev.Data = std::make_shared<HS>();
  // Progress is left unset here. Reading an unset protobuf number gives 0, which is why the
  // payload still carries "percent":0 instead of dropping the field.
  ev.Data->set_synctype(HS::INITIAL_BOOTSTRAP);
  auto got = Map(ev);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.gateway.history_sync");
  EXPECT_EQ(got[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","ownerId":"owner-1","historySyncType":"initial",)"
            R"("percent":0})");

  ev.Data->set_synctype(HS::RECENT);
  ev.Data->set_progress(150);  // copied without clamping
  EXPECT_EQ(Map(ev)[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","ownerId":"owner-1","historySyncType":"recent",)"
            R"("percent":150})");

  // The progress of 150 set above is still in the data, so what silences these batches is their
  // type and not a missing number.
  for (auto type : {HS::INITIAL_STATUS_V3, HS::FULL, HS::PUSH_NAME, HS::NON_BLOCKING_DATA, HS::ON_DEMAND}) {
    ev.Data->set_synctype(type);
    EXPECT_TRUE(Map(ev).empty()) << type;
  }
}

// A batch's progress event is named after the batch: handled again (its answer lost), at any later time, it has the
// identifier it had; another batch has another. The notification's blob hash names a downloaded batch, the inline
// payload's hash an inline one, and a batch without notification is named by its own digest.
TEST_F(HistoryProgressTest, TheProgressEventIsNamedAfterTheBatch) {
  // Maps without device and locator and reads the identifier through the provider interface. An
  // empty result stands for "no event" or "no identifier". EXPECT is used because a fatal ASSERT
  // can't be placed in a lambda that returns a value.
  auto idOf = [&](const pe::HistorySync& ev) {
    auto out = MapEvent(testing::kOwner, nullptr, nullptr, pe::Event::Make(ev), Instance(), clock_);
    EXPECT_EQ(out.size(), 1u);
    const auto* ids = out.empty() ? nullptr : dynamic_cast<const core::EventIDProvider*>(out[0].get());
    return ids != nullptr ? ids->GetEventID() : std::string();
  };
  // Builds a fresh record on each call. Two batches with the same chunk number have equal content,
  // and batches with different numbers differ in that field alone, so chunk order by itself must
  // be enough to change the digest.
  auto batch = [](uint32_t chunk) {
    auto data = std::make_shared<HS>();
    data->set_synctype(HS::INITIAL_BOOTSTRAP);
    data->set_chunkorder(chunk);
    data->add_conversations()->set_id("5511888@s.whatsapp.net");
    return data;
  };
  // The bare, downloaded and inlined batches hold equal data. Any difference between their
  // identifiers can therefore come only from the notification.
  const pe::HistorySync bare{.Data = batch(1), .Notification = nullptr};
  pe::HistorySync downloaded{.Data = batch(1),
                             .Notification = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>()};
  std::string hash;
  // The 32 bytes 0x00 to 0x1f are pushed one at a time because the first is a NUL, at which a
  // plain C string literal would end. In hex they read 000102 up to 1f.
  for (char c = 0; c < 32; ++c) hash.push_back(c);
  downloaded.Notification->set_filesha256(hash);
  pe::HistorySync inlined{.Data = batch(1),
                          .Notification = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>()};
  inlined.Notification->set_initialhistbootstrapinlinepayload("deflated batch");

  // Taken before the clock moves, to be compared with the identifier of the same batch five
  // minutes later.
  const std::string first = idOf(bare);
  // "<channel>→000102…1f→channel.gateway.history_sync" (the blob's hash in hex), version 5 under the event
  // namespace, computed with Python's uuid module.
  EXPECT_EQ(idOf(downloaded), "7e49b07f-a5fb-5c16-a1af-e76e78ac8150");
  clock_.Advance(base::Duration(std::chrono::minutes(5)));
  EXPECT_EQ(idOf(bare), first);
  EXPECT_EQ(idOf(downloaded), "7e49b07f-a5fb-5c16-a1af-e76e78ac8150");
  const std::string inlineID = idOf(inlined);
  EXPECT_EQ(idOf(inlined), inlineID);

  const pe::HistorySync next{.Data = batch(2), .Notification = nullptr};
  // Copying the event copies its shared pointers, so both copies would point to one notification.
  // A new one is made before the payload is set, otherwise the change would reach `inlined` as
  // well.
  pe::HistorySync otherInline = inlined;
  otherInline.Notification = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
  otherInline.Notification->set_initialhistbootstrapinlinepayload("another deflated batch");
  // A set drops duplicates, so a size of five proves that no two of the batches share an
  // identifier: bare, next chunk, downloaded, and two different inline payloads.
  const std::set<std::string> ids{first, idOf(next), "7e49b07f-a5fb-5c16-a1af-e76e78ac8150", inlineID,
                                  idOf(otherInline)};
  EXPECT_EQ(ids.size(), 5u);
}

class HistoryRecordsTest : public pellix::sqlstore::testing::StoreTest {
 protected:
  // The base fixture goes first, as the store and context used below come from it. The map knows
  // one pair, LID 777 for phone 5511888. The own account is 5511999, device 5, and its device part
  // must not show up in the records.
  void SetUp() override {
    StoreTest::SetUp();
    device_ = SavedDevice("5511999", 5);
    ASSERT_TRUE(device_->LIDs->PutLIDMapping(ctx_, JID{"777", 0, 0, 0, "lid"},
                                             JID{"5511888", 0, 0, 0, "s.whatsapp.net"})
                    .has_value());
  }

  // Appends a text message and returns a pointer into the conversation, which keeps ownership, so
  // a caller can reshape the message afterwards. Without `ts` the timestamp stays absent, which is
  // not the same as a timestamp of 0.
  static WAWebProtobufsWeb::WebMessageInfo* Add(WAWebProtobufsHistorySync::Conversation* conv, std::string id,
                                                bool fromMe, std::optional<uint64_t> ts) {
    auto* info = conv->add_messages()->mutable_message();
    info->mutable_key()->set_id(std::move(id));
    info->mutable_key()->set_fromme(fromMe);
    if (ts) info->set_messagetimestamp(*ts);
    info->mutable_message()->set_conversation("oi");
    return info;
  }

  // Sixteen entries, of which eight must survive: five sit in skipped conversations, and three of
  // the seven in the one-to-one chat are unusable. All four group messages are kept.
  HS Batch() {
    HS data;
    data.set_synctype(HS::FULL);
    // Each of these conversations gets a message that would be usable elsewhere, so only the
    // conversation id can be the reason for the skip.
    for (const char* skipped : {"status@broadcast", "123@newsletter", "", "1:2:3@s.whatsapp.net", "@"}) {
      auto* conv = data.add_conversations();
      conv->set_id(skipped);
      Add(conv, "skip-" + std::string(skipped), false, 1);
    }
    auto* chat = data.add_conversations();
    // The id carries device 4. The row key expects "777@lid", and the remote id the mapped phone
    // number, so the device part has to go in both.
    chat->set_id("777:4@lid");
    Add(chat, "A", false, 1700000000);
    auto* revoke = Add(chat, "P", false, 1700000001)->mutable_message();  // dropped, time not advanced
    // Add has already filled in a text. It is cleared so that the protocol message is the sole
    // content and the entry is dropped for its kind.
    revoke->clear_conversation();
    revoke->mutable_protocolmessage();
    Add(chat, "B", true, 1700000002);
    // Without a timestamp the message falls back to the batch time. It is the third record kept,
    // so its OccurredAt is exactly `batch_` while its ObservedAt is two microseconds later.
    auto* image = Add(chat, "C", false, std::nullopt);
    image->mutable_message()->clear_conversation();
    image->mutable_message()->mutable_imagemessage()->set_caption("foto");
    chat->add_messages();                           // an entry without message
    Add(chat, "", false, 1);                        // a key without id
    auto* reaction = Add(chat, "R", false, 1)->mutable_message();
    reaction->clear_conversation();
    reaction->mutable_reactionmessage()->set_text("x");

    auto* group = data.add_conversations();
    group->set_id("120363@g.us");
    // The group's sender cases: a LID with a device part is translated, an empty or malformed
    // participant falls back to the group's own address, and an own message without participant
    // takes the account's address.
    Add(group, "G1", false, 1700000100)->set_participant("777:2@lid");
    Add(group, "G2", false, 1700000101)->set_participant("");
    Add(group, "G3", false, 1700000102)->set_participant("a:b:c@s.whatsapp.net");
    Add(group, "G4", true, 1700000103);
    return data;
  }

  std::shared_ptr<pellix::store::Device> device_;
  // One microsecond short of a full second, so the second record already carries over:
  // 1710000000.999999 plus 1 µs is 1710000001.000000. An offset added to the fraction alone would
  // fail.
  const base::Time batch_ = base::Time::Unix(1710000000, 999999000);
  const base::Uuid instance_ = *base::Uuid::Parse(testing::kInstance);
};

TEST_F(HistoryRecordsTest, RecordsFollowTheBatchInOrder) {
  const HS data = Batch();
  auto records = BuildHistorySyncMessageRecords(device_.get(), &data, batch_, instance_);
  struct Want {
    std::string id, remote, sender, direction, type, content;
    base::Time occurred;
    std::string chatKey, senderKey;  // as the batch names them
  };
  const std::string lid = "777@lid", group = "120363@g.us", own = "5511999@s.whatsapp.net";
  const Want want[] = {
      {"A", "5511888@s.whatsapp.net", "5511888@s.whatsapp.net", "RECEIVED", "TEXT", R"({"text":"oi"})",
       base::Time::Unix(1700000000), lid, lid},
      {"B", "5511888@s.whatsapp.net", "5511999@s.whatsapp.net", "SENT", "TEXT", R"({"text":"oi"})",
       base::Time::Unix(1700000002), lid, own},
      {"C", "5511888@s.whatsapp.net", "5511888@s.whatsapp.net", "RECEIVED", "IMAGE",
       R"({"imageMessage":{"caption":"foto"}})", batch_, lid, lid},
      {"R", "5511888@s.whatsapp.net", "5511888@s.whatsapp.net", "RECEIVED", "REACTION",
       R"({"reactionMessage":{"text":"x"},"text":"x"})", base::Time::Unix(1), lid, lid},
      {"G1", "120363@g.us", "5511888@s.whatsapp.net", "RECEIVED", "TEXT", R"({"text":"oi"})",
       base::Time::Unix(1700000100), group, lid},
      {"G2", "120363@g.us", "120363@g.us", "RECEIVED", "TEXT", R"({"text":"oi"})", base::Time::Unix(1700000101), group,
       group},
      {"G3", "120363@g.us", "120363@g.us", "RECEIVED", "TEXT", R"({"text":"oi"})", base::Time::Unix(1700000102), group,
       group},
      {"G4", "120363@g.us", "5511999@s.whatsapp.net", "SENT", "TEXT", R"({"text":"oi"})",
       base::Time::Unix(1700000103), group, own},
  };
  // Fatal on purpose: the loop indexes both lists together, and the fixed positions read after it
  // need all eight records.
  ASSERT_EQ(records.size(), std::size(want));
  std::set<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(r.PlatformMessageID, w.id);
    EXPECT_EQ(r.RemoteID, w.remote);
    EXPECT_EQ(r.SenderRemoteID, w.sender);
    EXPECT_EQ(r.Direction, w.direction);
    EXPECT_EQ(r.MessageType, w.type);
    EXPECT_EQ(r.Content.text, w.content);
    EXPECT_TRUE(r.OccurredAt.Equal(w.occurred)) << r.OccurredAt.RFC3339Nano();
    // Also fatal, because the next line dereferences the value. A historical message counts as
    // delivered at the moment it occurred.
    ASSERT_TRUE(r.DeliveredAt.has_value());
    EXPECT_TRUE(r.DeliveredAt->Equal(r.OccurredAt));
    // The batch time plus one microsecond per record kept before.
    EXPECT_TRUE(r.ObservedAt.Equal(batch_.Add(std::chrono::microseconds(i)))) << r.ObservedAt.RFC3339Nano();
    EXPECT_FALSE(r.SeenAt || r.EditedAt || r.DeletedAt);
    EXPECT_EQ(r.Version, 0);
    EXPECT_EQ(r.Platform, "WHATSAPP");
    EXPECT_EQ(r.ChannelID, testing::kInstance);
    // Named after the message as the batch names it, whatever the LID map knows.
    EXPECT_EQ(r.ID, records::HistoryRowID(testing::kInstance, w.chatKey, w.senderKey, w.id));
    ids.insert(r.ID);
  }
  // The row identifiers must differ within a batch, or a bulk insert would have two messages
  // claiming one row.
  EXPECT_EQ(ids.size(), records.size());
  // Name-based UUIDs (version 5) of "<channel>→777@lid→777@lid→A" and "<channel>→120363@g.us→777@lid→G1" under
  // cdb34c90-950b-413c-967f-9c5e40ed5101, computed with Python's uuid module.
  EXPECT_EQ(records[0].ID, "f227b0ac-041b-5239-a8c2-9d81cd433e03");
  EXPECT_EQ(records[4].ID, "91558135-f3ce-57b4-84dd-ff470291617a");
  // The same batch built again names its rows alike, at any other time.
  auto again = BuildHistorySyncMessageRecords(device_.get(), &data, batch_.Add(std::chrono::hours(1)), instance_);
  ASSERT_EQ(again.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(again[i].ID, records[i].ID);
}

// With no device there is neither a LID map nor an own address. All eight records are still built:
// LIDs stay as they are, minus the device part, and own messages take the chat as sender,
// "777@lid" for B and the group for G4.
TEST_F(HistoryRecordsTest, WithoutTheOwnAddressOwnMessagesNameTheChat) {
  const HS data = Batch();
  auto records = BuildHistorySyncMessageRecords(nullptr, &data, batch_, instance_);
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].RemoteID, "777@lid");  // nothing to translate with
  EXPECT_EQ(records[1].PlatformMessageID, "B");
  EXPECT_EQ(records[1].SenderRemoteID, "777@lid");
  EXPECT_EQ(records[4].SenderRemoteID, "777@lid");
  EXPECT_EQ(records[7].SenderRemoteID, "120363@g.us");

  // Null input is allowed at both levels: no data gives an empty list, and no message gives no
  // record.
  EXPECT_TRUE(BuildHistorySyncMessageRecords(device_.get(), nullptr, batch_, instance_).empty());
  EXPECT_FALSE(buildHistoryMessageRecord(device_.get(), "x", nullptr, batch_, instance_, batch_).has_value());
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::mapper

// What the own phone and an assistant bot send reaches the feature that handles it inside the running client: a key
// share that answers a key request, a fatal-recovery snapshot, and a bot's reply sealed under a message secret. Each
// is delivered by the scripted service and seen in the client's store or events; nothing is installed in its place.
#include <gtest/gtest.h>

#include <type_traits>

#include "pellix/appstate/errors.h"
#include "pellix/msgsecret/message_secrets.h"
#include "pellix/newsletter/newsletters.h"
#include "pellix/notification/notifications.h"
#include "pellix/receive/receiver.h"
#include "pellix/proto/proto_util.h"
#include "pellix/store/sqlstore/sql_store.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/util/hkdfutil/hkdfutil.h"
#include "testkit/pellix/app_state_key_share.h"
#include "testkit/pellix/app_state_service.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/media_conn_route.h"
#include "testkit/pellix/media_host.h"
#include "testkit/pellix/store_spy.h"
#include "testkit/test_ca.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace pellix::testing {
namespace {

using binary::Node;
using types::JID;
namespace sa = WAWebProtobufSyncAction;

const JID kChat = types::NewJID("15557654321", types::DefaultUserServer);
const JID kOther = types::NewJID("15550000999", types::DefaultUserServer);

sa::SyncActionValue MutedForever() {
  sa::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_muteaction()->set_muted(true);
  v.mutable_muteaction()->set_muteendtimestamp(-1);
  return v;
}

// The features' collaborators cannot be left out: hook structs do not build without every member, and a feature
// does not take nullptr for its id source.
static_assert(!std::is_default_constructible_v<receive::Hooks>);
static_assert(!std::is_default_constructible_v<receive::HistoryHooks>);
static_assert(!std::is_default_constructible_v<notification::Hooks>);
static_assert(!std::is_constructible_v<newsletter::Newsletters, Core&, std::nullptr_t>);
static_assert(!std::is_constructible_v<receive::Receiver, Core&, receive::Hooks, receive::HistoryHooks>);

TEST(RequiredTest, AnEmptyCallableIsRefusedWhereItIsHandedOver) {
  std::function<std::string()> empty;
  EXPECT_THROW(Required<std::string()>{empty}, std::logic_error);
  Required<std::string()> set{[] { return std::string("id"); }};
  EXPECT_EQ(set(), "id");
}

class PhoneInstructionsTest : public ClientTest {
 protected:
  // The client with its snapshots served from a media host it trusts, and the account's phone with a session to it.
  Client& Start(std::shared_ptr<store::AllSessionSpecificStores> stores = nullptr) {
    app_state_.Attach(service_);
    app_state_.ServeSnapshotsFrom(media_);
    testkit::ServeMediaConn(service_, media_.Hostname());
    auto& c = *MakeClient(service_, true, true, std::move(stores));
    auto endpoint = service_.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
    SetService(c, endpoint);
    ConnectAndLogin(c);
    me_ = c.Store->GetJID();
    auto phone = testkit::FakeDevice::New(JID{me_.User, 0, 0, 0, std::string(types::DefaultUserServer)});
    EXPECT_TRUE(phone.has_value());
    phone_ = *phone;
    auto one_time = c.Store->PreKeys->GenOnePreKey(ctx_);
    EXPECT_TRUE(phone_->StartSession(me_, testkit::BundleOf(*c.Store, me_.Device, *one_time)).has_value());
    return c;
  }

  bool FromPhone(const WAWebProtobufsE2E::ProtocolMessage& pm, const std::string& id) {
    WAWebProtobufsE2E::Message m;
    *m.mutable_protocolmessage() = pm;
    auto node = phone_->Message(me_, AsBytes(m.SerializeAsString()), id);
    EXPECT_TRUE(node.has_value());
    return node && service_.Inject(*node);
  }

  uint64_t StoredVersion(const std::string& name) {
    auto v = client_->Store->AppState->GetAppStateVersion(ctx_, name);
    return v ? v->Version : 0;
  }
  base::Time MutedUntil(const JID& chat) {
    auto s = client_->Store->ChatSettings->GetChatSettings(ctx_, chat);
    return s ? s->MutedUntil : base::Time{};
  }

  // The phone's answer to a fatal-recovery request: version 3 of the collection with one mutation.
  WAWebProtobufsE2E::ProtocolMessage Recovery(const std::string& name, const std::string& index,
                                              const sa::SyncActionValue& value, const std::string& stanza) {
    const Bytes key_id = app_state_.KeyID();
    EXPECT_TRUE(
        client_->Store->AppStateKeys->PutAppStateSyncKey(ctx_, key_id, {app_state_.KeyData(), {}, 1}).has_value());
    WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery snapshot;
    snapshot.set_collectionname(name);
    snapshot.mutable_version()->set_version(3);
    snapshot.set_collectionlthash(std::string(128, '\x01'));
    auto* record = snapshot.add_mutationrecords();
    record->set_keyid(ToString(key_id));
    record->set_mac(std::string(32, 'm'));
    record->mutable_value()->set_index(index);
    record->mutable_value()->set_version(2);
    *record->mutable_value()->mutable_value() = value;

    WAWebProtobufsE2E::ProtocolMessage pm;
    pm.set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
    auto* response = pm.mutable_peerdataoperationrequestresponsemessage();
    response->set_peerdataoperationrequesttype(WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
    response->set_stanzaid(stanza);
    auto* recovery = response->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
    recovery->set_collectionsnapshot(snapshot.SerializeAsString());
    recovery->set_iscompressed(false);
    return pm;
  }

  testkit::ScriptedService service_;
  testkit::MediaHost media_;
  testkit::AppStateService app_state_;
  std::shared_ptr<testkit::FakeDevice> phone_;
  JID me_;
};

TEST_F(PhoneInstructionsTest, AKeyShareAnsweringARequestFetchesAnAlreadySyncedCollectionAgain) {
  app_state_.PhonePatch("regular_high", {{{"mute", kChat.String()}, MutedForever()}});
  auto& c = Start();
  ASSERT_TRUE(testkit::ShareAppStateKeys(service_, *phone_, me_, app_state_, "KS1").has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.AppStateSyncComplete") == 5; }));
  EXPECT_EQ(MutedUntil(kChat), store::MutedForever());

  // The phone moves to a new key; the device cannot read the collection's next patch and asks for the key.
  app_state_.RotateKey();
  app_state_.PhonePatch("regular_high", {{{"mute", kOther.String()}, MutedForever()}});
  auto fetched = c.FetchAppState(ctx_, "regular_high", false, false);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().Is(appstate::ErrKeyNotFound)) << fetched.error().Text();
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Sending key request for app state keys") == 1; }));

  // Its share fetches the collection although it was synced before.
  ASSERT_TRUE(testkit::ShareAppStateKeys(service_, *phone_, me_, app_state_, "KS2").has_value());
  // The version is stored as the patch decodes, before its mutations are applied and delivered.
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.Mute") == 1; }));
  EXPECT_EQ(MutedUntil(kOther), store::MutedForever());
  EXPECT_EQ(StoredVersion("regular_high"), 2u);
}

TEST_F(PhoneInstructionsTest, ARecoverySnapshotFromThePhoneReplacesTheCollection) {
  Start();
  ASSERT_TRUE(FromPhone(Recovery("regular_high", R"(["mute",")" + kChat.String() + R"("])", MutedForever(), "REC1"),
                        "REC-MSG-1"));

  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& e : events_->All()) {
      if (auto* done = e.As<events::AppStateSyncComplete>()) return done->Recovery && done->Version == 3;
    }
    return false;
  }));
  // The version is stored once the handlers of the snapshot's events have succeeded.
  ASSERT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Finished handling app state recovery response for REC1 (regular_high to v3)") == 1;
  }));
  EXPECT_EQ(StoredVersion("regular_high"), 3u);
  EXPECT_EQ(MutedUntil(kChat), store::MutedForever());
}

// The contacts of a recovered collection go to the contact store first; when that write fails nothing of the
// snapshot is stored, so its message stays unanswered and the service delivers it again, and the next copy stores it.
TEST_F(PhoneInstructionsTest, ARecoveryWhoseContactsCouldNotBeStoredIsTakenAgainWithItsMessage) {
  auto stores =
      std::make_shared<testkit::SpyStores>(std::make_shared<sqlstore::SQLStore>(container_, kPairedJID.String()));
  // With the buffer, as the gateway runs the client: the redelivered copy is handed its plaintext again.
  Start(stores).EnableDecryptedEventBuffer = true;
  sa::SyncActionValue contact;
  contact.set_timestamp(1700000000000);
  contact.mutable_contactaction()->set_fullname("Recovered Name");
  stores->fail_put_all_contact_names = true;
  ASSERT_TRUE(FromPhone(
      Recovery("critical_unblock_low", R"(["contact",")" + kChat.String() + R"("])", contact, "REC2"), "REC-MSG-2"));
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Failed to collect app state events for REC2") == 1; }));
  EXPECT_EQ(service_.Unanswered(), std::vector<std::string>{"REC-MSG-2"});
  EXPECT_EQ(StoredVersion("critical_unblock_low"), 0u);
  EXPECT_EQ(events_->Count("events.AppStateSyncComplete"), 0);

  stores->fail_put_all_contact_names = false;
  service_.Session(service_.Sessions() - 1)->Close(1000);
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return lines_->Count("Finished handling app state recovery response for REC2 (critical_unblock_low to v3)") == 1;
  }));
  ASSERT_TRUE(testkit::Eventually([&] { return service_.Unanswered().empty(); }));
  EXPECT_EQ(StoredVersion("critical_unblock_low"), 3u);
  auto stored = client_->Store->Contacts->GetContact(ctx_, kChat);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->FullName, "Recovered Name");
}

TEST_F(PhoneInstructionsTest, AnAssistantReplyDecryptsUnderTheSecretOfTheMessageItAnswers) {
  auto& c = Start();
  const Bytes secret(32, 0x5a);
  const std::string asked = "3EB0ASKED000000000001";
  ASSERT_TRUE(c.Store->MsgSecrets->PutMessageSecret(ctx_, types::MuseJID, me_.ToNonAD(), asked, secret).has_value());

  // The bot seals its reply as the assistant does: a key from the asked message's secret under the bot label.
  WAWebProtobufsE2E::Message reply;
  reply.set_conversation("hello from the assistant");
  const std::string reply_id = "BOTREPLY0000000000001";
  const Bytes bot_secret = hkdfutil::SHA256(secret, {}, AsBytes("Bot Message"), 32);
  auto key = generateMsgSecretKey(EncSecretBotMsg, types::MuseJID, reply_id, me_, bot_secret);
  const Bytes iv(12, 0x07);
  auto sealed = gcmutil::Encrypt(key.key, iv, AsBytes(reply.SerializeAsString()), key.additionalData);
  ASSERT_TRUE(sealed.has_value());
  WAWebProtobufsE2E::MessageSecretMessage part;
  part.set_version(0);
  part.set_enciv(ToString(iv));
  part.set_encpayload(ToString(*sealed));

  Node node{"message",
            {{"id", reply_id}, {"from", types::MuseJID}, {"t", std::string("1700000000")}, {"type", std::string("text")}},
            binary::NodeList{
                Node{"meta", {{"target_id", asked}, {"target_sender_jid", me_.ToNonAD()}}, {}},
                Node{"enc", {{"type", std::string("msmsg")}, {"v", std::string("2")}}, ToBytes(part.SerializeAsString())}}};
  ASSERT_TRUE(service_.Inject(node));

  auto answer = service_.WaitFor([&](const Node& n) {
    return (n.Tag == "receipt" || n.Tag == "ack") && n.AttrGetter().OptionalString("id") == reply_id;
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Tag, "receipt") << answer->String();
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& e : events_->All()) {
      if (auto* m = e.As<events::Message>(); m && m->Info.ID == reply_id) {
        return m->Message && m->Message->conversation() == "hello from the assistant";
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace pellix::testing

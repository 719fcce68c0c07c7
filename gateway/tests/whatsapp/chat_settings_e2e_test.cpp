// Chat settings over HTTP reach the account's collections: the phone shares its app-state key with the linked
// device through an encrypted peer message, and every pin, mute, archive and read mark the gateway is asked for
// arrives at the service as a patch that the service reads back with that key, its MACs checked against the
// collection. The gateway records each change as an event and on the chat's row; a conflicting collection is
// rebuilt from its snapshot and the patch sent once more.
#include <algorithm>
#include <functional>

#include "gateway/tests/whatsapp/real_channel_fixture.h"
#include "testkit/pellix/app_state_key_share.h"
#include "testkit/pellix/app_state_service.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace tolm::gateway::testing {
namespace {

using pellix::types::JID;
using Sent = testkit::AppStateService::SentPatch;
using Mutation = testkit::AppStateService::SentMutation;
namespace sa = WAWebProtobufSyncAction;

const std::string kChat = "5511977776666@s.whatsapp.net";
const std::string kOtherChat = "5511944443333@s.whatsapp.net";
constexpr int64_t kMuteEnd = 1900000000000;         // 2030-03-17T17:46:40Z
constexpr int64_t kMutedForever = 253402300799000;  // 9999-12-31T23:59:59Z, the row's "no end"

sa::SyncActionValue Pinned(bool on) {
  sa::SyncActionValue v;
  v.set_timestamp(1765000000000);
  v.mutable_pinaction()->set_pinned(on);
  return v;
}

sa::SyncActionValue Muted() {
  sa::SyncActionValue v;
  v.set_timestamp(1765000000000);
  v.mutable_muteaction()->set_muted(true);
  v.mutable_muteaction()->set_muteendtimestamp(-1);
  return v;
}

sa::SyncActionValue Contact(const std::string& name) {
  sa::SyncActionValue v;
  v.set_timestamp(1765000000000);
  v.mutable_contactaction()->set_fullname(name);
  return v;
}

std::string Problems(const Sent& p) {
  std::string out;
  for (const auto& s : p.problems) out += s + "; ";
  return out;
}

class ChatSettingsTest : public RealChannelTest {
 protected:
  void SetUp() override {
    app_state_.Attach(service_);
    // A collection's snapshot travels as media: the device downloads it from the media host.
    app_state_.ServeSnapshotsFrom(media_);
    ServeMediaFrom(media_);
    // The contact snapshot asks for the joined groups (there are none) and for the contact's picture (it has none).
    service_.Route({"w:profile:picture", "get", "picture"}, [](testkit::ScriptedSession& s, const pellix::binary::Node& n) {
      s.Send(testkit::ScriptedService::ErrorAnswer(n, 404, "item-not-found"));
    });
    service_.Route({"w:g2", "get", "participating"}, [](testkit::ScriptedSession& s, const pellix::binary::Node& n) {
      s.Send(testkit::ScriptedService::Result(n, pellix::binary::NodeList{pellix::binary::Node{"groups", {}, {}}}));
    });
    // The account already has the chat among its contacts, and settings of another chat in both collections this
    // device will write.
    app_state_.PhonePatch("critical_unblock_low", {{{"contact", kChat}, Contact("Maria Souza"), 2}});
    app_state_.PhonePatch("regular_low", {{{"pin_v1", kOtherChat}, Pinned(true), 5}});
    app_state_.PhonePatch("regular_high", {{{"mute", kOtherChat}, Muted(), 2}});
    gw_ = Start();
    ASSERT_GT(port_, 0);
    id_ = PairedChannel(*gw_, "settings");
    ASSERT_FALSE(id_.empty());
    phone_device_ = OwnPhone().value_or(nullptr);
    ASSERT_TRUE(phone_device_);
    auto shared = testkit::ShareAppStateKeys(service_, *phone_device_, DeviceJID(), app_state_, "KEY-SHARE-1");
    ASSERT_TRUE(shared.has_value()) << shared.error().Text();
    // The key share starts a sync of every collection; the device is in step once it stored the service's versions.
    ASSERT_TRUE(Within(*gw_, kBound, [&] {
      return StoredVersion("regular_low") == app_state_.Version("regular_low") &&
             StoredVersion("regular_high") == app_state_.Version("regular_high");
    })) << gw_->Tail(20);
    db_ = DB();
  }

  // The collection's version as the gateway's device store holds it.
  uint64_t StoredVersion(const std::string& name) {
    auto device = StoredDevice();
    if (!device) return 0;
    auto v = device->AppState->GetAppStateVersion(base::Context::Background(), name);
    return v ? v->Version : 0;
  }

  // Posts to a remote route as the daemon does.
  testkit::HttpResponse Post(const std::string& route, const std::string& extra = "") {
    const std::string body = R"({"channelId":")" + id_ + R"(","remoteId":")" + kChat + R"(")" + extra + "}";
    return testkit::HttpDo(port_, "POST", "/api/channel/remotes/" + route,
                           {{"X-Owner-Id", kE2EOwner}, {"Content-Type", "application/json"}}, body);
  }

  int64_t Events(const std::string& name) {
    return Count(*db_, "SELECT count(*) FROM shared_outbox WHERE name = '" + name + "' AND payload LIKE '%\"remoteId\":\"" +
                           kChat + "\"%'");
  }

  // The chat's row satisfies the condition (an SQL expression over gateway_remotes).
  bool RowHas(const std::string& condition) {
    return Count(*db_, "SELECT count(*) FROM gateway_remotes WHERE channel_id = '" + id_ + "' AND remote_id = '" +
                           kChat + "' AND " + condition) == 1;
  }

  // A line of the gateway's log holding every one of the texts; waits for it.
  bool Logged(const std::vector<std::string>& texts) {
    return Within(*gw_, kBound, [&] {
      return std::ranges::any_of(gw_->Lines(), [&](const std::string& line) {
        return std::ranges::all_of(texts, [&](const std::string& t) { return line.find(t) != std::string::npos; });
      });
    });
  }

  testkit::MediaHost media_;
  testkit::AppStateService app_state_;
  std::unique_ptr<GatewayProcess> gw_;
  std::string id_;
  std::shared_ptr<testkit::FakeDevice> phone_device_;
  std::shared_ptr<base::sqlite::Database> db_;
};

TEST_F(ChatSettingsTest, EachSettingReachesTheServiceAsAPatchItsKeysRead) {
  // The contact snapshot after the sync gives the gateway the chat's row; a message from the chat leaves one unread.
  ASSERT_TRUE(Within(*gw_, kBound, [&] { return RowHas("name = 'Maria Souza'"); }));
  auto peer = Peer(pellix::types::NewJID("5511977776666", pellix::types::DefaultUserServer));
  ASSERT_TRUE(peer);
  WAWebProtobufsE2E::Message text;
  text.set_conversation("are you there?");
  ASSERT_TRUE(Say(*peer, text, "IN-SETTINGS-1"));
  ASSERT_TRUE(Within(*gw_, kBound, [&] { return RowHas("unread_message_count = 1"); }));

  struct Case {
    std::string route;
    std::string extra;  // more request fields
    std::string collection;
    // The mutations as the service decrypted them, checked field by field.
    std::function<void(const std::vector<Mutation>&)> check;
    std::string event;
    std::string row;  // the chat's row afterwards
  };
  auto one = [](const std::vector<Mutation>& m, const std::vector<std::string>& index, int32_t version) {
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].set);
    EXPECT_EQ(m[0].index, index);
    EXPECT_EQ(m[0].version, version);
    EXPECT_GT(m[0].value.timestamp(), 1700000000000);  // the time of sending, in milliseconds
  };
  const std::vector<Case> cases = {
      {"pin", "", "regular_low",
       [&](const auto& m) {
         one(m, {"pin_v1", kChat}, 5);
         EXPECT_TRUE(m[0].value.pinaction().pinned());
       },
       "channel.remote_pinned", "pinned_at IS NOT NULL"},
      {"unpin", "", "regular_low",
       [&](const auto& m) {
         one(m, {"pin_v1", kChat}, 5);
         ASSERT_TRUE(m[0].value.pinaction().has_pinned());
         EXPECT_FALSE(m[0].value.pinaction().pinned());
       },
       "channel.remote_unpinned", "pinned_at IS NULL"},
      {"mute", R"(,"muteExpiration":1900000000000)", "regular_high",
       [&](const auto& m) {
         one(m, {"mute", kChat}, 2);
         EXPECT_TRUE(m[0].value.muteaction().muted());
         EXPECT_EQ(m[0].value.muteaction().muteendtimestamp(), kMuteEnd);
       },
       "channel.remote_muted", "mute_expiration = " + std::to_string(kMuteEnd)},
      {"mute", R"(,"muteExpiration":-1)", "regular_high",
       [&](const auto& m) {
         one(m, {"mute", kChat}, 2);
         EXPECT_TRUE(m[0].value.muteaction().muted());
         EXPECT_EQ(m[0].value.muteaction().muteendtimestamp(), -1);  // without end
       },
       "channel.remote_muted", "mute_expiration = " + std::to_string(kMutedForever)},
      {"unmute", "", "regular_high",
       [&](const auto& m) {
         one(m, {"mute", kChat}, 2);
         ASSERT_TRUE(m[0].value.muteaction().has_muted());
         EXPECT_FALSE(m[0].value.muteaction().muted());
         EXPECT_FALSE(m[0].value.muteaction().has_muteendtimestamp());
       },
       "channel.remote_unmuted", "mute_expiration IS NULL"},
      {"archive", "", "regular_low",
       [&](const auto& m) {
         // Archiving also unpins.
         ASSERT_EQ(m.size(), 2u);
         EXPECT_EQ(m[0].index, (std::vector<std::string>{"archive", kChat}));
         EXPECT_EQ(m[0].version, 3);
         EXPECT_TRUE(m[0].value.archivechataction().archived());
         EXPECT_GT(m[0].value.archivechataction().messagerange().lastmessagetimestamp(), 1700000000);
         EXPECT_EQ(m[0].value.archivechataction().messagerange().messages_size(), 0);
         EXPECT_EQ(m[1].index, (std::vector<std::string>{"pin_v1", kChat}));
         EXPECT_EQ(m[1].version, 5);
         ASSERT_TRUE(m[1].value.pinaction().has_pinned());
         EXPECT_FALSE(m[1].value.pinaction().pinned());
       },
       "channel.remote_archived", "archived = 1"},
      {"unarchive", "", "regular_low",
       [&](const auto& m) {
         one(m, {"archive", kChat}, 3);
         ASSERT_TRUE(m[0].value.archivechataction().has_archived());
         EXPECT_FALSE(m[0].value.archivechataction().archived());
       },
       "channel.remote_unarchived", "archived = 0"},
      {"mark-as-unread", "", "regular_low",
       [&](const auto& m) {
         one(m, {"markChatAsRead", kChat}, 3);
         ASSERT_TRUE(m[0].value.markchatasreadaction().has_read());
         EXPECT_FALSE(m[0].value.markchatasreadaction().read());
         EXPECT_GT(m[0].value.markchatasreadaction().messagerange().lastmessagetimestamp(), 1700000000);
       },
       "channel.remote_marked_as_unread", "marked_as_unread = 1"},
      {"mark-as-seen", "", "regular_low",
       [&](const auto& m) {
         one(m, {"markChatAsRead", kChat}, 3);
         EXPECT_TRUE(m[0].value.markchatasreadaction().read());
       },
       "channel.remote_chat_seen", "marked_as_unread = 0 AND unread_message_count = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + c.extra);
    const size_t before = app_state_.SentPatches().size();
    const int64_t events = Events(c.event);
    const uint64_t version = app_state_.Version(c.collection);

    auto answer = Post(c.route, c.extra);
    ASSERT_EQ(answer.status, 204) << answer.body << "\n" << gw_->Tail(20);
    EXPECT_EQ(answer.body, "");

    // One patch, built on the collection's newest version, taken, and sound under the phone's key.
    const auto sent = app_state_.SentPatches();
    ASSERT_EQ(sent.size(), before + 1);
    const Sent& patch = sent.back();
    EXPECT_EQ(patch.name, c.collection);
    EXPECT_EQ(patch.base_version, version);
    EXPECT_TRUE(patch.taken);
    EXPECT_TRUE(patch.problems.empty()) << Problems(patch);
    c.check(patch.mutations);
    EXPECT_EQ(app_state_.Version(c.collection), version + 1);

    // The use case recorded the change before answering; the projection reaches the chat's row.
    EXPECT_GE(Events(c.event), events + 1);
    EXPECT_TRUE(Within(*gw_, kBound, [&] { return RowHas(c.row); })) << c.row;
    // The client fetched its own change back: the device stands at the collection's new version.
    EXPECT_TRUE(Within(*gw_, kBound, [&] { return StoredVersion(c.collection) == version + 1; }));
  }
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

// The phone moves to a new key: the collection's next patch cannot be read, the device asks the phone for the key,
// and the share that answers fetches the collection again although it was synced, so the phone's mute reaches the
// chat's row.
TEST_F(ChatSettingsTest, AKeyShareAnsweringAKeyRequestBringsThePhonesChangeToTheChat) {
  ASSERT_TRUE(Within(*gw_, kBound, [&] { return RowHas("name = 'Maria Souza'"); }));
  app_state_.RotateKey();
  app_state_.PhonePatch("regular_high", {{{"mute", kChat}, Muted(), 2}});
  const uint64_t version = app_state_.Version("regular_high");
  ASSERT_TRUE(service_.Inject(pellix::binary::Node{
      "notification",
      {{"id", std::string("SYNC-1")}, {"type", std::string("server_sync")}, {"from", pellix::types::ServerJID}},
      pellix::binary::NodeList{pellix::binary::Node{
          "collection", {{"name", std::string("regular_high")}, {"version", std::to_string(version)}}, {}}}}));
  // The request for the key goes to the phone as a peer message once it is recorded.
  auto request = service_.WaitFor([](const pellix::binary::Node& n) {
    return n.Tag == "message" && n.AttrGetter().OptionalString("category") == "peer";
  });
  ASSERT_TRUE(request.has_value()) << gw_->Tail(20);
  EXPECT_EQ(StoredVersion("regular_high"), version - 1);

  auto shared = testkit::ShareAppStateKeys(service_, *phone_device_, DeviceJID(), app_state_, "KEY-SHARE-2");
  ASSERT_TRUE(shared.has_value()) << shared.error().Text();
  EXPECT_TRUE(Within(*gw_, kBound, [&] { return RowHas("mute_expiration = " + std::to_string(kMutedForever)); }))
      << gw_->Tail(20);
  EXPECT_GE(Events("channel.remote_muted"), 1);
  EXPECT_EQ(StoredVersion("regular_high"), version);
}

TEST_F(ChatSettingsTest, AConflictIsResyncedFromTheSnapshotAndSentOnceMore) {
  // The phone moved on, and the service refuses the next two patches: the client's own retry after applying the
  // phone's change is refused too, so the channel rebuilds the collection and sends once more.
  app_state_.PhonePatch("regular_low", {{{"pin_v1", kOtherChat}, Pinned(false), 5}});
  app_state_.RefuseNextPatches(2);
  const size_t before = app_state_.SentPatches().size();
  auto snapshots = [&] {
    size_t n = 0;
    for (const auto& r : app_state_.Requests()) n += r.name == "regular_low" && r.return_snapshot && !r.has_patch;
    return n;
  };
  const size_t snapshotsBefore = snapshots();

  auto answer = Post("pin");
  ASSERT_EQ(answer.status, 204) << answer.body << "\n" << gw_->Tail(20);

  const auto sent = app_state_.SentPatches();
  ASSERT_EQ(sent.size(), before + 3);
  EXPECT_FALSE(sent[before].taken);
  EXPECT_EQ(sent[before].base_version, 1u);  // before the phone's change
  EXPECT_FALSE(sent[before + 1].taken);
  EXPECT_EQ(sent[before + 1].base_version, 2u);  // the client applied the phone's change
  EXPECT_TRUE(sent[before + 1].problems.empty()) << Problems(sent[before + 1]);
  // After the unchecked resync the device's LTHash is the collection's again: the last patch checks out.
  const Sent& last = sent[before + 2];
  EXPECT_TRUE(last.taken);
  EXPECT_EQ(last.base_version, 2u);
  EXPECT_TRUE(last.problems.empty()) << Problems(last);
  ASSERT_EQ(last.mutations.size(), 1u);
  EXPECT_EQ(last.mutations[0].index, (std::vector<std::string>{"pin_v1", kChat}));
  EXPECT_TRUE(last.mutations[0].value.pinaction().pinned());
  EXPECT_EQ(snapshots() - snapshotsBefore, 1u);

  EXPECT_TRUE(Logged({"app state conflict: resyncing without MAC validation and retrying", "op=PinChat",
                      "remoteId=" + kChat, "conflict"}));
  EXPECT_TRUE(Logged({"app state resynced without MAC validation", "namespace=regular_low", "version=2"}));
  EXPECT_FALSE(std::ranges::any_of(gw_->Lines(), [](const std::string& l) {
    return l.find("app state patch retry failed after resync") != std::string::npos;
  }));
  EXPECT_GE(Events("channel.remote_pinned"), 1);
  EXPECT_TRUE(Within(*gw_, kBound, [&] { return StoredVersion("regular_low") == 3u; }));
}

}  // namespace
}  // namespace tolm::gateway::testing

// App-state sync against the scripted service: the phone's changes arrive through full and incremental syncs with
// paging, missing keys are asked for once, and sent patches come back through the follow-up fetch or are caught up
// after a conflict.
#include <gtest/gtest.h>

#include "pellix/appstate/app_state_sync.h"
#include "pellix/appstate/errors.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/types/events/events.h"
#include "testkit/pellix/app_state_service.h"

namespace pellix::appstate {
namespace {

namespace sa = WAWebProtobufSyncAction;
using Change = testkit::AppStateService::Change;

const types::JID kChat = types::NewJID("15557654321", types::DefaultUserServer);
const types::JID kOther = types::NewJID("15550000999", types::DefaultUserServer);

// An end of -1 is stored as muted forever; false with 0 clears the mute. Other ends are
// milliseconds.
sa::SyncActionValue MuteValue(bool muted, int64_t end) {
  sa::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_muteaction()->set_muted(muted);
  v.mutable_muteaction()->set_muteendtimestamp(end);
  return v;
}
sa::SyncActionValue PinValue(bool pinned) {
  sa::SyncActionValue v;
  v.set_timestamp(1700000000001);
  v.mutable_pinaction()->set_pinned(pinned);
  return v;
}
sa::SyncActionValue ArchiveValue() {
  sa::SyncActionValue v;
  v.mutable_archivechataction()->set_archived(true);
  return v;
}
sa::SyncActionValue ReadValue() {
  sa::SyncActionValue v;
  v.mutable_markchatasreadaction()->set_read(true);
  return v;
}

// Joins a client to a scripted service and a simulated phone. Tests may add phone patches before
// Start, so that they are waiting when the client first syncs.
class SyncTest : public testing::ClientTest {
 protected:
  // The hooks must be in place before the login, since syncing may need them from then on. Blobs
  // come straight from phone_, and messages to the phone are recorded instead of sent.
  void Start() {
    phone_.Attach(service_);
    client_ = MakeClient(service_);
    auto& sync = testing::Internals(*client_).appState();
    sync.SetDownloader([this](const base::Context&, const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
      return phone_.Download(ref);
    });
    sync.SetPeerMessageSender([this](const base::Context&, const WAWebProtobufsE2E::Message& m) -> base::Status {
      std::lock_guard g(mu_);
      sentToPhone_.push_back(m);
      return base::Ok();
    });
    ConnectAndLogin(*client_);
  }
  AppStateSync& Sync() { return testing::Internals(*client_).appState(); }
  // Hands the key share straight to the handler. The tests look at requests and settings right
  // after it returns, so they rely on the resulting sync being finished by then.
  void ShareKeys() { Sync().handleAppStateSyncKeyShare(ctx_, phone_.KeyShare()); }
  // Returns a copy taken under the lock, because a key request can be recorded from a background
  // task while the test reads.
  std::vector<WAWebProtobufsE2E::Message> SentToPhone() {
    std::lock_guard g(mu_);
    return sentToPhone_;
  }
  // A failed read marks the test as failed but still returns default settings, so the caller's own
  // checks can run on.
  types::LocalChatSettings Settings(const types::JID& chat) {
    auto s = client_->Store->ChatSettings->GetChatSettings(ctx_, chat);
    EXPECT_TRUE(s.has_value());
    return s.value_or(types::LocalChatSettings{});
  }
  // Names of the events recorded after the first from ones. The clamp gives an empty list when
  // from lies past the end.
  std::vector<std::string> NamesSince(size_t from) {
    auto all = events_->Names();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }

  testkit::ScriptedService service_;
  testkit::AppStateService phone_;
  std::mutex mu_;
  std::vector<WAWebProtobufsE2E::Message> sentToPhone_;  // guarded by mu_
};

TEST_F(SyncTest, KeyShareSyncsAllCollectionsFromSnapshotsThenPatchesPageByPage) {
  // These leave regular_high at version 1 and regular_low at version 2 before the client has any
  // key.
  phone_.PhonePatch("regular_high", {{{"mute", kChat.String()}, MuteValue(true, -1)}});
  phone_.PhonePatch("regular_low", {{{"pin_v1", kChat.String()}, PinValue(true), 5}});
  phone_.PhonePatch("regular_low", {{{"pin_v1", kOther.String()}, PinValue(true), 5}});
  Start();

  ShareKeys();
  auto requests = phone_.Requests();
  // One request for each collection, in the order of AllPatchNames, including those the phone
  // never touched.
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].name, AllPatchNames[i]);
    EXPECT_TRUE(requests[i].return_snapshot);
    EXPECT_FALSE(requests[i].version);
  }
  // A full sync stores everything and delivers only its completion.
  EXPECT_EQ(events_->Count("events.AppStateSyncComplete"), 5);
  EXPECT_EQ(events_->Count("events.Mute"), 0);
  EXPECT_EQ(Settings(kChat).MutedUntil, store::MutedForever());
  EXPECT_TRUE(Settings(kOther).Pinned);
  EXPECT_EQ(client_->Store->AppState->GetAppStateVersion(ctx_, "regular_low")->Version, 2u);

  // Synced collections are left alone when only unsynced ones are asked for.
  ASSERT_TRUE(client_->FetchAppState(ctx_, "regular_low", false, true).has_value());
  EXPECT_EQ(phone_.Requests().size(), 5u);

  // The client holds version 1 and the three patches below make versions 2 to 4. With two patches
  // a page, the first request brings 2 and 3, and the second starts from 3 and brings 4, which
  // makes 5 + 2 = 7 requests.
  phone_.SetPageSize(2);
  phone_.PhonePatch("regular_high", {{{"mute", kChat.String()}, MuteValue(false, 0)}});
  phone_.PhonePatch("regular_high", {{{"archive", kChat.String()}, ArchiveValue(), 3}});
  phone_.PhonePatch("regular_high", {{{"markChatAsRead", kChat.String()}, ReadValue(), 3},
                                     {{"archive", kChat.String()}, std::nullopt}});
  // Marks where the new events start, so that those of the full sync are left out of the
  // comparison.
  size_t before = events_->Names().size();
  ASSERT_TRUE(client_->FetchAppState(ctx_, "regular_high", false, false).has_value());
  requests = phone_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[5].version, 1u);
  EXPECT_FALSE(requests[5].return_snapshot);
  EXPECT_EQ(requests[6].version, 3u);
  // Each of the three set mutations gives a general AppState event followed by its specific one.
  // Removing the archive entry adds none.
  EXPECT_EQ(NamesSince(before), (std::vector<std::string>{"events.AppState", "events.Mute", "events.AppState",
                                                          "events.Archive", "events.AppState",
                                                          "events.MarkChatAsRead"}));
  EXPECT_EQ(client_->Store->AppState->GetAppStateVersion(ctx_, "regular_high")->Version, 4u);
  EXPECT_TRUE(Settings(kChat).MutedUntil.IsZero());
  // The removal in the last patch drops the entry but does not undo the setting it had made.
  EXPECT_TRUE(Settings(kChat).Archived);
  EXPECT_TRUE(service_.Problems().empty());
}

TEST_F(SyncTest, AMissingKeyIsAskedForOnceAndItsShareResumesTheSync) {
  phone_.PhonePatch("regular_high", {{{"mute", kChat.String()}, MuteValue(true, 1800000000000)}});
  Start();
  // No key has been shared yet, so the patch can be fetched but not decoded.
  auto r = client_->FetchAppState(ctx_, "regular_high", false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKeyNotFound)) << r.error().Text();
  // The key request goes out in the background, so it may arrive after the fetch has returned.
  ASSERT_TRUE(testkit::Eventually([&] { return SentToPhone().size() == 1; }));

  // The same key again within the interval is not asked for; after it, it is.
  PatchList needs{.Name = "regular_high"};
  // A patch holding just a key ID is enough to drive the request path directly, without another
  // fetch.
  needs.Patches.emplace_back().mutable_keyid()->set_id(ToString(phone_.KeyID()));
  Sync().requestMissingAppStateKeys(ctx_, needs);
  EXPECT_EQ(SentToPhone().size(), 1u);
  // With a zero interval the earlier request no longer holds back a new one.
  client_->Timing.AppStateKeyRequestInterval = std::chrono::milliseconds(0);
  Sync().requestMissingAppStateKeys(ctx_, needs);
  EXPECT_EQ(SentToPhone().size(), 2u);

  auto request = SentToPhone()[0].protocolmessage();
  EXPECT_EQ(request.type(), WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  ASSERT_EQ(request.appstatesynckeyrequest().keyids_size(), 1);
  EXPECT_EQ(ToBytes(request.appstatesynckeyrequest().keyids(0).keyid()), phone_.KeyID());
  // A missing key is an expected wait, not a sync failure: no error event is raised and the
  // version stays at 0, so the later sync starts from the beginning.
  EXPECT_EQ(events_->Count("events.AppStateSyncError"), 0);
  EXPECT_EQ(client_->Store->AppState->GetAppStateVersion(ctx_, "regular_high")->Version, 0u);

  ShareKeys();
  EXPECT_EQ(Settings(kChat).MutedUntil, base::TimeFromMillis(1800000000000));
  EXPECT_EQ(client_->Store->AppState->GetAppStateVersion(ctx_, "regular_high")->Version, 1u);
  // The resumed sync found its key and asked for nothing more.
  EXPECT_EQ(SentToPhone().size(), 2u);
}

TEST_F(SyncTest, SentMuteComesBackThroughTheFollowUpFetch) {
  Start();
  ShareKeys();
  // Brings the client to version 1 first, so that the sent patch builds on a state that is not
  // empty.
  phone_.PhonePatch("regular_high", {{{"mute", kOther.String()}, MuteValue(true, -1)}});
  ASSERT_TRUE(client_->FetchAppState(ctx_, "regular_high", false, false).has_value());
  size_t sent_before = phone_.Requests().size();

  auto sent = client_->SendAppState(ctx_, BuildMuteAbs(kChat, true, 1900000000000));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // Events of a send are delivered in the background, hence the wait. The JID is compared because
  // the fetch above may already have left a Mute event for kOther.
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& e : events_->All()) {
      if (auto* m = e.As<events::Mute>(); m && m->JID == kChat) return true;
    }
    return false;
  }));
  auto requests = phone_.Requests();
  // One request for the patch and one for the fetch after it. Both name version 1, as sending
  // alone does not advance the stored version; the fetch then moves it to 2.
  ASSERT_EQ(requests.size(), sent_before + 2);
  EXPECT_TRUE(requests[sent_before].has_patch);
  EXPECT_EQ(requests[sent_before].version, 1u);
  EXPECT_FALSE(requests[sent_before + 1].has_patch);
  EXPECT_EQ(requests[sent_before + 1].version, 1u);
  EXPECT_EQ(Settings(kChat).MutedUntil, base::TimeFromMillis(1900000000000));
  EXPECT_EQ(client_->Store->AppState->GetAppStateVersion(ctx_, "regular_high")->Version, 2u);
}

TEST_F(SyncTest, AConflictIsCaughtUpAndTheSendRetriedOnce) {
  Start();
  ShareKeys();
  phone_.PhonePatch("regular_low", {{{"pin_v1", kOther.String()}, PinValue(true), 5}});
  ASSERT_TRUE(client_->FetchAppState(ctx_, "regular_low", false, false).has_value());
  // The phone moves on while the client does not know.
  phone_.PhonePatch("regular_low", {{{"pin_v1", kOther.String()}, PinValue(false), 5}});
  size_t from = phone_.Requests().size();

  auto sent = client_->SendAppState(ctx_, BuildPin(kChat, true));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  auto requests = phone_.Requests();
  // Three requests: the send on version 1 that is refused, the resend on version 2, and the fetch
  // that brings the accepted patch back.
  ASSERT_EQ(requests.size(), from + 3);
  EXPECT_EQ(requests[from].version, 1u);  // refused
  EXPECT_EQ(requests[from + 1].version, 2u);  // after applying the phone's patch
  EXPECT_TRUE(requests[from + 1].has_patch);
  EXPECT_FALSE(requests[from + 2].has_patch);
  ASSERT_TRUE(testkit::Eventually([&] { return Settings(kChat).Pinned; }));
  // Shows that the phone's unpin, which arrived with the conflict reply, was applied and not just
  // skipped over.
  EXPECT_FALSE(Settings(kOther).Pinned);
  // Two patches from the phone and one from the client.
  EXPECT_EQ(phone_.Version("regular_low"), 3u);

  // A service that keeps refusing gets the patch twice and no more.
  phone_.SetAlwaysConflict(true);
  from = phone_.Requests().size();
  auto refused = client_->SendAppState(ctx_, BuildPin(kChat, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrAppStateUpdate));
  // rfind with position 0 matches at the start only, so this is a prefix test; the rest of the
  // text is the printed error node.
  EXPECT_EQ(refused.error().Text().rfind("server returned error updating app state (regular_low): <error", 0), 0u)
      << refused.error().Text();
  requests = phone_.Requests();
  // Two sends and no fetch, because the follow-up fetch belongs to an accepted patch.
  ASSERT_EQ(requests.size(), from + 2);
  EXPECT_TRUE(requests[from].has_patch);
  EXPECT_TRUE(requests[from + 1].has_patch);
}

TEST_F(SyncTest, WithoutKeysNothingIsSentAndTheFirstPatchBuildsOnVersionZero) {
  Start();
  auto r = client_->SendAppState(ctx_, BuildPin(kChat, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no app state keys found, creating app state keys is not yet supported");
  // The key lookup fails before anything is encoded, so the service sees no request at all.
  EXPECT_TRUE(phone_.Requests().empty());

  // With a key, a collection never synced is built on version 0 and the empty hash.
  ShareKeys();
  // Taken after the key share, whose own sync requests must not be counted.
  size_t from = phone_.Requests().size();
  auto sent = client_->SendAppState(ctx_, BuildPin(kChat, true));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  auto requests = phone_.Requests();
  // Just the first new request matters here, so the number of later ones is left open.
  ASSERT_GT(requests.size(), from);
  EXPECT_TRUE(requests[from].has_patch);
  EXPECT_EQ(requests[from].version, 0u);
  EXPECT_EQ(phone_.Version("regular_low"), 1u);
  ASSERT_TRUE(testkit::Eventually([&] { return Settings(kChat).Pinned; }));
}

}  // namespace
}  // namespace pellix::appstate

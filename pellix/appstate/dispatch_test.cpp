// Decoded mutations reaching the stores and becoming events, kind by kind; and the phone's recovery snapshots.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "pellix/appstate/app_state_sync.h"
#include "pellix/appstate/hash.h"
#include "pellix/appstate/processor.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/types/events/events.h"

namespace pellix::appstate {
namespace {

namespace sa = WAWebProtobufSyncAction;
namespace ss = WAWebProtobufsServerSync;
namespace e2e = WAWebProtobufsE2E;

// Feeds hand-built mutations and serialized recovery snapshots to the app state code, then checks
// the resulting events, device stores and log lines. Mutations made by Set and Remove skip
// decoding and reach collectEventsToDispatch through Collect, while snapshots go in through
// handleAppStateRecovery. Calls within one test share one client and its stores, so later steps
// may rest on what earlier ones left behind. Each test starts again from a new fixture.
const types::JID kChat = types::NewJID("15557654321", types::DefaultUserServer);
const types::JID kBot = types::NewJID("867051314767696", types::BotServer);

// Builds a mutation as it would look after decoding. The two MACs are fixed filler, but the patch
// version of 9 matters: the log check for "patch_version=9" counts on it. Action is shared so that
// events can point into the same value.
Mutation Set(std::vector<std::string> index, sa::SyncActionValue value) {
  Mutation m;
  m.Operation = ss::SyncdMutation::SET;
  m.Index = std::move(index);
  m.Action = std::make_shared<sa::SyncActionValue>(std::move(value));
  m.IndexMAC = Bytes(32, 1);
  m.ValueMAC = Bytes(32, 2);
  m.PatchVersion = 9;
  return m;
}
// Reuses Set with an empty value and flips only the operation, so Action is non-null for a removal
// too.
Mutation Remove(std::vector<std::string> index) {
  Mutation m = Set(std::move(index), {});
  m.Operation = ss::SyncdMutation::REMOVE;
  return m;
}
// The timestamp is in milliseconds and is set before fill runs, so a case can still override it.
// The mute case compares it with the event's time.
template <class F>
sa::SyncActionValue Value(F fill) {
  sa::SyncActionValue v;
  v.set_timestamp(1700000000123);
  fill(v);
  return v;
}

// Two line logs are in play: lines_ comes from the base fixture, and traceLines_ receives what is
// logged through the logger carried in trace_.
class DispatchTest : public testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client_ = MakeClient(service_);
    // The logger travels inside the context, so only calls given trace_ write to traceLines_;
    // calls given ctx_ do not.
    trace_ = ctx_.WithValue(TraceLoggerKey, log::LoggerPtr(std::make_shared<testing::CapturingLogger>(traceLines_, "trace")));
  }
  AppStateSync& Sync() { return testing::Internals(*client_).appState(); }
  // A failed status is recorded as a test failure but does not stop the test; the events gathered
  // up to then are still returned. The events are only collected here, not dispatched to the
  // client's handlers.
  std::vector<events::Event> Collect(std::string_view name, std::vector<Mutation> ms, bool full_sync = false) {
    std::vector<events::Event> evts;
    auto s = Sync().collectEventsToDispatch(trace_, name, ms, full_sync, &evts);
    EXPECT_TRUE(s.has_value());
    return evts;
  }
  // Keeps the order, so comparing the result with a list checks the number, the kinds and the
  // sequence of events at once.
  static std::vector<std::string> Names(const std::vector<events::Event>& evts) {
    std::vector<std::string> out;
    for (const auto& e : evts) out.push_back(e.TypeName());
    return out;
  }
  store::Device& Dev() { return *client_->Store; }
  // Reads the store anew on each call, so a check sees the settings as the mutation just before it
  // left them.
  types::LocalChatSettings Settings(const types::JID& chat) { return *Dev().ChatSettings->GetChatSettings(ctx_, chat); }

  testkit::ScriptedService service_;
  std::shared_ptr<testing::LineLog> traceLines_ = std::make_shared<testing::LineLog>();
  base::Context trace_;
};

TEST_F(DispatchTest, EveryKindGivesItsEventAndStoreChange) {
  // An empty check means that the list of event names is all there is to verify.
  struct Case {
    std::string name;
    Mutation mutation;
    std::vector<std::string> events;
    std::function<void(const std::vector<events::Event>&)> check;
  };
  const std::string chat = kChat.String();
  // The order of the cases matters. Unmute follows "mute for ever", so a zero MutedUntil shows a
  // real change, and "removed pin" expects the Pinned flag that the pin case set. Positions in the
  // case names count from 0 with the kind itself at 0: in {"clearChat", chat, "1", "1"} the media
  // flag is the last "1", while in {"deleteChat", chat, "1"} it is at position 2.
  std::vector<Case> cases = {
      {"mute for ever", Set({"mute", chat}, Value([](auto& v) {
         v.mutable_muteaction()->set_muted(true);
         v.mutable_muteaction()->set_muteendtimestamp(-1);
       })),
       {"events.AppState", "events.Mute"},
       [&](const auto& evts) {
         // An end of -1 is turned into the store's MutedForever value, while the event below still
         // carries the raw -1.
         EXPECT_EQ(Settings(kChat).MutedUntil, store::MutedForever());
         // The general AppState event comes first and the typed one second, so the typed event is
         // at index 1.
         auto* m = evts[1].template As<events::Mute>();
         EXPECT_EQ(m->JID, kChat);
         EXPECT_EQ(m->Timestamp, base::TimeFromMillis(1700000000123));
         EXPECT_EQ(m->Action->muteendtimestamp(), -1);
         // The typed event points into the same value as the AppState event.
         EXPECT_EQ(m->Action.get(), &evts[0].template As<events::AppState>()->SyncActionValue->muteaction());
       }},
      {"unmute", Set({"mute", chat}, Value([](auto& v) { v.mutable_muteaction()->set_muted(false); })),
       {"events.AppState", "events.Mute"}, [&](const auto&) { EXPECT_TRUE(Settings(kChat).MutedUntil.IsZero()); }},
      {"pin", Set({"pin_v1", chat}, Value([](auto& v) { v.mutable_pinaction()->set_pinned(true); })),
       {"events.AppState", "events.Pin"}, [&](const auto&) { EXPECT_TRUE(Settings(kChat).Pinned); }},
      {"removed pin changes nothing", Remove({"pin_v1", chat}), {}, [&](const auto&) { EXPECT_TRUE(Settings(kChat).Pinned); }},
      {"archive", Set({"archive", chat}, Value([](auto& v) { v.mutable_archivechataction()->set_archived(true); })),
       {"events.AppState", "events.Archive"}, [&](const auto&) { EXPECT_TRUE(Settings(kChat).Archived); }},
      {"contact", Set({"contact", chat}, Value([](auto& v) { v.mutable_contactaction()->set_fullname("Ann Lee"); })),
       {"events.AppState", "events.Contact"},
       [&](const auto&) { EXPECT_EQ(Dev().Contacts->GetContact(ctx_, kChat)->FullName, "Ann Lee"); }},
      {"star", Set({"star", chat, "MSG1", "1", "0"}, Value([](auto& v) { v.mutable_staraction()->set_starred(true); })),
       {"events.AppState", "events.Star"},
       [&](const auto& evts) {
         // The index reads kind, chat, message ID, from-me flag, sender. Here "1" gives IsFromMe
         // and the sender "0" gives an empty SenderJID. With the sender left out, as in the next
         // case, no Star event is made.
         auto* s = evts[1].template As<events::Star>();
         EXPECT_EQ(s->ChatJID, kChat);
         EXPECT_TRUE(s->SenderJID.IsEmpty());
         EXPECT_TRUE(s->IsFromMe);
         EXPECT_EQ(s->MessageID, "MSG1");
       }},
      {"short star", Set({"star", chat, "MSG1", "1"}, Value([](auto& v) { v.mutable_staraction(); })),
       {"events.AppState"}, nullptr},
      {"delete for me", Set({"deleteMessageForMe", chat, "M2", "0", "1555@s.whatsapp.net"}, Value([](auto&) {})),
       {"events.AppState", "events.DeleteForMe"},
       [&](const auto& evts) {
         // Same layout as a star, with the opposite values: "0" means not from me, and the last
         // part is a real JID that becomes the sender.
         auto* d = evts[1].template As<events::DeleteForMe>();
         EXPECT_EQ(d->SenderJID, types::NewJID("1555", types::DefaultUserServer));
         EXPECT_FALSE(d->IsFromMe);
         EXPECT_FALSE(d->Action);  // the value has no such action
       }},
      {"clear chat reads position 3", Set({"clearChat", chat, "1", "1"}, Value([](auto&) {})),
       {"events.AppState", "events.ClearChat"},
       [&](const auto& evts) { EXPECT_TRUE(evts[1].template As<events::ClearChat>()->DeleteMedia); }},
      {"clear chat without it", Set({"clearChat", chat, "1"}, Value([](auto&) {})),
       {"events.AppState", "events.ClearChat"},
       [&](const auto& evts) { EXPECT_FALSE(evts[1].template As<events::ClearChat>()->DeleteMedia); }},
      {"delete chat reads position 2", Set({"deleteChat", chat, "1"}, Value([](auto&) {})),
       {"events.AppState", "events.DeleteChat"},
       [&](const auto& evts) { EXPECT_TRUE(evts[1].template As<events::DeleteChat>()->DeleteMedia); }},
      {"label message", Set({"label_message", "7", chat, "M3", "0", "0"}, Value([](auto&) {})),
       {"events.AppState", "events.LabelAssociationMessage"},
       [&](const auto& evts) {
         // The label ID comes before the chat in this index, so chat and message ID sit one
         // position later than in a star.
         auto* l = evts[1].template As<events::LabelAssociationMessage>();
         EXPECT_EQ(l->LabelID, "7");
         EXPECT_EQ(l->MessageID, "M3");
         EXPECT_EQ(l->JID, kChat);
       }},
      {"label edit too short", Set({"label_edit"}, Value([](auto&) {})), {"events.AppState"}, nullptr},
      {"push name", Set({"setting_pushName"}, Value([](auto& v) { v.mutable_pushnamesetting()->set_name("Me"); })),
       {"events.AppState", "events.PushNameSetting"},
       [&](const auto&) { EXPECT_EQ(Dev().Identity()->PushName, "Me"); }},
      {"unknown kind", Set({"setting_locale"}, Value([](auto&) {})), {"events.AppState"}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each mutation is collected alone, so its events cannot mix with those of another case. The
    // collection name is the same for all kinds.
    auto evts = Collect("regular_high", {c.mutation});
    EXPECT_EQ(Names(evts), c.events);
    // The checks index evts[1] directly, so they run only once the names have matched; otherwise a
    // missing event would be read out of bounds.
    if (c.check && Names(evts) == c.events) c.check(evts);
  }
}

TEST_F(DispatchTest, SaltAndRootSecretsAreStoredButNeverLogged) {
  auto salted = Set({"nct_salt_sync"}, Value([](auto& v) { v.mutable_nctsaltsyncaction()->set_salt("SALT-SECRET-1"); }));
  EXPECT_TRUE(Collect("regular", {salted}).size() == 1);  // only the AppState event
  EXPECT_EQ(ToString(*Dev().NCTSalt->GetNCTSalt(ctx_)), "SALT-SECRET-1");
  // The action is present here but its salt is unset, which differs from a REMOVE: the old salt
  // has to survive.
  Collect("regular", {Set({"nct_salt_sync"}, Value([](auto& v) { v.mutable_nctsaltsyncaction(); }))});
  EXPECT_EQ(ToString(*Dev().NCTSalt->GetNCTSalt(ctx_)), "SALT-SECRET-1");  // an empty salt is ignored
  // Removing the salt gives no event yet does clear the store, unlike the removed pin in the test
  // above, which leaves its setting alone.
  EXPECT_TRUE(Collect("regular", {Remove({"nct_salt_sync"})}).empty());
  EXPECT_TRUE(Dev().NCTSalt->GetNCTSalt(ctx_)->empty());

  // The own LID has to be set before the secrets are dispatched, because the lookup further down
  // expects them filed under it.
  Dev().UpdateIdentity([](store::DeviceIdentity& id) { id.LID = types::NewJID("99887766", types::HiddenUserServer); });
  auto secrets = Set({"wasa_root_secret", kBot.String()}, Value([](auto& v) {
    auto* a = v.mutable_wasarootsecretaction();
    // The inactive entry is given the highest epoch on purpose, so that choosing by epoch alone
    // would pick the wrong one.
    for (auto [id, epoch, active] : {std::tuple{"s3", 3, true}, {"s5", 5, true}, {"s9", 9, false}}) {
      auto* e = a->add_secrets();
      e->set_id(id);
      e->set_rootsecret(std::string("ROOT-SECRET-") + id);
      e->set_epoch(epoch);
      e->set_status(active ? sa::WASARootSecretAction_RootSecretEntry_Status_ACTIVE
                           : sa::WASARootSecretAction_RootSecretEntry_Status_INACTIVE);
    }
  }));
  EXPECT_EQ(Names(Collect("regular", {secrets})), (std::vector<std::string>{"events.AppState"}));
  // The highest epoch among the active entries wins: s5 (5) beats s3 (3), and s9 (9) is passed
  // over as inactive.
  EXPECT_EQ(*Dev().ChatSettings->GetWASARootSecretID(ctx_, kBot), "s5");
  // Being inactive only keeps s9 from becoming the current ID. Its secret is still stored, keyed
  // by the bot, the own LID and the secret's ID.
  auto stored = Dev().MsgSecrets->GetMessageSecret(ctx_, kBot, Dev().GetLID(), "s9");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(ToString(stored->Secret), "ROOT-SECRET-s9");

  auto locked = Set({"setting_chatLock"}, Value([](auto& v) {
    v.mutable_chatlocksettings()->mutable_secretcode()->set_transformer(WAWebProtobufsUserPassword::UserPassword_Transformer_NONE);
    v.mutable_chatlocksettings()->mutable_secretcode()->set_transformeddata("CHAT-LOCK-CODE");
  }));
  Collect("regular", {locked});

  // Five mutations were collected: salt, empty salt, salt removal, root secrets and chat lock.
  // Proving first that they were logged keeps the search for secrets below from passing on an
  // empty log.
  ASSERT_GE(traceLines_->Count("Received app state mutation"), 5);
  EXPECT_EQ(traceLines_->Count("Stored WASA root secrets from app state ids=[s3 s5 s9]"), 1);
  // Four of the five are SET; the salt removal is the other one.
  EXPECT_EQ(traceLines_->Count("patch_name=regular patch_version=9 operation=SET"), 4);
  for (const auto& line : traceLines_->Lines()) {
    // Prefixes are enough: "ROOT-SECRET" matches the secrets of s3, s5 and s9 alike, while the
    // bare IDs may appear in the log.
    for (std::string secret : {"SALT-SECRET", "ROOT-SECRET", "CHAT-LOCK-CODE"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

TEST_F(DispatchTest, FullSyncOfContactsStoresThemInOneBatchWithoutEvents) {
  auto contact = [](std::string user, std::string name) {
    return Set({"contact", types::NewJID(user, types::DefaultUserServer).String()},
               Value([&](auto& v) { v.mutable_contactaction()->set_firstname(name); }));
  };
  // The mute shares the batch with two contacts to show that only contacts are held back from the
  // events in a full sync.
  auto evts = Collect("critical_unblock_low", {contact("1001", "A"), contact("1002", "B"),
                                               Set({"mute", kChat.String()}, Value([](auto& v) { v.mutable_muteaction(); }))},
                      true);
  EXPECT_EQ(Names(evts), (std::vector<std::string>{"events.AppState", "events.Mute"}));
  EXPECT_EQ(Dev().Contacts->GetContact(ctx_, types::NewJID("1002", types::DefaultUserServer))->FirstName, "B");
  // One line naming 2 contacts shows that both went to the store in a single insert.
  EXPECT_EQ(lines_->Count("Mass inserting app state snapshot with 2 contacts into the store"), 1);

  // With this option on, the contact path emits its events during a full sync as well, marked with
  // FromFullSync.
  client_->EmitAppStateEventsOnFullSync = true;
  evts = Collect("critical_unblock_low", {contact("1003", "C")}, true);
  EXPECT_EQ(Names(evts), (std::vector<std::string>{"events.AppState", "events.Contact"}));
  EXPECT_TRUE(evts[1].As<events::Contact>()->FromFullSync);
}

// The phone's fatal-recovery answer, gzip-compressed when asked.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflate is called only once, so the buffer has to hold the whole output; deflateBound gives
  // the upper limit, with 32 bytes to spare.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(DispatchTest, RecoverySnapshotsReplaceTheCollection) {
  const Bytes key_id = ToBytes("rk1");
  // The key has to be in the store before a snapshot arrives, since the index MACs of its records
  // are computed with a key expanded from it.
  ASSERT_TRUE(Dev().AppStateKeys->PutAppStateSyncKey(ctx_, key_id, {Bytes(32, 7), {}, 1}).has_value());
  // Each parameter spoils one thing: version 0 leaves the version field unset, lthash sets the
  // hash length, and known_key false names a key that is not stored.
  auto recovery = [&](uint64_t version, size_t lthash, bool known_key) {
    WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
    if (version > 0) r.mutable_version()->set_version(version);
    r.set_collectionname("critical_unblock_low");
    r.set_collectionlthash(std::string(lthash, 'h'));
    for (std::string user : {"2001", "2002"}) {
      auto* rec = r.add_mutationrecords();
      rec->mutable_value()->set_index(R"(["contact",")" + user + R"(@s.whatsapp.net"])");
      rec->mutable_value()->mutable_value()->mutable_contactaction()->set_fullname("N" + user);
      // "zz" is the bytes 7a 7a, which is why the missing-key case expects "7a7a" in the log.
      rec->set_keyid(known_key ? "rk1" : "zz");
      rec->set_mac(std::string(32, 'm'));
    }
    return r.SerializeAsString();
  };
  using Results = google::protobuf::RepeatedPtrField<e2e::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>;
  auto results = [](std::string snapshot, bool compressed) {
    Results out;
    auto* resp = out.Add()->mutable_syncdsnapshotfatalrecoveryresponse();
    resp->set_collectionsnapshot(std::move(snapshot));
    resp->set_iscompressed(compressed);
    return out;
  };
  struct Case {
    std::string name;
    Results results;
    std::string log;
  };
  // Each blob is refused at a different point. In the broken header, the "g" (0x67) after the
  // method byte sets reserved gzip flag bits. The broken stream keeps the 10-byte header and 4
  // bytes of data before the 0xff bytes. Hash lengths 127 and 129 sit on either side of the
  // accepted 128. The oversized blob is one byte over the limit once unpacked but small when
  // compressed, so the limit has to apply to the output.
  std::vector<Case> cases = {
      {"no results", Results{}, "No app state recovery data received for R1"},
      {"broken gzip header", results("\x1f\x8b\x08garbage", true),
       "Failed to parse app state recovery blob for R1: failed to start decompressing: "},
      {"broken gzip stream", results(Gzip("snapshot").substr(0, 14) + "\xff\xff\xff\xff", true),
       "Failed to parse app state recovery blob for R1: failed to decompress: "},
      {"no version", results(recovery(0, 128, true), false), "Ignoring app state recovery response for R1 as current version 0"},
      {"short hash", results(recovery(4, 127, true), false), "invalid lthash length: 127"},
      {"long hash", results(recovery(4, 129, true), false), "invalid lthash length: 129"},
      {"missing key", results(recovery(4, 128, false), false), "failed to get key 7a7a for mutation #1"},
      {"oversized", results(Gzip(std::string(kMaxRecoverySnapshotSize + 1, '\0')), true),
       "failed to decompress: decompressed size exceeds 67108864 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // True is returned for a refused snapshot too; false is kept for a failed event handler, as
    // the last test shows.
    EXPECT_TRUE(Sync().handleAppStateRecovery(ctx_, "R1", c.results));
    EXPECT_EQ(lines_->Count(c.log), 1);
    // The version stays 0 after every refusal, so no case influences the next.
    EXPECT_EQ(Dev().AppState->GetAppStateVersion(ctx_, "critical_unblock_low")->Version, 0u);
    EXPECT_EQ(events_->Count("events.AppStateSyncComplete"), 0);
  }

  EXPECT_TRUE(Sync().handleAppStateRecovery(ctx_, "R2", results(Gzip(recovery(4, 128, true)), true)));
  auto stored = Dev().AppState->GetAppStateVersion(ctx_, "critical_unblock_low");
  EXPECT_EQ(stored->Version, 4u);
  EXPECT_EQ(stored->Hash[0], 'h');
  EXPECT_EQ(Dev().Contacts->GetContact(ctx_, types::NewJID("2002", types::DefaultUserServer))->FullName, "N2002");
  // The store files a record's MAC under its index MAC, so the test derives that from the same key
  // bytes and the exact JSON index text.
  auto keys = expandAppStateKeys(Bytes(32, 7));
  auto mac = Dev().AppState->GetAppStateMutationMAC(
      ctx_, "critical_unblock_low", generateIndexMAC(AsBytes(R"(["contact","2001@s.whatsapp.net"])"), keys.Index));
  EXPECT_EQ(*mac, Bytes(32, 'm'));
  // The two contacts were stored without events of their own; completion is the only event.
  EXPECT_EQ(events_->Names(), (std::vector<std::string>{"events.AppStateSyncComplete"}));
  auto* done = events_->All()[0].As<events::AppStateSyncComplete>();
  EXPECT_TRUE(done->Recovery);
  EXPECT_EQ(done->Version, 4u);
  // The same version again is ignored.
  EXPECT_TRUE(Sync().handleAppStateRecovery(ctx_, "R3", results(recovery(4, 128, true), false)));
  EXPECT_EQ(lines_->Count("Ignoring app state recovery response for R3 as current version 4"), 1);
}

}  // namespace
}  // namespace pellix::appstate

namespace pellix::appstate {
namespace {

// A snapshot whose handling failed leaves the collection as it was: its next copy is handled again, and only the
// copy whose handlers succeeded stores the version.
TEST_F(DispatchTest, ARecoveryWhoseHandlerFailedIsHandledAgainWhenItComesAgain) {
  ASSERT_TRUE(Dev().AppStateKeys->PutAppStateSyncKey(ctx_, ToBytes("rk1"), {Bytes(32, 7), {}, 1}).has_value());
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(3);
  r.set_collectionname("critical_unblock_low");
  r.set_collectionlthash(std::string(128, 'h'));
  auto* rec = r.add_mutationrecords();
  rec->mutable_value()->set_index(R"(["contact","2003@s.whatsapp.net"])");
  rec->mutable_value()->mutable_value()->mutable_contactaction()->set_fullname("N2003");
  rec->set_keyid("rk1");
  rec->set_mac(std::string(32, 'm'));
  google::protobuf::RepeatedPtrField<e2e::PeerDataOperationRequestResponseMessage_PeerDataOperationResult> results;
  results.Add()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(r.SerializeAsString());
  // Number of completion events still to be refused. fetch_sub returns the old value, so the first
  // completion sees 1 and is refused, and the second sees 0 and is accepted.
  std::atomic<int> refusals{1};
  client_->AddEventHandlerWithSuccessStatus([&](const events::Event& e) {
    // Other events are accepted before the counter is touched, so they cannot use up the refusal.
    return e.As<events::AppStateSyncComplete>() == nullptr || refusals.fetch_sub(1) <= 0;
  });
  auto version = [&] { return Dev().AppState->GetAppStateVersion(ctx_, "critical_unblock_low")->Version; };

  // A refusing handler makes the call return false, and the version is not stored.
  EXPECT_FALSE(Sync().handleAppStateRecovery(ctx_, "R1", results));
  EXPECT_EQ(version(), 0u);
  EXPECT_TRUE(Sync().handleAppStateRecovery(ctx_, "R1", results));
  EXPECT_EQ(version(), 3u);
  // One completion was refused and one accepted, so a handler can see the same completion more
  // than once.
  EXPECT_EQ(events_->Count("events.AppStateSyncComplete"), 2);
  // The second copy was not taken for a stale one, because the failed attempt had left the version
  // at 0.
  EXPECT_EQ(lines_->Count("Ignoring app state recovery response for R1"), 0);
  // Handled once it succeeded: a third copy is the stale one.
  EXPECT_TRUE(Sync().handleAppStateRecovery(ctx_, "R1", results));
  EXPECT_EQ(lines_->Count("Ignoring app state recovery response for R1 as current version 3"), 1);
  EXPECT_EQ(events_->Count("events.AppStateSyncComplete"), 2);
}

}  // namespace
}  // namespace pellix::appstate

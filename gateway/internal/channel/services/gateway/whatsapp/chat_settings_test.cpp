// Chat settings through app-state patches against the phone's collections on the scripted service, including the
// resync of a drifted collection and its one retry.
#include <gtest/gtest.h>

#include <atomic>

#include "gateway/internal/channel/services/gateway/whatsapp/ops_test_fixture.h"
#include "pellix/appstate/app_state_sync.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

namespace sa = WAWebProtobufSyncAction;
using pellix::binary::Node;
using pellix::binary::NodeList;

// The chat whose settings the tests change.
const pellix::types::JID kChat{"15557654321", 0, 0, 0, "s.whatsapp.net"};
// A second chat for changes made on the phone, so that drift in a collection is not mistaken for
// the setting under test.
const pellix::types::JID kOther{"15550000999", 0, 0, 0, "s.whatsapp.net"};

// The value the phone stores for a pin or an unpin. The timestamp is fixed, so the records are the
// same on every run.
sa::SyncActionValue PinValue(bool pinned) {
  sa::SyncActionValue v;
  v.set_timestamp(1700000000001);
  v.mutable_pinaction()->set_pinned(pinned);
  return v;
}

// The collection a request names, and whether it asks for a snapshot or carries a patch.
struct SyncRequest {
  // False for any stanza that is not an app-state request naming a collection; the other members
  // then keep their defaults.
  bool isSync = false;
  std::string name;
  bool snapshot = false;
  bool patch = false;
};
// Reads the request from the raw stanza, so a hook can decide before the scripted phone handles
// it. It looks at a single collection.
SyncRequest Inspect(const Node& n) {
  SyncRequest r;
  if (n.Tag != "iq" || n.AttrGetter().OptionalString("xmlns") != "w:sync:app:state") return r;
  auto [col, found] = n.GetOptionalChildByTag({"sync", "collection"});
  if (!found) return r;
  r.isSync = true;
  auto ag = col.AttrGetter();
  r.name = ag.OptionalString("name");
  // A missing attribute reads as empty and so counts as no snapshot.
  r.snapshot = ag.OptionalString("return_snapshot") == "true";
  r.patch = col.GetOptionalChildByTag({"patch"}).second;
  return r;
}

// Answers with an ordinary result in which the collection itself carries the error. This is how a
// single collection is refused, as opposed to ErrorAnswer, which fails the request as a whole.
Node Refusal(const Node& request, const std::string& name, const std::string& code, const std::string& text) {
  return testkit::ScriptedService::Result(
      request, NodeList{Node{"sync",
                             {},
                             NodeList{Node{"collection",
                                           {{"name", name}, {"type", std::string("error")}},
                                           NodeList{Node{"error", {{"code", code}, {"text", text}}, {}}}}}}});
}

// Gives each test a connected channel whose client holds the phone's app-state keys, plus helpers
// that look at both ends: the device's own store and the requests that reached the phone.
class ChatSettingsTest : public OpsTest {
 protected:
  // The order matters: the base fixture first, then the connection, then the keys, then the wait
  // for at least five requests. Without that wait the first sync could still be running and would
  // mix its requests into the counts the tests take.
  void SetUp() override {
    OpsTest::SetUp();
    channel_ = ConnectedChannel();
    ASSERT_TRUE(channel_);
    auto& sync = pellix::testing::Internals(PellixChannelInternals::Client(*channel_)).appState();
    // The key share goes directly to the client's sync code rather than through a message from the
    // phone.
    sync.handleAppStateSyncKeyShare(ctx_, phone_.KeyShare());
    // The key share starts a full sync of every collection; let it finish before the tests move the phone on.
    ASSERT_TRUE(testkit::Eventually([&] { return phone_.Requests().size() >= 5; }));
  }
  // Reads what the device has stored locally, not what the phone holds. A failed read marks the
  // test as failed and returns default settings, so a polling caller never touches an empty
  // result.
  pellix::types::LocalChatSettings Settings(const pellix::types::JID& chat) {
    auto s = PellixChannelInternals::Device(*channel_)->ChatSettings->GetChatSettings(ctx_, chat);
    EXPECT_TRUE(s.has_value());
    return s.value_or(pellix::types::LocalChatSettings{});
  }
  uint64_t StoredVersion(const std::string& name) {
    auto v = PellixChannelInternals::Device(*channel_)->AppState->GetAppStateVersion(ctx_, name);
    EXPECT_TRUE(v.has_value());
    return v ? v->Version : 0;
  }
  // Counts the stored MACs by plain SQL, in the table that the resync empties for the collection.
  // A failed query gives -1, which no real count can equal.
  int64_t MACRows(const std::string& name) {
    auto row = pellix_->DB->QueryRow(
        ctx_, "SELECT COUNT(*) FROM pellix_app_state_mutation_macs WHERE jid = ? AND name = ?", kOwn.String(), name);
    EXPECT_TRUE(row.has_value());
    return row ? *row->GetInt64(0) : -1;
  }
  // Counts from the start of the test, the first sync included, so callers compare differences.
  size_t SnapshotRequests(const std::string& name) {
    size_t n = 0;
    // The condition adds 1 for a match and 0 otherwise.
    for (const auto& r : phone_.Requests()) n += r.name == name && r.return_snapshot;
    return n;
  }
  // Patches that the phone refused as conflicts are counted too, which is how the tests see the
  // client's own retries.
  size_t PatchRequests(const std::string& name) {
    size_t n = 0;
    for (const auto& r : phone_.Requests()) n += r.name == name && r.has_patch;
    return n;
  }

  std::shared_ptr<PellixChannel> channel_;
};

// The cases share one channel and build on each other. The pin comes first so that the archive has
// something to unpin, and the unmute comes after a mute so that there is an end to clear.
TEST_F(ChatSettingsTest, EachSettingReachesTheServiceAsOnePatch) {
  struct Case {
    std::string name;
    std::function<base::Status(PellixChannel&)> op;
    std::string collection;
    // Checks the locally stored settings after the call. For marking read it accepts anything, so
    // that case rests on the patch count and the returned status.
    std::function<bool(const pellix::types::LocalChatSettings&)> applied;
  };
  const std::string chat = "15557654321";  // digits only: the user on the user server
  // The same instant that the mute cases pass as 1900000000000 milliseconds.
  const base::Time end = base::TimeFromMillis(1900000000000);
  const std::vector<Case> cases = {
      {"pin", [&](PellixChannel& c) { return c.PinChat(ctx_, chat, true); }, "regular_low",
       [](const auto& s) { return s.Pinned; }},
      {"mute without end", [&](PellixChannel& c) { return c.MuteChat(ctx_, chat, true, 0); }, "regular_high",
       [](const auto& s) { return s.MutedUntil == pellix::store::MutedForever(); }},
      {"mute until", [&](PellixChannel& c) { return c.MuteChat(ctx_, chat, true, 1900000000000); }, "regular_high",
       [end](const auto& s) { return s.MutedUntil == end; }},
      {"unmute ignores the end", [&](PellixChannel& c) { return c.MuteChat(ctx_, chat, false, 1900000000000); },
       "regular_high", [](const auto& s) { return s.MutedUntil.IsZero(); }},
      {"archive also unpins", [&](PellixChannel& c) { return c.ArchiveChat(ctx_, chat, true); }, "regular_low",
       [](const auto& s) { return s.Archived && !s.Pinned; }},
      {"mark read", [&](PellixChannel& c) { return c.MarkChatRead(ctx_, chat + "@s.whatsapp.net", true); },
       "regular_low", [](const auto&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases write to the same collection, so each one measures its own patch against the
    // count before it.
    const size_t before = PatchRequests(c.collection);
    auto s = c.op(*channel_);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(PatchRequests(c.collection), before + 1);
    // Polled, since the local settings may be updated only after the call has returned.
    EXPECT_TRUE(testkit::Eventually([&] { return c.applied(Settings(kChat)); }));
  }
  // Every patch was taken without a resync.
  EXPECT_TRUE(Logged("app state conflict: resyncing without MAC validation and retrying").empty());

  // The plus turns each lambda into a plain function pointer, which gives the list a single
  // element type. That works only without captures, so these use a background context instead of
  // ctx_.
  for (auto* op :
       {+[](PellixChannel& c) { return c.PinChat(base::Context::Background(), "1.2.3@s.whatsapp.net", true); },
        +[](PellixChannel& c) { return c.MuteChat(base::Context::Background(), "1.2.3@s.whatsapp.net", true, 0); },
        +[](PellixChannel& c) { return c.ArchiveChat(base::Context::Background(), "1.2.3@s.whatsapp.net", true); },
        +[](PellixChannel& c) { return c.MarkChatRead(base::Context::Background(), "1.2.3@s.whatsapp.net", true); }}) {
    auto refused = op(*channel_);
    ASSERT_FALSE(refused.has_value());
    // The prefix is the channel's, the rest is the parser's text.
    EXPECT_EQ(refused.error().Text(), "invalid JID: unexpected number of dots in JID");
  }
}

// Has the phone refuse patches until it sees the resync's snapshot request, then checks that the
// same call still succeeds and what it logged.
TEST_F(ChatSettingsTest, AConflictIsResyncedFromASnapshotAndRetriedOnce) {
  // The phone moved on twice while this device did not look; the service then refuses until the resync.
  phone_.PhonePatch("regular_low", {{{"pin_v1", kOther.String()}, PinValue(true), 5}});
  // The same chat again, so the phone is now at version 2, the number that the resync's log line
  // must report below.
  phone_.PhonePatch("regular_low", {{{"pin_v1", kOther.String()}, PinValue(false), 5}});
  phone_.SetAlwaysConflict(true);
  // Only a snapshot request without a patch lifts the conflict, so neither the failing patches nor
  // the client's own catching up without a snapshot can end it early. Returning false leaves the
  // request for the phone to answer.
  service_.SetOnNode([this](testkit::ScriptedSession&, const Node& n) {
    if (auto r = Inspect(n); r.isSync && r.snapshot && !r.patch) phone_.SetAlwaysConflict(false);
    return false;
  });
  // Both counts already include requests from SetUp.
  const size_t snapshots = SnapshotRequests("regular_low");
  const size_t patches = PatchRequests("regular_low");

  auto s = channel_->PinChat(ctx_, "15557654321", true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(SnapshotRequests("regular_low") - snapshots, 1u);
  EXPECT_EQ(PatchRequests("regular_low") - patches,
            3u);  // refused, refused again by the client's own retry, then taken
  auto warned = Logged("app state conflict: resyncing without MAC validation and retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "op"), "PinChat");
  // The log carries the address as the caller gave it, not the JID built from it.
  EXPECT_EQ(AttrText(warned[0], "remoteId"), "15557654321");
  EXPECT_EQ(AttrText(warned[0], "channelId"), channel_->GetChannelID().String());
  EXPECT_NE(AttrText(warned[0], "error").find("conflict"), std::string::npos);
  auto resynced = Logged("app state resynced without MAC validation");
  ASSERT_EQ(resynced.size(), 1u);
  EXPECT_EQ(resynced[0].level, base::log::Level::kInfo);
  EXPECT_EQ(AttrText(resynced[0], "namespace"), "regular_low");
  EXPECT_EQ(AttrText(resynced[0], "version"), "2");
  EXPECT_TRUE(Logged("app state patch retry failed after resync").empty());
  EXPECT_TRUE(testkit::Eventually([&] { return Settings(kChat).Pinned; }));
}

// Here the conflict is never lifted: the resync succeeds, the second send fails, and the rebuilt
// collection must stay in place.
TEST_F(ChatSettingsTest, AFailedRetryAfterTheResyncKeepsTheSnapshotsState) {
  phone_.PhonePatch("regular_low", {{{"pin_v1", kOther.String()}, PinValue(true), 5}});
  // A different chat from the line before, so the snapshot holds two records and two MAC rows are
  // expected at the end.
  phone_.PhonePatch("regular_low", {{{"pin_v1", kChat.String()}, PinValue(true), 5}});
  phone_.SetAlwaysConflict(true);
  const size_t snapshots = SnapshotRequests("regular_low");
  const size_t patches = PatchRequests("regular_low");

  auto s = channel_->ArchiveChat(ctx_, "15557654321", true);
  ASSERT_FALSE(s.has_value());
  // This is the retry's error, not the first one; the comparison with the log record below
  // confirms it.
  EXPECT_NE(s.error().Text().find("conflict"), std::string::npos) << s.error().Text();
  EXPECT_EQ(SnapshotRequests("regular_low") - snapshots, 1u);
  EXPECT_EQ(PatchRequests("regular_low") - patches, 4u);  // two sends, each with the client's own retry
  auto failed = Logged("app state patch retry failed after resync");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(AttrText(failed[0], "op"), "ArchiveChat");
  EXPECT_EQ(AttrText(failed[0], "error"), s.error().Text());
  // The collection as the snapshot had it: its version, and one MAC row per record.
  EXPECT_EQ(StoredVersion("regular_low"), phone_.Version("regular_low"));
  // The fixed number backs up the comparison with the phone, which would also hold if both
  // versions were 0.
  EXPECT_EQ(StoredVersion("regular_low"), 2u);
  EXPECT_EQ(MACRows("regular_low"), 2);
}

// Scripts the refusals by hand to see which ones start a resync, and what the caller gets when the
// resync itself is refused.
TEST_F(ChatSettingsTest, WhichRefusalsAreResynced) {
  struct Case {
    std::string name;
    // The text decides whether the channel resyncs. The code goes into the answer and also sets
    // how often the patch is refused.
    std::string code, text;  // the service's first refusal of the patch
    bool failResync;         // the snapshot request is refused too
    bool wantOK;
    bool wantResync;
    std::vector<std::string> wantLogs;
  };
  const std::vector<Case> cases = {
      {"hash mismatch",
       "400",
       "LTHash mismatch",
       false,
       true,
       true,
       {"app state conflict: resyncing without MAC validation and retrying",
        "app state resynced without MAC validation"}},
      {"another error", "500", "internal-server-error", false, false, false, {}},
      {"conflict whose resync fails",
       "409",
       "conflict",
       true,
       false,
       true,
       {"app state conflict: resyncing without MAC validation and retrying", "app state resync failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the log list below holds the messages of this case alone.
    sink_->Clear();
    // A conflict is refused twice: the client catches up and retries once on its own before the channel sees it.
    auto refusals = std::make_shared<std::atomic<int>>(c.code == "409" ? 2 : 1);
    // The counters are shared with the hook, and the case is copied into it, because the hook
    // stays installed after this pass until the next one replaces it.
    auto snapshots = std::make_shared<std::atomic<int>>(0);
    service_.SetOnNode([c, refusals, snapshots](testkit::ScriptedSession& session, const Node& n) {
      auto r = Inspect(n);
      if (!r.isSync) return false;
      // Counted before any answer is chosen, so a snapshot request that is then refused counts as
      // well.
      if (r.snapshot && !r.patch) ++*snapshots;
      // fetch_sub returns the value before the subtraction. Starting from 2, the first two patches
      // see 2 and 1 and are refused; the third sees 0 and goes through to the phone. True tells
      // the service that the request has been answered.
      if (r.patch && refusals->fetch_sub(1) > 0) return session.Send(Refusal(n, r.name, c.code, c.text)), true;
      if (r.snapshot && !r.patch && c.failResync) {
        // Fails the whole request, so the resync stops at fetching and the channel falls back to
        // the first refusal.
        return session.Send(testkit::ScriptedService::ErrorAnswer(n, 500, "boom")), true;
      }
      return false;
    });
    const uint64_t versionBefore = StoredVersion("regular_high");
    auto s = channel_->MuteChat(ctx_, "15557654321", true, 0);
    EXPECT_EQ(s.has_value(), c.wantOK) << (s ? "" : s.error().Text());
    if (!s) {
      // The first refusal, not the resync's failure.
      EXPECT_NE(s.error().Text().find(c.text), std::string::npos) << "error: " << s.error().Text();
    }
    // Checks only that a snapshot was asked for, not how often.
    EXPECT_EQ(snapshots->load() > 0, c.wantResync);
    std::vector<std::string> logs;
    for (const auto& r : sink_->Records()) {
      // The channel's own messages on this subject share the prefix; everything else in the sink
      // is left out.
      if (r.message.starts_with("app state ")) logs.push_back(r.message);
    }
    EXPECT_EQ(logs, c.wantLogs);
    // A refusal without a resync must leave the stored version alone. The other cases are not held
    // to this, since a resync deletes the version before it fetches.
    if (!c.wantResync) {
      EXPECT_EQ(StoredVersion("regular_high"), versionBefore);
    }
  }
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing

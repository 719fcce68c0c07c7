// The internal-operations facade: the methods that carry their own small body, and the one step the gateway uses
// (a whole app-state collection fetched as a snapshot), against the scripted service.
#include <gtest/gtest.h>

#include <type_traits>

#include "pellix/appstate/app_state_sync.h"
#include "pellix/binary/codec.h"
#include "pellix/facade/dangerous_internal_client.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/app_state_service.h"

namespace pellix::facade {
namespace {

using binary::Node;
using binary::NodeList;
using testing::Internals;

// The facade is the client's address and nothing else, so any two facades over one client are interchangeable.
static_assert(sizeof(DangerousInternalClient) == sizeof(Client*));
// Copying a facade copies the pointer and does not keep the client alive, so a facade held in a
// variable, as d is in several tests below, must not outlive the client it was taken from.
static_assert(std::is_trivially_copyable_v<DangerousInternalClient>);
// DangerousInternals() hands the facade out by value. decltype and declval evaluate nothing, so
// the check needs no client.
static_assert(std::is_same_v<decltype(std::declval<Client&>().DangerousInternals()), DangerousInternalClient>);

// The three operations whose arguments are easiest to get out of order take them as the facade's table lists them.
static_assert(std::is_same_v<decltype(&DangerousInternalClient::RetryFrame),
                             base::Result<Node> (DangerousInternalClient::*)(
                                 const base::Context&, const std::string&, const std::string&, const Bytes&,
                                 const Node&, std::chrono::milliseconds)>);
// The mutation comes before the bool here, while the app-state method behind the facade takes the
// bool first. This assertion holds the facade's order in place if either side is reworked.
static_assert(std::is_same_v<decltype(&DangerousInternalClient::DispatchAppState),
                             std::optional<events::Event> (DangerousInternalClient::*)(
                                 const base::Context&, std::string_view, const appstate::Mutation&, bool)>);
// No context parameter: the loop runs under the client's own background context, which the facade
// supplies.
static_assert(std::is_same_v<decltype(&DangerousInternalClient::HandleHistorySyncNotificationLoop),
                             void (DangerousInternalClient::*)()>);

class FacadeTest : public testing::ClientTest {};

TEST_F(FacadeTest, OwnIDAndLIDAreEmptyWithoutClientOrPairing) {
  testkit::ScriptedService service;
  // A facade may be built over a null client, and these two getters have to check the pointer
  // before they read through it. Do not carry that over to other methods: the ones that forward to
  // a part of the client dereference the pointer straight away.
  const DangerousInternalClient none(nullptr);
  EXPECT_TRUE(none.GetOwnID().IsEmpty());
  EXPECT_TRUE(none.GetOwnLID().IsEmpty());

  auto unpaired = MakeClient(service, false);
  EXPECT_TRUE(unpaired->DangerousInternals().GetOwnID().IsEmpty());
  EXPECT_TRUE(unpaired->DangerousInternals().GetOwnLID().IsEmpty());

  auto paired = MakeClient(service, true);
  const types::JID lid{"100200300", 0, 3, 0, std::string(types::HiddenUserServer)};
  // The LID is written after the client was made, so the getter passes only if it reads the
  // store's present identity and not a copy taken when the client was built.
  paired->Store->UpdateIdentity([&](store::DeviceIdentity& identity) { identity.LID = lid; });
  EXPECT_EQ(paired->DangerousInternals().GetOwnID().String(), "15550001:3@s.whatsapp.net");
  EXPECT_EQ(paired->DangerousInternals().GetOwnLID(), lid);
}

TEST_F(FacadeTest, UserAgentOfMessengerConfigWins) {
  struct Case {
    std::string name;
    std::string own;
    std::optional<std::string> messenger;
    std::string want;
  };
  // The messenger's agent is used whenever a messenger config is present, even if the client has
  // its own: "Tolm/1" with "Tolm Messenger" gives "Tolm Messenger". With neither set the result is
  // an empty string, not a default.
  const std::vector<Case> cases = {
      {"own only", "Tolm/1", std::nullopt, "Tolm/1"},
      {"both set", "Tolm/1", "Tolm Messenger", "Tolm Messenger"},
      {"messenger only", "", "Tolm Messenger", "Tolm Messenger"},
      {"neither", "", std::nullopt, ""},
  };
  testkit::ScriptedService service;
  auto c = MakeClient(service, false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c->UserAgent = tc.own;
    // One client serves the whole table, so the config of the case before has to go first.
    // Otherwise "neither" would still see the messenger agent left by "messenger only" and fail.
    c->MessengerConfig.reset();
    if (tc.messenger) c->MessengerConfig = pellix::MessengerConfig{.UserAgent = *tc.messenger, .BaseURL = "", .WebsocketURL = ""};
    EXPECT_EQ(c->DangerousInternals().GetUserAgent(), tc.want);
  }
}

// Never dials: it only marks the transport that carries it.
class MarkerDialer final : public http::ContextDialer {
 public:
  base::Result<base::UniqueFd> DialContext(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail(base::Error::New("marker dialer"));
  }
};

TEST_F(FacadeTest, SetTransportChangesOnlyTheClientsItsOptionsName) {
  struct Case {
    std::string name;
    SetProxyOptions opt;
    bool preLogin, websocket, media;
  };
  // NoWebsocket shields the pre-login client as well as the web socket client, and does so before
  // OnlyLogin is considered. OnlyLogin spares just the web socket client, and NoMedia acts on the
  // media client independently of both. So NoWebsocket with OnlyLogin gives false, false, true:
  // the media client alone takes the new transport.
  const std::vector<Case> cases = {
      {"all", {}, true, true, true},
      {"no web socket", {.NoWebsocket = true}, false, false, true},
      {"no web socket wins over only login", {.NoWebsocket = true, .OnlyLogin = true}, false, false, true},
      {"only login", {.OnlyLogin = true}, true, false, true},
      {"only login, no media", {.OnlyLogin = true, .NoMedia = true}, true, false, false},
      {"no media", {.NoMedia = true}, true, true, false},
      {"nothing", {.NoWebsocket = true, .NoMedia = true}, false, false, false},
  };
  testkit::ScriptedService service;
  auto c = MakeClient(service, false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh HTTP clients for each case: a transport set by an earlier case would otherwise still
    // be in place and hide a client that was wrongly skipped or wrongly changed.
    auto preLogin = std::make_shared<http::Client>();
    auto websocket = std::make_shared<http::Client>();
    auto media = std::make_shared<http::Client>();
    c->SetPreLoginHTTPClient(preLogin);
    c->SetWebsocketHTTPClient(websocket);
    c->SetMediaHTTPClient(media);
    auto marker = std::make_shared<MarkerDialer>();
    c->DangerousInternals().SetTransport(http::Transport{.Proxy = nullptr, .DialContext = marker}, tc.opt);
    // The comparison is between shared pointers, so it is true only when the client holds this
    // case's marker object itself. An equivalent dialer at another address would not pass.
    EXPECT_EQ(preLogin->GetTransport().DialContext == marker, tc.preLogin);
    EXPECT_EQ(websocket->GetTransport().DialContext == marker, tc.websocket);
    EXPECT_EQ(media->GetTransport().DialContext == marker, tc.media);
  }
}

TEST_F(FacadeTest, ExpectedDisconnectFlagsAndForcedReconnect) {
  testkit::ScriptedService service;
  auto c = MakeClient(service, false);
  auto d = c->DangerousInternals();
  EXPECT_FALSE(d.IsExpectedDisconnect());

  c->ResetConnection();  // asks for a forced reconnect
  // ASSERT, because the later check that ExpectDisconnect clears this flag would prove nothing if
  // the flag had never been raised.
  ASSERT_TRUE(Internals(*c).forceAutoReconnect());
  // Announcing a disconnect does two things: it raises the expected flag and withdraws the pending
  // forced reconnect, as the next checks show.
  d.ExpectDisconnect();
  EXPECT_TRUE(d.IsExpectedDisconnect());
  // Asked through a second facade, which shows that the flag lives in the client and not in d.
  EXPECT_TRUE(c->DangerousInternals().IsExpectedDisconnect());
  EXPECT_FALSE(Internals(*c).forceAutoReconnect());

  // The forced reconnect is asked for again so that the reset below has it to clear. Without this
  // call the flag would still be down from ExpectDisconnect and the last check on it would pass
  // for nothing.
  c->ResetConnection();
  d.ResetExpectedDisconnect();
  EXPECT_FALSE(d.IsExpectedDisconnect());
  EXPECT_FALSE(Internals(*c).forceAutoReconnect());
  d.ResetExpectedDisconnect();  // clearing a clear flag changes nothing
  EXPECT_FALSE(d.IsExpectedDisconnect());
}

TEST_F(FacadeTest, RequestIDsShareThePrefixAndCountUpAcrossFacades) {
  testkit::ScriptedService service;
  auto c = MakeClient(service, false);
  // Each ID is drawn through its own temporary facade, so the counter can go up by one between
  // them only if the client keeps it.
  auto first = c->DangerousInternals().GenerateRequestID();
  auto second = c->DangerousInternals().GenerateRequestID();
  const std::string& prefix = c->UniqueID();
  ASSERT_FALSE(prefix.empty());
  // ASSERT, since the code below cuts off prefix.size() characters and parses the rest as a
  // number. On an ID with another prefix that would read the wrong part or throw.
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  ASSERT_TRUE(second.starts_with(prefix)) << second;
  const auto counter = [&](const std::string& id) { return std::stoull(id.substr(prefix.size())); };
  EXPECT_EQ(counter(second), counter(first) + 1);
  // stoull skips leading zeros and stops at the first non-digit, so "007" and "7x" would both read
  // as 7 and pass the check above. Turning the number back into text and comparing it with the
  // suffix catches both.
  EXPECT_EQ(std::to_string(counter(first)), first.substr(prefix.size()));  // plain decimal, no padding
}

TEST_F(FacadeTest, ReportingTokenOnlyForQualifyingMessagesWhenEnabled) {
  namespace e2e = WAWebProtobufsE2E;
  struct Case {
    std::string name;
    std::function<void(e2e::Message&)> fill;
    bool want;  // with SendReportingTokens on; always false with it off
  };
  // Plain and extended text qualify, while reactions, encrypted reactions, encrypted event
  // responses and poll updates do not. The last case sets two parts at once to show which of them
  // decides.
  const std::vector<Case> cases = {
      {"text", [](e2e::Message& m) { m.set_conversation("hello"); }, true},
      {"extended text", [](e2e::Message& m) { m.mutable_extendedtextmessage()->set_text("hi"); }, true},
      {"reaction", [](e2e::Message& m) { m.mutable_reactionmessage()->set_text("+"); }, false},
      {"encrypted reaction", [](e2e::Message& m) { m.mutable_encreactionmessage()->set_encpayload("x"); }, false},
      {"encrypted event response",
       [](e2e::Message& m) { m.mutable_enceventresponsemessage()->set_encpayload("x"); }, false},
      {"poll update", [](e2e::Message& m) { m.mutable_pollupdatemessage()->mutable_vote()->set_encpayload("x"); },
       false},
      {"text beside a reaction",
       [](e2e::Message& m) {
         // The text alone would qualify, as the first case shows, but the reaction beside it rules
         // the message out. The check therefore has to look for the excluded parts even after it
         // has found a text.
         m.set_conversation("hello");
         m.mutable_reactionmessage()->set_text("+");
       },
       false},
  };
  testkit::ScriptedService service;
  auto c = MakeClient(service, false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    e2e::Message m;
    tc.fill(m);
    c->SendReportingTokens = true;
    EXPECT_EQ(c->DangerousInternals().ShouldIncludeReportingToken(m), tc.want);
    // The same message is asked about again with nothing but the switch changed, so the two text
    // cases go from true to false on the setting alone.
    c->SendReportingTokens = false;
    EXPECT_FALSE(c->DangerousInternals().ShouldIncludeReportingToken(m));
  }
}

TEST_F(FacadeTest, SendNodeAndSendIQAsyncGoThroughTheConnection) {
  testkit::ScriptedService service;
  // The route is keyed by namespace, type and the tag of the query's child. The info query sent
  // further down has to match all three, or this answer is not the one it gets.
  service.Route({"test:facade", "get", "question"}, [](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"answer", {{"n", std::string("42")}}, {}}}));
  });
  auto c = MakeClient(service);
  auto d = c->DangerousInternals();
  const Node probe{"ib", {}, NodeList{Node{"facade_probe", {{"seq", std::string("7")}}, {}}}};
  // Sent before ConnectAndLogin on purpose: with no connection the call has to return
  // ErrNotConnected at once, neither waiting for a connection nor keeping the node for later.
  auto offline = d.SendNode(ctx_, probe);
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(offline.error().Is(ErrNotConnected));

  ConnectAndLogin(*c);
  ASSERT_TRUE(d.SendNode(ctx_, probe).has_value());
  // A successful SendNode says that the frame was written, not that the service has read it yet,
  // so the test waits for the node to show up on the other side.
  auto seen = service.WaitFor([](const Node& n) { return n.Tag == "ib" && !n.GetChildrenByTag("facade_probe").empty(); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->GetChildByTag({"facade_probe"}).AttrGetter().OptionalString("seq"), "7");

  auto waiter = d.SendIQAsync(ctx_, infoQuery{.Namespace = "test:facade",
                                              .Type = "get",
                                              .To = types::ServerJID,
                                              .Content = NodeList{Node{"question", {}, {}}}});
  ASSERT_TRUE(waiter.has_value()) << waiter.error().Text();
  // The bound turns a lost answer into a failed check instead of a test that hangs. SendIQAsync
  // itself returns with a waiter, and the waiting happens in Recv.
  auto [bounded, cancel] = ctx_.WithTimeout(testing::kLoginBound);
  auto answer = waiter->Recv(bounded);
  cancel();
  // The answer is wrapped twice, and both layers have to be present before the double dereference
  // below is valid.
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->AttrGetter().OptionalString("type"), "result");
  EXPECT_EQ((*answer)->GetChildByTag({"answer"}).AttrGetter().OptionalString("n"), "42");
  EXPECT_EQ(service.Problems(), std::vector<std::string>{});
}

// A write that fails after the node was encoded still hands back the encoded payload; nothing encoded, nothing back.
TEST_F(FacadeTest, SendNodeAndGetDataKeepsThePayloadOfAFailedWrite) {
  testkit::ScriptedService service;
  auto c = MakeClient(service);
  auto d = c->DangerousInternals();
  const Node iq{"iq", {}, {}};
  auto offline = d.SendNodeAndGetData(ctx_, iq);
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(offline.error().Is(ErrNotConnected));
  // This result carries a value beside its error, so reading it after has_value() was false is
  // allowed here. Offline the send stops before encoding, hence the empty payload.
  EXPECT_TRUE(offline->empty());

  ConnectAndLogin(*c);
  auto [cancelled, cancel] = ctx_.WithCancel();
  // Cancelled before the call while the connection is up: the node still gets encoded and then the
  // write fails, which is the case that has to hand the payload back.
  cancel();
  auto failed = d.SendNodeAndGetData(cancelled, iq);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(base::kCanceled)) << failed.error().Text();
  // The successful send at the end of the test expects the same bytes, so what a failed write
  // returns is the real payload and can be sent again as it is.
  EXPECT_EQ(Hex(*failed), "00f80119");

  // An info query likewise: the query as encoded comes back with the error, and its waiter is gone.
  auto query = d.SendIQAsyncAndGetData(cancelled, infoQuery{.Namespace = "test:facade",
                                                             .Type = "get",
                                                             .To = types::ServerJID,
                                                             .ID = "kept-1"});
  ASSERT_FALSE(query.sent.has_value());
  EXPECT_TRUE(query.sent.error().Is(base::kCanceled)) << query.sent.error().Text();
  // The payload comes back in the form in which it is sent, so it goes through Unpack first, and
  // Unmarshal is given what that returns.
  auto unpacked = binary::Unpack(*query.sent);
  ASSERT_TRUE(unpacked.has_value());
  auto decoded = binary::Unmarshal(*unpacked);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->node.Tag, "iq");
  EXPECT_EQ(decoded->node.AttrGetter().OptionalString("id"), "kept-1");
  EXPECT_EQ(decoded->node.AttrGetter().OptionalString("xmlns"), "test:facade");
  // ReceiveResponse reports whether a waiter took the node. False for the failed query's own id
  // shows that its entry was removed; a leftover one would claim this node and never be collected.
  EXPECT_FALSE(d.ReceiveResponse(ctx_, Node{"iq", {{"id", std::string("kept-1")}}, {}}));

  // The same facade with a live context: the two cancelled sends have not harmed the connection.
  auto sent = d.SendNodeAndGetData(ctx_, iq);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(Hex(*sent), "00f80119");
}

// RetryFrame resends the given payload bytes on the live connection and returns what answers them.
TEST_F(FacadeTest, RetryFrameResendsThePayloadItIsGiven) {
  testkit::ScriptedService service;
  // The empty third part of the route matches a query without a child, which is what the node
  // below is.
  service.Route({"test:retry", "get", ""}, [](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"again", {}, {}}}));
  });
  auto c = MakeClient(service);
  ConnectAndLogin(*c);
  // The id inside the payload and the id passed to RetryFrame must be the same, because an answer
  // is paired with its waiter by id. The payload is already encoded, so RetryFrame is told the id
  // separately.
  const Node iq{"iq",
                {{"id", std::string("retry-7")}, {"xmlns", std::string("test:retry")}, {"type", std::string("get")},
                 {"to", types::ServerJID}},
                {}};
  // Marshalled directly and never sent, so the service can have seen these bytes only through
  // RetryFrame.
  auto payload = binary::Marshal(iq).value();
  auto answer = c->DangerousInternals().RetryFrame(ctx_, "info query", "retry-7", payload, xmlStreamEndNode(),
                                                   testing::kLoginBound);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->AttrGetter().OptionalString("id"), "retry-7");
  EXPECT_FALSE(answer->GetChildrenByTag("again").empty());
  EXPECT_EQ(service.Problems(), std::vector<std::string>{});
}

TEST_F(FacadeTest, DispatchAppStateStoresTheMutationAndReturnsItsEvent) {
  testkit::ScriptedService service;
  auto c = MakeClient(service);
  const types::JID chat{"111", 0, 0, 0, std::string(types::DefaultUserServer)};
  appstate::Mutation m;
  // An index starts with the name of the action, followed by what it applies to, here the chat as
  // a string.
  m.Index = {"pin_v1", chat.String()};
  m.Action = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
  m.Action->set_timestamp(1700000000001);
  m.Action->mutable_pinaction()->set_pinned(true);
  // One mutation goes through twice with only the flag changed. The flag has to reach the event as
  // FromFullSync, and the second dispatch has to yield an event even though the chat is pinned
  // already.
  for (bool fullSync : {true, false}) {
    auto evt = c->DangerousInternals().DispatchAppState(ctx_, "regular_low", m, fullSync);
    ASSERT_TRUE(evt.has_value());
    const auto* pin = evt->As<events::Pin>();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->JID, chat);
    EXPECT_EQ(pin->FromFullSync, fullSync);
  }
  // Dispatching also writes to the store: the pin is read back from the chat settings, not from
  // the event.
  EXPECT_TRUE(c->Store->ChatSettings->GetChatSettings(ctx_, chat)->Pinned);
}

// The loop runs under the client's own background context: once that has ended, it returns at once even with a
// long idle wait and nothing queued.
TEST_F(FacadeTest, HistorySyncLoopRunsUnderTheBackgroundContext) {
  testkit::ScriptedService service;
  auto c = MakeClient(service);
  // With an hour of idle wait, a loop that ignored the ended context would hang the test instead
  // of passing slowly.
  c->Timing.HistorySyncIdle = std::chrono::hours(1);
  auto [ended, cancel] = ctx_.WithCancel();
  cancel();
  // Set before the call, because the facade reads this field when the loop is started.
  c->BackgroundEventCtx = ended;
  // The loop runs on the test's own thread, so getting past this line is the main check. The log
  // count after it rules out that the loop returned by way of a caught panic.
  c->DangerousInternals().HandleHistorySyncNotificationLoop();
  EXPECT_EQ(lines_->Count("History sync handler panicked"), 0);
}

TEST_F(FacadeTest, FrameHandlerHandsNodesOnLikeTheConnection) {
  testkit::ScriptedService service;
  auto c = MakeClient(service, false);
  auto d = c->DangerousInternals();
  DangerousInternalClient::NodeQueue queue(4);
  auto handle = d.MakeFrameHandler(queue);
  const auto frame = [](const Node& n) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns bytes. On failure the helper falls back to empty bytes.
    auto bytes = binary::Marshal(n);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(Bytes{});
  };

  // A node with a handler goes to the queue.
  const Node receipt{"receipt", {{"id", std::string("r1")}, {"from", types::ServerJID}}, {}};
  handle(ctx_, frame(receipt));
  // TryRecv does not wait, so the node must be in the queue by the time the handler returns.
  auto queued = queue.TryRecv();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->Tag, "receipt");
  EXPECT_EQ(queued->AttrGetter().OptionalString("id"), "r1");

  // A node without a handler, and bytes that are no frame, go nowhere.
  handle(ctx_, frame(Node{"no_such_tag", {}, {}}));
  handle(ctx_, Bytes{0x00, 0xff});
  EXPECT_FALSE(queue.TryRecv().has_value());

  // The answer to a waiting request goes to its waiter, not to the queue.
  auto waiter = d.WaitResponse("facade-1");
  // The waiter was registered first; the handler looks for one with the node's id at the moment
  // the frame arrives.
  handle(ctx_, frame(Node{"iq", {{"id", std::string("facade-1")}, {"type", std::string("result")}}, {}}));
  auto answered = waiter.TryRecv();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->AttrGetter().OptionalString("id"), "facade-1");
  EXPECT_FALSE(queue.TryRecv().has_value());
}

class FacadeAppStateTest : public testing::ClientTest {
 protected:
  using Change = testkit::AppStateService::Change;
  static WAWebProtobufSyncAction::SyncActionValue Pin(bool pinned) {
    WAWebProtobufSyncAction::SyncActionValue v;
    v.set_timestamp(1700000000001);
    v.mutable_pinaction()->set_pinned(pinned);
    return v;
  }
  // Members and not locals, so that the service, the phone attached to it and the downloader's
  // captured pointer stay valid for the whole test body.
  testkit::ScriptedService service_;
  testkit::AppStateService phone_;
};

TEST_F(FacadeAppStateTest, FetchFromVersionZeroAsSnapshotReturnsTheWholeCollectionUnapplied) {
  phone_.Attach(service_);
  phone_.PhonePatch("regular_low", {Change{{"pin_v1", "111@s.whatsapp.net"}, Pin(true)}});
  // Two patches make version 2, and their three changes touch two indexes: 111 is pinned and then
  // unpinned, 222 is pinned. The snapshot checked below therefore has two records, not three.
  phone_.PhonePatch("regular_low", {Change{{"pin_v1", "222@s.whatsapp.net"}, Pin(true)},
                                    Change{{"pin_v1", "111@s.whatsapp.net"}, Pin(false)}});
  auto c = MakeClient(service_);
  // The snapshot arrives as a reference to an external blob. This downloader takes the blob from
  // the scripted phone, so no media download is involved.
  Internals(*c).appState().SetDownloader(
      [this](const base::Context&, const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
        return phone_.Download(ref);
      });
  ConnectAndLogin(*c);
  // Counted after login, since connecting may already have sent requests of its own. The test
  // looks at the difference.
  const size_t before = phone_.Requests().size();

  auto list = c->DangerousInternals().FetchAppStatePatches(ctx_, "regular_low", 0, true);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->Name, "regular_low");
  EXPECT_FALSE(list->HasMorePatches);
  EXPECT_TRUE(list->Patches.empty());
  ASSERT_TRUE(list->Snapshot.has_value());
  EXPECT_EQ(list->Snapshot->version().version(), 2u);
  EXPECT_EQ(list->Snapshot->records_size(), 2);  // one record per index, the newest value of each
  EXPECT_EQ(list->Snapshot->keyid().id(), ToString(phone_.KeyID()));

  // The request asked for the snapshot and named no version.
  auto requests = phone_.Requests();
  // ASSERT, because back() on an empty vector is undefined behaviour.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().name, "regular_low");
  EXPECT_TRUE(requests.back().return_snapshot);
  EXPECT_FALSE(requests.back().version.has_value());
  EXPECT_FALSE(requests.back().has_patch);

  // Only fetched: nothing was applied to the device's own copy of the collection.
  EXPECT_EQ(c->Store->AppState->GetAppStateVersion(ctx_, "regular_low")->Version, 0u);
  // Both records of the snapshot are pins, so applying them would have shown up here as events.
  EXPECT_EQ(events_->Count("events.Pin"), 0);
}

}  // namespace
}  // namespace pellix::facade

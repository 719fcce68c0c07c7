// The client record without a connection: event-handler registry, error values, stored web messages.
#include "pellix/socket/errors.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

// Throws from a frame of its own, so a log line can be seen to name the function that threw.
[[gnu::noinline]] void FailInTheHandler() { throw std::runtime_error("boom"); }

// Walks one client through adding, failing, removing and clearing handlers. The recorded numbers
// show which handlers ran and in what order. dispatchEvent is called directly, so no connection is
// needed, and its result is true when a handler failed.
TEST_F(ClientTest, EventHandlerRegistry) {
  testkit::ScriptedService service;
  auto c1 = Client::NewClient(Device(), nullptr, endings_);
  auto c2 = Client::NewClient(Device(false), std::make_shared<CapturingLogger>(lines_, "pellix"), endings_);
  std::vector<int> calls;
  uint32_t a = c2->AddEventHandler([&](const events::Event&) { calls.push_back(1); });
  // The comma expression records the call and then returns false, which is how a handler with a
  // success status reports failure.
  uint32_t b = c2->AddEventHandlerWithSuccessStatus([&](const events::Event&) { return calls.push_back(2), false; });
  uint32_t other = c1->AddEventHandler([](const events::Event&) {});
  uint32_t d = c2->AddEventHandler([&](const events::Event&) { calls.push_back(3); });
  // Within one client a later handler gets a larger id. The id that c1 gave out between two
  // registrations on c2 must equal neither the one before it nor the one after it.
  EXPECT_LT(a, b);
  EXPECT_NE(other, b);
  EXPECT_NE(other, d);
  // The second handler reports failure: the third is not called.
  EXPECT_TRUE(Internals(*c2).dispatchEvent(events::Event::Make(events::Connected{})));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // Removing an id that no handler has reports false and leaves the registered handlers as they
  // were, which the run of 1 and 3 below confirms.
  EXPECT_FALSE(c2->RemoveEventHandler(999999));
  EXPECT_TRUE(c2->RemoveEventHandler(b));
  calls.clear();
  // With the failing handler gone the dispatch reaches the last one: the calls are 1 then 3, and
  // false means that nothing failed.
  EXPECT_FALSE(Internals(*c2).dispatchEvent(events::Event::Make(events::Connected{})));
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  // A handler that throws ends the dispatch with one error line and counts as a failure (the stanza must not be
  // acked as handled); the next dispatch works.
  c2->RemoveEventHandlers();
  // The throwing handler goes in first, so an empty call list proves that the dispatch stopped
  // before the second handler.
  c2->AddEventHandler([](const events::Event&) { FailInTheHandler(); });
  c2->AddEventHandler([&](const events::Event&) { calls.push_back(4); });
  calls.clear();
  EXPECT_TRUE(Internals(*c2).dispatchEvent(events::Event::Make(events::Disconnected{})));
  EXPECT_TRUE(calls.empty());
  // The newline closing the expected text matters: the logged message goes on after the
  // exception's text, with the stack on the following lines.
  EXPECT_EQ(lines_->Count("Event handler panicked while handling a events.Disconnected: boom\n"), 1);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps the throw to itself: the catch's stack is logged
  // The stack is the throw's, its frames named, the innermost the function that threw.
  EXPECT_EQ(lines_->ThrowingFrame("Event handler panicked while handling a events.Disconnected: "),
            "pellix::testing::(anonymous namespace)::FailInTheHandler()");
#endif
  // Without handlers there is nothing to fail, so the dispatch reports false. This also shows that
  // the earlier throw left no failure behind.
  c2->RemoveEventHandlers();
  EXPECT_FALSE(Internals(*c2).dispatchEvent(events::Event::Make(events::Disconnected{})));
}

// Pins down how error values compare and print, since callers pick their reaction by matching
// against the predefined errors.
TEST(ErrorValues, MatchingRules) {
  auto not_found = MakeIQError(IQError{.Code = 404, .Text = "item-not-found"});
  EXPECT_TRUE(IsIQError(not_found, ErrIQNotFound));
  // The code alone is not enough for a match: 404 with the text "other" is a different error from
  // 404 with "item-not-found".
  EXPECT_FALSE(IsIQError(MakeIQError(IQError{.Code = 404, .Text = "other"}), ErrIQNotFound));
  binary::Node e1{"error", {{"x", std::string("1")}}, {}};
  binary::Node e2{"error", {{"x", std::string("2")}}, {}};
  // An error that has a node but no code is matched by the node's content. Here e1 and e2 differ
  // in nothing but the value of x, 1 against 2, and that is enough to keep them apart.
  auto by_node = MakeIQError(IQError{.ErrorNode = e1});
  EXPECT_EQ(by_node.Text(), "info query returned unknown error: <error x=\"1\"/>");
  EXPECT_TRUE(IsIQError(by_node, IQError{.ErrorNode = e1}));
  EXPECT_FALSE(IsIQError(by_node, IQError{.ErrorNode = e2}));
  EXPECT_EQ(MakeIQError(IQError{}).Text(), "unknown info query error");

  // A wrapped error prints the outer text alone, yet matches both the outer error and the info
  // query error inside it, so a caller may test for either.
  auto wrapped = MakeWrappedIQError(ErrInvalidImageFormat, MakeIQError(IQError{.Code = 406, .Text = "not-acceptable"}));
  EXPECT_EQ(wrapped.Text(), "the given data is not a valid image");
  EXPECT_TRUE(wrapped.Is(ErrInvalidImageFormat));
  EXPECT_TRUE(IsIQError(wrapped, ErrIQNotAcceptable));

  // A disconnect error without a node, here from the retry, does not match ErrIQDisconnected,
  // while the one carrying the stream end node does.
  auto retry = MakeDisconnectedError("info query (retry)", std::nullopt);
  EXPECT_FALSE(IsDisconnected(retry, ErrIQDisconnected));
  EXPECT_TRUE(IsDisconnected(MakeDisconnectedError("info query", xmlStreamEndNode()), ErrIQDisconnected));
  EXPECT_EQ(MakeElementMissingError("list", "prekey response").Text(), "missing <list> element in prekey response");
  EXPECT_EQ(ErrNotLoggedIn.Text(), "the store doesn't contain a device JID");
}

// One stored message and what parsing it must give. When error is set the parse has to fail with
// exactly that text, and sender and group are not looked at. An empty chat makes the parser take
// the chat from the message key.
struct WebCase {
  std::string name;
  types::JID chat;
  std::function<void(WAWebProtobufsWeb::WebMessageInfo&)> fill;
  bool paired = true;
  std::string sender;  // or the error text
  bool group = false;
  std::string error;
};

// Covers how the chat and the sender are chosen: from the key, from the device's own identity or
// from the chat itself, together with the failures when none of these gives an answer.
TEST_F(ClientTest, ParseWebMessage) {
  std::vector<WebCase> cases = {
      {"group from the key",
       {},
       [](auto& m) {
         m.mutable_key()->set_remotejid("123-456@g.us");
         m.mutable_key()->set_participant("777@s.whatsapp.net");
       },
       true, "777@s.whatsapp.net", true, ""},
      {"own message in a LID chat",
       types::NewJID("55", types::HiddenUserServer),
       [](auto& m) { m.mutable_key()->set_fromme(true); },
       true, "999@lid", false, ""},
      {"own message without own JID",
       types::NewJID("55", types::DefaultUserServer),
       [](auto& m) { m.mutable_key()->set_fromme(true); },
       false, "", false, "the store doesn't contain a device JID"},
      {"one-to-one chat takes the chat as sender",
       types::NewJID("55", types::DefaultUserServer),
       [](auto& m) {
         // Both participant fields name someone else, so the expected sender 55 shows that a
         // one-to-one chat ignores them.
         m.set_participant("1@s.whatsapp.net");
         m.mutable_key()->set_participant("2@s.whatsapp.net");
       },
       true, "55@s.whatsapp.net", false, ""},
      {"group without participant",
       types::NewJID("123-456", types::GroupServer),
       [](auto& m) { m.mutable_key()->set_id("MSGID"); },
       true, "", true, "couldn't find sender of message MSGID"},
      {"bad remote JID", {}, [](auto& m) { m.mutable_key()->set_remotejid("a.b.c@s.whatsapp.net"); }, true, "", false,
       "no chat JID provided and failed to parse remote JID: unexpected number of dots in JID"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto device = Device(tc.paired);
    // Every case gets a LID, the unpaired one too, so that one fails for want of its own JID
    // although a LID is there. The expected sender "999@lid" shows that the 4 does not carry over
    // into the sender.
    device->UpdateIdentity([](store::DeviceIdentity& identity) {
      identity.LID = types::JID{"999", 0, 4, 0, std::string(types::HiddenUserServer)};
    });
    auto c = Client::NewClient(device, nullptr, endings_);
    WAWebProtobufsWeb::WebMessageInfo msg;
    tc.fill(msg);
    auto r = c->ParseWebMessage(tc.chat, msg);
    if (!tc.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), tc.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Info.Sender.String(), tc.sender);
    EXPECT_EQ(r->Info.IsGroup, tc.group);
    // Protobuf messages have no equality operator, so the source message is compared by its
    // serialized bytes. It must come back unchanged.
    EXPECT_EQ(r->SourceWebMsg->SerializeAsString(), msg.SerializeAsString());
  }
}

// An edit arrives as a protocol message around the new content. The result takes its ID and text
// from inside the wrapper, but the push name and time from the outer message.
TEST_F(ClientTest, ParseWebMessageUnwrapsEdits) {
  auto c = Client::NewClient(Device(), nullptr, endings_);
  WAWebProtobufsWeb::WebMessageInfo msg;
  msg.mutable_key()->set_id("EDIT-ID");
  msg.set_messagetimestamp(1700000000);
  msg.set_pushname("Ana");
  auto* pm = msg.mutable_message()->mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT);
  // The inner key names the message being edited. It has to win over the outer EDIT-ID, or the
  // edit would look like a new message.
  pm->mutable_key()->set_id("ORIGINAL-ID");
  pm->mutable_editedmessage()->set_conversation("fixed text");
  // The comment's parent key ends up in the thread fields of the message info: its id as the
  // thread message, its participant as that message's sender.
  msg.mutable_commentmetadata()->mutable_commentparentkey()->set_id("PARENT");
  msg.mutable_commentmetadata()->mutable_commentparentkey()->set_participant("8@s.whatsapp.net");
  auto r = c->ParseWebMessage(types::NewJID("55", types::DefaultUserServer), msg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Info.ID, "ORIGINAL-ID");
  EXPECT_EQ(r->Message->conversation(), "fixed text");
  EXPECT_EQ(r->Info.PushName, "Ana");
  EXPECT_EQ(r->Info.Timestamp.Unix(), 1700000000);
  EXPECT_EQ(r->Info.MsgMetaInfo.ThreadMessageID, "PARENT");
  EXPECT_EQ(r->Info.MsgMetaInfo.ThreadMessageSenderJID.String(), "8@s.whatsapp.net");
}

}  // namespace
}  // namespace pellix::testing

namespace pellix::testing {
namespace {

TEST_F(ClientTest, UnifiedSessionIDAndLIDPairs) {
  auto c = Client::NewClient(Device(), nullptr, endings_);
  // The ID is a decimal number in text form; std::stoll throws, and so fails the test, if it does
  // not start with one. The upper bound is a week in milliseconds, 604800000, itself excluded.
  auto id = std::stoll(Internals(*c).getUnifiedSessionID());
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 7LL * 24 * 3600 * 1000);
  // Only a LID paired with a phone number is stored, in either order.
  auto pn = types::NewJID("111", types::DefaultUserServer);
  auto lid = types::NewJID("222", types::HiddenUserServer);
  // Both addresses are on the phone number server, so there is no LID to pair and the lookup below
  // must stay empty.
  c->StoreLIDPNMapping(ctx_, pn, types::NewJID("333", types::DefaultUserServer));
  EXPECT_TRUE(c->Store->LIDs->GetLIDForPN(ctx_, pn)->IsEmpty());
  c->StoreLIDPNMapping(ctx_, pn, lid);
  EXPECT_EQ(c->Store->LIDs->GetLIDForPN(ctx_, pn)->User, "222");
}

// Checks both sides of InitialAutoReconnect: a refused connection is retried in the background,
// while an HTTP refusal is handed to the caller even with the option on.
TEST_F(ClientTest, InitialConnectRule) {
  // Nothing listens: a retryable failure, so the first connect reports success and keeps trying in the background.
  uint16_t port;
  {
    // The server lives just long enough to be given a port. It is destroyed at the end of this
    // block, so a dial to that port is refused.
    testkit::WsServer gone({false, 0});
    port = gone.Port();
  }
  ServiceEndpoint refused;
  refused.ChatURL = "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat";
  auto c = Client::NewClient(Device(), std::make_shared<CapturingLogger>(lines_, "pellix"), endings_);
  SetService(*c, refused);
  // The short reconnect step of 50 ms lets the background retry fail and log its line well within
  // the polling below.
  c->Timing = FastTimings();
  c->InitialAutoReconnect = true;
  c->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
  ASSERT_TRUE(c->Connect().has_value());
  EXPECT_EQ(lines_->Count("Initial connection failed but reconnecting in background"), 1);
  EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.Disconnected") == 1; }));
  EXPECT_TRUE(testkit::Eventually([&] { return lines_->Count("Error reconnecting after autoreconnect sleep") >= 1; }));
  // This client was not made by MakeClient, so the fixture's TearDown does not know it and would
  // not disconnect it.
  c->Disconnect();

  // A 403 answer to the dial is not retryable: the error comes back.
  testkit::WsServer forbidden({false, 403});
  ServiceEndpoint rejecting;
  rejecting.ChatURL = forbidden.URL();
  auto c2 = Client::NewClient(Device(), nullptr, endings_);
  SetService(*c2, rejecting);
  c2->InitialAutoReconnect = true;
  auto s = c2->Connect();
  ASSERT_FALSE(s.has_value());
  // Has to be an ASSERT: the next line dereferences the same pointer, which is null when the error
  // is of another type.
  ASSERT_NE(s.error().As<socket::ErrWithStatusCode>(), nullptr);
  EXPECT_EQ(s.error().As<socket::ErrWithStatusCode>()->StatusCode, 403);
}

TEST_F(ClientTest, HeadersOfTheDialCanBeReplaced) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  c.WebSocketHeaders = {{"Origin", "https://example.test"}, {"X-Extra", "1"}};
  ConnectAndLogin(c);
  auto headers = service.Session(0)->RequestHeaders();
  EXPECT_EQ(headers["origin"], "https://example.test");
  EXPECT_EQ(headers["x-extra"], "1");
  EXPECT_EQ(headers["pragma"], "no-cache");
}

}  // namespace
}  // namespace pellix::testing

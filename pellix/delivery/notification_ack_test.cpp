// Notifications are acknowledged once their handler is done, inline or on its own task, in either ack mode; a
// handler's reported failure withholds the ack.
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;

bool IsAckFor(const Node& n, std::string_view id) {
  return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id;
}

Node Notification(std::string id, std::optional<std::string> type) {
  binary::AttrMap attrs{{"id", std::move(id)}, {"from", types::ServerJID}};
  if (type) attrs["type"] = *type;
  return Node{"notification", std::move(attrs), {}};
}

class NotificationAckTest : public ClientTest {
 protected:
  Client& Start(bool synchronous_ack) {
    auto& c = *MakeClient(service_);
    c.SynchronousAck = synchronous_ack;
    Core& core = Internals(c).core();
    EXPECT_TRUE(core.registerNotificationHandler("test_inline", Core::Run::kInline,
                                                 [this](const base::Context&, const Node& n) {
                                                   bool fail = n.AttrGetter().OptionalString("id").starts_with("fail");
                                                   inline_returned_ = true;
                                                   return fail;
                                                 }));
    EXPECT_TRUE(core.registerNotificationHandler("test_task", Core::Run::kOwnTask,
                                                 [this](const base::Context&, const Node& n) {
                                                   ++task_started_;
                                                   // Held until the test lets it go.
                                                   EXPECT_TRUE(testkit::Eventually([&] { return release_.load(); }));
                                                   task_done_ = true;
                                                   return n.AttrGetter().OptionalString("id").starts_with("fail");
                                                 }));
    ConnectAndLogin(c);
    return c;
  }

  std::optional<Node> AckOf(std::string_view id) {
    return service_.WaitFor([&](const Node& n) { return IsAckFor(n, id); });
  }

  testkit::ScriptedService service_;
  std::atomic<bool> inline_returned_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> task_done_{false};
  std::atomic<int> task_started_{0};
};

TEST_F(NotificationAckTest, EveryHandledNotificationIsAckedAndUnknownTypesLogged) {
  Start(false);
  struct Case {
    std::string id;
    std::optional<std::string> type;
    int unhandled_lines;  // "Unhandled notification with type <type>"
  };
  const Case cases[] = {{"n1", std::nullopt, 0}, {"n2", "no_such_type", 1}, {"n3", "Test_inline", 1},
                        {"n4", "test_inline", 0}, {"fail5", "test_inline", 0}, {"n6", "test_inline", 0}};
  for (const auto& tc : cases) {
    ASSERT_TRUE(service_.Inject(Notification(tc.id, tc.type)));
    if (tc.id.starts_with("fail")) continue;  // withheld: the next one shows it
    auto ack = AckOf(tc.id);
    ASSERT_TRUE(ack.has_value()) << tc.id;
    EXPECT_EQ(ack->AttrGetter().OptionalString("class"), "notification");
    EXPECT_EQ(ack->AttrGetter().OptionalString("type"), tc.type.value_or("")) << tc.id;
    EXPECT_FALSE(ack->Attrs.contains("error"));
    if (tc.type) {
      EXPECT_TRUE(testkit::Eventually([&] {
        return lines_->Count("Unhandled notification with type " + *tc.type) == tc.unhandled_lines;
      })) << tc.id;
    }
  }
  EXPECT_EQ(lines_->Count("Unhandled notification"), 2);
  for (const auto& n : service_.Session(0)->Received()) EXPECT_FALSE(IsAckFor(n, "fail5"));
}

TEST_F(NotificationAckTest, SynchronousAcksFollowInlineHandlers) {
  Start(true);
  // A failing inline handler withholds the ack; the next one, which succeeds, is acked only after it returned.
  ASSERT_TRUE(service_.Inject(Notification("fail1", "test_inline")));
  ASSERT_TRUE(service_.Inject(Notification("ok2", "test_inline")));
  ASSERT_TRUE(AckOf("ok2").has_value());
  EXPECT_TRUE(inline_returned_.load());
  for (const auto& n : service_.Session(0)->Received()) EXPECT_FALSE(IsAckFor(n, "fail1"));
  EXPECT_EQ(lines_->Count("Not sending ack for node"), 1);

  // An own-task handler is waited for: its ack comes once it returned, and not at all when it failed.
  ASSERT_TRUE(service_.Inject(Notification("failtask3", "test_task")));
  ASSERT_TRUE(service_.Inject(Notification("task3", "test_task")));
  ASSERT_TRUE(testkit::Eventually([&] { return task_started_.load() == 2; }));
  for (const auto& n : service_.Session(0)->Received()) EXPECT_FALSE(IsAckFor(n, "task3"));
  release_ = true;
  ASSERT_TRUE(AckOf("task3").has_value());
  EXPECT_TRUE(task_done_.load());
  for (const auto& n : service_.Session(0)->Received()) EXPECT_FALSE(IsAckFor(n, "failtask3"));

  // Missing and unknown types are acked too.
  ASSERT_TRUE(service_.Inject(Notification("none4", std::nullopt)));
  ASSERT_TRUE(AckOf("none4").has_value());
  ASSERT_TRUE(service_.Inject(Notification("odd5", "odd")));
  ASSERT_TRUE(AckOf("odd5").has_value());
}

// A handler still running when the connection its node came on drops: the service delivers the node again on the
// next connection, so the first handling's late end answers nothing there (it would be a second answer), whichever
// task runs the handler and in either ack mode.
TEST_F(ClientTest, AHandlerThatOutlivesItsConnectionAnswersNothingOnTheNext) {
  struct Case {
    std::string name;
    Core::Run run;
    bool synchronous_ack;
  };
  const std::vector<Case> cases = {{"inline, background acks", Core::Run::kInline, false},
                                   {"inline, synchronous acks", Core::Run::kInline, true},
                                   {"own task, background acks", Core::Run::kOwnTask, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::ScriptedService service;
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto c = MakeClient(service);
    c->SynchronousAck = tc.synchronous_ack;
    ASSERT_TRUE(Internals(*c).core().registerNotificationHandler(
        "test_held", tc.run, [entered, release](const base::Context&, const Node&) {
          *entered = true;
          EXPECT_TRUE(testkit::EventuallyWithin(std::chrono::seconds(20), [&] { return release->load(); }));
          return false;
        }));
    ConnectAndLogin(*c);
    auto first = service.Session(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(service.Inject(Notification("HELD-1", "test_held")));
    ASSERT_TRUE(testkit::Eventually([&] { return entered->load(); }));
    const int withheld_before = lines_->Count("Not sending ack for node");
    first->Drop();
    auto second = service.Session(1, std::chrono::seconds(20));
    ASSERT_TRUE(second);
    ASSERT_TRUE(testkit::Eventually([&] { return second->HandshakeDone(); }));
    ASSERT_TRUE(c->WaitForConnection(kLoginBound));
    *release = true;
    auto answered = [&] {
      for (const auto& n : second->Received()) {
        if (IsAckFor(n, "HELD-1")) return true;
      }
      return false;
    };
    // The late end either answers on the new connection or is noted as holding its answer back.
    ASSERT_TRUE(testkit::Eventually([&] {
      return answered() || lines_->Count("Not sending ack for node") > withheld_before;
    }));
    EXPECT_FALSE(answered());
    for (const auto& n : first->Received()) EXPECT_FALSE(IsAckFor(n, "HELD-1"));
    client_.reset();
    c.reset();
  }
}

}  // namespace
}  // namespace pellix::testing

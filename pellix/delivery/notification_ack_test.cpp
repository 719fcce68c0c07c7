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

}  // namespace
}  // namespace pellix::testing

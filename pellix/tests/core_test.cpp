// A feature's view of the client: a node handler registered through the core interface runs on the handler worker,
// may send a request and wait for its answer there, and may start a short task.
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;

TEST_F(ClientTest, AFeatureReachesTheConnectionThroughTheCore) {
  testkit::ScriptedService service;
  service.SetOnNode([](testkit::ScriptedSession& s, const Node& n) {
    if (n.Tag != "iq" || n.AttrGetter().OptionalString("xmlns") != "feature") return false;
    s.Send(testkit::ScriptedService::Result(n, binary::NodeList{Node{"answer", {}, {}}}));
    return true;
  });
  auto& c = *MakeClient(service);
  Core& core = Internals(c).core();
  std::atomic<bool> answered{false}, task_ran{false};
  std::atomic<int> lifecycle_seen{0};
  ASSERT_TRUE(core.registerNodeHandler("feature_ping", [&](const base::Context& ctx, const Node&) {
    auto r = core.sendIQ(ctx, infoQuery{.Namespace = "feature", .Type = "get", .To = types::ServerJID});
    answered = r.has_value() && r->GetChildByTag({"answer"}).Tag == "answer";
    core.runTask([&](Core& same) {
      task_ran = &same == &core;
      same.dispatchLifecycleEvent(events::Event::Make(events::KeepAliveRestored{}));
    });
  }));
  c.AddEventHandler([&](const events::Event& e) { lifecycle_seen += e.Is<events::KeepAliveRestored>(); });
  ConnectAndLogin(c);
  service.Session(0)->Send(Node{"feature_ping", {}, {}});
  ASSERT_TRUE(testkit::Eventually([&] { return task_ran.load() && lifecycle_seen == 1; }));
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(lines_->Count("Didn't handle WhatsApp node feature_ping"), 0);
}

}  // namespace
}  // namespace pellix::testing

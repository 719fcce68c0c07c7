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
  // The client outlives this body (the fixture holds it), so its handlers share what they record instead of
  // pointing into this frame.
  struct Seen {
    std::atomic<bool> answered{false}, task_ran{false};
    std::atomic<int> lifecycle{0};
  };
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(core.registerNodeHandler("feature_ping", [seen, &core](const base::Context& ctx, const Node&) {
    auto r = core.sendIQ(ctx, infoQuery{.Namespace = "feature", .Type = "get", .To = types::ServerJID});
    seen->answered = r.has_value() && r->GetChildByTag({"answer"}).Tag == "answer";
    core.runTask([seen, &core](Core& same) {
      seen->task_ran = &same == &core;
      same.dispatchLifecycleEvent(events::Event::Make(events::KeepAliveRestored{}));
    });
    return delivery::Answer::None();
  }));
  c.AddEventHandler([seen](const events::Event& e) {
    if (e.Is<events::KeepAliveRestored>()) ++seen->lifecycle;
  });
  ConnectAndLogin(c);
  service.Session(0)->Send(Node{"feature_ping", {}, {}});
  ASSERT_TRUE(testkit::Eventually([&] { return seen->task_ran.load() && seen->lifecycle == 1; }));
  EXPECT_TRUE(seen->answered.load());
  EXPECT_EQ(lines_->Count("Didn't handle WhatsApp node feature_ping"), 0);
}

}  // namespace
}  // namespace pellix::testing

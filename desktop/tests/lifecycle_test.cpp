#include "desktop/src/sidecars/lifecycle.h"

#include <chrono>

#include <gtest/gtest.h>

#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"

namespace tolm::desktop::sidecars {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLifecycle = "tolm_desktop_lib::sidecars::lifecycle";

struct Started {
  uint32_t pid;
  platform::ProcessEvents events;
};

Started Start(ChildRegistry& registry, const std::filesystem::path& program,
              std::vector<std::pair<std::string, std::string>> env) {
  auto spawned = platform::Spawn({.program = program, .env = std::move(env)});
  EXPECT_TRUE(spawned.has_value());
  const uint32_t pid = spawned->child->pid();
  registry.register_child(std::make_unique<SidecarChild>(std::move(spawned->child)));
  return {pid, spawned->events};
}

// Waits until the stand-in has printed a line, so that it is known to be up and reading its input.
void AwaitLine(const platform::ProcessEvents& events) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
  auto e = events.Recv(ctx);
  cancel();
  ASSERT_TRUE(e && *e);
}

TEST(LifecycleTest, ServiceIgnoringStopLineAndSigtermIsKilledAfterTheRealGrace) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  ChildRegistry registry;  // the real grace and poll interval
  auto s = Start(registry, tree.Install("tolm-daemon"), {{"STANDIN_STOP", "ignore"}, {"STANDIN_LINES", "up"}});
  AwaitLine(s.events);
  const auto start = std::chrono::steady_clock::now();
  registry.shutdown_all();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("forced stop after %.3f s\n", took);
  EXPECT_GE(took, 3.0);  // never before the grace has passed
  EXPECT_EQ(logs.Texts(kLifecycle),
            (std::vector<std::string>{"tolm-shell: shutting down — SIGTERM to 1 sidecar process(es)",
                                      "tolm-shell: sidecar pid " + std::to_string(s.pid) +
                                          " ignored SIGTERM within the grace — SIGKILLed"}));
  EXPECT_TRUE(testkit::Eventually([&] { return s.events.Closed(); }));
}

TEST(LifecycleTest, ServicesThatObeyTheStopLineEndWithoutWarning) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  ChildRegistry registry({.grace = 5s, .poll = 10ms});
  // The daemon stand-in stops on the line alone, so its end shows that the line arrived.
  auto daemon = Start(registry, tree.Install("tolm-daemon"), {{"STANDIN_STOP", "line"}, {"STANDIN_LINES", "up"}});
  // The gateway stand-in ignores its input like the real one and stops on SIGTERM.
  auto gateway = Start(registry, tree.Install("tolm-gateway"), {{"STANDIN_LINES", "up"}});
  AwaitLine(daemon.events);
  AwaitLine(gateway.events);
  registry.shutdown_all();
  EXPECT_EQ(logs.Texts(kLifecycle),
            (std::vector<std::string>{"tolm-shell: shutting down — SIGTERM to 2 sidecar process(es)"}));
  // The daemon read the stop line and said so before it ended.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
  bool saw_stop_line = false;
  while (auto e = daemon.events.Recv(ctx)) {
    if (!*e) break;
    saw_stop_line |= (**e).data == "stop line received\n";
  }
  cancel();
  EXPECT_TRUE(saw_stop_line);
  // A second call finds nothing to do.
  registry.shutdown_all();
  EXPECT_EQ(logs.Texts(kLifecycle).size(), 1u);
}

TEST(LifecycleTest, ChildThatAlreadyEndedIsReleasedWithoutKillOrWarning) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  ChildRegistry registry({.grace = 5s, .poll = 10ms});
  auto s = Start(registry, tree.Install("tolm-daemon"), {{"STANDIN_EXIT_AFTER_MS", "0"}});
  ASSERT_TRUE(testkit::Eventually([&] { return s.events.Closed(); }));
  registry.shutdown_all();
  EXPECT_EQ(logs.Texts(kLifecycle),
            (std::vector<std::string>{"tolm-shell: shutting down — SIGTERM to 1 sidecar process(es)"}));
}

TEST(LifecycleTest, NothingRegisteredLogsNothing) {
  testkit::LogCapture logs;
  ChildRegistry registry;
  registry.shutdown_all();
  EXPECT_TRUE(logs.Texts(kLifecycle).empty());
}

// A handle that records what was asked of it.
struct FakeHandle : ChildHandle {
  FakeHandle(uint32_t id, bool alive, std::vector<std::string>* calls) : id(id), alive(alive), calls(calls) {}
  uint32_t pid() const override { return id; }
  void request_shutdown() override { calls->push_back("stop " + std::to_string(id)); }
  bool is_alive() const override { return alive; }
  void kill() override { calls->push_back("kill " + std::to_string(id)); }
  uint32_t id;
  bool alive;
  std::vector<std::string>* calls;
};

TEST(LifecycleTest, ZeroGraceAsksOnceChecksOnceAndKillsSurvivorsInOrder) {
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<ChildHandle>> handles;
  handles.push_back(std::make_unique<FakeHandle>(11, true, &calls));
  handles.push_back(std::make_unique<FakeHandle>(12, false, &calls));
  handles.push_back(std::make_unique<FakeHandle>(13, true, &calls));
  EXPECT_EQ(stop_with_grace(std::move(handles), 0ms), (std::vector<uint32_t>{11, 13}));
  EXPECT_EQ(calls, (std::vector<std::string>{"stop 11", "stop 12", "stop 13", "kill 11", "kill 13"}));
}

}  // namespace
}  // namespace tolm::desktop::sidecars

/*
 * Runs commands through invoke_handler and compares each outcome as one line of text. Call parses
 * the JSON payload, hands it over with a window label, waits for a deferred answer if there is
 * one, and flattens the result into a string. The fixture fills the recording app with the shared
 * states that commands take as arguments before each test; one test uses an app without them to
 * see the refusal. The restart counter and the captured log show effects that an answer does not
 * carry.
 */
#include "desktop/src/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <future>

#include "desktop/src/sidecars/gate.h"
#include "desktop/src/sidecars/supervision.h"
#include "desktop/src/updater/update_state.h"
#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/recording_app.h"

namespace tolm::desktop::commands {
namespace {

using framework::CommandAnswer;

// "resolve <json>", "reject <json>", "none" (no answer), or "unhandled".
std::string Call(AppHandle& app, std::string_view name, std::string_view args = "{}",
                 std::string_view window = "main") {
  // The parsed payload and the options are named locals, so they outlive the wait for a deferred
  // answer below.
  const boost::json::value parsed = boost::json::parse(args);
  const DispatcherOptions options{.app_identifier = "app.tolm.desktop.test"};
  auto answer = invoke_handler(app, {name, parsed, window}, options);
  if (!answer) return "unhandled";
  // A deferred answer is swapped for the delivered one in place, so both kinds go through the same
  // checks at the end.
  if (auto* later = std::get_if<framework::Later>(&*answer)) {
    // The stand-in runs posted work at once, on the worker's thread: the answer comes from there.
    std::promise<CommandAnswer> promise;
    auto got = promise.get_future();
    later->start([&promise](CommandAnswer a) { promise.set_value(std::move(a)); });
    // The time limit turns a callback that never comes into a failed comparison instead of a
    // hanging test. Once the delivered answer is assigned, `later` points into a replaced variant
    // and must not be used again.
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer in time";
    *answer = got.get();
  }
  // "none" is what remains when the answer holds neither a Resolve nor a Reject.
  if (auto* r = std::get_if<framework::Resolve>(&*answer)) return "resolve " + r->json;
  if (auto* r = std::get_if<framework::Reject>(&*answer)) return "reject " + r->json;
  return "none";
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = app_.State();
    s.Manage(std::make_shared<HostPorts>(HostPorts{47330, 47332}));
    s.Manage(std::make_shared<sidecars::FleetNames>(sidecars::FleetNames{{"tolm-daemon", "tolm-gateway"}}));
    // The fixture keeps its own pointer to this state, so a test can change it after registration
    // and the command sees the change.
    s.Manage(state_);
    s.Manage(std::make_shared<sidecars::ReadinessGate>(1));
    // One service is watched and nothing is reported about it, which supervision_state answers as
    // healthy.
    s.Manage(std::make_shared<sidecars::SupervisionMonitor>(
        std::vector<std::pair<SidecarService, std::string>>{{SidecarService::Daemon, "tolm-daemon"}}));
  }
  testkit::RecordingApp app_;
  std::shared_ptr<updater::UpdateState> state_ = std::make_shared<updater::UpdateState>();
};

TEST_F(DispatcherTest, StateCommandsAnswerCopies) {
  EXPECT_EQ(Call(app_, "host_ports"), R"(resolve {"apiPort":47330,"channelPort":47332})");
  EXPECT_EQ(Call(app_, "supervision_state"), R"(resolve {"kind":"healthy"})");
  EXPECT_EQ(Call(app_, "boot_failures"), "resolve []");
  EXPECT_EQ(Call(app_, "window_chrome", "{}", "boot-error"), R"(resolve {"titleBar":"native"})");
  EXPECT_EQ(Call(app_, "system_precondition_statuses"), "resolve []");
  EXPECT_EQ(Call(app_, "pending_update"), "resolve null");
  // The state is read on each call: the same command answered null just before this line and
  // answers the version just after it.
  state_->set_pending("0.8.0");
  EXPECT_EQ(Call(app_, "pending_update"), R"(resolve "0.8.0")");  // the bare version, not an object
}

// Command names match exactly, so a capital letter or a trailing space leaves the call unhandled.
// Arguments are refused with a text naming both the argument and the command, while an unknown
// extra member such as `extra` is ignored.
TEST_F(DispatcherTest, RejectionTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"Host_ports", "{}", "unhandled"},
      {"host_ports ", "{}", "unhandled"},
      {"secret_get", "{}",
       R"(reject "invalid args `key` for command `secret_get`: command secret_get missing required key key")"},
      {"secret_set", R"({"key":"k"})",
       R"(reject "invalid args `value` for command `secret_set`: command secret_set missing required key value")"},
      {"secret_delete", R"({"key":5})",
       R"(reject "invalid args `key` for command `secret_delete`: invalid type: 5, expected a string")"},
      {"repair_system_precondition", R"({"id":"CAMERA"})",
       "reject \"invalid args `id` for command `repair_system_precondition`: unknown variant `CAMERA`, expected "
       "`FULL_DISK_ACCESS`\""},
      {"repair_system_precondition", R"({"id":"FULL_DISK_ACCESS","extra":1})", "resolve null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(app_, c.name, c.args), c.want) << c.name << " " << c.args;
  }
  // 514 bytes is one over the key limit of 513. The limit is checked before the store is
  // contacted, so this case needs no Secret Service.
  const std::string long_key(514, 'k');
  EXPECT_EQ(Call(app_, "secret_get", R"({"key":")" + long_key + R"("})"),
            R"(reject "Attribute 'user' is longer than platform limit of 513 chars")");
}

TEST_F(DispatcherTest, AStateThatWasNeverRegisteredIsNamed) {
  testkit::RecordingApp bare;
  EXPECT_EQ(Call(bare, "host_ports"),
            R"(reject "the shared state for argument `ports` of command `host_ports` was not registered")");
}

TEST_F(DispatcherTest, RestartsSendNoAnswer) {
  EXPECT_EQ(Call(app_, "retry_boot"), "none");
  EXPECT_EQ(Call(app_, "restart_for_update"), "none");
  // One restart for each of the two calls; neither sends the page an answer.
  EXPECT_EQ(app_.Restarts(), 2);
}

TEST_F(DispatcherTest, ReleasingTheLockWithNoLeftoverAnswersAnEmptyList) {
  testkit::LogCapture logs;
  EXPECT_EQ(Call(app_, "release_data_dir_lock"), "resolve []");
  // With nothing removed the command only reports, and the app keeps running.
  EXPECT_EQ(app_.Restarts(), 0);
  EXPECT_EQ(logs.Texts("tolm_desktop_lib::commands::boot"),
            std::vector<std::string>{"[boot] release_data_dir_lock: no leftover Tolm sidecar process to remove — "
                                     "whoever holds the data dir is not one of ours"});
}

}  // namespace
}  // namespace tolm::desktop::commands

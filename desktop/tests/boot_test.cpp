// The boot of the two services end to end, headless: real stand-in processes, real health answers, a recording
// application in place of the window framework.
#include "desktop/src/sidecars/fleet_boot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/task_group.h"
#include "desktop/src/lib/typed_events.h"
#include "desktop/src/sidecars/reaper.h"
#include "testkit/free_port.h"
#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/recording_app.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"

namespace tolm::desktop::sidecars {
namespace {

using namespace std::chrono_literals;

using testkit::FreePort;

// Keeps a loopback port taken from construction to destruction, so that a boot finds it in use. It
// listens but does not accept.
class Held {
 public:
  explicit Held(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
  }
  ~Held() { ::close(fd_); }

 private:
  int fd_;
};

// Boot and one of the tests set these with setenv directly, so env_ does not know them. Left
// behind, they would make the next test's Boot keep an old port.
const char* const kEnvKeys[] = {"API_PORT", "CHANNEL_PORT"};

class BootTest : public ::testing::Test {
 protected:
  BootTest() {
    daemon_port_ = FreePort();
    gateway_port_ = FreePort();
    tree_.Install("tolm-daemon");
    tree_.Install("tolm-gateway");
    std::filesystem::create_directories(tree_.root() / "resources" / "daemon-runtime");
    MountEvents(*app_, console_bindings());
  }

  // The tasks are stopped before the children are shut down, so that ending the children is not
  // left to race with the boot's own work. The registry is looked up with a test because a boot
  // may not have put one there. The environment belongs to the whole test process, so it is
  // cleaned for the next test.
  ~BootTest() override {
    tasks_.Stop();
    if (auto registry = app_->State().Get<ChildRegistry>()) registry->shutdown_all();
    for (const char* k : kEnvKeys) ::unsetenv(k);
    for (const auto& k : env_) ::unsetenv(k.c_str());
  }

  // Records the key so that the destructor can remove it again.
  void SetEnv(const std::string& key, const std::string& value) {
    ::setenv(key.c_str(), value.c_str(), 1);
    env_.push_back(key);
  }

  // Boots with the stand-ins on free ports (through the overrides) and the given budget.
  void Boot(std::chrono::milliseconds budget = 10s) {
    // A variable that the test has already set, whatever its text, is left alone.
    if (!std::getenv("API_PORT")) ::setenv("API_PORT", std::to_string(daemon_port_).c_str(), 1);
    if (!std::getenv("CHANNEL_PORT")) ::setenv("CHANNEL_PORT", std::to_string(gateway_port_).c_str(), 1);
    // The short intervals let a change of state after the boot show well within the 20 s of
    // Eventually.
    ctx_.timings = {.ready_budget = budget,
                    .ready_pause = 50ms,
                    .probe_interval = 100ms,
                    .probe_timeout = 1s,
                    .stop = {.grace = 1s, .poll = 10ms}};
    boot_sidecars(ctx_, {.data_dir = (tree_.root() / "data").string(),
                         .resource_dir = tree_.root() / "resources",
                         .app_version = "0.7.1",
                         .candidates = candidates_});
  }

  // Shown and Hidden are not opposites: a window that is visible without focus is neither, and so
  // is a label with no window. Waiting for Shown therefore also proves that the window exists.
  bool Shown(std::string_view label) {
    auto w = app_->WindowState(label);
    return w && w->visible && w->focused;
  }
  bool Hidden(std::string_view label) {
    auto w = app_->WindowState(label);
    return w && !w->visible;
  }
  // Twenty seconds is twice the default boot budget, so a boot that uses up its 10 s can still
  // report before the wait ends.
  bool Eventually(const std::function<bool()>& cond) { return testkit::EventuallyWithin(20s, cond); }

  // The failures of the last "boot-failed" event.
  boost::json::array LastBootFailed() {
    // The newest event counts, since a run may send more than one. With no event the array is
    // empty, so a test fails on its size check and not in the parser.
    const auto payloads = app_->Payloads("boot-failed");
    if (payloads.empty()) return {};
    return boost::json::parse(payloads.back()).as_object().at("failures").as_array();
  }

  std::vector<std::filesystem::path> LogFiles() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error_code overload turns a folder that was not created into an empty list, where the
    // plain one would throw.
    for (const auto& e : std::filesystem::directory_iterator(tree_.root() / "data" / "logs", ec)) out.push_back(e.path());
    return out;
  }

  testkit::StandinTree tree_;
  testkit::LogCapture logs_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
  base::TaskGroup tasks_;
  // Built from app_, tasks_ and tree_, so it must stay declared below them; it is then also
  // destroyed before them.
  BootContext ctx_{.app = app_, .tasks = &tasks_, .sidecar_dir = tree_.root()};
  // Left at its default, it lets the port variables decide. A test that fills it takes the choice
  // away from them.
  PortCandidates candidates_;
  uint16_t daemon_port_ = 0, gateway_port_ = 0;
  std::vector<std::string> env_;
};

TEST_F(BootTest, GoodBootShowsTheConsoleAndArmsSupervision) {
  SetEnv("STANDIN_DAEMON_LINES", "daemon says hi");
  Boot();
  ASSERT_TRUE(Eventually([&] { return Shown("main"); }));
  EXPECT_TRUE(Hidden("boot-error"));
  EXPECT_TRUE(app_->Payloads("boot-failed").empty());
  auto ready = app_->Payloads("sidecar:ready");
  // The services may become ready in either order, so the events are sorted before the comparison.
  // Payloads are JSON text, hence the quotes inside the strings.
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready, (std::vector<std::string>{R"("tolm-daemon")", R"("tolm-gateway")"}));
  EXPECT_EQ(app_->State().Get<FleetNames>()->names, (std::vector<std::string>{"tolm-daemon", "tolm-gateway"}));
  EXPECT_EQ(app_->State().Get<HostPorts>()->apiPort, daemon_port_);
  // Arming may come after the window is shown, so it needs its own wait. The 100 ms interval from
  // Boot is printed in whole seconds, which gives 0s.
  ASSERT_TRUE(Eventually([&] {
    return logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::info, "supervision armed for 2 sidecar(s) — probing every 0s");
  }));
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::info, "[tolm-daemon] daemon says hi"));
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::info,
                        "[tolm-daemon] ready on :" + std::to_string(daemon_port_)));
  // Each service wrote its own log file of this start.
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 2u);
  const auto log_path = app_->State().Get<SupervisionMonitor>()->log_path_of(SidecarService::Daemon);
  ASSERT_TRUE(log_path.has_value());
  // The daemon is still running at this point, so its lines must reach the file as they come and
  // not only at its exit.
  std::ifstream in(*log_path);
  std::string content(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(content.find("daemon says hi\n"), std::string::npos) << content;
  EXPECT_NE(content.find("listening on :" + std::to_string(daemon_port_) + "\n"), std::string::npos) << content;
  EXPECT_EQ(app_->State().Get<SupervisionMonitor>()->current_state(), SupervisionState::Healthy());
}

TEST_F(BootTest, BothServicesInPortConflictGoStraightToTheSplash) {
  const uint16_t a = FreePort(), b = FreePort();
  Held ha(a), hb(b);
  const std::string da = std::to_string(a), db = std::to_string(b);
  // Each service has a single candidate and that port is held, so both lists are used up before
  // anything can be spawned.
  candidates_ = {.daemon = da, .gateway = db};
  ::setenv("API_PORT", "", 1);  // ignored: the candidates decide
  ::setenv("CHANNEL_PORT", "x", 1);
  Boot();
  ASSERT_TRUE(Shown("boot-error"));  // reported on set-up's own thread, before boot_sidecars returns
  EXPECT_TRUE(Hidden("main"));
  EXPECT_EQ(app_->Payloads("sidecar:error").size(), 2u);
  const auto failures = LastBootFailed();
  ASSERT_EQ(failures.size(), 2u);
  // Compared as one string, which also pins the key order, the empty output and the explicit
  // nulls. No process ran, so there is neither output nor a log path.
  EXPECT_EQ(boost::json::serialize(failures[0]),
            R"({"name":"tolm-daemon","reason":"every candidate port is already taken by another process: )" + da +
                R"( — refusing to boot onto a port this shell does not own","output":[],"logPath":null,"remedy":null})");
  EXPECT_EQ(failures[1].as_object().at("name"), "tolm-gateway");
  EXPECT_TRUE(LogFiles().empty());
  // Both names are published although neither service started, while the monitor holds no entry.
  EXPECT_EQ(app_->State().Get<FleetNames>()->names, (std::vector<std::string>{"tolm-daemon", "tolm-gateway"}));
  EXPECT_TRUE(app_->State().Get<SupervisionMonitor>()->entries().empty());
}

// The port comes from a variable here and not from candidates. The conflict is then found by a
// later check, whose text names the one port and the system's error, and it stops the daemon
// alone.
TEST_F(BootTest, TakenOverridePortFailsTheDaemonAtTheRecheckAndTheGatewayStillStarts) {
  Held held(daemon_port_);
  Boot();
  ASSERT_TRUE(Eventually([&] { return Shown("boot-error"); }));
  const auto errors = app_->Payloads("sidecar:error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string probe_text = "port :" + std::to_string(daemon_port_) +
                                 " is already taken by another process (Address already in use) — refusing to boot "
                                 "onto a port this shell does not own";
  EXPECT_EQ(boost::json::parse(errors[0]).as_string(), "tolm-daemon: " + probe_text);
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::err, "[tolm-daemon] " + probe_text));
  // Read without a further wait, so the gateway's outcome has to be known before the splash is
  // shown.
  EXPECT_EQ(app_->Payloads("sidecar:ready"), (std::vector<std::string>{R"("tolm-gateway")"}));
  const auto failures = LastBootFailed();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].as_object().at("logPath").is_null());
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::err, "boot failed for 1 sidecar(s): tolm-daemon"));
}

// The spawn itself fails, so the service has no log path, unlike one that started and was given up
// later.
TEST_F(BootTest, MissingExecutableIsASpawnFailureWithoutLogPath) {
  std::filesystem::remove(tree_.root() / "tolm-daemon");
  Boot();
  ASSERT_TRUE(Eventually([&] { return Shown("boot-error"); }));
  const auto failures = LastBootFailed();
  ASSERT_EQ(failures.size(), 1u);
  const auto& f = failures[0].as_object();
  EXPECT_EQ(f.at("name"), "tolm-daemon");
  EXPECT_TRUE(std::string_view(f.at("reason").as_string()).starts_with("spawn failed: ")) << f.at("reason");
  EXPECT_TRUE(f.at("logPath").is_null());
}

// The daemon runs and answers, but with 503 for the whole budget. Its DATA_DIR_LOCKED line is what
// the expected remedy goes with; the port conflict above has no such line and a null remedy.
TEST_F(BootTest, ServiceThatNeverBecomesHealthyIsGivenUpWithItsOutputAndRemedy) {
  SetEnv("STANDIN_DAEMON_HEALTH_STATUS", "503");
  SetEnv("STANDIN_DAEMON_ERR_LINES", "opening data dir\nfatal: DATA_DIR_LOCKED: held by pid 4242");
  // Two seconds replace the default ten because this boot is bound to use up its budget.
  Boot(2s);
  ASSERT_TRUE(Eventually([&] { return Shown("boot-error"); }));
  EXPECT_TRUE(Hidden("main"));
  const auto failures = LastBootFailed();
  ASSERT_EQ(failures.size(), 1u);
  const auto& f = failures[0].as_object();
  // The reason quotes the budget, so the 2s in this text must match the value given to Boot.
  const std::string reason = "no healthy response from :" + std::to_string(daemon_port_) + " within 2s";
  EXPECT_EQ(f.at("reason").as_string(), reason);
  EXPECT_EQ(f.at("remedy"), "releaseDataDirLock");
  EXPECT_EQ(f.at("logPath").as_string(), app_->State().Get<SupervisionMonitor>()->log_path_of(SidecarService::Daemon).value());
  const auto& output = f.at("output").as_array();
  // Searched for and not compared as a whole, because the output can hold other lines, such as the
  // first error line set above.
  EXPECT_NE(std::find(output.begin(), output.end(), boost::json::value("fatal: DATA_DIR_LOCKED: held by pid 4242")),
            output.end());
  EXPECT_EQ(app_->Payloads("sidecar:error"), (std::vector<std::string>{"\"tolm-daemon: " + reason + "\""}));
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::warn,
                        "[tolm-daemon] never became healthy — routing boot to the error splash"));
  // The pull half answers the same list.
  EXPECT_EQ(app_->State().Get<ReadinessGate>()->failures().size(), 1u);
}

// The connection succeeds and then stays silent, so no refusal ends the attempt and only a time
// limit can. The budget and the probe timeout are both 1 s here; a wait without limit would run
// into the 20 s of Eventually.
TEST_F(BootTest, ServiceThatAcceptsButNeverAnswersCannotHoldTheBoot) {
  SetEnv("STANDIN_GATEWAY_HEALTH_HANG", "1");
  Boot(1s);
  ASSERT_TRUE(Eventually([&] { return Shown("boot-error"); }));
  const auto failures = LastBootFailed();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].as_object().at("name"), "tolm-gateway");
}

// The exit after 1.5 s leaves the boot time to finish, so the console must appear first and the
// splash second. The order of the two waits proves that the splash came from supervision and not
// from a failed boot.
TEST_F(BootTest, DaemonThatDiesAfterBootBringsTheSplashBack) {
  SetEnv("STANDIN_DAEMON_EXIT_AFTER_MS", "1500");
  SetEnv("STANDIN_DAEMON_EXIT_CODE", "1");
  Boot();
  ASSERT_TRUE(Eventually([&] { return Shown("main"); }));
  ASSERT_TRUE(Eventually([&] { return Shown("boot-error"); }));
  EXPECT_TRUE(Hidden("main"));
  const auto changes = app_->Payloads("supervision-changed");
  ASSERT_FALSE(changes.empty());
  // Only the first change is pinned, as others may follow it. It has to be down at once, without a
  // degraded state before it.
  EXPECT_EQ(changes.front(), R"({"state":{"kind":"down","sidecar":"daemon"}})");
  const auto failures = LastBootFailed();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].as_object().at("reason"), "sidecar died while the app was running");
  // The daemon had started, so it has a log path, which a failed spawn lacks.
  EXPECT_FALSE(failures[0].as_object().at("logPath").is_null());
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::err,
                        "[tolm-daemon] process exited (code Some(1), signal None)"));
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::warn,
                        "supervision state changed: Down { sidecar: Daemon }"));
}

// The gateway's process exits just as the daemon's does in the test above, but the reaction
// differs: the state goes to down, the console stays and no boot failure is sent.
TEST_F(BootTest, GatewayThatStopsAnsweringOnlyChangesTheState) {
  SetEnv("STANDIN_GATEWAY_EXIT_AFTER_MS", "1500");
  Boot();
  ASSERT_TRUE(Eventually([&] { return Shown("main"); }));
  ASSERT_TRUE(Eventually([&] { return !app_->Payloads("supervision-changed").empty(); }));
  EXPECT_EQ(app_->Payloads("supervision-changed").front(), R"({"state":{"kind":"down","sidecar":"gateway"}})");
  EXPECT_TRUE(Shown("main"));
  EXPECT_TRUE(app_->Payloads("boot-failed").empty());
}

// The gateway is healthy for the first second, so the boot succeeds, and then answers 500. Its
// process lives on, which is why the state is degraded and not down.
TEST_F(BootTest, SupervisionProbesTurnAnUnhealthyGatewayIntoDegraded) {
  SetEnv("STANDIN_GATEWAY_FAIL_AFTER_MS", "1000");
  SetEnv("STANDIN_GATEWAY_FAIL_STATUS", "500");
  // The body has to be a well-formed error. The gateway client reports a 500 with such a body
  // together with its status, which the probe turns into Unhealthy(500); a body it cannot parse
  // loses the status and would count as Unreachable.
  SetEnv("STANDIN_GATEWAY_FAIL_BODY", R"({"code":"INTERNAL","message":"x"})");
  Boot();
  ASSERT_TRUE(Eventually([&] { return Shown("main"); }));
  ASSERT_TRUE(Eventually([&] { return !app_->Payloads("supervision-changed").empty(); }));
  EXPECT_EQ(app_->Payloads("supervision-changed").front(), R"({"state":{"kind":"degraded","sidecar":"gateway"}})");
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars", spdlog::level::warn,
                        "[tolm-gateway] supervision transition after probe: Unhealthy(500)"));
  EXPECT_EQ(app_->State().Get<SupervisionMonitor>()->current_state(), SupervisionState::Degraded(SidecarService::Gateway));
  EXPECT_TRUE(Shown("main"));
}

// The old process has the same program and data directory as the daemon about to start, and it is
// told to ignore a stop request, so asking it politely is not enough. The new daemon can only
// become ready once the port is free again.
TEST_F(BootTest, LeftoverOfAnEarlierRunIsSweptBeforeTheSpawn) {
  // A daemon of a previous run on the same data directory still holds the daemon's port.
  auto old = platform::Spawn({.program = tree_.root() / "tolm-daemon",
                              .env = {{"API_PORT", std::to_string(daemon_port_)},
                                      {"TOLM_DATA_DIR", (tree_.root() / "data").string()},
                                      {"STANDIN_STOP", "ignore"}}});
  ASSERT_TRUE(old.has_value());
  // An empty result means that the port is taken. Booting before that could run the sweep while
  // the old daemon is still starting.
  ASSERT_TRUE(Eventually([&] { return !probe_port(daemon_port_).has_value(); }));
  Boot();
  ASSERT_TRUE(Eventually([&] { return Shown("main"); }));
  EXPECT_FALSE(old->child->Alive());
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::sidecars::reaper", spdlog::level::warn,
                        "tolm-shell: startup sweep — 1 sidecar process(es) left by a previous run"));
}

}  // namespace
}  // namespace tolm::desktop::sidecars

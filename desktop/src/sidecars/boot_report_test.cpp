// The boot's reporting: which window is revealed, what is emitted and logged, and late failures.
#include "desktop/src/sidecars/boot.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/typed_events.h"
#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/recording_app.h"

namespace tolm::desktop::sidecars {
namespace {

constexpr std::string_view kSidecars = "tolm_desktop_lib::sidecars";

// Runs the reporting functions against a recording application with a real gate and monitor. The
// verdicts reported here all hold failures, so report_boot_failures returns before it looks up the
// gate and the monitor in the application's state, and the fixture need not register them there.
class BootReportTest : public ::testing::Test {
 protected:
  explicit BootReportTest(std::vector<std::string> windows = {"main", "boot-error"})
      : app_(std::make_shared<testkit::RecordingApp>(std::move(windows))) {
    MountEvents(*app_, console_bindings());
  }
  // This body runs before the members are destroyed, so the group stops while the application,
  // context, gate and monitor still exist.
  ~BootReportTest() override { tasks_.Stop(); }

  testkit::LogCapture logs_;
  // Must stay declared before ctx_, whose initializer copies this pointer; members are initialised
  // in the order of their declaration.
  std::shared_ptr<testkit::RecordingApp> app_;
  base::TaskGroup tasks_;
  BootContext ctx_{.app = app_, .tasks = &tasks_};
  std::shared_ptr<ReadinessGate> gate_ = std::make_shared<ReadinessGate>(2);
  std::shared_ptr<SupervisionMonitor> monitor_ = std::make_shared<SupervisionMonitor>(
      std::vector<std::pair<SidecarService, std::string>>{{SidecarService::Daemon, "tolm-daemon"},
                                                          {SidecarService::Gateway, "tolm-gateway"}});
};

TEST_F(BootReportTest, FailedVerdictIsLoggedEmittedAndShowsTheSplash) {
  const BootVerdict verdict{{.name = "tolm-daemon", .reason = "a"}, {.name = "tolm-gateway", .reason = "b"}};
  report_boot_failures(ctx_, verdict);
  EXPECT_EQ(logs_.Texts(kSidecars), (std::vector<std::string>{"boot failed for 2 sidecar(s): tolm-daemon, tolm-gateway"}));
  // The expected payload comes from the same serializer, so this checks that the verdict is passed
  // on whole, not how its JSON looks.
  EXPECT_EQ(app_->Payloads("boot-failed"), (std::vector<std::string>{ToJson(BootFailed{verdict})}));
  EXPECT_TRUE(app_->WindowState("boot-error")->visible);
  EXPECT_TRUE(app_->WindowState("boot-error")->focused);
  EXPECT_FALSE(app_->WindowState("main")->visible);
}

TEST_F(BootReportTest, RefusedEmitIsLoggedAndTheSplashStillComes) {
  app_->RefuseEmits(true);
  report_boot_failures(ctx_, {{.name = "tolm-daemon", .reason = "a"}});
  EXPECT_TRUE(logs_.Has(kSidecars, spdlog::level::err, "failed to push the boot failures to the splash: event emit refused"));
  EXPECT_TRUE(app_->WindowState("boot-error")->visible);
}

TEST_F(BootReportTest, DaemonDownAfterBootAppendsALateFailureEachTime) {
  // The path and the output line are set beforehand because the late failure takes them from the
  // monitor and the gate; both come back in `late` below.
  monitor_->set_log_path(SidecarService::Daemon, "/logs/tolm-daemon-1.log");
  gate_->record_output("tolm-daemon", "last words");
  const auto down = SupervisionState::Down(SidecarService::Daemon);
  on_supervision_change(ctx_, gate_, monitor_, down);
  // The return to health is published but records no failure, hence three supervision events
  // against two boot-failed ones.
  on_supervision_change(ctx_, gate_, monitor_, SupervisionState::Healthy());
  on_supervision_change(ctx_, gate_, monitor_, down);
  EXPECT_EQ(app_->Payloads("supervision-changed"),
            (std::vector<std::string>{R"({"state":{"kind":"down","sidecar":"daemon"}})", R"({"state":{"kind":"healthy"}})",
                                      R"({"state":{"kind":"down","sidecar":"daemon"}})"}));
  const auto boots = app_->Payloads("boot-failed");
  ASSERT_EQ(boots.size(), 2u);
  const SidecarFailure late{.name = "tolm-daemon",
                            .reason = "sidecar died while the app was running",
                            .output = {"last words"},
                            .logPath = "/logs/tolm-daemon-1.log"};
  // The second event carries both failures, not just the new one, since the gate keeps the first
  // on record.
  EXPECT_EQ(boots[1], ToJson(BootFailed{{late, late}}));
  EXPECT_TRUE(logs_.Has(kSidecars, spdlog::level::warn, "supervision state changed: Down { sidecar: Daemon }"));
  EXPECT_TRUE(logs_.Has(kSidecars, spdlog::level::warn, "supervision state changed: Healthy"));
}

TEST_F(BootReportTest, GatewayDownOnlyChangesThePublishedState) {
  // The refused emit brings out the error line for supervision changes. The gate stays empty
  // because a gateway down returns before a late failure is recorded.
  app_->RefuseEmits(true);
  on_supervision_change(ctx_, gate_, monitor_, SupervisionState::Down(SidecarService::Gateway));
  EXPECT_TRUE(logs_.Has(kSidecars, spdlog::level::err, "failed to emit supervision change: event emit refused"));
  EXPECT_TRUE(gate_->failures().empty());
}

// The same fixture with the console as its only window, so the splash that a failed verdict asks
// for cannot be found.
class BootReportWithoutSplashTest : public BootReportTest {
 protected:
  BootReportWithoutSplashTest() : BootReportTest({"main"}) {}
};

TEST_F(BootReportWithoutSplashTest, MissingWindowIsOneErrorLine) {
  report_boot_failures(ctx_, {{.name = "tolm-daemon", .reason = "a"}});
  // The whole list is compared, so a further line at this target would fail the test.
  EXPECT_EQ(logs_.Texts(kSidecars),
            (std::vector<std::string>{"boot failed for 1 sidecar(s): tolm-daemon",
                                      "window 'boot-error' does not exist — check desktop/config/console_windows.cpp "
                                      "(generated)"}));
  // The console is hidden before the missing splash is noticed, so no window is left visible.
  EXPECT_FALSE(app_->WindowState("main")->visible);
}

}  // namespace
}  // namespace tolm::desktop::sidecars

#include "desktop/src/sidecars/reaper.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "desktop/src/platform/proc_list.h"
#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"

namespace tolm::desktop::sidecars {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReaper = "tolm_desktop_lib::sidecars::reaper";

// Starts the program in the background through a shell that exits at once, so the process is not ours: the way a
// service of a crashed shell is left behind. Returns its id.
uint32_t StartOrphan(const std::filesystem::path& program, const std::string& env = "") {
  const std::string cmd = env + " '" + program.string() + "' </dev/null >/dev/null 2>&1 & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  unsigned pid = 0;
  EXPECT_EQ(std::fscanf(p, "%u", &pid), 1);
  ::pclose(p);
  return pid;
}

// True once the process runs the program (and no longer the shell that starts it).
bool Runs(uint32_t pid, const std::filesystem::path& program) {
  return platform::ExePath(pid) == std::filesystem::canonical(program).string();
}

void KillIfAlive(uint32_t pid) {
  if (platform::pid_is_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(ReaperTest, FindsLeftoverByItsPathAndSparesTheSameNameElsewhere) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  const auto ours = tree.Install("tolm-gateway", "app");
  const auto elsewhere = tree.Install("tolm-gateway", "other");
  const uint32_t leftover = StartOrphan(ours, "STANDIN_STOP=ignore");
  const uint32_t stranger = StartOrphan(elsewhere, "STANDIN_STOP=ignore");
  ASSERT_TRUE(testkit::Eventually([&] { return Runs(leftover, ours) && Runs(stranger, elsewhere); }));

  const auto reaped = sweep_leftover_sidecars({"tolm-daemon", "tolm-gateway"},
                                              {.dir = tree.root() / "app", .timings = {.grace = 300ms, .poll = 10ms}});
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].pid, leftover);
  EXPECT_EQ(reaped[0].path, std::filesystem::canonical(ours).string());
  EXPECT_TRUE(reaped[0].killed);
  EXPECT_TRUE(testkit::Eventually([&] { return !platform::pid_is_alive(leftover); }));
  EXPECT_TRUE(platform::pid_is_alive(stranger));
  EXPECT_EQ(logs.Texts(kReaper),
            (std::vector<std::string>{"tolm-shell: startup sweep — 1 sidecar process(es) left by a previous run",
                                      "tolm-shell: reaped pid " + std::to_string(leftover) +
                                          " via TerminateProcess — " + reaped[0].path}));
  KillIfAlive(stranger);
}

TEST(ReaperTest, LeftoverThatEndsWithinTheGraceIsNotKilled) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  const auto program = tree.Install("tolm-daemon");
  const uint32_t pid = StartOrphan(program, "STANDIN_EXIT_AFTER_MS=200");
  ASSERT_TRUE(testkit::Eventually([&] { return Runs(pid, program); }));
  const auto reaped = sweep_leftover_sidecars({"tolm-daemon"}, {.dir = tree.root(), .timings = {.grace = 5s}});
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_FALSE(reaped[0].killed);
  EXPECT_EQ(logs.Texts(kReaper).back(),
            "tolm-shell: reaped pid " + std::to_string(pid) + " via self-exit within the grace — " + reaped[0].path);
}

TEST(ReaperTest, ExecutableReplacedOnDiskStillCountsAsItsPath) {
  testkit::StandinTree tree;
  const auto program = tree.Install("tolm-daemon");
  const uint32_t pid = StartOrphan(program, "STANDIN_STOP=ignore");
  ASSERT_TRUE(testkit::Eventually([&] { return Runs(pid, program); }));
  // An update swaps the file: the running process's executable now reads "<path> (deleted)".
  std::filesystem::remove(program);
  tree.Install("tolm-daemon");
  const auto reaped = sweep_leftover_sidecars({"tolm-daemon"}, {.dir = tree.root(), .timings = {.grace = 0ms}});
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].pid, pid);
  EXPECT_TRUE(testkit::Eventually([&] { return !platform::pid_is_alive(pid); }));
}

TEST(ReaperTest, NothingLeftIsAnEmptyAnswerWithoutLogLines) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  tree.Install("tolm-daemon");
  EXPECT_TRUE(sweep_leftover_sidecars({"tolm-daemon", "tolm-gateway"}, {.dir = tree.root()}).empty());
  EXPECT_TRUE(logs.Texts(kReaper).empty());
}

TEST(ReaperTest, HandleTakenAtListingNeverReachesALaterProcess) {
  testkit::StandinTree tree;
  const auto program = tree.Install("tolm-daemon");
  const uint32_t pid = StartOrphan(program, "STANDIN_STOP=ignore");
  ASSERT_TRUE(testkit::Eventually([&] { return Runs(pid, program); }));
  auto listed = platform::ListProcessesByExe({std::filesystem::canonical(program).string()});
  ASSERT_EQ(listed.size(), 1u);
  PidHandle handle(std::move(listed[0].handle));
  EXPECT_TRUE(handle.is_alive());
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(testkit::Eventually([&] { return !handle.is_alive(); }));
  // The id may now name another process; the handle's signal goes nowhere.
  handle.kill();
  EXPECT_FALSE(handle.is_alive());
}

TEST(ReaperTest, ServicesOfAShellInADepsFolderAreLookedForOneLevelUp) {
  EXPECT_EQ(SidecarDirFor("/opt/tolm/deps/tolm_desktop"), std::filesystem::path("/opt/tolm"));
  EXPECT_EQ(SidecarDirFor("/opt/tolm/tolm_desktop"), std::filesystem::path("/opt/tolm"));
  EXPECT_EQ(SidecarDirFor("/deps/tolm_desktop"), std::filesystem::path("/"));
  EXPECT_EQ(SidecarDirFor("tolm_desktop"), std::nullopt);
}

}  // namespace
}  // namespace tolm::desktop::sidecars

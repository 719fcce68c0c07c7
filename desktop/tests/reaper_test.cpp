#include "desktop/src/sidecars/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "desktop/src/platform/proc_list.h"
#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"

namespace tolm::desktop::sidecars {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReaper = "tolm_desktop_lib::sidecars::reaper";

using testkit::StandinTree;

// The data directory the swept services belong to, as the shell passes it in their environment.
std::string DataDirOf(const StandinTree& tree) { return (tree.root() / "data").string(); }

// A service of `tree`'s data directory left behind by a shell, `env` ("NAME=value ...") added.
uint32_t StartOrphan(const StandinTree& tree, const std::filesystem::path& program, const std::string& env = "") {
  const uint32_t pid = StandinTree::StartOrphan(program, "TOLM_DATA_DIR='" + DataDirOf(tree) + "' " + env);
  EXPECT_NE(pid, 0u);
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
  const uint32_t leftover = StartOrphan(tree, ours, "STANDIN_STOP=ignore");
  const uint32_t stranger = StartOrphan(tree, elsewhere, "STANDIN_STOP=ignore");
  ASSERT_TRUE(testkit::Eventually([&] { return Runs(leftover, ours) && Runs(stranger, elsewhere); }));

  const auto reaped = sweep_leftover_sidecars({"tolm-daemon", "tolm-gateway"}, DataDirOf(tree),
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

// After an update restart the shell runs from the new version's folder, while a hung service of the version it
// replaced may still run from the old one. Both are folders of one installed layout, so both are ours.
TEST(ReaperTest, AServiceOfTheVersionAnUpdateReplacedIsOurs) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  const auto old_gateway = tree.Install("tolm-gateway", "app-1.0.0");
  tree.Install("tolm-gateway", "app-2.0.0");
  tree.Install("tolm-daemon", "app-2.0.0");
  const auto stranger_program = tree.Install("tolm-gateway", "elsewhere");
  std::filesystem::create_directory_symlink("app-2.0.0", tree.root() / "current");
  std::filesystem::create_directory_symlink("app-1.0.0", tree.root() / "previous");
  const uint32_t stranger = StartOrphan(tree, stranger_program, "STANDIN_STOP=ignore");

  // The new version's folder as the shell finds it from its own executable, and as a link reaches it.
  for (const char* dir : {"app-2.0.0", "current"}) {
    SCOPED_TRACE(dir);
    const uint32_t hung = StartOrphan(tree, old_gateway, "STANDIN_STOP=ignore");
    ASSERT_TRUE(testkit::Eventually([&] { return Runs(hung, old_gateway) && Runs(stranger, stranger_program); }));
    const auto reaped = sweep_leftover_sidecars({"tolm-daemon", "tolm-gateway"}, DataDirOf(tree),
                                                {.dir = tree.root() / dir, .timings = {.grace = 300ms, .poll = 10ms}});
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].pid, hung);
    EXPECT_EQ(reaped[0].path, old_gateway.string());
    EXPECT_TRUE(reaped[0].killed);
    EXPECT_TRUE(testkit::Eventually([&] { return !platform::pid_is_alive(hung); }));
    EXPECT_EQ(logs.Texts(kReaper).back(),
              "tolm-shell: reaped pid " + std::to_string(hung) + " via TerminateProcess — " + old_gateway.string());
  }
  EXPECT_TRUE(platform::pid_is_alive(stranger));
  KillIfAlive(stranger);
}

// One installation serves several data directories, each with a shell of its own. Only the services started for
// this shell's directory are its leftovers, whatever spelling of the directory they were given; another shell's
// live services, and a process that names no data directory, are left alone.
TEST(ReaperTest, OnlyTheServicesOfThisDataDirectoryAreSwept) {
  testkit::StandinTree tree;
  const auto program = tree.Install("tolm-gateway", "app");
  const std::filesystem::path data = DataDirOf(tree);
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(tree.root() / "other-data");
  std::filesystem::create_directory_symlink(data, tree.root() / "data-link");
  // A shell that is not the service's parent: the one that started it has ended.
  const std::string shell = "TOLM_PARENT_PID=" + std::to_string(::getpid());
  const std::string moved = (tree.root() / "moved-away").string();
  const struct {
    const char* name;
    std::string env;
    bool swept;
  } cases[] = {
      {"this directory", "TOLM_DATA_DIR='" + data.string() + "'", true},
      {"this directory through a link", "TOLM_DATA_DIR='" + (tree.root() / "data-link").string() + "'", true},
      {"this directory spelt with a dot", "TOLM_DATA_DIR='" + (data / ".").string() + "'", true},
      {"another shell's directory", "TOLM_DATA_DIR='" + (tree.root() / "other-data").string() + "'", false},
      {"no data directory", "", false},
      {"an empty data directory", "TOLM_DATA_DIR=", false},
      {"a directory moved away, its shell gone", "TOLM_DATA_DIR='" + moved + "' " + shell, true},
      {"a directory moved away, started by no shell", "TOLM_DATA_DIR='" + moved + "'", false},
      {"another shell's directory, its shell gone",
       "TOLM_DATA_DIR='" + (tree.root() / "other-data").string() + "' " + shell, false},
  };
  std::vector<uint32_t> pids;
  for (const auto& c : cases) pids.push_back(StandinTree::StartOrphan(program, c.env + " STANDIN_STOP=ignore STANDIN_ORPHANED=stay"));
  // The service of a running shell (this test) whose directory was moved away: that shell's, not a leftover.
  std::string program_text = program.string();
  std::string env_data = "TOLM_DATA_DIR=" + moved, env_shell = shell, env_stop = "STANDIN_STOP=ignore";
  char* argv[] = {program_text.data(), nullptr};
  char* envp[] = {env_data.data(), env_shell.data(), env_stop.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program_text.c_str(), nullptr, nullptr, argv, envp), 0);
  ASSERT_TRUE(testkit::Eventually([&] {
    return Runs(static_cast<uint32_t>(child), program) &&
           std::ranges::all_of(pids, [&](uint32_t p) { return Runs(p, program); });
  }));

  const auto reaped = sweep_leftover_sidecars({"tolm-daemon", "tolm-gateway"}, data.string(),
                                              {.dir = tree.root() / "app", .timings = {.grace = 300ms, .poll = 10ms}});
  std::set<uint32_t> reaped_pids;
  for (const auto& r : reaped) reaped_pids.insert(r.pid);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(reaped_pids.contains(pids[i]), cases[i].swept);
    if (cases[i].swept) {
      EXPECT_TRUE(testkit::Eventually([&] { return !platform::pid_is_alive(pids[i]); }));
    } else {
      EXPECT_TRUE(platform::pid_is_alive(pids[i]));
    }
  }
  EXPECT_FALSE(reaped_pids.contains(static_cast<uint32_t>(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(reaped.size(), 4u);
}

TEST(ReaperTest, LeftoverThatEndsWithinTheGraceIsNotKilled) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  const auto program = tree.Install("tolm-daemon");
  const uint32_t pid = StartOrphan(tree, program, "STANDIN_EXIT_AFTER_MS=200");
  ASSERT_TRUE(testkit::Eventually([&] { return Runs(pid, program); }));
  const auto reaped =
      sweep_leftover_sidecars({"tolm-daemon"}, DataDirOf(tree), {.dir = tree.root(), .timings = {.grace = 5s}});
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_FALSE(reaped[0].killed);
  EXPECT_EQ(logs.Texts(kReaper).back(),
            "tolm-shell: reaped pid " + std::to_string(pid) + " via self-exit within the grace — " + reaped[0].path);
}

TEST(ReaperTest, ExecutableReplacedOnDiskStillCountsAsItsPath) {
  testkit::StandinTree tree;
  const auto program = tree.Install("tolm-daemon");
  const uint32_t pid = StartOrphan(tree, program, "STANDIN_STOP=ignore");
  ASSERT_TRUE(testkit::Eventually([&] { return Runs(pid, program); }));
  // An update swaps the file: the running process's executable now reads "<path> (deleted)".
  std::filesystem::remove(program);
  tree.Install("tolm-daemon");
  const auto reaped =
      sweep_leftover_sidecars({"tolm-daemon"}, DataDirOf(tree), {.dir = tree.root(), .timings = {.grace = 0ms}});
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].pid, pid);
  EXPECT_TRUE(testkit::Eventually([&] { return !platform::pid_is_alive(pid); }));
}

TEST(ReaperTest, NothingLeftIsAnEmptyAnswerWithoutLogLines) {
  testkit::StandinTree tree;
  testkit::LogCapture logs;
  tree.Install("tolm-daemon");
  EXPECT_TRUE(sweep_leftover_sidecars({"tolm-daemon", "tolm-gateway"}, DataDirOf(tree), {.dir = tree.root()}).empty());
  EXPECT_TRUE(logs.Texts(kReaper).empty());
}

TEST(ReaperTest, HandleTakenAtListingNeverReachesALaterProcess) {
  testkit::StandinTree tree;
  const auto program = tree.Install("tolm-daemon");
  const uint32_t pid = StartOrphan(tree, program, "STANDIN_STOP=ignore");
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

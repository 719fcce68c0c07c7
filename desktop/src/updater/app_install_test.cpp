// Installing an update as a whole application folder, with real files and processes: the restart runs the new
// version's programs; a refused package, a failing step, a crash at any step or the clean-up of a good start at any
// step leaves one complete version that "current" names.
#include "desktop/src/updater/app_install.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/sqlite/test_temp_dir.h"
#include "testkit/desktop/app_package.h"
#include "testkit/eventually.h"
#include "testkit/read_file.h"
#include "testkit/subprocess.h"

namespace tolm::desktop::updater {
namespace {

namespace fs = std::filesystem;

// The new shell, started by the old one's restart, says which gateway lies beside it.
constexpr std::string_view kNewShell = "#!/bin/sh\necho \"new $(\"$(dirname \"$0\")/tolm-gateway\")\" >> \"$1\"\n";

class AppInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeOld();
    testkit::PointCurrent(root_, "0.7.1");
    Release();
  }

  // The installed 0.7.1, whose shell is the probe.
  void MakeOld() {
    old_ = testkit::MakeVersionFolder(root_, "0.7.1", {{"tolm-daemon", "#!/bin/sh\n"},
                                                       {"tolm-gateway", "#!/bin/sh\necho gateway 0.7.1\n"},
                                                       {"daemon-runtime/.keep", ""}});
    fs::copy_file(TOLM_UPDATE_PROBE, old_ / "tolm_desktop");
  }

  // The package of 0.8.0: its own shell and gateway, and a link between its files.
  void Release() {
    const auto made = testkit::MakeVersionFolder(dir_.File("release"), "0.8.0",
                                                 {{"tolm_desktop", std::string(kNewShell)},
                                                  {"tolm-daemon", "#!/bin/sh\n"},
                                                  {"tolm-gateway", "#!/bin/sh\necho gateway 0.8.0\n"}});
    fs::create_symlink("tolm-gateway", made / "gateway-link");
    package_ = testkit::PackFolder(made);
    release_ = testkit::Snapshot(made);
    std::ofstream(dir_.File("package"), std::ios::binary) << package_;
  }

  // The installed shell's install step, as arguments of the probe: `at` a step, it dies by SIGKILL before that step,
  // or stops itself there with `how` "stop".
  std::vector<std::string> ProbeArgs(int at = -1, const std::string& how = "") const {
    std::vector<std::string> args = {(root_ / "current" / "tolm_desktop").string(), log_.string(),
                                     dir_.File("package"), "0.8.0"};
    if (at >= 0) args.push_back(std::to_string(at));
    if (!how.empty()) args.push_back(how);
    return args;
  }
  int RunProbe(int crash_at = -1) {
    std::string cmd = "exec";
    for (const auto& a : ProbeArgs(crash_at)) cmd += " '" + a + "'";
    return std::system(cmd.c_str());
  }

  // Back to 0.7.1 installed alone, with `extra` folders beside it.
  void Reinstall(const std::vector<std::string>& extra = {}) {
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path() != old_) fs::remove_all(e.path());
    }
    for (const auto& v : extra) testkit::MakeVersionFolder(root_, v, {});
    testkit::PointCurrent(root_, "0.7.1");
  }

  // "current" names a complete version, "previous" (if there is one) a folder, and no staging or link being made
  // is left over.
  void ExpectConsistent(const std::string& when) const {
    const fs::path current = root_ / "current";
    ASSERT_TRUE(fs::is_directory(current)) << when;
    for (std::string_view program : kRequiredPrograms) {
      EXPECT_TRUE(fs::is_regular_file(current / program)) << when << ": " << program;
    }
    EXPECT_EQ(testkit::ReadFile(current / "version"), Current().substr(4) + "\n") << when;
    if (fs::is_symlink(fs::symlink_status(root_ / "previous"))) {
      EXPECT_TRUE(fs::is_directory(root_ / "previous")) << when;
    }
    for (const auto& e : fs::directory_iterator(root_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << when << ": " << e.path();
    }
  }

  std::string Log() const { return testkit::ReadFile(log_); }
  std::string Current() const { return fs::read_symlink(root_ / "current").string(); }

  base::sqlite::testing::TempDir dir_;
  fs::path root_ = dir_.File("tolm"), old_, log_ = dir_.File("log");
  std::string package_;
  std::map<std::string, std::string> release_;
};

TEST_F(AppInstall, TheRestartRunsTheNewVersionsGatewayAndTheOldOneStaysUntilAGoodStart) {
  const auto before = testkit::Snapshot(old_);
  const int status = RunProbe();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the old process ends with 0 once the new one is started
  ASSERT_TRUE(testkit::Eventually([&] { return Log().find("new ") != std::string::npos; })) << Log();
  EXPECT_EQ(Log(), "old\nnew gateway 0.8.0\n");
  EXPECT_EQ(Current(), "app-0.8.0");
  EXPECT_EQ(testkit::Snapshot(root_ / "app-0.8.0"), release_);
  EXPECT_EQ(fs::read_symlink(root_ / "previous"), "app-0.7.1");
  EXPECT_EQ(testkit::Snapshot(old_), before);

  // A good start of the old version changes nothing; one of the new version removes the old one.
  EXPECT_TRUE(ConfirmStart(old_).empty());
  EXPECT_EQ(ConfirmStart(root_ / "current"), std::vector<fs::path>{old_});
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root_ / "previous")));
  EXPECT_EQ(testkit::Snapshot(root_ / "current"), release_);
}

TEST_F(AppInstall, ACrashAtAnyStepLeavesOneCompleteVersionAndTheNextInstallWorks) {
  const auto before = testkit::Snapshot(old_);
  for (int step = 0; step <= static_cast<int>(InstallStep::SyncCurrent); ++step) {
    testkit::PointCurrent(root_, "0.7.1");
    const int status = RunProbe(step);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    const bool swapped = step > static_cast<int>(InstallStep::LinkCurrent);
    EXPECT_EQ(Current(), swapped ? "app-0.8.0" : "app-0.7.1") << step;
    EXPECT_EQ(testkit::Snapshot(root_ / "current"), swapped ? release_ : before) << step;
    EXPECT_EQ(testkit::Snapshot(old_), before) << step;
  }
  // What the crashes left is cleared by the next install.
  testkit::PointCurrent(root_, "0.7.1");
  ASSERT_TRUE(InstallAppFolder(old_, "0.8.0", package_));
  EXPECT_EQ(testkit::Snapshot(root_ / "current"), release_);
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(AppInstall, RefusedPackagesAndFailingStepsLeaveTheInstalledFolderAsItWas) {
  using testkit::TarMember;
  const TarMember shell{.name = "tolm_desktop", .content = "#!/bin/sh\n"};
  const TarMember daemon{.name = "tolm-daemon", .content = "#!/bin/sh\n"};
  const TarMember gateway{.name = "tolm-gateway", .content = "#!/bin/sh\n"};
  const TarMember version{.name = "version", .content = "0.8.0\n", .mode = 0644};
  auto with = [&](std::vector<TarMember> extra) {
    std::vector<TarMember> all = {shell, daemon, gateway, version};
    all.insert(all.end(), extra.begin(), extra.end());
    return testkit::Gzip(testkit::UstarBytes(all));
  };
  std::string bad_sum = testkit::UstarBytes({shell, daemon, gateway});
  bad_sum[0] = 'X';
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"truncated", package_.substr(0, package_.size() / 2), "the archive is truncated"},
      {"not gzip", std::string(64, 'x'), "the compressed stream is damaged"},
      {"checksum", testkit::Gzip(bad_sum), "a header whose checksum does not match"},
      {"absolute path", with({{.name = "/tmp/x"}}), "entry \"/tmp/x\": an absolute path"},
      {"climbs out", with({{.name = "daemon-runtime/../../x"}}), "a \"..\" component"},
      {"absolute link", with({{.name = "l", .type = '2', .link = "/etc"}}), "a link that leads out of the folder"},
      {"link up", with({{.name = "l", .type = '2', .link = "a/../../etc"}}), "a link that leads out of the folder"},
      {"through a link", with({{.name = "d", .type = '2', .link = "daemon-runtime"}, {.name = "d/x"}}),
       "entry \"d/x\": passes through a link"},
      {"device", with({{.name = "null", .type = '3'}}), "entry \"null\": a device file"},
      {"fifo", with({{.name = "pipe", .type = '6'}}), "entry \"pipe\": a FIFO"},
      {"hard link", with({{.name = "h", .type = '1', .link = "tolm_desktop"}}), "entry \"h\": a hard link"},
      {"named twice", with({gateway}), "entry \"tolm-gateway\": named twice"},
      {"no gateway", testkit::Gzip(testkit::UstarBytes({shell, daemon})),
       "the package has no program \"tolm-gateway\""},
      {"gateway not executable",
       testkit::Gzip(testkit::UstarBytes({shell, daemon, {.name = "tolm-gateway", .mode = 0644}})),
       "the package has no program \"tolm-gateway\""},
      {"no version record", testkit::Gzip(testkit::UstarBytes({shell, daemon, gateway})),
       "the package has no version record \"version\""},
      {"version record is a link",
       testkit::Gzip(testkit::UstarBytes({shell, daemon, gateway, {.name = "version", .type = '2', .link = "x"}})),
       "the package has no version record \"version\""},
      // A signed package of an older version, offered again under a newer manifest.
      {"older version", testkit::Gzip(testkit::UstarBytes({shell, daemon, gateway, {.name = "version",
                                                                                   .content = "0.7.0\n"}})),
       "the package holds version \"0.7.0\", not the \"0.8.0\" that the manifest offers"},
  };
  fs::create_directory_symlink("app-0.7.0", root_ / "previous");  // an earlier update, still unconfirmed
  const auto before = testkit::Snapshot(root_);
  for (const Case& c : cases) {
    auto got = InstallAppFolder(old_, "0.8.0", c.archive);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << c.name << ": " << got.error().Text();
    EXPECT_EQ(testkit::Snapshot(root_), before) << c.name;
  }
}

TEST_F(AppInstall, AFailureBeforeTheSwapUndoesTheInstallAndOneAfterItRollsForward) {
  for (int at = 0; at <= static_cast<int>(InstallStep::SyncCurrent); ++at) {
    const auto step = static_cast<InstallStep>(at);
    const std::string when = "failing at step " + std::to_string(at);
    Reinstall({"0.7.0"});
    fs::create_directory_symlink("app-0.7.0", root_ / "previous");  // an earlier update, still unconfirmed
    const auto before = testkit::Snapshot(root_), old_before = testkit::Snapshot(old_);
    auto got = InstallAppFolder(old_, "0.8.0", package_, [&](InstallStep s) -> base::Status {
      if (s == step) return base::Fail(base::Error::New("injected"));
      return base::Ok();
    });
    ExpectConsistent(when);
    if (step == InstallStep::SyncCurrent) {
      // "current" names the new version already: the install stands, and so does everything it names.
      EXPECT_TRUE(got) << when;
      EXPECT_EQ(Current(), "app-0.8.0") << when;
      EXPECT_EQ(testkit::Snapshot(root_ / "current"), release_) << when;
      EXPECT_EQ(fs::read_symlink(root_ / "previous"), "app-0.7.1") << when;
      EXPECT_EQ(testkit::Snapshot(old_), old_before) << when;
    } else {
      ASSERT_FALSE(got) << when;
      EXPECT_EQ(got.error().Text(), "injected") << when;
      EXPECT_EQ(testkit::Snapshot(root_), before) << when;
    }
  }
}

TEST_F(AppInstall, AGoodStartsCleanUpAtAnyStepOfAnInstallLeavesWhatTheInstallMakes) {
  for (int at = 0; at <= static_cast<int>(InstallStep::SyncCurrent); ++at) {
    const auto step = static_cast<InstallStep>(at);
    const std::string when = "clean-up at step " + std::to_string(at);
    Reinstall({"0.6.0"});
    std::optional<std::vector<fs::path>> removed;
    auto got = InstallAppFolder(old_, "0.8.0", package_, [&](InstallStep s) -> base::Status {
      if (s == step) removed = ConfirmStart(old_);
      return base::Ok();
    });
    ASSERT_TRUE(got) << when << ": " << got.error().Text();
    ASSERT_TRUE(removed) << when;
    EXPECT_EQ(*removed, std::vector<fs::path>{}) << when;
    ExpectConsistent(when);
    EXPECT_EQ(Current(), "app-0.8.0") << when;
    EXPECT_EQ(testkit::Snapshot(root_ / "current"), release_) << when;
    EXPECT_EQ(fs::read_symlink(root_ / "previous"), "app-0.7.1") << when;

    // A clean-up of the old version that comes later finds it is no longer the current one; the new version's good
    // start removes the rest.
    EXPECT_EQ(ConfirmStart(old_), std::vector<fs::path>{}) << when;
    auto gone = ConfirmStart(root_ / "current");
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<fs::path>{root_ / "app-0.6.0", old_})) << when;
    ExpectConsistent(when);
    MakeOld();
  }
}

// The state letter of a process ('T' once it has stopped itself).
char ProcessState(pid_t pid) {
  const std::string stat = testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(") ");
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

TEST_F(AppInstall, TheCleanUpWaitsForAnInstallInAnotherProcessStoppedAtAnyStep) {
  for (int at = 0; at <= static_cast<int>(InstallStep::SyncCurrent); ++at) {
    const std::string when = "install stopped at step " + std::to_string(at);
    Reinstall({"0.6.0"});
    fs::remove(log_);
    testkit::Subprocess probe(ProbeArgs(at, "stop"));
    ASSERT_TRUE(testkit::Eventually([&] { return ProcessState(probe.pid()) == 'T'; })) << when;
    EXPECT_EQ(ConfirmStart(old_), std::vector<fs::path>{}) << when;
    probe.Kill(SIGCONT);
    EXPECT_EQ(probe.Wait(), 0) << when << ": " << Log();
    ASSERT_TRUE(testkit::Eventually([&] { return Log().find("new ") != std::string::npos; })) << when << Log();
    ExpectConsistent(when);
    EXPECT_EQ(Current(), "app-0.8.0") << when;
    EXPECT_EQ(testkit::Snapshot(root_ / "current"), release_) << when;
    EXPECT_TRUE(fs::is_directory(root_ / "app-0.6.0")) << when;  // left for the new version's good start
  }
}

TEST_F(AppInstall, OnlyTheCurrentVersionOfALayoutInstalls) {
  testkit::PointCurrent(root_, "0.6.0");  // the running folder is not the one that starts
  auto got = InstallAppFolder(old_, "0.8.0", package_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("is not the current version of an installed application"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "app-0.8.0"));
}

}  // namespace
}  // namespace tolm::desktop::updater

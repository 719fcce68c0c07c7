// scripts/with-desktop-session runs a command in a throw-away desktop session. Whatever the command's outcome, its
// exit code is the script's and the session's HOME is gone afterwards; a signal to the script ends the session at once.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/test_temp_dir.h"
#include "testkit/eventually.h"
#include "testkit/subprocess.h"

namespace tolm::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(TOLM_DESKTOP_SOURCE_DIR).parent_path() / "scripts" / "with-desktop-session";

TEST(WithDesktopSession, TheThrowAwayHomeGoesWhenTheCommandEnds) {
  struct Case {
    const char* then;  // what the command does after it printed its HOME
    int code;
  } cases[] = {{"true", 0}, {"exit 3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then);
    base::sqlite::testing::TempDir tmp;
    const fs::path dir = fs::path(tmp.File("")).parent_path();
    const std::string cmd = "TMPDIR='" + dir.string() + "' '" + kScript.string() + "' sh -c 'echo \"$HOME\"; " +
                            c.then + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    ASSERT_FALSE(out.empty());
    const fs::path home = out.substr(0, out.find('\n'));
    EXPECT_EQ(home.parent_path(), dir) << home;
    EXPECT_TRUE(home.filename().string().starts_with("desktop-session.")) << home;
    EXPECT_FALSE(fs::exists(home)) << home;
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

// Whether a process runs: it exists and has not ended (an ended one waits as a zombie until it is reaped).
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// A hang-up or a termination sent to the script alone, or a termination sent to its whole process group (as a
// terminal or a test runner sends it), while its command runs on: the command ends, the script ends with the
// signal's code, and nothing of the session is left in the temporary folder, the HOME and the display's
// authority file included, without waiting for the command to end by itself.
TEST(WithDesktopSession, ASignalToTheScriptEndsTheSessionAndItsCommandAtOnce) {
  const struct {
    const char* name;
    int signal;
    bool to_group;
    int code;
  } cases[] = {
      {"TERM to the script", SIGTERM, false, 143},
      {"HUP to the script", SIGHUP, false, 129},
      {"TERM to its group", SIGTERM, true, 143},
      // No trap sees it: what ends the session is the session's own first process, told by the kernel.
      {"KILL to the script", SIGKILL, false, 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::sqlite::testing::TempDir tmp;
    const fs::path dir = fs::path(tmp.File("")).parent_path();
    // setsid makes the script the leader of a group of its own, which the group's signal reaches; its session
    // runs in another group.
    testkit::Subprocess script({"/usr/bin/setsid", "/usr/bin/env", "TMPDIR=" + dir.string(), kScript.string(), "sh",
                                "-c", "echo \"$HOME $$\"; exec sleep 600"});
    const auto line = script.ReadLine();
    ASSERT_TRUE(line.has_value());
    std::istringstream words(*line);
    fs::path home;
    pid_t command = 0;
    words >> home >> command;
    ASSERT_GT(command, 0) << *line;
    ASSERT_TRUE(fs::exists(home)) << home;
    if (c.to_group) {
      ::kill(-script.pid(), c.signal);
    } else {
      script.Kill(c.signal);
    }
    EXPECT_EQ(script.Wait(std::chrono::seconds(10)), c.code);
    EXPECT_TRUE(testkit::Eventually([&] { return !Runs(command); }));
    EXPECT_TRUE(testkit::Eventually([&] { return !fs::exists(home); })) << home;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    if (Runs(command)) ::kill(command, SIGKILL);  // the session of a script that failed this test
  }
}

// A SIGKILL to the script at the moment its HOME has just appeared, while the session is still being made: no trap
// sees it, yet the HOME goes, whichever of the session's processes had started. Several rounds, since the moment
// falls at another step of the start-up each time.
TEST(WithDesktopSession, AKillAsSoonAsTheHomeAppearsLeavesNoHome) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    base::sqlite::testing::TempDir tmp;
    const fs::path dir = fs::path(tmp.File("")).parent_path();
    testkit::Subprocess script({"/usr/bin/env", "TMPDIR=" + dir.string(), kScript.string(), "sleep", "600"});
    // As close to the moment the folder is made as this process can see it: asked without pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::is_empty(dir) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(fs::is_empty(dir));
    script.Kill(SIGKILL);
    EXPECT_EQ(script.Wait(std::chrono::seconds(10)), 137);
    EXPECT_TRUE(testkit::Eventually([&] { return fs::is_empty(dir); }));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  }
}

// A termination while the session is still being made, at the moment its first process has not yet made a session
// of its own, and at the moment it has but started nothing in it: what was started ends, and the script waits for
// it before it ends itself. Each program of the session is taken over by a stand-in that says its pid and waits.
TEST(WithDesktopSession, ASignalWhileTheSessionIsBeingMadeEndsWhatItStarted) {
  for (const char* step : {"setsid", "dbus-run-session"}) {
    SCOPED_TRACE(step);
    base::sqlite::testing::TempDir tmp;
    const fs::path dir = fs::path(tmp.File("")).parent_path();
    base::sqlite::testing::TempDir shims;
    const fs::path shim = shims.File(step);
    const fs::path pid_file = shim.string() + ".pid";
    {
      std::ofstream out(shim);
      out << "#!/bin/sh\necho $$ > \"$0.new\" && mv \"$0.new\" \"$0.pid\"\nexec sleep 600\n";
    }
    fs::permissions(shim, fs::perms::owner_all);
    testkit::Subprocess script({"/usr/bin/env", "TMPDIR=" + dir.string(),
                                "PATH=" + shim.parent_path().string() + ":" + std::getenv("PATH"), kScript.string(),
                                "true"});
    pid_t stand_in = 0;
    ASSERT_TRUE(testkit::Eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> stand_in);
    }));
    script.Kill(SIGTERM);
    EXPECT_EQ(script.Wait(std::chrono::seconds(10)), 143);
    EXPECT_FALSE(Runs(stand_in));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    if (Runs(stand_in)) ::kill(stand_in, SIGKILL);  // left behind by a script that failed this test
  }
}

}  // namespace
}  // namespace tolm::desktop

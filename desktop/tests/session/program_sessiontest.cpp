// The tolm_desktop program itself, installed in a folder with stand-in services beside it: its windows on the X
// display, its log files, the stop of its services at exit, the sweep of a previous run's services, and the guard
// that keeps a second shell away from the first one's services while the links it was started with reach the first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "desktop/src/platform/unique_fd.h"
#include "desktop/src/shell_env/link_handoff.h"
#include "desktop/tests/session/shell_process.h"
#include "desktop/tests/session/x_windows.h"
#include "testkit/desktop/page_eval.h"
#include "testkit/read_file.h"
#include "testkit/free_port.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"

namespace tolm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::FreePort;

std::string Read(const fs::path& p) { return testkit::ReadFile(p); }

// True while the process has `file` open.
bool HasOpen(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (fs::read_symlink(it->path(), e) == file) return true;
  }
  return false;
}

long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class ProgramSession : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Install("tolm-daemon");
    tree_.Install("tolm-gateway");
    fs::create_directories(tree_.root() / "daemon-runtime");
    fs::copy_file(TOLM_DESKTOP_PATH, exe_);
  }
  fs::path Data() const { return xdg_ / "app.tolm.desktop" / "data"; }
  std::string ShellLog() const { return Read(Data() / "logs" / "shell.log"); }
  bool LogHas(std::string_view text, std::chrono::milliseconds bound = 30s) const {
    return testkit::EventuallyWithin(bound, [&] { return ShellLog().find(text) != std::string::npos; });
  }
  std::set<pid_t> Services() const { return ServicesOf(tree_.root()); }

  testkit::StandinTree tree_;
  fs::path exe_ = tree_.root() / "tolm_desktop";
  fs::path xdg_ = tree_.root() / "xdg";
};

TEST_F(ProgramSession, AGoodBootShowsTheConsoleKeepsItsLogsAndStopsTheServicesAtExit) {
  Shell shell(exe_, xdg_);
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  EXPECT_TRUE(testkit::EventuallyWithin(10s, [] { return ViewableTitles().contains("Tolm"); }));
  EXPECT_FALSE(ViewableTitles().contains("Tolm — boot failed"));

  std::set<std::string> logs;
  for (const auto& e : fs::directory_iterator(Data() / "logs")) logs.insert(e.path().filename().string());
  EXPECT_TRUE(logs.contains("shell.log"));
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& n) { return n.starts_with("tolm-daemon-"); }), 1);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& n) { return n.starts_with("tolm-gateway-"); }), 1);
  EXPECT_TRUE(fs::exists(xdg_ / "app.tolm.desktop" / "logs" / "Tolm.log"));
  EXPECT_EQ(fs::status(Data()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Services().size(), 2u);

  // A second shell on the same data leaves, and the first one's services stay. The first one's log is its own: the
  // second one says why it leaves on its standard output.
  const auto before = Services();
  Shell second(exe_, xdg_);
  ASSERT_TRUE(second.Exited(15s));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_EQ(Services(), before);
  EXPECT_NE(second.Output().find("another Tolm shell is already running"), std::string::npos) << second.Output();
  EXPECT_EQ(ShellLog().find("another Tolm shell is already running"), std::string::npos) << ShellLog();

  // The end of the session ends the run loop; the exit hook stops the services within its grace.
  shell.Signal(SIGTERM);
  ASSERT_TRUE(shell.Exited(10s));
  EXPECT_EQ(shell.ExitCode(), 0);
  EXPECT_TRUE(Services().empty());
  EXPECT_NE(ShellLog().find("tolm-shell: shutting down"), std::string::npos);
  // A quit is no failure: supervision ended before the services were asked to stop.
  EXPECT_EQ(ShellLog().find("boot failed"), std::string::npos) << ShellLog();
  EXPECT_EQ(ShellLog().find("supervision state changed"), std::string::npos) << ShellLog();
}

TEST_F(ProgramSession, ALinkOpenedWhileAShellRunsReachesItAndTheSecondStartLeavesItsServicesAlone) {
  Shell first(exe_, xdg_);
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  const auto before = Services();
  ASSERT_EQ(before.size(), 2u);

  const auto start = std::chrono::steady_clock::now();
  Shell second(exe_, xdg_, {}, FreePort(), {"tolm://open?chat=42"});
  EXPECT_TRUE(LogHas("received 1 link(s) from another start")) << ShellLog();
  const long long arrived = MillisSince(start);
  ASSERT_TRUE(second.Exited(30s));
  std::printf("link hand-off: the running shell had the link %lld ms after the second start began; that start ended "
              "after %lld ms\n", arrived, MillisSince(start));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_NE(second.Output().find("handed 1 link(s) to the running shell"), std::string::npos) << second.Output();
  EXPECT_EQ(ShellLog().find("handed 1 link(s)"), std::string::npos) << ShellLog();
  EXPECT_EQ(Services(), before);
  EXPECT_FALSE(first.Exited(0ms));
}

// The test plays the running shell: it holds the data directory's lock and, in the second case, owns the folder's
// name.
TEST_F(ProgramSession, ASecondStartHandsItsLinksOverUnchangedOrSaysWhyNot) {
  fs::create_directories(Data());
  const fs::path lock_file = Data() / "shell.lock";
  const platform::UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const std::string link = "tolm://open/chat?id=42&name=J%C3%BAlia#top";
  {
    Shell second(exe_, xdg_, {}, FreePort(), {"--flag", link, "https://example.com/"});
    ASSERT_TRUE(second.Exited(30s));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_NE(second.Output().find(
                  "could not hand 1 link(s) to the running shell: no running shell owns app.tolm.desktop"),
              std::string::npos)
        << second.Output();
  }
  std::vector<std::vector<std::string>> received;
  const std::string bus_name = shell_env::link_bus_name("app.tolm.desktop", Data());
  auto receiver = shell_env::LinkReceiver::Claim(bus_name, [&](std::vector<std::string> links) {
    received.push_back(std::move(links));
  });
  ASSERT_TRUE(receiver) << receiver.error().Text();
  // A running shell answers at once: the second start hands its links over before it waits for the data directory,
  // which it never even opens.
  const auto start = std::chrono::steady_clock::now();
  Shell second(exe_, xdg_, {}, FreePort(), {"--flag", link, "https://example.com/"});
  bool waited = false;
  ASSERT_TRUE(testkit::PumpUntil([&] { return !received.empty() || (waited = HasOpen(second.pid(), lock_file)); },
                                 15s));
  EXPECT_FALSE(waited) << "the second start waited for the data directory before it handed its links over";
  ASSERT_TRUE(testkit::PumpUntil([&] { return !received.empty(); }, 15s));
  std::printf("link hand-off: the running shell had the link %lld ms after the second start began\n",
              MillisSince(start));
  EXPECT_EQ(received, std::vector<std::vector<std::string>>{{link}});
  ASSERT_TRUE(second.Exited(30s));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_TRUE(Services().empty());  // it started nothing
  EXPECT_FALSE(fs::exists(Data() / "logs" / "shell.log"));  // and wrote into no log of the running shell's
}

// A link start finds the shell of its folder hung: it owns the name and the lock and answers nothing. When that shell
// is killed the start, whose links nobody took, waits for the data directory and becomes the shell.
TEST_F(ProgramSession, AStartWhoseLinksNoShellTakesBecomesTheShellOnceTheEndingOneIsGone) {
  auto ending = std::make_unique<Shell>(exe_, xdg_);
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  ending->Signal(SIGSTOP);  // as busy as a shell inside its restart: it owns the name and the lock, and answers nothing
  Shell successor(exe_, xdg_, {}, FreePort(), {"tolm://open?chat=42"});
  ending->Signal(SIGKILL);
  ASSERT_TRUE(ending->Exited(5s));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    const std::string log = ShellLog();
    return log.find("supervision armed") != log.rfind("supervision armed");  // armed twice: once per run
  })) << ShellLog() << successor.Output();
  EXPECT_EQ(successor.Output().find("handed"), std::string::npos) << successor.Output();
  EXPECT_FALSE(successor.Exited(0ms));
  EXPECT_EQ(Services().size(), 2u);
}

// When the one-shell lock cannot even be opened nobody can tell whether another shell runs: the shell says what
// failed, with the file and the error, starts no service and shows its boot-error splash.
TEST_F(ProgramSession, ALockThatCannotBeOpenedIsReportedAsWhatItIs) {
  const fs::path lock_file = Data() / "shell.lock";
  fs::create_directories(lock_file);  // a folder in its place: opening it for writing fails
  Shell shell(exe_, xdg_);
  EXPECT_TRUE(testkit::EventuallyWithin(30s, [] { return ViewableTitles().contains("Tolm — boot failed"); }))
      << shell.Output();
  const std::string out = shell.Output();
  EXPECT_NE(out.find("cannot open the one-shell lock " + lock_file.string() + ": Is a directory"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("another Tolm shell is already running"), std::string::npos) << out;
  EXPECT_FALSE(ViewableTitles().contains("Tolm"));
  EXPECT_TRUE(Services().empty());
  EXPECT_FALSE(fs::exists(Data() / "logs" / "shell.log"));
  shell.Signal(SIGTERM);
  ASSERT_TRUE(shell.Exited(10s));
  EXPECT_EQ(shell.ExitCode(), 0);
}

// The first start after an update runs from the new version's folder; a hung service of the version it replaced
// still runs from the old one and is swept all the same.
TEST_F(ProgramSession, TheFirstStartAfterAnUpdateSweepsTheServicesOfTheVersionItReplaced) {
  const fs::path root = tree_.root() / "install";
  const auto old_gateway = tree_.Install("tolm-gateway", "install/app-0.7.0");
  tree_.Install("tolm-daemon", "install/app-0.8.0");
  tree_.Install("tolm-gateway", "install/app-0.8.0");
  fs::create_directories(root / "app-0.8.0" / "daemon-runtime");
  fs::copy_file(TOLM_DESKTOP_PATH, root / "app-0.8.0" / "tolm_desktop");
  fs::create_directory_symlink("app-0.8.0", root / "current");
  fs::create_directory_symlink("app-0.7.0", root / "previous");
  const pid_t hung = static_cast<pid_t>(
      testkit::StandinTree::StartOrphan(old_gateway, "TOLM_DATA_DIR='" + Data().string() + "' STANDIN_STOP=ignore"));
  ASSERT_GT(hung, 0);
  ASSERT_TRUE(testkit::Eventually([&] { return ServicesOf(root / "app-0.7.0").contains(hung); }));

  Shell shell(root / "current" / "tolm_desktop", xdg_);
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  EXPECT_NE(ShellLog().find("tolm-shell: reaped pid " + std::to_string(hung) + " via TerminateProcess — " +
                            old_gateway.string()),
            std::string::npos)
      << ShellLog();
  EXPECT_FALSE(ServicesOf(root / "app-0.7.0").contains(hung));
  EXPECT_EQ(ServicesOf(root / "app-0.8.0").size(), 2u);
  shell.Signal(SIGTERM);
  ASSERT_TRUE(shell.Exited(10s));
}

TEST_F(ProgramSession, TheNextStartSweepsTheServicesOfAShellThatDied) {
  // Its services outlive it, as hung ones would: healthy ones leave by themselves once their shell is gone.
  auto first = std::make_unique<Shell>(exe_, xdg_, std::vector<std::string>{"STANDIN_ORPHANED=stay"});
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  const auto old = Services();
  ASSERT_EQ(old.size(), 2u);
  first->Signal(SIGKILL);  // no exit hook: its services are left behind
  ASSERT_TRUE(first->Exited(5s));
  EXPECT_EQ(Services(), old);

  Shell second(exe_, xdg_);
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    const std::string log = ShellLog();
    return log.find("supervision armed") != log.rfind("supervision armed");  // armed twice: once per run
  })) << ShellLog();
  const auto now = Services();
  EXPECT_EQ(now.size(), 2u);
  for (pid_t p : old) EXPECT_FALSE(now.contains(p)) << p;
}

// A shell killed outright leaves its services behind; the next start on the same data folder sweeps them, whatever
// path reached the folder on either start, and after the folder was renamed or replaced in between.
struct LeftoverCase {
  const char* what;
  const char* first;   // the first start's XDG_DATA_HOME, under the tree
  const char* second;  // the next start's
  void (*between)(const fs::path& root);
};

void SweepsTheLeftoversOf(const LeftoverCase& c, const testkit::StandinTree& tree, const fs::path& exe) {
  SCOPED_TRACE(c.what);
  const fs::path root = tree.root();
  fs::create_directories(root / "xdg");
  if (!fs::exists(root / "xdg-link")) fs::create_directory_symlink(root / "xdg", root / "xdg-link");
  auto first = std::make_unique<Shell>(exe, root / c.first, std::vector<std::string>{"STANDIN_ORPHANED=stay"});
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return first->Output().find("supervision armed") != std::string::npos; }))
      << first->Output();
  const auto old = ServicesOf(root);
  ASSERT_EQ(old.size(), 2u);
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Exited(5s));
  c.between(root);

  // Its standard output has all its lines: the log file of the first start may be the same file.
  Shell second(exe, root / c.second);
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return second.Output().find("supervision armed") != std::string::npos; }))
      << second.Output();
  const std::string log = second.Output();
  const auto now = ServicesOf(root);
  for (pid_t p : old) {
    EXPECT_FALSE(now.contains(p)) << p << "\n" << log;
    EXPECT_NE(log.find("tolm-shell: reaped pid " + std::to_string(p) + " via"), std::string::npos) << p;
  }
  for (pid_t p : now) {
    if (old.contains(p)) ::kill(p, SIGKILL);
  }
  second.Signal(SIGTERM);
  EXPECT_TRUE(second.Exited(10s));
  tree.StopAll();
  std::error_code ec;
  for (const char* d : {"xdg", "xdg-moved", "xdg-link"}) fs::remove_all(root / d, ec);
}

TEST_F(ProgramSession, TheNextStartSweepsADeadShellsServicesWhateverPathReachesTheFolder) {
  const LeftoverCase cases[] = {
      {"the same path", "xdg", "xdg", [](const fs::path&) {}},
      {"a linked path on the next start", "xdg", "xdg-link", [](const fs::path&) {}},
      {"a linked path on the first start", "xdg-link", "xdg", [](const fs::path&) {}},
      {"the folder replaced by a new one",  "xdg", "xdg",
       [](const fs::path& root) {
         const fs::path data = root / "xdg" / "app.tolm.desktop" / "data";
         fs::rename(data, root / "xdg" / "app.tolm.desktop" / "data-old");
         fs::create_directories(data);
       }},
  };
  for (const auto& c : cases) SweepsTheLeftoversOf(c, tree_, exe_);
}

// The path that the first start was given reaches the folder no more: the link it went through is gone, or the
// folder was renamed. Its services still hold the folder.
TEST_F(ProgramSession, TheNextStartSweepsADeadShellsServicesAfterTheFolderMoved) {
  const LeftoverCase cases[] = {
      {"the folder renamed", "xdg", "xdg-moved",
       [](const fs::path& root) { fs::rename(root / "xdg", root / "xdg-moved"); }},
      {"the first start's link removed", "xdg-link", "xdg",
       [](const fs::path& root) { fs::remove(root / "xdg-link"); }},
  };
  for (const auto& c : cases) SweepsTheLeftoversOf(c, tree_, exe_);
}

TEST_F(ProgramSession, TheServicesOfAShellThatDiedLeaveByThemselves) {
  Shell shell(exe_, xdg_);
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  ASSERT_EQ(Services().size(), 2u);
  shell.Signal(SIGKILL);  // no exit hook: only the services' own watch of their shell can end them
  ASSERT_TRUE(shell.Exited(5s));
  EXPECT_TRUE(testkit::EventuallyWithin(10s, [&] { return Services().empty(); }));
}

// The console's own lines reach the shell's log files through the shell's one facility, at the levels of the page's
// calls: its warning that the cloud session cannot be read without a Secret Service (here without any session bus),
// and its debug line once it is ready.
TEST_F(ProgramSession, TheConsolesLogLinesReachTheShellsLogFiles) {
  Shell shell(exe_, xdg_, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tree_.root() / "no-bus").string()});
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  EXPECT_TRUE(LogHas("[webview] [warning] [webview:main] cloud session: ")) << ShellLog();
  EXPECT_TRUE(LogHas("[webview] [debug] [webview:main] console ready, local API at http://127.0.0.1:")) << ShellLog();
  const std::string product_log = Read(xdg_ / "app.tolm.desktop" / "logs" / "Tolm.log");
  EXPECT_NE(product_log.find("[webview] [debug] [webview:main] console ready"), std::string::npos) << product_log;
  shell.Signal(SIGTERM);
  ASSERT_TRUE(shell.Exited(10s));
}

TEST_F(ProgramSession, AFailingServiceShowsTheBootFailedWindow) {
  // Another program listens on the gateway's port: its start fails at once.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t taken = ntohs(addr.sin_port);

  Shell shell(exe_, xdg_, {}, taken);
  ASSERT_TRUE(LogHas("boot failed for 1 sidecar(s): tolm-gateway")) << ShellLog();
  EXPECT_TRUE(testkit::EventuallyWithin(10s, [] { return ViewableTitles().contains("Tolm — boot failed"); }));
  EXPECT_FALSE(ViewableTitles().contains("Tolm"));
  EXPECT_NE(ShellLog().find("[tolm-gateway] port :" + std::to_string(taken) + " is already taken by another process"),
            std::string::npos)
      << ShellLog();
  ::close(holder);
}

}  // namespace
}  // namespace tolm::desktop

// Links reach the shell of their own data folder: also while that shell is still starting, never the shell of
// another folder, and never handed away by a shell's own relaunch. Real programs in one desktop session.
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "desktop/framework/own_process.h"
#include "desktop/src/shell_env/link_handoff.h"
#include "desktop/src/shell_env/single_instance.h"
#include "desktop/tests/session/shell_process.h"
#include "testkit/bind_mount.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"
#include "testkit/free_port.h"
#include "testkit/read_file.h"

namespace tolm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::FreePort;

// One install folder with its stand-in services and its own user data folder. Each data folder gets an install
// folder of its own, so that one shell's start-up sweep never meets the other's services.
struct Install {
  Install() {
    tree.Install("tolm-daemon");
    tree.Install("tolm-gateway");
    fs::create_directories(tree.root() / "daemon-runtime");
    fs::copy_file(TOLM_DESKTOP_PATH, exe);
  }
  fs::path Data() const { return xdg / "app.tolm.desktop" / "data"; }
  std::string Log() const { return testkit::ReadFile(Data() / "logs" / "shell.log"); }
  size_t Count(std::string_view text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool LogHas(std::string_view text, std::chrono::milliseconds bound = 30s) const {
    return testkit::EventuallyWithin(bound, [&] { return Log().find(text) != std::string::npos; });
  }
  std::unique_ptr<Shell> Start(std::vector<std::string> args = {}, std::vector<std::string> env = {}) const {
    return std::make_unique<Shell>(exe, xdg, std::move(env), FreePort(), std::move(args));
  }

  testkit::StandinTree tree;
  fs::path exe = tree.root() / "tolm_desktop";
  fs::path xdg = tree.root() / "xdg";
};

constexpr std::string_view kReceived = "received 1 link(s) from another start";
constexpr std::string_view kArmed = "supervision armed for 2 sidecar(s)";

// The desktop opens a link while the program is starting: two starts a moment apart. One of them becomes the shell;
// the other finds it at any point of its start-up. The link is never lost: it is handed to the shell, or its own
// start became the shell.
TEST(LinkSession, ALinkOpenedWhileTheFirstShellStartsReachesIt) {
  // How long after the first start the link's start begins: the scenario itself, not a wait for a state.
  for (const auto delay : {0ms, 50ms, 100ms, 300ms}) {
    SCOPED_TRACE("link start " + std::to_string(delay.count()) + " ms after the first");
    Install install;
    auto first = install.Start();
    std::this_thread::sleep_for(delay);
    auto link = install.Start({"tolm://open?chat=42"});
    ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return first->Exited(0ms) || link->Exited(0ms); }))
        << link->Output() << install.Log();
    Shell* shell = first.get();
    if (link->Exited(0ms)) {
      EXPECT_EQ(link->ExitCode(), 0);
      EXPECT_NE(link->Output().find("handed 1 link(s) to the running shell"), std::string::npos) << link->Output();
      EXPECT_TRUE(install.LogHas(kReceived)) << install.Log();
    } else {
      // The link's start took the folder first: it is the shell, with its link, and the other start left.
      std::printf("the link's start became the shell (%lld ms)\n", static_cast<long long>(delay.count()));
      shell = link.get();
      EXPECT_EQ(first->ExitCode(), 0);
      EXPECT_NE(first->Output().find("another Tolm shell is already running"), std::string::npos) << first->Output();
      EXPECT_EQ(link->Output().find("handed"), std::string::npos) << link->Output();
      EXPECT_EQ(link->Output().find("could not hand"), std::string::npos) << link->Output();
    }
    ASSERT_TRUE(install.LogHas(kArmed)) << install.Log();
    EXPECT_EQ(install.Count(kArmed), 1u) << install.Log();
    EXPECT_FALSE(shell->Exited(0ms));
    shell->Signal(SIGTERM);
    ASSERT_TRUE(shell->Exited(15s));
    EXPECT_TRUE(ServicesOf(install.tree.root()).empty());
  }
}

// Two data folders, each with its shell: a link goes to the shell of its own folder and to no other, whether that
// shell was started by a link or not, and whichever shell started last.
TEST(LinkSession, ALinkGoesToTheShellOfItsOwnDataFolderOnly) {
  Install a;
  Install b;
  auto shell_a = a.Start();
  ASSERT_TRUE(a.LogHas(kArmed)) << a.Log();

  // A link start on folder B while A runs: no shell runs on B, so it becomes B's shell; A never sees its link.
  auto shell_b = b.Start({"tolm://open?profile=b"});
  ASSERT_TRUE(b.LogHas(kArmed)) << b.Log() << shell_b->Output();
  EXPECT_EQ(shell_b->Output().find("handed"), std::string::npos) << shell_b->Output();
  EXPECT_FALSE(shell_b->Exited(0ms));
  EXPECT_EQ(a.Count(kReceived), 0u) << a.Log();

  // A shell on C without a link, started last, takes no other folder's name.
  Install c;
  auto shell_c = c.Start();
  ASSERT_TRUE(c.LogHas(kArmed)) << c.Log();

  struct Case {
    const Install& folder;
    const char* link;
  } cases[] = {{a, "tolm://open?to=a"}, {b, "tolm://open?to=b"}, {c, "tolm://open?to=c"}, {a, "tolm://open?again=a"}};
  std::map<const Install*, size_t> want;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.link);
    ++want[&k.folder];
    auto start = k.folder.Start({k.link});
    ASSERT_TRUE(start->Exited(30s)) << start->Output();
    EXPECT_EQ(start->ExitCode(), 0);
    EXPECT_NE(start->Output().find("handed 1 link(s) to the running shell"), std::string::npos) << start->Output();
    for (const Install* f : {&a, &b, &c}) {
      EXPECT_TRUE(testkit::EventuallyWithin(10s, [&] { return f->Count(kReceived) == want[f]; }))
          << f->Log();
    }
  }
  for (auto* s : {shell_a.get(), shell_b.get(), shell_c.get()}) {
    EXPECT_FALSE(s->Exited(0ms));
    s->Signal(SIGTERM);
    EXPECT_TRUE(s->Exited(15s));
  }
}

// The data folder reached through another path: a link to the user data folder, or a bind mount of it, which no
// resolution of links joins to the folder's own path. A link start through it finds the one shell of that folder and
// hands its link over at once.
TEST(LinkSession, ALinkThroughAnotherPathToTheDataFolderReachesItsShell) {
  Install install;
  auto shell = install.Start();
  ASSERT_TRUE(install.LogHas(kArmed)) << install.Log();
  const fs::path linked = install.tree.root() / "xdg-link";
  fs::create_directory_symlink(install.xdg, linked);
  const fs::path bound = install.tree.root() / "xdg-bind";
  const testkit::BindMount bind_mount(install.xdg, bound);

  size_t received = 0;
  for (const fs::path& alias : {linked, bound}) {
    SCOPED_TRACE(alias.filename().string());
    if (alias == bound && !bind_mount.mounted()) continue;
    const auto start = std::chrono::steady_clock::now();
    Shell link(install.exe, alias, {}, FreePort(), {"tolm://open?via=" + alias.filename().string()});
    ASSERT_TRUE(link.Exited(30s)) << link.Output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(link.ExitCode(), 0);
    EXPECT_NE(link.Output().find("handed 1 link(s) to the running shell"), std::string::npos) << link.Output();
    EXPECT_TRUE(testkit::EventuallyWithin(10s, [&] { return install.Count(kReceived) == received + 1; }))
        << install.Log();
    received = install.Count(kReceived);
    std::printf("the link start through %s ended after %lld ms\n", alias.filename().c_str(),
                static_cast<long long>(took.count()));
  }
  EXPECT_FALSE(shell->Exited(0ms));
  shell->Signal(SIGTERM);
  EXPECT_TRUE(shell->Exited(15s));
  if (!bind_mount.mounted()) GTEST_SKIP() << "the bind-mounted path was not tried: " << bind_mount.why_not();
}

// Two starts at once on one data folder, one through its own path and one through a link to it or a bind mount of it:
// one becomes its shell with the folder's two services, the other leaves at once and touches none of them.
TEST(LinkSession, TwoStartsRacingForOneFolderThroughAnotherPathGiveOneShell) {
  Install install;
  fs::create_directories(install.xdg);
  const fs::path linked = install.tree.root() / "xdg-link";
  fs::create_directory_symlink(install.xdg, linked);
  const fs::path bound = install.tree.root() / "xdg-bind";
  const testkit::BindMount bind_mount(install.xdg, bound);
  for (const fs::path& alias : {linked, bound}) {
    SCOPED_TRACE(alias.filename().string());
    if (alias == bound && !bind_mount.mounted()) continue;
    auto own = install.Start();
    Shell other(install.exe, alias, {}, FreePort());
    ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return own->Exited(0ms) || other.Exited(0ms); }))
        << own->Output() << other.Output();
    Shell& left = own->Exited(0ms) ? *own : other;
    Shell& shell = own->Exited(0ms) ? other : *own;
    EXPECT_EQ(left.ExitCode(), 0);
    EXPECT_NE(left.Output().find("another Tolm shell is already running"), std::string::npos) << left.Output();
    EXPECT_TRUE(testkit::EventuallyWithin(30s, [&] { return shell.Output().find(kArmed) != std::string::npos; }))
        << shell.Output();
    EXPECT_EQ(shell.Output().find("startup sweep"), std::string::npos) << shell.Output();
    EXPECT_EQ(ServicesOf(install.tree.root()).size(), 2u);
    EXPECT_FALSE(shell.Exited(0ms));
    shell.Signal(SIGTERM);
    EXPECT_TRUE(shell.Exited(15s));
  }
  if (!bind_mount.mounted()) GTEST_SKIP() << "the bind-mounted path was not tried: " << bind_mount.why_not();
}

// The data folder removed and made anew (the user cleared the application's data), or moved away and made anew,
// while its shell runs: that shell still runs on the folder's path. A start without a link leaves it alone as any
// second start does, a link start hands its link over to it, and neither becomes a second shell of the path that
// takes the first one's services for leftovers and sweeps them.
TEST(LinkSession, AStartAfterTheDataFolderWasMadeAnewLeavesTheRunningShellAlone) {
  for (const bool moved_away : {false, true}) {
    SCOPED_TRACE(moved_away ? "moved away and made anew" : "removed and made anew");
    Install install;
    auto shell = install.Start();
    ASSERT_TRUE(install.LogHas(kArmed)) << install.Log();
    const auto services = ServicesOf(install.tree.root());
    ASSERT_EQ(services.size(), 2u);
    if (moved_away) {
      fs::rename(install.Data(), install.Data().string() + ".old");
    } else {
      fs::remove_all(install.Data());
    }
    fs::create_directories(install.Data());

    Shell plain(install.exe, install.xdg, {}, FreePort());
    EXPECT_TRUE(plain.Exited(30s)) << plain.Output();
    EXPECT_EQ(plain.ExitCode(), 0);
    EXPECT_NE(plain.Output().find("another Tolm shell is already running"), std::string::npos) << plain.Output();
    EXPECT_EQ(plain.Output().find("startup sweep"), std::string::npos) << plain.Output();
    EXPECT_EQ(ServicesOf(install.tree.root()), services);

    Shell link(install.exe, install.xdg, {}, FreePort(), {"tolm://open?chat=7"});
    const bool ended = link.Exited(30s);
    EXPECT_TRUE(ended) << link.Output();
    EXPECT_NE(link.Output().find("handed 1 link(s) to the running shell"), std::string::npos) << link.Output();
    EXPECT_TRUE(testkit::EventuallyWithin(10s, [&] { return shell->Output().find(kReceived) != std::string::npos; }))
        << shell->Output();
    EXPECT_EQ(ServicesOf(install.tree.root()), services);
    if (!ended) link.Signal(SIGTERM);
    EXPECT_TRUE(link.Exited(15s));
    EXPECT_FALSE(shell->Exited(0ms));
    shell->Signal(SIGTERM);
    EXPECT_TRUE(shell->Exited(15s));
  }
}

// Another program on the session bus owns one of a data folder's names and never gives it up: it is no shell, so it
// keeps neither the folder from its one shell nor links from it, whichever of the names it holds.
TEST(LinkSession, AProgramOwningOneOfTheFolderNamesKeepsNeitherTheShellNorItsLinks) {
  for (const size_t taken : {0u, 1u}) {
    SCOPED_TRACE(taken == 0 ? "the folder's name" : "the path's name");
    Install install;
    shell_env::make_data_dir(install.Data());
    const std::string name = shell_env::link_bus_names("app.tolm.desktop", install.Data()).at(taken);
    // A connection of its own, on which the name is asked for without letting anyone take it over.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(address, nullptr);
    const std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> other(
        g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr),
        &g_object_unref);
    g_free(address);
    ASSERT_TRUE(other);
    GVariant* reply = g_dbus_connection_call_sync(
        other.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    ASSERT_EQ(answer, 1u) << "the name was not taken";

    auto shell = install.Start();
    ASSERT_TRUE(install.LogHas(kArmed)) << shell->Output();
    Shell link(install.exe, install.xdg, {}, FreePort(), {"tolm://open?taken=" + std::to_string(taken)});
    ASSERT_TRUE(link.Exited(30s)) << link.Output();
    EXPECT_NE(link.Output().find("handed 1 link(s) to the running shell"), std::string::npos) << link.Output();
    EXPECT_TRUE(install.LogHas(kReceived, 10s)) << install.Log();
    EXPECT_FALSE(shell->Exited(0ms));
    shell->Signal(SIGTERM);
    EXPECT_TRUE(shell->Exited(15s));
  }
}

// A shell relaunches itself (retry, an update's restart) with the arguments of its first start, links among them,
// while the shell it replaces may still own its folder's name and answer. The relaunch is that shell's successor: it
// keeps its link, hands nothing over and waits for the folder instead.
TEST(LinkSession, ARelaunchNeverHandsItsLinksAway) {
  Install install;
  auto running = install.Start({"tolm://open?first=1"});
  ASSERT_TRUE(install.LogHas(kArmed)) << install.Log();
  auto relaunch = install.Start({"tolm://open?first=1"}, {std::string(framework::kRelaunchVariable) + "=1"});
  // The running shell does not end here, so the relaunch leaves after the one-shell wait, having handed nothing.
  ASSERT_TRUE(relaunch->Exited(30s)) << relaunch->Output();
  EXPECT_EQ(relaunch->ExitCode(), 0);
  const std::string out = relaunch->Output();
  EXPECT_NE(out.find("another Tolm shell is already running"), std::string::npos) << out;
  EXPECT_EQ(out.find("handed"), std::string::npos) << out;
  EXPECT_EQ(out.find("could not hand"), std::string::npos) << out;
  EXPECT_EQ(install.Count(kReceived), 0u) << install.Log();

  // Once the shell it replaces is gone, the relaunch becomes the shell.
  auto successor = install.Start({"tolm://open?first=1"}, {std::string(framework::kRelaunchVariable) + "=1"});
  running->Signal(SIGKILL);
  ASSERT_TRUE(running->Exited(5s));
  EXPECT_TRUE(testkit::EventuallyWithin(30s, [&] { return install.Count(kArmed) == 2; }))
      << install.Log() << successor->Output();
  EXPECT_FALSE(successor->Exited(0ms));
  EXPECT_EQ(install.Count(kReceived), 0u) << install.Log();
  successor->Signal(SIGTERM);
  EXPECT_TRUE(successor->Exited(15s));
}

}  // namespace
}  // namespace tolm::desktop

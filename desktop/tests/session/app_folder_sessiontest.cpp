// The application folder as it ships (the target tolm_app lays it out as `cmake --install` does), started under a
// desktop session with the real gateway: without the daemon, which comes from outside this build, and with the
// daemon's stand-in added to a copy of the folder.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "base/sqlite/test_temp_dir.h"
#include "desktop/config/identity.h"
#include "desktop/src/platform/unique_fd.h"
#include "desktop/tests/session/shell_process.h"
#include "desktop/tests/session/x_windows.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"
#include "testkit/free_port.h"
#include "testkit/http_client.h"
#include "testkit/read_file.h"

namespace tolm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPrefix = TOLM_APP_PREFIX;

using Rgb = std::array<int, 3>;

// The window's pixels on the screen, as another client of the display sees them.
struct Capture {
  explicit Capture(const ScreenRect& r)
      : pixbuf(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height)) {}
  ~Capture() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  Rgb At(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return {p[0], p[1], p[2]};
  }
  bool AnyInRows(int rows, const Rgb& want) const {
    for (int y = 0; y < std::min(rows, gdk_pixbuf_get_height(pixbuf)); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
        if (At(x, y) == want) return true;
      }
    }
    return false;
  }
  GdkPixbuf* pixbuf;
};

class AppFolderSession : public ::testing::Test {
 protected:
  std::string ShellLog() const {
    return testkit::ReadFile(xdg_ / "app.tolm.desktop" / "data" / "logs" / "shell.log");
  }
  bool LogHas(const std::string& text) const {
    return testkit::EventuallyWithin(60s, [&] { return ShellLog().find(text) != std::string::npos; });
  }
  // The end of the session ends the shell, and the shell its services: nothing of the folder runs afterwards.
  void StopCleanly(Shell& shell, const fs::path& folder) {
    shell.Signal(SIGTERM);
    ASSERT_TRUE(shell.Exited(15s));
    EXPECT_EQ(shell.ExitCode(), 0);
    EXPECT_TRUE(ServicesOf(folder).empty());
  }

  base::sqlite::testing::TempDir dir_;
  fs::path xdg_ = dir_.File("xdg");
  const uint16_t channel_ = testkit::FreePort();
};

TEST_F(AppFolderSession, WithoutTheDaemonTheRealGatewayRunsAndTheSplashNamesTheDaemon) {
  const fs::path folder = fs::canonical(kPrefix / "lib" / "tolm" / "current");
  ASSERT_TRUE(fs::is_directory(folder / "daemon-runtime"));
  ASSERT_FALSE(fs::exists(folder / "tolm-daemon"));
  EXPECT_EQ(testkit::ReadFile(folder / "version"), std::string(config::kVersion) + "\n");  // what an update checks
  Shell shell(kPrefix / "bin" / "tolm_desktop", xdg_, {}, channel_);
  ASSERT_TRUE(LogHas("boot failed for 1 sidecar(s): tolm-daemon")) << ShellLog();
  ASSERT_TRUE(LogHas("[tolm-gateway] ready on :" + std::to_string(channel_))) << ShellLog();
  EXPECT_EQ(testkit::HttpDo(channel_, "GET", "/api/health").status, 200);
  EXPECT_EQ(ServicesOf(folder).size(), 1u);

  // Once the splash has painted its dark page, keep a picture of it.
  std::optional<ScreenRect> splash;
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    splash = ViewableWindow("Tolm — boot failed");
    return splash && Capture(*splash).At(splash->width - 5, splash->height - 5) == Rgb{0x15, 0x17, 0x1a};
  }));
  EXPECT_FALSE(ViewableTitles().contains("Tolm"));
  const char* env = std::getenv("TOLM_APP_SCREENSHOT");
  const std::string path = env ? env : (fs::temp_directory_path() / "tolm-app-without-daemon.png").string();
  ASSERT_TRUE(gdk_pixbuf_save(Capture(*splash).pixbuf, path.c_str(), "png", nullptr, nullptr));

  StopCleanly(shell, folder);
}

TEST_F(AppFolderSession, WithTheDaemonsStandInTheConsoleShowsTheRealGatewayHealthy) {
  // A copy of the shipped layout, so that the stand-in does not join the shipped folder.
  testkit::StandinTree tree;
  const fs::path shipped = fs::canonical(kPrefix / "lib" / "tolm" / "current");
  const fs::path folder = tree.root() / shipped.filename();
  fs::copy(shipped, folder, fs::copy_options::recursive);
  fs::create_directory_symlink(shipped.filename(), tree.root() / "current");
  tree.Install("tolm-daemon", shipped.filename().string());

  Shell shell(tree.root() / "current" / "tolm_desktop", xdg_, {}, channel_);
  ASSERT_TRUE(LogHas("supervision armed for 2 sidecar(s)")) << ShellLog();
  EXPECT_EQ(testkit::HttpDo(channel_, "GET", "/api/health").status, 200);
  EXPECT_EQ(ServicesOf(folder).size(), 2u);
  // The console asks the shell for the supervision state and shows it in its bar: the healthy badge's colour.
  EXPECT_TRUE(testkit::EventuallyWithin(30s, [&] {
    auto main = ViewableWindow("Tolm");
    return main && Capture(*main).AnyInRows(44, Rgb{0x8a, 0xd1, 0x2e});
  }));

  StopCleanly(shell, folder);
}

// The lines of `text` that contain `part`, in order.
std::vector<std::string> LinesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A shell that dies leaves its gateway with output pipes that nobody reads any more. The gateway's watch of its
// shell notices within a second, says so on its standard error, and stops in order: its stop hooks run, the last
// of them the store's, which takes the data directory's lock file away.
TEST_F(AppFolderSession, TheGatewayOfAShellThatDiedStopsInOrder) {
  const fs::path folder = fs::canonical(kPrefix / "lib" / "tolm" / "current");
  struct Case {
    const char* name;
    bool read_its_errors;  // the test holds a reader of the gateway's standard error, to see its stop
  } cases[] = {
      {"nobody reads what it writes", false},
      {"its standard error read by the test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path xdg = dir_.File(c.read_its_errors ? "xdg-read" : "xdg-unread");
    const fs::path lock = xdg / "app.tolm.desktop" / "data" / "tolm.db.lock";
    const uint16_t port = testkit::FreePort();
    Shell shell(kPrefix / "bin" / "tolm_desktop", xdg, {}, port);
    const auto log = [&] { return testkit::ReadFile(xdg / "app.tolm.desktop" / "data" / "logs" / "shell.log"); };
    ASSERT_TRUE(testkit::EventuallyWithin(60s, [&] {
      return log().find("[tolm-gateway] ready on :" + std::to_string(port)) != std::string::npos;
    })) << log();
    const auto services = ServicesOf(folder);
    ASSERT_EQ(services.size(), 1u);
    ASSERT_TRUE(fs::exists(lock));
    platform::UniqueFd errors;
    if (c.read_its_errors) {
      const std::string fd2 = "/proc/" + std::to_string(*services.begin()) + "/fd/2";
      errors = platform::UniqueFd(::open(fd2.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(errors) << fd2;
    }
    std::string written;
    const auto drain = [&] {
      char buf[4096];
      for (ssize_t n; errors && (n = ::read(errors.get(), buf, sizeof buf)) > 0;) written.append(buf, size_t(n));
    };

    shell.Signal(SIGKILL);
    ASSERT_TRUE(shell.Exited(5s));
    // The gateway's stop may take its whole 30 s.
    EXPECT_TRUE(testkit::EventuallyWithin(40s, [&] {
      drain();
      return ServicesOf(folder).empty();
    }));
    drain();
    EXPECT_FALSE(fs::exists(lock)) << "the gateway did not stop in order";
    if (!c.read_its_errors) continue;
    const size_t gone = written.find("supervisor is gone — shutting down so no port is left held");
    ASSERT_NE(gone, std::string::npos) << written;
    // Every stop hook ran to its end, after the watchdog's line, the store's last.
    const auto hooks = LinesWith(written.substr(gone), "HOOK OnStop");
    ASSERT_FALSE(hooks.empty()) << written;
    EXPECT_EQ(LinesWith(written, "HOOK OnStop").size(), hooks.size()) << written;
    const auto count = [&](std::string_view part) {
      return std::count_if(hooks.begin(), hooks.end(), [&](const std::string& h) { return h.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count(" executing"), count(" called, ran in ")) << written;
    EXPECT_EQ(size_t(count(" executing") + count(" called, ran in ")), hooks.size()) << written;
    EXPECT_NE(hooks.back().find("sqlite store called"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace tolm::desktop

/*
 * Checks the escaped Exec line, the autostart entry and the scheme registration, the last two
 * against real files in a temporary folder. The fixture's folder carries the process id and is
 * removed before and after each test, so runs do not see each other's files. Expected texts are
 * compared whole where the order of lines matters.
 */
#include "desktop/framework/desktop_entry.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/framework/deep_link.h"

namespace tolm::desktop::framework {
namespace {
namespace fs = std::filesystem;

// A missing file reads as empty text, so it shows up as a failed comparison.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("entries-" + std::to_string(getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// In the third case the dollar, the backtick and the quote each gain two backslashes and the
// backslash itself becomes four; the fourth doubles its percent sign.
TEST(ExecLine, QuotesEveryWordWithTheFormatsEscapes) {
  struct Case {
    const char* program;
    const char* line;
  } cases[] = {
      {"/opt/tolm/tolm_desktop", R"("/opt/tolm/tolm_desktop")"},
      {"/opt/Tolm App/tolm", R"("/opt/Tolm App/tolm")"},
      {"/a$b`c\"d\\e", R"("/a\\$b\\`c\\"d\\\\e")"},
      {"/100%/x", R"("/100%%/x")"},
  };
  for (const Case& c : cases) EXPECT_EQ(*exec_line(c.program, {}), c.line) << c.program;
  EXPECT_EQ(*exec_line("/p", {"--x", "a b"}), R"("/p" "--x" "a b")");
  // Written as it is, this path would add a second key to the entry.
  EXPECT_FALSE(exec_line("/p\nX-Evil=1", {}));
}

TEST_F(DesktopEntries, AutostartEnableDisable) {
  const Autostart autostart(root_ / "config", "app.tolm.desktop", "Tolm", "/opt/Tolm App/tolm_desktop");
  EXPECT_FALSE(*autostart.IsEnabled());
  ASSERT_TRUE(autostart.Enable());
  EXPECT_TRUE(*autostart.IsEnabled());
  // The identifier already ends in .desktop and the suffix is still added, hence the double
  // ending.
  EXPECT_EQ(autostart.EntryPath(), root_ / "config/autostart/app.tolm.desktop.desktop");
  EXPECT_EQ(Read(autostart.EntryPath()),
            "[Desktop Entry]\nType=Application\nName=Tolm\nExec=\"/opt/Tolm App/tolm_desktop\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.Disable());
  EXPECT_FALSE(*autostart.IsEnabled());
  EXPECT_TRUE(autostart.Disable()) << "disabling twice is fine";
}

TEST_F(DesktopEntries, RegisteringTheSchemeKeepsOtherHandlers) {
  const DeepLinkRegistration reg{root_ / "data", root_ / "config", "app.tolm.desktop", "Tolm", "/opt/tolm/tolm_desktop"};
  fs::create_directories(root_ / "config");
  // The temporary stream closes at the end of the statement, so the list is on disk before it is
  // read.
  std::ofstream(root_ / "config/mimeapps.list")
      << "[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\nx-scheme-handler/tolm=old.desktop\n"
         "x-scheme-handler/https=browser.desktop\n";
  EXPECT_FALSE(is_registered(reg, "tolm"));
  ASSERT_TRUE(register_url_schemes(reg, {"tolm"}));
  EXPECT_TRUE(is_registered(reg, "tolm"));
  // Only the tolm line changes; the other section and the https handler stay in place.
  EXPECT_EQ(Read(root_ / "config/mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\n"
            "x-scheme-handler/tolm=app.tolm.desktop-handler.desktop\nx-scheme-handler/https=browser.desktop\n");
  const std::string entry = Read(root_ / "data/applications/app.tolm.desktop-handler.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/tolm/tolm_desktop\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tolm;\n"), std::string::npos);
  ASSERT_TRUE(register_url_schemes(reg, {"tolm"})) << "registering again changes nothing";
  EXPECT_TRUE(is_registered(reg, "tolm"));
  // The space makes the scheme invalid.
  EXPECT_FALSE(register_url_schemes(reg, {"to lm"}));
}

// With no list to start from, the section header is written as well.
TEST_F(DesktopEntries, RegisteringWithoutAListCreatesIt) {
  const DeepLinkRegistration reg{root_ / "data", root_ / "config", "app.tolm.desktop", "Tolm", "/p"};
  ASSERT_TRUE(register_url_schemes(reg, {"tolm"}));
  EXPECT_EQ(Read(root_ / "config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/tolm=app.tolm.desktop-handler.desktop\n");
}

TEST(DeepLinksIn, OnlyArgumentsOfTheSchemes) {
  // The first item is argv[0] and is skipped although it begins with "tolm:".
  EXPECT_EQ(deep_links_in({"tolm:/x", "--flag", "tolm://open?id=1", "https://x", "tolmx://y"}, {"tolm"}),
            (std::vector<std::string>{"tolm://open?id=1"}));
}

}  // namespace
}  // namespace tolm::desktop::framework

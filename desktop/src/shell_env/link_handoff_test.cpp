#include "desktop/src/shell_env/link_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/sqlite/test_temp_dir.h"
#include "testkit/desktop/recording_app.h"

namespace tolm::desktop::shell_env {
namespace {

TEST(DeliverLinks, ThePagesGetTheLinksAsOneJsonArray) {
  testkit::RecordingApp app;
  ASSERT_TRUE(deliver_links(app, {"tolm://open?chat=42", R"(tolm://x?q="a\b")"}));
  EXPECT_EQ(app.Payloads("deep-link://new-url"),
            std::vector<std::string>{R"(["tolm://open?chat=42","tolm://x?q=\"a\\b\""])"});
}

// Each data folder has a name of its own on the session bus, the same for every spelling of the folder, before and
// after it exists.
TEST(LinkBusName, NamesTheCanonicalDataFolder) {
  namespace fs = std::filesystem;
  base::sqlite::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.File(""));
  const fs::path data = root / "xdg" / "app.tolm.desktop" / "data";
  const std::string name = link_bus_name("app.tolm.desktop", data);
  ASSERT_TRUE(name.starts_with("app.tolm.desktop.f")) << name;
  EXPECT_EQ(name.size(), std::string_view("app.tolm.desktop.f").size() + 16) << name;
  EXPECT_TRUE(
      std::ranges::all_of(name.substr(18), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(link_bus_name("app.tolm.desktop", root / "xdg" / "." / "app.tolm.desktop" / "data" / ""), name);
  fs::create_directories(data);
  EXPECT_EQ(link_bus_name("app.tolm.desktop", data), name);
  fs::create_directory_symlink(root / "xdg", root / "xdg-link");
  EXPECT_EQ(link_bus_name("app.tolm.desktop", root / "xdg-link" / "app.tolm.desktop" / "data"), name);
  EXPECT_NE(link_bus_name("app.tolm.desktop", root / "other" / "app.tolm.desktop" / "data"), name);
}

}  // namespace
}  // namespace tolm::desktop::shell_env

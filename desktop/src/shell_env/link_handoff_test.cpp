#include "desktop/src/shell_env/link_handoff.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/sqlite/test_temp_dir.h"
#include "desktop/src/platform/unique_fd.h"
#include "testkit/bind_mount.h"
#include "testkit/desktop/recording_app.h"

namespace tolm::desktop::shell_env {
namespace {

TEST(DeliverLinks, ThePagesGetTheLinksAsOneJsonArray) {
  testkit::RecordingApp app;
  ASSERT_TRUE(deliver_links(app, {"tolm://open?chat=42", R"(tolm://x?q="a\b")"}));
  EXPECT_EQ(app.Payloads("deep-link://new-url"),
            std::vector<std::string>{R"(["tolm://open?chat=42","tolm://x?q=\"a\\b\""])"});
}

// Each data folder has a name of its own on the session bus: the folder's, the same for every path that reaches it,
// a link, a "..", a bind mount (which no resolution of links joins to the folder's path) among them.
TEST(LinkBusName, NamesTheDataFolderWhateverPathReachesIt) {
  namespace fs = std::filesystem;
  base::sqlite::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.File(""));
  const fs::path data = root / "xdg" / "app.tolm.desktop" / "data";
  fs::create_directories(data);
  fs::create_directories(root / "other" / "app.tolm.desktop" / "data");
  fs::create_directory_symlink(root / "xdg", root / "xdg-link");
  const std::string name = link_bus_name("app.tolm.desktop", data);
  ASSERT_TRUE(name.starts_with("app.tolm.desktop.f")) << name;
  EXPECT_EQ(name.size(), std::string_view("app.tolm.desktop.f").size() + 16) << name;
  EXPECT_TRUE(
      std::ranges::all_of(name.substr(18), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));

  const fs::path bound = root / "xdg-bind";
  const testkit::BindMount bind_mount(root / "xdg", bound);
  struct Case {
    const char* spelling;
    fs::path path;
  } cases[] = {
      {"with a dot and a trailing slash", root / "xdg" / "." / "app.tolm.desktop" / "data" / ""},
      {"through a linked folder", root / "xdg-link" / "app.tolm.desktop" / "data"},
      {"through ..", root / "other" / ".." / "xdg" / "app.tolm.desktop" / "data"},
      {"relative", fs::relative(data)},
      {"through a bind mount", bound / "app.tolm.desktop" / "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    if (c.path.string().starts_with(bound.string()) && !bind_mount.mounted()) continue;
    EXPECT_EQ(link_bus_name("app.tolm.desktop", c.path), name) << c.path;
  }
  EXPECT_NE(link_bus_name("app.tolm.desktop", root / "other" / "app.tolm.desktop" / "data"), name);
  // A folder that does not exist yet has a name too, the same for its spellings.
  EXPECT_EQ(link_bus_name("app.tolm.desktop", root / "new" / "data"),
            link_bus_name("app.tolm.desktop", root / "new" / "." / "data" / ""));
  if (!bind_mount.mounted()) GTEST_SKIP() << "the bind-mounted spelling was not tried: " << bind_mount.why_not();
}

// A shell owns its folder's name and then its path's. A folder made anew in the place of the old one is another
// folder with a name of its own, but still has the old one's path, and the path's name tells the paths of two
// folders apart as well.
TEST(LinkBusName, ThePathNameOutlivesTheFolderMadeAnewAndTellsFoldersApart) {
  namespace fs = std::filesystem;
  base::sqlite::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.File(""));
  const fs::path data = root / "xdg" / "app.tolm.desktop" / "data";
  fs::create_directories(data);
  fs::create_directories(root / "other" / "app.tolm.desktop" / "data");
  fs::create_directory_symlink(root / "xdg", root / "xdg-link");
  const std::vector<std::string> names = link_bus_names("app.tolm.desktop", data);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], link_bus_name("app.tolm.desktop", data));
  ASSERT_TRUE(names[1].starts_with("app.tolm.desktop.p")) << names[1];
  EXPECT_EQ(names[1].size(), std::string_view("app.tolm.desktop.p").size() + 16) << names[1];
  EXPECT_TRUE(
      std::ranges::all_of(names[1].substr(18), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(link_bus_names("app.tolm.desktop", root / "xdg-link" / "app.tolm.desktop" / "." / "data" / ""), names);

  const std::vector<std::string> other =
      link_bus_names("app.tolm.desktop", root / "other" / "app.tolm.desktop" / "data");
  EXPECT_NE(other[0], names[0]);
  EXPECT_NE(other[1], names[1]);

  // The old folder stays open, as its shell holds it, so the new one cannot reuse its inode number.
  const platform::UniqueFd old(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(old);
  fs::remove_all(data);
  fs::create_directories(data);
  const std::vector<std::string> anew = link_bus_names("app.tolm.desktop", data);
  EXPECT_NE(anew[0], names[0]);
  EXPECT_EQ(anew[1], names[1]);
}

}  // namespace
}  // namespace tolm::desktop::shell_env

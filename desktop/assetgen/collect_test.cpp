/*
 * Runs the asset collector on small file trees in the temporary directory and checks the bundle it
 * builds: entries, shared streams and script hashes. A fixture supplies an empty tree for each
 * test that needs files; the inline script test works on a string alone. Expected hashes come from
 * the same hash function the collector uses, so the tests show which bytes are hashed, not that
 * the hash itself is right.
 */
#include "desktop/assetgen/collect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/config/brotli.h"
#include "desktop/config/console_assets.h"

namespace tolm::desktop::assetgen {
namespace {
namespace fs = std::filesystem;

// The process id keeps test processes that run at the same time apart; within one process the tree
// is removed after each test.
class CollectAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("assetgen-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "assets");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the collector reads it. Only the root and "assets" exist as folders to write into.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  fs::path root_;
};

TEST_F(CollectAssets, StoresIdenticalFilesOnceAndHashesScriptsAndInlineScripts) {
  const std::string page = "<html><script type=\"module\" src=\"/assets/a.js\"></script><script>boot()</script></html>";
  Write("index.html", page);
  Write("_shell.html", page);
  Write("assets/a.js", "export const a = 1;\n");
  Write("assets/b.js", "export default 0;\n");
  Write("assets/c.js", "export default 0;\n");
  Write("assets/app.css", "body{}");

  auto bundle = collect_assets(root_);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  ASSERT_EQ(bundle->entries.size(), 6u);
  // Six files hold four distinct contents: the page twice, a.js, the text shared by b.js and c.js,
  // and the style sheet.
  EXPECT_EQ(bundle->streams.size(), 4u);
  std::vector<std::string> paths;
  for (const BundleEntry& e : bundle->entries) paths.push_back(e.path);
  // Order is by byte value: '_' sorts before 'a', and "a.js" before "app.css" because '.' sorts
  // before 'p'.
  EXPECT_EQ(paths, (std::vector<std::string>{"/_shell.html", "/assets/a.js", "/assets/app.css", "/assets/b.js",
                                             "/assets/c.js", "/index.html"}));
  EXPECT_EQ(bundle->entries[0].stream, bundle->entries[5].stream);
  EXPECT_EQ(bundle->entries[3].stream, bundle->entries[4].stream);
  EXPECT_EQ(*config::brotli_decode(bundle->streams[bundle->entries[1].stream]), "export const a = 1;\n");

  // One hash per script path, not per stream, so the text shared by b.js and c.js appears twice.
  EXPECT_EQ(bundle->script_hashes,
            (std::vector<std::string>{config::policy_hash_source("export const a = 1;\n"),
                                      config::policy_hash_source("export default 0;\n"),
                                      config::policy_hash_source("export default 0;\n")}));
  ASSERT_EQ(bundle->page_hashes.size(), 2u);
  EXPECT_EQ(bundle->page_hashes.at("/index.html"), (std::vector<std::string>{config::policy_hash_source("boot()")}));

  const std::string source = emit_table_source(*bundle);
  EXPECT_NE(source.find("ConsoleAssets embedded_console_assets()"), std::string::npos);
  // The stream number is left out because it follows the order in which the directory is walked,
  // which is unspecified.
  EXPECT_NE(source.find("{\"/assets/c.js\", kStream"), std::string::npos);
}

TEST_F(CollectAssets, AnExtraFileJoinsUnderItsOwnPathAndAPathGivenTwiceIsRefused) {
  Write("index.html", "<html></html>");
  // Lies beside the root, not below it, so the walk does not find it and TearDown does not remove
  // it.
  const fs::path outside = root_.string() + "-bindings.js";
  std::ofstream(outside) << "export const commands = {};\n";
  auto bundle = collect_assets(root_, {{"/assets/bindings.js", outside}});
  ASSERT_TRUE(bundle) << bundle.error().Text();
  ASSERT_EQ(bundle->entries.size(), 2u);
  EXPECT_EQ(bundle->entries[0].path, "/assets/bindings.js");
  EXPECT_EQ(bundle->script_hashes,
            std::vector<std::string>{config::policy_hash_source("export const commands = {};\n")});
  // The first path collides with the file already found under the root; the second lacks the
  // leading slash.
  EXPECT_FALSE(collect_assets(root_, {{"/index.html", outside}}));
  EXPECT_FALSE(collect_assets(root_, {{"assets/bindings.js", outside}}));
  fs::remove(outside);
}

TEST(InlineScripts, SkipsExternalScriptsAndKeepsExactBytes) {
  const std::string html = "<SCRIPT src=\"x.js\"></SCRIPT><script>\n  a < b;\n</script><script type=\"t\">c</script>";
  // The results are views into `html`, so it has to be a named string that outlives them.
  const auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "\n  a < b;\n");
  EXPECT_EQ(scripts[1], "c");
}

}  // namespace
}  // namespace tolm::desktop::assetgen

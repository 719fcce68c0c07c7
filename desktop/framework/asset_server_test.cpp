/*
 * Exercises path keys, fallbacks, nonces and policies, mostly on a small fixture table and at the
 * end on the embedded pages. The fixture encodes its texts and builds the asset table from them;
 * the tests keep the table in a named local while a server uses it, since the server holds it by
 * reference. A counting nonce source makes a whole policy comparable, while the default source is
 * checked for uniqueness.
 */
#include "desktop/framework/asset_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>

#include "desktop/config/brotli.h"

namespace tolm::desktop::framework {
namespace {

using config::HashKind;
using config::PolicyHash;

// A small table of our own: a console page, a splash with two style placeholders, a script and a nested page.
struct Fixture {
  std::vector<std::vector<uint8_t>> streams;
  std::vector<config::AssetEntry> entries;
  std::vector<PolicyHash> global = {{HashKind::kScript, "'sha256-G'"}};
  std::vector<PolicyHash> splash_hashes = {{HashKind::kScript, "'sha256-S'"}};
  std::vector<config::PageHashes> pages;

  Fixture() {
    const std::pair<const char*, const char*> files[] = {
        {"/index.html", "<p>console</p>"},
        {"/boot-error.html", "<style nonce=\"__TOLM_STYLE_NONCE__\"></style><style nonce=\"__TOLM_STYLE_NONCE__\">"},
        {"/assets/app.js", "run()"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/about.html", "<p>about</p>"},
    };
    for (const auto& [path, text] : files) streams.push_back(config::brotli_encode(text));
    for (size_t i = 0; i < std::size(files); ++i) entries.push_back({files[i].first, streams[i]});
    pages.push_back({"/boot-error.html", splash_hashes});
  }
  config::ConsoleAssets Assets() const { return config::ConsoleAssets(entries, global, pages); }
};

TEST(AssetKey, Table) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},           {"/settings/", "/settings"},
      {"/assets/app.js", "/assets/app.js"}, {"//a//b/", "/a/b"},    {"/a%20b.html", "/a b.html"},
      {"/%zz", "/%zz"},
  };
  // "//a//b/" loses its last slash and its empty components, and "/%zz" keeps its percent sign
  // because z is no hex digit.
  for (const Case& c : cases) EXPECT_EQ(asset_key(c.request), c.key) << c.request;
}

TEST(AssetServer, FallbacksTable) {
  const Fixture f;
  const config::ConsoleAssets assets = f.Assets();
  const AssetServer server(assets, "default-src 'self'");
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},          {"", "/index.html"},         {"/settings/", "/index.html"},
      {"/about", "/about.html"},     {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"}, {"/assets/missing.js", "/index.html"},
  };
  // "/docs/" becomes the key "/docs", which matches at the third candidate, "/docs/index.html".
  // "/assets/missing.js" matches none of its own candidates and gets the console page.
  for (const Case& c : cases) {
    auto got = server.Serve(c.request);
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(got->path, c.served) << c.request;
  }
  auto script = server.Serve("/assets/app.js");
  EXPECT_EQ(script->mime, "text/javascript");
  EXPECT_EQ(script->body, "run()");
  EXPECT_FALSE(script->csp.has_value()) << "only pages carry a policy";
}

TEST(AssetServer, FailsWhenEvenTheConsolePageIsMissing) {
  const std::vector<uint8_t> stream = config::brotli_encode("x");
  const config::AssetEntry entries[] = {{"/only.txt", stream}};
  const config::ConsoleAssets assets(entries, {}, {});
  // The lone entry matches none of "/elsewhere", "/elsewhere.html", "/elsewhere/index.html" and
  // "/index.html", so Serve has nothing to fall back on.
  EXPECT_FALSE(AssetServer(assets, "").Serve("/elsewhere"));
}

TEST(AssetServer, FreshNoncePerPlaceholderAndPerResponse) {
  const Fixture f;
  const config::ConsoleAssets assets = f.Assets();
  const AssetServer server(assets, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  // Lives across the responses: three pages with two placeholders must yield six different nonces.
  std::set<std::string> seen;
  for (int response = 0; response < 3; ++response) {
    auto page = server.Serve("/boot-error.html");
    ASSERT_TRUE(page && page->csp);
    std::smatch m;
    std::string body = page->body;
    std::vector<std::string> nonces;
    // Matches decimal nonces only, so a placeholder left in the page would lower the count checked
    // below.
    while (std::regex_search(body, m, std::regex("nonce=\"([0-9]+)\""))) {
      // Taken before body is overwritten, because m points into body.
      nonces.push_back(m[1]);
      body = m.suffix();
    }
    ASSERT_EQ(nonces.size(), 2u);
    for (const std::string& n : nonces) {
      EXPECT_TRUE(seen.insert(n).second) << "nonce " << n << " reused";
      EXPECT_NE(page->csp->find("'nonce-" + n + "'"), std::string::npos);
    }
    EXPECT_EQ(page->body.find("__TOLM_STYLE_NONCE__"), std::string::npos);
  }
}

TEST(AssetServer, PagePolicyWithFixedNonces) {
  const Fixture f;
  const config::ConsoleAssets assets = f.Assets();
  int next = 0;
  const AssetServer server(assets, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
                           [&] { return std::to_string(++next); });
  // The two style placeholders draw 1 and 2. The configured policy has no script-src, so one is
  // appended with 'self', and the page's own hash comes before the global one.
  EXPECT_EQ(server.Serve("/boot-error.html")->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1' 'nonce-2'; img-src 'self' data:; "
            "script-src 'self' 'sha256-S' 'sha256-G'");
  // The console page has no placeholder and no style hash: its style directive stays as configured.
  EXPECT_EQ(server.Serve("/")->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' 'sha256-G'");
}

TEST(PagePolicy, AddsSelfToAnExistingDirectiveWithout) {
  const std::vector<PolicyHash> hashes = {{HashKind::kScript, "'sha256-A'"}, {HashKind::kStyle, "'sha256-B'"}};
  // 'self' goes in front of the sources already there, then come the nonce and the hash. The style
  // directive has 'self' already and gets just its hash.
  EXPECT_EQ(page_policy("script-src https://x.example; style-src 'self'", hashes, {"7"}, {}),
            "script-src 'self' https://x.example 'nonce-7' 'sha256-A'; style-src 'self' 'sha256-B'");
  // With nothing to add, no script-src or style-src appears, so default-src goes on covering both.
  EXPECT_EQ(page_policy("default-src 'self'", {}, {}, {}), "default-src 'self'");
}

TEST(AssetServer, TheEmbeddedPagesGetTheirHashes) {
  const config::ConsoleAssets assets = config::embedded_console_assets();
  const AssetServer server(assets, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  for (const char* page : {"/index.html", "/boot-error.html"}) {
    auto served = server.Serve(page);
    ASSERT_TRUE(served && served->csp) << page;
    for (const PolicyHash& h : assets.PolicyHashes(page)) {
      EXPECT_NE(served->csp->find(std::string(h.text)), std::string::npos) << page << " " << h.text;
    }
  }
  // The boot error page contains at least one placeholder and the console page none, so only the
  // former may carry nonces.
  EXPECT_NE(server.Serve("/boot-error.html")->csp->find("'nonce-"), std::string::npos);
  EXPECT_EQ(server.Serve("/index.html")->csp->find("'nonce-"), std::string::npos);
}

}  // namespace
}  // namespace tolm::desktop::framework

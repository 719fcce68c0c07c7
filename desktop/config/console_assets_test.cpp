// Invariants of the embedded console files that hold for any console build.
#include "desktop/config/console_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "desktop/assetgen/collect.h"
#include "desktop/config/brotli.h"

namespace tolm::desktop::config {
namespace {

// Recomputes the hash of each .js file from its decoded bytes and compares the whole set with the
// table, so both a missing and a surplus hash fail.
TEST(ConsoleAssets, EveryEntryDecodesAndEveryScriptIsHashed) {
  const ConsoleAssets assets = embedded_console_assets();
  ASSERT_FALSE(assets.List().empty());
  // A multiset, because two scripts with equal content yield the same hash twice and both must be
  // counted.
  std::multiset<std::string> want_global;
  for (const AssetEntry& e : assets.List()) {
    EXPECT_TRUE(e.path.starts_with("/")) << e.path;
    auto decoded = assets.Lookup(e.path);
    // The outer optional says whether the path exists, the inner result whether its stream
    // decoded.
    ASSERT_TRUE(decoded.has_value() && decoded->has_value()) << e.path;
    if (e.path.ends_with(".js")) want_global.insert(policy_hash_source(**decoded));
  }
  std::multiset<std::string> got_global;
  for (const PolicyHash& h : assets.GlobalHashes()) {
    EXPECT_EQ(h.kind, HashKind::kScript);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(h.text.size(), 53u) << h.text;
    got_global.emplace(h.text);
  }
  EXPECT_EQ(got_global, want_global);
}

TEST(ConsoleAssets, EachPagesInlineScriptMatchesItsHash) {
  const ConsoleAssets assets = embedded_console_assets();
  for (const char* page : {"/index.html", "/boot-error.html"}) {
    SCOPED_TRACE(page);
    auto html = assets.Lookup(page);
    ASSERT_TRUE(html && *html);
    const auto scripts = assetgen::inline_scripts(**html);
    ASSERT_EQ(scripts.size(), 1u) << "one inline script per page";
    const std::vector<PolicyHash> hashes = assets.PolicyHashes(page);
    // One hash for the page's single inline script, the rest are the global ones.
    ASSERT_EQ(hashes.size(), assets.GlobalHashes().size() + 1);
    EXPECT_EQ(hashes.front().text, policy_hash_source(scripts[0])) << "the page's own hash comes first";
  }
  // A stylesheet has no page entry, so just the global hashes remain.
  EXPECT_EQ(assets.PolicyHashes("/assets/console.css").size(), assets.GlobalHashes().size());
}

// The placeholder must survive the console build literally in the splash page, or there would be
// no text to replace with a nonce.
TEST(ConsoleAssets, SplashStyleCarriesTheNoncePlaceholderAndTheConsolePageDoesNot) {
  const ConsoleAssets assets = embedded_console_assets();
  const std::string splash = **assets.Lookup("/boot-error.html");
  const std::string console = **assets.Lookup("/index.html");
  EXPECT_NE(splash.find("<style nonce=\"__TOLM_STYLE_NONCE__\">"), std::string::npos);
  EXPECT_EQ(console.find("__TOLM_STYLE_NONCE__"), std::string::npos);
  EXPECT_NE(splash.find("lang=\"pt-BR\""), std::string::npos);
}

// A small table made by hand separates the two failures: an unknown path gives nullopt, a known
// path with a damaged stream gives an error inside the optional.
TEST(ConsoleAssets, LookupMissesAndBrokenStreams) {
  const auto good = brotli_encode("hello");
  const std::vector<uint8_t> bad = {0x1b, 0x03, 0x00};
  const AssetEntry entries[] = {{"/a.txt", good}, {"/b.txt", bad}};
  // No storage is passed, since the local vectors outlive the record.
  const ConsoleAssets assets(entries, {}, {});
  EXPECT_FALSE(assets.Lookup("/missing").has_value());
  EXPECT_EQ(**assets.Lookup("/a.txt"), "hello");
  ASSERT_TRUE(assets.Lookup("/b.txt").has_value());
  EXPECT_FALSE(assets.Lookup("/b.txt")->has_value());
}

TEST(Brotli, DecodeRefusesTruncationTrailingBytesAndOversize) {
  const std::string text(10000, 'x');
  std::vector<uint8_t> stream = brotli_encode(text);
  EXPECT_EQ(*brotli_decode(stream), text);
  EXPECT_FALSE(brotli_decode(std::span(stream).first(stream.size() - 1)));
  // The text has 10000 bytes, so 9999 is the largest limit that must still fail.
  EXPECT_FALSE(brotli_decode(stream, 9999));
  // One extra byte after a complete stream is enough for refusal.
  stream.push_back(0);
  EXPECT_FALSE(brotli_decode(stream));
}

TEST(PolicyHashSource, KnownDigest) {
  // SHA-256 of "abc", base64 (FIPS 180-2 example digest ba7816bf…).
  EXPECT_EQ(policy_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace tolm::desktop::config

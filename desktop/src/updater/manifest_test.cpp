/*
 * Runs ParseManifest over a table of manifests, each paired with the offer, the lack of one or the
 * error it must give, and checks that PlatformUpdater::Build turns down a plain http endpoint.
 */
#include <gtest/gtest.h>

#include "desktop/src/updater/platform_updater.h"

namespace tolm::desktop::updater {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid versions.
config::SemVer V(std::string_view s) { return *config::SemVer::Parse(s); }

// The rows also pin the order of the checks: against 0.7.1, version 0.7.0 with empty platforms
// gives "none", so the version is compared before an entry is looked up, yet a bad pub_date is an
// error even with empty platforms. Where both keys are present, "linux-x86_64-app" wins over
// "linux-x86_64".
TEST(Manifest, OfferAndRefusals) {
  const std::string entry = R"({"url":"https://h/p","signature":"c2ln"})";
  struct Case {
    std::string json;
    std::string want;  // "none", "offer <version> <url>", or "error <text>"
  } cases[] = {
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":)" + entry + "}}", "offer 0.8.0 https://h/p"},
      {R"({"version":"v0.8.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":)" + entry +
           "}}",
       "offer 0.8.0 https://h/p"},
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"x"},)"
       R"("linux-x86_64-app":{"url":"https://h/kind","signature":"y"}}})",
       "offer 0.8.0 https://h/kind"},
      {R"({"version":"0.7.1","platforms":{"linux-x86_64":)" + entry + "}}", "none"},
      {R"({"version":"0.7.0","platforms":{}})", "none"},
      {R"({"version":"0.8.0","platforms":{"windows-x86_64":)" + entry + "}}",
       "error updater: manifest: no entry for platform \"linux-x86_64\""},
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"signature":"x"}}})",
       "error updater: manifest: missing \"url\""},
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       "error updater: manifest: missing \"signature\""},
      {R"({"version":"0.8.0","pub_date":"yesterday","platforms":{}})", "error updater: manifest: invalid \"pub_date\""},
      {"not json", "error updater: manifest: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = ParseManifest(c.json, V("0.7.1"), kPlatformTarget, kInstallerKind);
    std::string text;
    // Two layers to unwrap: a failed result is an error, while a good result holding nothing means
    // there is no update to offer.
    if (!got) text = "error " + got.error().Text();
    else if (!*got) text = "none";
    else text = "offer " + (*got)->version + " " + (*got)->url;
    EXPECT_EQ(text, c.want) << c.json;
  }
}

TEST(Manifest, EndpointsMustBeHttps) {
  UpdaterSettings s;
  s.endpoints = {"http://updates.example/stable/latest.json"};
  auto built = PlatformUpdater::Build(s);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(),
            "updater: the update endpoint must use https: \"http://updates.example/stable/latest.json\"");
}

}  // namespace
}  // namespace tolm::desktop::updater

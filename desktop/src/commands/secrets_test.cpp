/*
 * Tests the size limits as a pure check and the error text for a store that cannot be reached. The
 * second test points the session bus address at a socket that does not exist, so no real
 * credential store is read or changed.
 */
#include "desktop/src/commands/secrets.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"

namespace tolm::desktop::commands {
namespace {

TEST(SecretLimits, CheckedBeforeTheStore) {
  const std::string_view ok_value = "v";
  EXPECT_EQ(CheckSecretLimits("app.tolm.desktop", std::string(513, 'k'), &ok_value), std::nullopt);
  EXPECT_EQ(CheckSecretLimits("app.tolm.desktop", std::string(514, 'k'), &ok_value),
            "Attribute 'user' is longer than platform limit of 513 chars");
  // With key "k" and the dot the target is 32,769 bytes long. The null value leaves the secret's
  // own limit out of this case.
  const std::string long_service(32767, 's');
  EXPECT_EQ(CheckSecretLimits(long_service, "k", nullptr),
            "Attribute 'target' is longer than platform limit of 32767 chars");
  // 1,280 UTF-16 code units fit; a character outside the BMP counts two.
  const std::string fits(1280, 'a');
  // 1,281 units are 2,562 bytes, just over 2,560.
  const std::string over(1281, 'a');
  // 1,278 letters plus a surrogate pair; the UTF-8 text is 1,282 bytes long and still fits, so the
  // byte length is not what counts.
  const std::string pairs = std::string(1278, 'a') + "\xF0\x9F\x98\x80";  // 1,280 units
  // 1,279 letters plus two units make 1,281: one letter more tips it over.
  const std::string pairs_over = std::string(1279, 'a') + "\xF0\x9F\x98\x80";
  for (const auto& [value, refused] : std::vector<std::pair<std::string, bool>>{
           {fits, false}, {over, true}, {pairs, false}, {pairs_over, true}}) {
    const std::string_view v = value;
    auto got = CheckSecretLimits("app.tolm.desktop", "k", &v);
    EXPECT_EQ(got.has_value(), refused) << value.size();
    if (refused) {
      EXPECT_EQ(*got, "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    }
  }
  // Characters of one, two, three and four bytes count 1 + 1 + 1 + 2.
  EXPECT_EQ(Utf16Units("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5u);
}

TEST(SecretStore, NoSessionBusMeansTheStoreIsOutOfReach) {
#if defined(__SANITIZE_THREAD__)
  // GLib's D-Bus worker thread is not instrumented: ThreadSanitizer cannot see how it hands results over.
  GTEST_SKIP() << "the D-Bus client runs in uninstrumented GLib";
#endif
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolm-test-bus");
  testkit::ScopedEnv display("DISPLAY", nullptr);  // no autolaunch of a bus either
  const auto got = secret_get("app.tolm.desktop.test", "k");
  ASSERT_TRUE(got.error);
  // Only the prefix is compared, because the cause after it is GLib's own wording.
  EXPECT_TRUE(got.error->starts_with("Couldn't access platform secure storage: ")) << *got.error;
  const auto set = secret_set("app.tolm.desktop.test", "k", "v");
  ASSERT_TRUE(set.error);
  EXPECT_TRUE(set.error->starts_with("Couldn't access platform secure storage: ")) << *set.error;
}

}  // namespace
}  // namespace tolm::desktop::commands

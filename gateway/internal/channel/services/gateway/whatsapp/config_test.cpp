/*
 * Checks the accepted and refused log levels, the platform type and the OS name of new pairings.
 * The device properties are shared by the whole process, so the test that changes them puts the
 * old name back.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/config.h"

#include <gtest/gtest.h>

#include "gateway/core/errors/app_error.h"
#include "pellix/store/client_payload.h"
#include "testkit/scoped_env.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

TEST(AdapterConfigTest, LogLevelFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    const char* want;   // null: refused
  } cases[] = {{nullptr, "WARN"}, {"", "WARN"}, {"ERROR", "ERROR"}, {"DEBUG", "DEBUG"},
               {"warn", nullptr}, {"TRACE", nullptr}};
  for (const auto& c : cases) {
    // Set anew for each case; LoadConfig reads the variable at every call, so nothing carries
    // over.
    testkit::ScopedEnv env("PELLIX_LOG_LEVEL", c.value);
    auto cfg = LoadConfig();
    if (c.want != nullptr) {
      ASSERT_TRUE(cfg.has_value()) << (c.value ? c.value : "(unset)");
      EXPECT_EQ(cfg->LogLevel, c.want);
      continue;
    }
    ASSERT_FALSE(cfg.has_value()) << c.value;
    const auto* app = cfg.error().As<core::AppError>();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Code, "MISSING_ENVIRONMENT_VARIABLE");
    // Compared in full: the field's name and the broken rule both come from the record's Fields.
    // Lower-case "warn" fails like an unknown level.
    EXPECT_EQ(app->Message,
              "invalid pellix adapter config: Key: 'Config.LogLevel' Error:Field validation for 'LogLevel' failed "
              "on the 'oneof' tag");
  }
}

TEST(AdapterConfigTest, NewPairingsPresentAsABrowser) {
  // No LoadConfig call comes first: loading the adapter is enough.
  EXPECT_EQ(pellix::store::DeviceProps().platformtype(), WACompanionReg::DeviceProps::CHROME);
}

TEST(AdapterConfigTest, ProductNameBecomesTheOSNameUnlessBlank) {
  const std::string before = pellix::store::DeviceProps().os();
  SetDeviceProps("  \t ");
  EXPECT_EQ(pellix::store::DeviceProps().os(), before);
  SetDeviceProps(" Tolm ");
  EXPECT_EQ(pellix::store::DeviceProps().os(), " Tolm ");
  pellix::store::UpdateDeviceProps([&](WACompanionReg::DeviceProps& p) { p.set_os(before); });
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp

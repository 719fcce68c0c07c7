/*
 * Exercises Load against the real process environment and real files on disk. The fixture isolates
 * each test by moving the process into a private directory tree and clearing the keys, since Load
 * reads relative paths and leaves what it applied in the environment. The tests cover the
 * defaults, the lookup order, the text of each failing stage and the precedence among the files.
 * Both the working directory and the environment belong to the whole process, so these tests
 * cannot share it with others running at the same time.
 */
#include "gateway/core/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gateway/core/errors/app_error.h"

namespace tolm::gateway::core {
namespace {

const Service kService{.Prefix = "CHANNEL", .EventGroupIDDefault = "tolm-gateway", .OutboxSource = "gateway",
                       .IntegrationOutboxSource = "integration"};

// Runs each test in a/b/c under a fresh temporary directory, so that the three environment files can be written,
// with every key the loader reads cleared.
class ConfigTest : public ::testing::Test {
 protected:
  // From a/b/c, "../../../.env" lands in root_, "../../.env" in root_/a and ".env" in c, so no
  // file outside the tree is picked up. The process id and test name keep parallel runs out of
  // each other's directories.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("cfg-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "a/b/c");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "a/b/c");
    for (const char* k : kKeys) ::unsetenv(k);
  }
  // The working directory is restored before the tree is removed, so the process never stands in a
  // deleted directory. The keys are cleared again because values set by a test or applied by Load
  // would otherwise outlive it.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
    for (const char* k : kKeys) ::unsetenv(k);
  }
  void WriteFile(const std::filesystem::path& rel, const std::string& text) { std::ofstream(rel) << text; }
  static std::string Message(const base::Result<Config>& r) {
    const AppError* app = r.error().As<AppError>();
    EXPECT_NE(app, nullptr);
    EXPECT_EQ(app->Code, "MISSING_ENVIRONMENT_VARIABLE");
    return app ? app->Message : "";
  }

  // A test that sets or writes a new key must add it here, or the value leaks into later tests.
  // FROM_FILE is not read by the loader; it only shows whether a file was applied.
  static constexpr const char* kKeys[] = {
      "TOLM_ENV",       "TOLM_DATA_DIR",          "PORT",       "CHANNEL_PORT",   "ENVIRONMENT",
      "CHANNEL_ENVIRONMENT", "EVENT_GROUP_ID", "CHANNEL_EVENT_GROUP_ID", "GLOBAL_API_KEY", "CHANNEL_GLOBAL_API_KEY",
      "ALLOWED_ORIGINS", "CHANNEL_ALLOWED_ORIGINS", "PRODUCT_NAME", "CHANNEL_PRODUCT_NAME", "FROM_FILE"};
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
};

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  auto cfg = Load(kService);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Port, "3032");
  EXPECT_EQ(cfg->EventGroupID, "tolm-gateway");
  EXPECT_EQ(cfg->Environment, "DEVELOPMENT");
  EXPECT_EQ(cfg->Env, "real");
  EXPECT_EQ(cfg->DataDir, "");
  EXPECT_EQ(cfg->GlobalAPIKey, "");
  EXPECT_TRUE(cfg->AllowedOrigins.empty());
  EXPECT_EQ(cfg->ProductName, "Your Product");
  EXPECT_EQ(cfg->OutboxSource, "gateway");
  EXPECT_EQ(cfg->IntegrationOutboxSource, "integration");
}

// CHANNEL_PORT and PORT are emptied in turn, so the port falls from 5000 to 4000 to the default
// 3032.
TEST_F(ConfigTest, PrefixedKeysWinAndEmptyCountsAsUnset) {
  ::setenv("CHANNEL_PORT", "5000", 1);
  ::setenv("PORT", "4000", 1);
  EXPECT_EQ(Load(kService)->Port, "5000");
  ::setenv("CHANNEL_PORT", "", 1);
  EXPECT_EQ(Load(kService)->Port, "4000");
  ::setenv("PORT", "", 1);
  EXPECT_EQ(Load(kService)->Port, "3032");
  ::setenv("ALLOWED_ORIGINS", " a ,  , b,a", 1);
  // The pieces are " a ", "  ", " b" and "a": the blank one disappears after trimming, and the
  // second "a" stays.
  EXPECT_EQ(Load(kService)->AllowedOrigins, (std::vector<std::string>{"a", "b", "a"}));
  ::setenv("TOLM_DATA_DIR", "/tmp/x", 1);
  ::setenv("GLOBAL_API_KEY", "k", 1);
  EXPECT_EQ(Load(kService)->DataDir, "/tmp/x");
  EXPECT_EQ(Load(kService)->GlobalAPIKey, "k");
}

TEST_F(ConfigTest, RunModeRefusalAndValidationFailWithTheirTexts) {
  struct Case {
    const char* tolm_env;
    const char* environment;
    std::string message;
  };
  // The first two cases show that the run mode is matched exactly, with neither case folding nor
  // trimming. The last one gets past the production refusal because "production" is not
  // "PRODUCTION", and so fails in validation instead.
  const Case cases[] = {
      {"E2E", nullptr, "TOLM_ENV inválido: \"E2E\" (válidos: real, integration, e2e)"},
      {"e2e\n", nullptr, "TOLM_ENV inválido: \"e2e\\n\" (válidos: real, integration, e2e)"},
      {"e2e", "PRODUCTION",
       "TOLM_ENV=e2e é recusado sob ENVIRONMENT=PRODUCTION — bindings de teste não sobem em produção"},
      {"integration", "PRODUCTION",
       "TOLM_ENV=integration é recusado sob ENVIRONMENT=PRODUCTION — bindings de teste não sobem em produção"},
      {"e2e", "production",
       "invalid config: Key: 'Config.Environment' Error:Field validation for 'Environment' failed on the 'oneof' "
       "tag"},
  };
  for (const Case& c : cases) {
    ::setenv("TOLM_ENV", c.tolm_env, 1);
    // A null environment means unset, which gives DEVELOPMENT; clearing it explicitly keeps a case
    // independent of the one before.
    if (c.environment) {
      ::setenv("ENVIRONMENT", c.environment, 1);
    } else {
      ::unsetenv("ENVIRONMENT");
    }
    auto cfg = Load(kService);
    ASSERT_FALSE(cfg.has_value()) << c.tolm_env;
    EXPECT_EQ(Message(cfg), c.message);
  }
  ::setenv("TOLM_ENV", "real", 1);
  ::setenv("ENVIRONMENT", "PRODUCTION", 1);
  EXPECT_TRUE(Load(kService).has_value());
}

TEST_F(ConfigTest, EnvironmentFilesApplyInOrderAndBrokenOnesAreSkippedWhole) {
  ::setenv("CHANNEL_PORT", "1111", 1);
  // The port 2222 is ignored here because CHANNEL_PORT is already 1111. The product name "outer"
  // is taken, and its presence then blocks "middle" from the next file.
  WriteFile("../../../.env", "CHANNEL_PRODUCT_NAME=outer\nEVENT_GROUP_ID=outer\nCHANNEL_PORT=2222\n");
  WriteFile("../../.env", "CHANNEL_PRODUCT_NAME=middle\nGLOBAL_API_KEY=\"quoted # not a comment\"\n");
  WriteFile(".env", "# comment\nexport CHANNEL_PORT=3333\nALLOWED_ORIGINS='x, y'\n");
  auto cfg = Load(kService);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Port, "3333");               // ".env" overrides the process environment
  EXPECT_EQ(cfg->ProductName, "outer");       // the first file wins over the second
  EXPECT_EQ(cfg->EventGroupID, "outer");
  EXPECT_EQ(cfg->GlobalAPIKey, "quoted # not a comment");
  EXPECT_EQ(cfg->AllowedOrigins, (std::vector<std::string>{"x", "y"}));
  EXPECT_STREQ(std::getenv("CHANNEL_PORT"), "3333");  // applied values are visible to later readers

  ::unsetenv("CHANNEL_PORT");
  // With CHANNEL_PORT unset, the outer file can now supply 2222. The third line has no "=", so
  // parsing fails before any key is set, and the two valid lines above it have no effect either.
  WriteFile(".env", "CHANNEL_PORT=4444\nFROM_FILE=1\nthis line does not parse\n");
  EXPECT_EQ(Load(kService)->Port, "2222");  // nothing of the broken file, the outer file's value
  EXPECT_EQ(std::getenv("FROM_FILE"), nullptr);
  // A second load sees what the first applied and gives the same record.
  EXPECT_EQ(Load(kService)->Port, "2222");
}

// An empty variable counts as present when files are applied, so "from-file" is not taken, but as
// unset when values are resolved, so the default is used.
TEST_F(ConfigTest, EmptyValueInTheEnvironmentIsNotOverriddenByOuterFiles) {
  ::setenv("PRODUCT_NAME", "", 1);
  WriteFile("../../.env", "PRODUCT_NAME=from-file\n");
  EXPECT_EQ(Load(kService)->ProductName, "Your Product");
}

}  // namespace
}  // namespace tolm::gateway::core

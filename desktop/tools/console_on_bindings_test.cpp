// The embedded console reaches the shell's commands and events only through the generated bindings module.
#include <gtest/gtest.h>

#include "desktop/config/console_assets.h"
#include "desktop/src/lib/console_contract.h"
#include "desktop/tools/bindings_export.h"

namespace tolm::desktop::tools {
namespace {

std::string Asset(const config::ConsoleAssets& assets, std::string_view path) {
  auto bytes = assets.Lookup(path);
  if (!bytes || !*bytes) return "";
  return **bytes;
}

TEST(ConsoleOnBindings, TheConsoleImportsTheGeneratedModuleAndNamesNoCommandOrEventItself) {
  const ConsoleRegistration registration = console_bindings();
  const config::ConsoleAssets assets = config::embedded_console_assets();
  // The module served beside the console is the one generated from this registration.
  EXPECT_EQ(Asset(assets, "/assets/bindings.js"), BindingsModule(registration));

  const std::string console = Asset(assets, "/assets/console.js");
  ASSERT_FALSE(console.empty());
  EXPECT_NE(console.find("import { commands, events } from './bindings.js';"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& c : registration.commands) names.push_back(c.name);
  for (const auto& [name, e] : registration.events) names.push_back(name);
  for (const std::string& name : names) {
    for (const char quote : {'\'', '"', '`'}) {
      EXPECT_EQ(console.find(quote + name + quote), std::string::npos) << name << " written by hand";
    }
  }
}

}  // namespace
}  // namespace tolm::desktop::tools

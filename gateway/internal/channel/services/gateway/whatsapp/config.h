// The adapter's own settings, and the companion properties that every new pairing reports.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json/record.h"

namespace tolm::gateway::channel::whatsapp {

// Read once at start; NewPellixStore is its only reader.
struct Config {
  std::string LogLevel;  // minimum level of the device store's log; compared case-sensitively

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "LogLevel", .key = "PELLIX_LOG_LEVEL", .member = &Config::LogLevel, .from = "env",
              .rules = "omitempty,oneof=DEBUG INFO WARN ERROR"},
    };
  }
};

// LogLevel from PELLIX_LOG_LEVEL ("WARN" when unset or empty). A level outside the list is an AppError
// "MISSING_ENVIRONMENT_VARIABLE" and the application does not start.
base::Result<Config> LoadConfig();

// The variable's value, or def when it is unset or empty.
std::string getEnvOrDefault(std::string_view key, std::string_view def);

// Sets the OS name that new pairings report to the product name exactly as given, unless it is blank. Called once
// at start, before any channel connects.
void SetDeviceProps(std::string_view productName);

}  // namespace tolm::gateway::channel::whatsapp

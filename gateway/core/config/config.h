// The gateway's configuration: environment files, then the process environment, service keys looked up with the
// service's prefix first ("CHANNEL_PORT", then "PORT").
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "gateway/core/registry/registry.h"

namespace tolm::gateway::core {

using OutboxSource = std::string;
using Environment = std::string;  // "DEVELOPMENT", "STAGING" or "PRODUCTION"

struct Service {
  std::string Prefix;
  std::string EventGroupIDDefault;
  std::string OutboxSource;             // an OutboxSource lane
  std::string IntegrationOutboxSource;  // an OutboxSource lane
};

struct Config {
  std::string Port;
  std::string EventGroupID;
  std::string Environment;  // an Environment
  std::string Env;          // an Env
  std::string DataDir;
  std::string GlobalAPIKey;
  std::vector<std::string> AllowedOrigins;
  std::string ProductName;
  std::string OutboxSource;
  std::string IntegrationOutboxSource;

  // The validation rules; nothing encodes a Config, so every field stays out of JSON.
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Port", .key = "PORT", .member = &Config::Port, .from = "env", .rules = "required"},
        Field{.name = "EventGroupID", .key = "EVENT_GROUP_ID", .member = &Config::EventGroupID, .from = "env",
              .rules = "required"},
        Field{.name = "Environment", .key = "ENVIRONMENT", .member = &Config::Environment, .from = "env",
              .rules = "required,oneof=DEVELOPMENT STAGING PRODUCTION"},
    };
  }
};

// Reads the environment files, the run mode, the values; refuses a test mode in production; validates. Every failure
// is an AppError "MISSING_ENVIRONMENT_VARIABLE" whose message is the first failing stage's text.
base::Result<Config> Load(const Service& service);

// prefix_KEY when set and non-empty, else KEY when set and non-empty, else the default.
std::string resolveEnv(std::string_view prefix, std::string_view key, std::string_view def);

// Comma-separated, each piece trimmed, empty pieces dropped; order and duplicates kept.
std::vector<std::string> parseOrigins(std::string_view raw);

// Applies one KEY=VALUE file: parsed as a whole first (a file that is missing, unreadable or does not parse is
// skipped whole); with override_existing false a key already in the environment keeps its value. True when applied.
bool ApplyEnvFile(const std::string& path, bool override_existing);

}  // namespace tolm::gateway::core

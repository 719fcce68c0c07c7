/*
 * Builds the gateway's configuration from the process environment. Load first writes the three
 * environment files into that environment, so every later lookup reads file values and real
 * variables through the same getenv. It then parses the run mode, resolves the values, refuses a
 * forbidden mode and validates, stopping at the first stage that fails. Applied file values stay
 * in the process after Load returns, so call it before other threads read the environment.
 */
#include "gateway/core/config/config.h"

#include <cstdlib>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/pkg/validation/validate.h"

namespace tolm::gateway::core {
namespace {

// Unset and empty both come back as "", which is why resolveEnv moves on to the next source for
// either.
std::string Getenv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

base::Error ConfigError(std::string message) { return NewBaseError(CodeMissingEnvironmentVariable, std::move(message)); }

}  // namespace

std::string resolveEnv(std::string_view prefix, std::string_view key, std::string_view def) {
  if (!prefix.empty()) {
    if (std::string v = Getenv(std::string(prefix) + "_" + std::string(key)); !v.empty()) return v;
  }
  if (std::string v = Getenv(key); !v.empty()) return v;
  return std::string(def);
}

std::vector<std::string> parseOrigins(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    const size_t comma = raw.find(',');
    // With no comma left, find gives npos and substr takes the whole remainder, so the last piece
    // needs no separate case.
    std::string_view piece = raw.substr(0, comma);
    raw = comma == std::string_view::npos ? std::string_view() : raw.substr(comma + 1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

base::Result<Config> Load(const Service& service) {
  // The two outer files never override (the environment wins over both, the first file over the second); the
  // working directory's own ".env" overrides everything.
  ApplyEnvFile("../../../.env", false);
  ApplyEnvFile("../../.env", false);
  ApplyEnvFile(".env", true);

  auto env = ParseEnv(Getenv("TOLM_ENV"));
  if (!env) return base::Fail(ConfigError(env.error().Text()));

  Config cfg;
  cfg.Port = resolveEnv(service.Prefix, "PORT", "3032");
  cfg.EventGroupID = resolveEnv(service.Prefix, "EVENT_GROUP_ID", service.EventGroupIDDefault);
  cfg.Environment = resolveEnv(service.Prefix, "ENVIRONMENT", "DEVELOPMENT");
  cfg.Env = *env;
  cfg.DataDir = Getenv("TOLM_DATA_DIR");
  cfg.GlobalAPIKey = resolveEnv(service.Prefix, "GLOBAL_API_KEY", "");
  cfg.AllowedOrigins = parseOrigins(resolveEnv(service.Prefix, "ALLOWED_ORIGINS", ""));
  cfg.ProductName = resolveEnv(service.Prefix, "PRODUCT_NAME", "Your Product");
  cfg.OutboxSource = service.OutboxSource;
  cfg.IntegrationOutboxSource = service.IntegrationOutboxSource;

  // The comparison is exact: "production" passes this step and is stopped by the oneof rule in the
  // check below.
  if (auto refused = Refuse(cfg.Env, cfg.Environment == "PRODUCTION"); !refused) {
    return base::Fail(ConfigError(refused.error().Text()));
  }
  if (auto failures = validation::Check(cfg); !failures.empty()) {
    return base::Fail(ConfigError("invalid config: " + validation::Report(failures)));
  }
  return cfg;
}

}  // namespace tolm::gateway::core

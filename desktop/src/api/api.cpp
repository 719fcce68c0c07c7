/*
 * Collects the base URLs of three services and joins each with one shared HTTP client. Each
 * builder step consumes the builder and returns it by move, so the calls are chained or need
 * std::move on a named builder.
 */
#include "desktop/src/api/api.h"

#include <stdexcept>

#include "desktop/src/sidecars/ports.h"

namespace tolm::desktop {

ApiBuilder ApiBuilder::gateway(std::string url) && {
  gateway_ = std::move(url);
  return std::move(*this);
}
ApiBuilder ApiBuilder::daemon(std::string url) && {
  daemon_ = std::move(url);
  return std::move(*this);
}
ApiBuilder ApiBuilder::cloud(std::string url) && {
  cloud_ = std::move(url);
  return std::move(*this);
}
ApiBuilder ApiBuilder::client(std::shared_ptr<const client::HttpClient> http) && {
  http_ = std::move(http);
  return std::move(*this);
}

// Without a client a default one is made. URLs are checked in a fixed order and only the first gap
// is named: with just the daemon set, the error says "gateway".
std::expected<Api, ApiBuildError> ApiBuilder::build() && {
  auto http = http_ ? http_ : std::make_shared<const client::HttpClient>();
  if (!gateway_) return std::unexpected(ApiBuildError{.key = "gateway"});
  if (!daemon_) return std::unexpected(ApiBuildError{.key = "daemon"});
  if (!cloud_) return std::unexpected(ApiBuildError{.key = "cloud"});
  return Api({*gateway_, http}, {*daemon_, http}, {*cloud_, http});
}

Api Api::New(uint16_t api_port, uint16_t channel_port) {
  std::string daemon = "http://127.0.0.1:" + std::to_string(api_port);
  std::string cloud = sidecars::env_or("TOLM_CLOUD_URL", std::string(kBuiltInCloudUrl));
  auto http = std::make_shared<const client::HttpClient>(client::Headers{{"x-owner-id", "local"}});
  std::string gateway = "http://127.0.0.1:" + std::to_string(channel_port) + "/api";
  auto api = Builder().gateway(std::move(gateway)).daemon(std::move(daemon)).cloud(std::move(cloud)).client(http).build();
  if (!api) throw std::logic_error("every surface url is set above — build cannot fail: " + api.error().DebugText());
  return std::move(*api);
}

}  // namespace tolm::desktop

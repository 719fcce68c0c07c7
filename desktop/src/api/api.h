// The base URLs of the three HTTP services the shell talks to, each with the one shared HTTP client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "client/health.h"
#include "client/http_client.h"

namespace tolm::desktop {

// The cloud service's base URL when TOLM_CLOUD_URL does not name one (a deployment setting).
inline constexpr std::string_view kBuiltInCloudUrl = "https://cloud.tolm.app";

struct ApiBuildError {
  enum class Variant { MissingUrl };
  Variant variant = Variant::MissingUrl;
  std::string key;  // the surface whose base URL is missing: "gateway", "daemon" or "cloud"

  // MissingUrl("gateway")
  std::string DebugText() const { return "MissingUrl(\"" + key + "\")"; }
};

class Api;

class ApiBuilder {
 public:
  ApiBuilder gateway(std::string url) &&;
  ApiBuilder daemon(std::string url) &&;
  ApiBuilder cloud(std::string url) &&;
  ApiBuilder client(std::shared_ptr<const client::HttpClient> http) &&;
  std::expected<Api, ApiBuildError> build() &&;

 private:
  std::optional<std::string> gateway_, daemon_, cloud_;
  std::shared_ptr<const client::HttpClient> http_;
};

class Api {
 public:
  // The record of this run: the daemon on api_port, the gateway on channel_port under "/api", the cloud from
  // TOLM_CLOUD_URL or the built-in endpoint; one client that sends x-owner-id: local on every request.
  static Api New(uint16_t api_port, uint16_t channel_port);
  static ApiBuilder Builder() { return {}; }

  const client::GatewayClient& gateway() const { return gateway_; }
  const client::DaemonClient& daemon() const { return daemon_; }
  const client::CloudClient& cloud() const { return cloud_; }

 private:
  friend class ApiBuilder;
  Api(client::GatewayClient g, client::DaemonClient d, client::CloudClient c)
      : gateway_(std::move(g)), daemon_(std::move(d)), cloud_(std::move(c)) {}

  client::GatewayClient gateway_;
  client::DaemonClient daemon_;
  client::CloudClient cloud_;
};

}  // namespace tolm::desktop

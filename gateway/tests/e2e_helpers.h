// What the tests of the real program in its end-to-end run mode share: waiting on a state while its output is read,
// counting rows of its database, and channels created and paired over its HTTP API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "base/sqlite/database.h"
#include "gateway/core/db/sqlite/migrations.h"
#include "gateway/tests/gateway_process.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {

inline constexpr char kE2EOwner[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Waits for cond while reading the gateway's output, so that its log never fills the pipe and stalls it; cond is
// checked at least every `step`.
inline bool Within(GatewayProcess& gw, std::chrono::milliseconds bound, const std::function<bool()>& cond,
                   std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    (void)gw.ReadUntil(std::string(1, '\0'), step);
  }
  return cond();
}

// The test's own handle on the database file of a running gateway, with the gateway's own connection settings:
// its statements wait for the gateway's locks (an outbox claim may hold the write lock at any moment), and its
// transactions take the write lock at BEGIN, so that no write of the test fails half-way through for want of it.
inline std::shared_ptr<base::sqlite::Database> OpenBesideGateway(const std::string& path) {
  return base::sqlite::Database::Open(path, core::sqlite::ConnectionSettings(std::chrono::milliseconds(5000))).value();
}

// The one integer a query gives; -1 when it fails.
inline int64_t Count(base::sqlite::Database& db, const std::string& sql) {
  auto row = db.QueryRow(base::Context::Background(), sql);
  return row ? *row->GetInt64(0) : -1;
}

// A new channel of the owner; its id, or empty when the gateway refused it.
inline std::string CreateChannel(int port, const std::string& name) {
  auto created = testkit::HttpDo(port, "POST", "/api/channel/channels/whatsapp", {{"X-Owner-Id", kE2EOwner}},
                                 R"({"name":")" + name + R"("})");
  if (created.status != 201) return "";
  return boost::json::parse(created.body).at("id").as_string().c_str();
}

// A new channel, connected and paired by the scripted gateway; its id, or empty when that did not come about.
inline std::string ConnectedChannel(GatewayProcess& gw, int port, const std::string& name) {
  const std::string id = CreateChannel(port, name);
  if (id.empty()) return "";
  if (testkit::HttpDo(port, "POST", "/api/channel/channels/" + id + "/connect", {}, "").status != 200) return "";
  const bool paired = Within(gw, std::chrono::seconds(15), [&] {
    return testkit::HttpDo(port, "GET", "/api/channel/channels/" + id, {}, "").body.find(R"("status":"CONNECTED")") !=
           std::string::npos;
  });
  return paired ? id : "";
}

}  // namespace tolm::gateway::testing

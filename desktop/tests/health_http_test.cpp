// The health operation, the probe and the Api record against a scripted loopback server.
#include <gtest/gtest.h>

#include "desktop/src/api/api.h"
#include "desktop/src/sidecars/probe.h"
#include "testkit/desktop/scripted_http.h"

namespace tolm::desktop::sidecars {
namespace {

using namespace std::chrono_literals;
using Answer = testkit::ScriptedHttp::Answer;
using Kind = client::ClientError::Kind;

// Both services point at the same scripted server, so any difference in their results comes from
// the clients and not from the answers.
Api ApiFor(uint16_t port) { return Api::New(port, port); }

TEST(HealthHttpTest, RequestCarriesTheHeadersAndPaths) {
  testkit::ScriptedHttp server([](const std::string&) { return Answer{200, R"({"status":"ok","components":{}})"}; });
  const Api api = ApiFor(server.port());
  EXPECT_EQ(api.daemon().base_url, "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(api.gateway().base_url, "http://127.0.0.1:" + std::to_string(server.port()) + "/api");
  ASSERT_TRUE(api.daemon().health().has_value());
  ASSERT_TRUE(api.gateway().health().has_value());
  // The calls ran one after the other, so the daemon's request is first. The gateway's base URL
  // ends in /api, which turns its health path into /api/health.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /health HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("GET /api/health HTTP/1.1\r\n")) << requests[1];
  for (const auto& r : requests) {
    // The line breaks on both sides make the match cover a whole header line, so a longer name or
    // value does not pass.
    EXPECT_NE(r.find("\r\nx-owner-id: local\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nAccept: application/json\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\napi-version: 1.0.0\r\n"), std::string::npos) << r;
  }
}

// Gives every answer to both services, which judge the same bytes differently. An unknown key is
// an error for the daemon and accepted by the gateway. For a 503 the daemon goes by the status
// alone, while the gateway tries to read an error body, finds none and reports an invalid payload.
TEST(HealthHttpTest, ClientAndProbeTables) {
  const std::string gateway_not_ready = R"({"status":"not_ready","components":{"db":{"status":"down","gate":true}}})";
  const struct {
    const char* what;
    Answer answer;
    std::optional<Kind> daemon_error;  // nullopt: a reply
    // Empty for a reply, and also for an error that carries no status: a 200 whose body does not
    // parse has none.
    std::optional<uint16_t> daemon_status;
    // Follows from the client's result: a reply is Healthy even when its text says not_ready, an
    // error with a status is Unhealthy with that code, and an error without one is Unreachable.
    ProbeOutcome daemon_probe;
    std::optional<Kind> gateway_error;
    std::optional<uint16_t> gateway_status;
    ProbeOutcome gateway_probe;
  } rows[] = {
      {"200 ok", {200, R"({"status":"ok","components":{}})"}, {}, {}, ProbeOutcome::Healthy(), {}, {},
       ProbeOutcome::Healthy()},
      {"200 not ready", {200, R"({"status":"not_ready","components":{}})"}, {}, {}, ProbeOutcome::Healthy(), {}, {},
       ProbeOutcome::Healthy()},
      {"200 extra key", {200, R"({"status":"ok","components":{},"extra":1})"}, Kind::InvalidPayload, {},
       ProbeOutcome::Unreachable(), {}, {}, ProbeOutcome::Healthy()},
      {"200 duplicate key", {200, R"({"status":"ok","status":"ok","components":{}})"}, Kind::InvalidPayload, {},
       ProbeOutcome::Unreachable(), Kind::InvalidPayload, {}, ProbeOutcome::Unreachable()},
      {"200 trailing text", {200, R"({"status":"ok","components":{}}x)"}, Kind::InvalidPayload, {},
       ProbeOutcome::Unreachable(), Kind::InvalidPayload, {}, ProbeOutcome::Unreachable()},
      {"503 health body", {503, gateway_not_ready}, Kind::UnexpectedResponse, 503, ProbeOutcome::Unhealthy(503),
       Kind::InvalidPayload, {}, ProbeOutcome::Unreachable()},
      {"503 empty", {503, ""}, Kind::UnexpectedResponse, 503, ProbeOutcome::Unhealthy(503), Kind::InvalidPayload, {},
       ProbeOutcome::Unreachable()},
      {"500 error body", {500, R"({"code":"INTERNAL","message":"x"})"}, Kind::UnexpectedResponse, 500,
       ProbeOutcome::Unhealthy(500), Kind::ErrorResponse, 500, ProbeOutcome::Unhealthy(500)},
      {"204", {204, ""}, Kind::UnexpectedResponse, 204, ProbeOutcome::Unhealthy(204), Kind::UnexpectedResponse, 204,
       ProbeOutcome::Unhealthy(204)},
      {"302", {302, ""}, Kind::UnexpectedResponse, 302, ProbeOutcome::Unhealthy(302), Kind::UnexpectedResponse, 302,
       ProbeOutcome::Unhealthy(302)},
      {"200 cut body", {.status = 200, .body = R"({"status":)", .cut_body = true}, Kind::Body, {},
       ProbeOutcome::Unreachable(), Kind::Body, {}, ProbeOutcome::Unreachable()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testkit::ScriptedHttp server([&](const std::string&) { return row.answer; });
    const Api api = ApiFor(server.port());
    auto d = api.daemon().health(2s);
    EXPECT_EQ(d.has_value(), !row.daemon_error.has_value());
    // The check above does not end the test, so this guard keeps a mismatch from reading an absent
    // error and lets the remaining rows run.
    if (!d && row.daemon_error) {
      EXPECT_EQ(d.error().kind, *row.daemon_error);
      EXPECT_EQ(d.error().status(), row.daemon_status);
    }
    auto g = api.gateway().health(2s);
    EXPECT_EQ(g.has_value(), !row.gateway_error.has_value());
    if (!g && row.gateway_error) {
      EXPECT_EQ(g.error().kind, *row.gateway_error);
      EXPECT_EQ(g.error().status(), row.gateway_status);
    }
    // The probes send requests of their own, so the server gives the row's answer four times.
    EXPECT_EQ(probe_health(api, SidecarService::Daemon), row.daemon_probe);
    EXPECT_EQ(probe_health(api, SidecarService::Gateway), row.gateway_probe);
  }
}

// The error keeps the raw text with the stray x, not just the part that would parse.
TEST(HealthHttpTest, InvalidPayloadKeepsTheBody) {
  testkit::ScriptedHttp server([](const std::string&) { return Answer{200, "{}x"}; });
  auto r = ApiFor(server.port()).daemon().health();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().body, "{}x");
}

TEST(HealthHttpTest, RefusedConnectionIsUnreachableAtOnce) {
  // The server below picks a port and is destroyed with its block, so nothing listens there any
  // more and a connection is refused instead of hanging.
  uint16_t port;
  { testkit::ScriptedHttp closed([](const std::string&) { return Answer{}; }); port = closed.port(); }
  const Api api = ApiFor(port);
  auto r = api.daemon().health();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Communication);
  EXPECT_EQ(r.error().status(), std::nullopt);
  EXPECT_EQ(probe_health(api, SidecarService::Gateway), ProbeOutcome::Unreachable());
}

TEST(HealthHttpTest, ServiceThatNeverAnswersIsUnreachableWhenTheBoundPasses) {
  testkit::ScriptedHttp server([](const std::string&) { return Answer{.hang = true}; });
  EXPECT_EQ(probe_health(ApiFor(server.port()), SidecarService::Daemon, 200ms), ProbeOutcome::Unreachable());
}

// No bound is passed, unlike the 200 ms above, so this ends only because the default one is
// finite.
TEST(HealthHttpTest, RealProbeBoundCutsAHangingService) {
  testkit::ScriptedHttp server([](const std::string&) { return Answer{.hang = true}; });
  EXPECT_EQ(probe_health(ApiFor(server.port()), SidecarService::Gateway), ProbeOutcome::Unreachable());
}

// The variable is read at each Api::New. Text of blanks alone counts as unset, but an address with
// blanks around it is used untrimmed.
TEST(ApiTest, CloudUrlAndBuilderErrors) {
  ::unsetenv("TOLM_CLOUD_URL");
  EXPECT_EQ(Api::New(1, 2).cloud().base_url, kBuiltInCloudUrl);
  ::setenv("TOLM_CLOUD_URL", " \t", 1);
  EXPECT_EQ(Api::New(1, 2).cloud().base_url, kBuiltInCloudUrl);
  ::setenv("TOLM_CLOUD_URL", " https://c.example ", 1);
  EXPECT_EQ(Api::New(1, 2).cloud().base_url, " https://c.example ");
  ::unsetenv("TOLM_CLOUD_URL");

  auto missing_gateway = Api::Builder().daemon("d").cloud("c").build();
  ASSERT_FALSE(missing_gateway.has_value());
  EXPECT_EQ(missing_gateway.error().DebugText(), "MissingUrl(\"gateway\")");
  // With both daemon and cloud missing, daemon is the one named; cloud is reported once daemon is
  // set.
  EXPECT_EQ(Api::Builder().gateway("g").build().error().key, "daemon");
  EXPECT_EQ(Api::Builder().gateway("g").daemon("d").build().error().key, "cloud");
  auto built = Api::Builder().gateway("g").daemon("d").cloud("c").build();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->daemon().http->default_headers().empty());  // a default client has no owner header
  // Compares pointers: both clients must share one HTTP client, not own two equal ones.
  EXPECT_EQ(built->daemon().http, built->gateway().http);
}

}  // namespace
}  // namespace tolm::desktop::sidecars

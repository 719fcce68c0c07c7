// A live HTTP frame on 127.0.0.1 with an ephemeral port: the server, the Host and body-type checks and CORS as the
// program wires them, the router with recovery and logging, and the test's own controllers; log records are
// captured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "base/log/logger.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/pkg/httpserver/server.h"
#include "gateway/core/services/httprouter/router.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {

// A controller made of a metadata record and a function.
class FuncController : public core::Controller {
 public:
  FuncController(core::ControllerMetadata meta, core::Handler fn) : meta_(std::move(meta)), fn_(std::move(fn)) {}
  void Handle(core::ResponseWriter& w, core::Request& req) override { fn_(w, req); }
  core::ControllerMetadata Metadata() const override { return meta_; }

 private:
  core::ControllerMetadata meta_;
  core::Handler fn_;
};

inline core::ControllerPtr Route(std::string method, std::string context, std::string path, core::Handler fn,
                                 bool is_public = false) {
  core::ControllerMetadata meta;
  meta.Method = std::move(method);
  meta.Context = std::move(context);
  meta.Path = std::move(path);
  meta.Public = is_public;
  meta.Description = "test route";
  return std::make_shared<FuncController>(std::move(meta), std::move(fn));
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = base::log::Default();
    base::log::SetDefault(base::log::Logger(logs_));
  }
  void TearDown() override {
    server_.reset();
    base::log::SetDefault(previous_);
  }

  // Registers the controllers behind Recovery and Logging (plus `extra` router middlewares) and serves them.
  void Serve(const std::vector<core::ControllerPtr>& controllers, std::vector<std::string> origins = {},
             core::httpserver::ServerOptions options = {}, std::vector<core::Middleware> extra = {}) {
    router_.Use(core::Recovery);
    router_.Use(core::Logging);
    for (auto& m : extra) router_.Use(m);
    router_.RegisterControllers(controllers);
    router_.RegisterDocsRoutes("{\"openapi\":\"3.0.3\"}\n");
    auto server = core::httpserver::Server::Listen("0", options);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    server_->Serve(core::LoopbackHost(core::CORS(origins, core::JSONBodies(router_.GetHandler()))),
                   core::CORSBlockingTest(router_.GetBlockingTest()));
    port_ = server_->Port();
  }

  testkit::HttpResponse Do(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string_view body = {}) {
    return testkit::HttpDo(port_, method, target, headers, body);
  }

  std::shared_ptr<base::log::CaptureSink> logs_ = std::make_shared<base::log::CaptureSink>();
  base::log::Logger previous_ = base::log::Default();
  core::HttpRouter router_;
  std::unique_ptr<core::httpserver::Server> server_;
  int port_ = 0;
};

// The text of an attribute of a record, "" when absent.
inline std::string AttrText(const base::log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (auto* s = std::get_if<std::string>(&a.value)) return *s;
    if (auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
    if (auto* e = std::get_if<base::Error>(&a.value)) return e->Text();
  }
  return {};
}

}  // namespace tolm::gateway::testing

#include "base/log/logger.h"
#include "gateway/core/services/httprouter/router.h"

namespace tolm::gateway::core {
namespace {

// The viewer reads its document address from the configuration element and renders it in the browser.
constexpr char kDocsPage[] = R"(<!doctype html>
<html>
  <head>
    <title>API Reference</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <script id="api-reference" data-url="/api/openapi.json"></script>
    <script src="https://cdn.jsdelivr.net/npm/@scalar/api-reference"></script>
  </body>
</html>
)";

}  // namespace

void HttpRouter::RegisterDocsRoutes(std::string openapi_json) {
  auto doc = std::make_shared<const std::string>(std::move(openapi_json));
  mux_->Handle("GET /api/openapi.json", [doc](ResponseWriter& w, Request&) {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*doc);
  }, /*blocks=*/false);
  mux_->Handle("GET /api/docs", [](ResponseWriter& w, Request&) {
    w.SetHeader("Content-Type", "text/html");
    w.WriteHeader(200);
    (void)w.Write(kDocsPage);
  }, /*blocks=*/false);
  base::log::Default().Info("registered docs routes", {{"openapi", "/api/openapi.json"}, {"scalar", "/api/docs"}});
}

}  // namespace tolm::gateway::core

#include "base/log/logger.h"
#include "gateway/core/services/httprouter/router.h"

namespace tolm::gateway::core {
namespace {

// The viewer reads its document address from the configuration element and renders it in the browser. It runs in
// this origin, so it is pinned to one release and the browser refuses any other bytes under that address: the
// integrity value is the SHA-384 of that release's published browser bundle. Moving to another release means
// replacing both. Without network (or when the bytes do not match) the viewer never arrives; the page then says so
// and points at the document, which the gateway itself serves.
constexpr char kDocsPage[] = R"(<!doctype html>
<html>
  <head>
    <title>API Reference</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <p id="viewer-unavailable" hidden>
      The API viewer could not be loaded: this page needs network access to fetch it.
      The API document itself is at <a href="/api/openapi.json">/api/openapi.json</a>.
    </p>
    <script id="api-reference" data-url="/api/openapi.json"></script>
    <script src="https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.82.1/dist/browser/standalone.js"
            integrity="sha384-3llXraiLKrfG/eL4517CCzYH4wdaQ+bXhZeTcZKnEyJUu2vwIdsFBOVMa3m5lD4h"
            crossorigin="anonymous"
            onerror="document.getElementById('viewer-unavailable').hidden = false"></script>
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

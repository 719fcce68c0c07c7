/*
 * Serves a single-page application from files held in memory. A request path is looked up in the
 * set, and unknown paths fall back to the index page so that the application can do its own
 * routing.
 */
#include <cstdio>
#include <memory>

#include "base/log/logger.h"
#include "base/mime_sniff.h"
#include "base/mime_type.h"
#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/core/services/httprouter/router.h"

namespace tolm::gateway::core {
namespace {

// One file of the set, typed by its extension or else by its first bytes.
void ServeFile(ResponseWriter& w, std::string_view name, std::string_view content) {
  std::string_view mime = base::MimeTypeByExtension(name);
  // The bytes are examined only when the extension gives no type.
  w.SetHeader("Content-Type", mime.empty() ? base::DetectContentType(content) : std::string(mime));
  w.WriteHeader(200);
  (void)w.Write(content);
}

}  // namespace

void HttpRouter::RegisterSPA(FileSet files) {
  // Shared and const, so copies of the handler use one set.
  auto set = std::make_shared<const FileSet>(std::move(files));
  mux_->Handle("GET /", [set](ResponseWriter& w, Request& req) {
    // "/assets/app.js" becomes "assets/app.js", the form of the set's keys; "/" becomes empty and
    // goes on to the index page.
    const std::string_view name = std::string_view(req.path).substr(req.path.starts_with('/') ? 1 : 0);
    if (auto file = set->find(name); !name.empty() && file != set->end()) return ServeFile(w, file->first, file->second);
    if (req.path.starts_with("/api/")) return PlainError(w, "404 page not found", 404);
    auto index = set->find("index.html");
    if (index == set->end()) return PlainError(w, "404 page not found", 404);
    ServeFile(w, index->first, index->second);
  }, /*blocks=*/false);
  base::log::Default().Info("registered SPA (embedded)");
}

void HttpRouter::PrintRoutes() {
  std::fputs("Registered routes:\n  GET /api/openapi.json\n  GET /api/docs\n  GET / (SPA)\n", stdout);
  std::fflush(stdout);
}

}  // namespace tolm::gateway::core

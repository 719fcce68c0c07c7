// The HTTP frame under load: one server with GET /api/health (public, over a real store), a validated POST through
// every router middleware (recovery, request logging, owner identity) and a bare route on the multiplexer without
// any. Prints "port=N", then serves until SIGTERM or SIGINT. bench/http_frame.sh drives it with wrk.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <tuple>
#include <vector>

#include "base/log/console_format.h"
#include "base/log/logger.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/pkg/httpserver/server.h"
#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/core/pkg/validation/decode.h"
#include "gateway/core/services/httprouter/router.h"
#include "gateway/internal/shared/controllers/health/health.h"
#include "gateway/internal/shared/module/module.h"

namespace {

using namespace tolm::gateway;

// Fields ties each member to its wire key and rules, and DecodeRequest reads them from there.
// OwnerID is taken from the X-Owner-Id header, not from the body. omitempty lets a Priority left
// at 0 past min=1.
struct NoteRequest {
  std::string ChannelID;
  std::string Text;
  int64_t Priority = 0;
  std::string OwnerID;
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &NoteRequest::ChannelID, .rules = "required,uuid"},
        Field{.name = "Text", .key = "text", .member = &NoteRequest::Text, .rules = "required,min=1,max=4096"},
        Field{.name = "Priority", .key = "priority", .member = &NoteRequest::Priority,
              .rules = "omitempty,min=1,max=10"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &NoteRequest::OwnerID, .from = "header",
              .rules = "required,uuid"},
    };
  }
};

// Decodes and validates the request, then sends the decoded value back, so the route's cost is the
// frame and the JSON work with no store access of its own. The 201 stands both in the metadata and
// in the response, and the two should change together.
class NoteController final : public core::Controller {
 public:
  core::ControllerMetadata Metadata() const override {
    core::ControllerMetadata meta;
    meta.Context = "bench";
    meta.Path = "/notes";
    meta.Method = "POST";
    meta.Status = 201;
    return meta;
  }
  void Handle(core::ResponseWriter& w, core::Request& req) override {
    auto in = core::validation::DecodeRequest<NoteRequest>(req);
    if (!in) return core::RespondError(w, in.error());
    core::RespondJSON(w, 201, *in);
  }
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server starts, because new threads inherit the mask. The signal then stays
  // pending for sigwait below instead of ending the process before the cleanup.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The process id in the name keeps servers running at the same time from sharing a store.
  const auto dir = std::filesystem::temp_directory_path() / ("tolm-http-bench-" + std::to_string(::getpid()));
  auto store = core::sqlite::NewSqliteStore(dir.string());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Text().c_str());
    return 1;
  }
  core::HttpRouter router;
  router.Use(core::Recovery);
  router.Use(core::Logging);
  router.Use(shared::module::newAuthMiddleware(core::Config{}, **store));
  router.RegisterControllers(std::vector<core::ControllerPtr>{
      std::make_shared<shared::controllers::HealthController>((*store)->DB()), std::make_shared<NoteController>()});
  // The CORS wrapper goes around the router's whole handler at Serve, so this route still passes
  // through it.
  router.HandleDirect("GET /bare", [](core::ResponseWriter& w, core::Request&) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write("ok\n");
  });
  auto server = core::httpserver::Server::Listen("0");
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().Text().c_str());
    return 1;
  }
  (*server)->Serve(core::CORS({}, router.GetHandler()), core::CORSBlockingTest(router.GetBlockingTest()));
  // Port "0" lets the system choose, so the caller learns the number only from this line. endl
  // flushes it at once, even into a pipe.
  std::cout << "port=" << (*server)->Port() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  // Shutdown gets at most five seconds for what is still running. The store closes only after
  // that, since the handlers use it, and its directory is deleted last, once the database is
  // closed.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  (void)(*server)->Shutdown(ctx);
  cancel();
  (void)(*store)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}

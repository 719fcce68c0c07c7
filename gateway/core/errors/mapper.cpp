#include "gateway/core/errors/mapper.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json/record.h"
#include "base/log/logger.h"
#include "gateway/core/errors/codes.h"

namespace tolm::gateway::core {
namespace {

struct StatusTable {
  explicit StatusTable(const std::map<ErrorCode, int, std::less<>>& core) : statusMap(core) {}

  std::shared_mutex mu;
  std::map<ErrorCode, int, std::less<>> statusMap;
};

// Built on first use with the kernel's codes already inside, so no registration can ever run before them, whatever
// the order in which static objects of other units are initialised.
StatusTable& Table() {
  static StatusTable table(KernelErrorCodes());
  return table;
}

// The body as JSON with its line feed; empty when it has no JSON form.
std::string bodyOf(const ErrorResponse& body) {
  auto json = base::json::Marshal(body);
  if (!json) return {};
  json->push_back('\n');
  return std::move(*json);
}

// Status line and header first; the body follows only when it could be written as JSON.
void writeJSON(ResponseWriter& w, int status, const ErrorResponse& body) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  const std::string json = bodyOf(body);
  if (json.empty()) return;
  (void)w.Write(json);  // a client that has gone away is not our concern here
}

ErrorResponse responseOf(const AppError& app) {
  return ErrorResponse{.Code = app.Code, .Message = app.Message, .Details = app.Details};
}

// A cancellation that is the request's own: the request was ended from outside (or the server is stopping), which
// is no fault of the server's.
bool endedRequest(const base::Error& err, const Request* r) {
  return r != nullptr && err.Is(base::kCanceled) && (r->ctx.Done() || r->shutdown.Done());
}

void mapError(ResponseWriter& w, const Request* r, const std::optional<base::Error>& err) {
  if (err) {
    const AppError* app = err->As<AppError>();
    if (app == nullptr && endedRequest(*err, r)) {
      base::log::Default().Warn("request ended before it was served", {base::log::Attr("error", *err)});
      app = &RequestEndedError();
    }
    if (app != nullptr) {
      writeJSON(w, StatusForCode(app->Code), responseOf(*app));
      return;
    }
  }
  base::log::Default().Error("unhandled error in HTTP mapper",
                             {err ? base::log::Attr("error", *err) : base::log::Attr("error", "<nil>")});
  writeJSON(w, 500, ErrorResponse{.Code = CodeInternalError, .Message = "an unexpected error occurred"});
}

}  // namespace

const AppError& RequestEndedError() {
  static const AppError ended{.Code = CodeServiceUnavailable, .Message = "the request ended before it was served"};
  return ended;
}

ErrorAnswer ErrorAnswerFor(const AppError& app) {
  return ErrorAnswer{.status = StatusForCode(app.Code), .body = bodyOf(responseOf(app))};
}

void RegisterErrorCodes(const std::map<ErrorCode, int, std::less<>>& codes) {
  StatusTable& t = Table();
  std::unique_lock lock(t.mu);
  for (const auto& [code, status] : codes) t.statusMap[code] = status;
}

int StatusForCode(std::string_view code) {
  StatusTable& t = Table();
  std::shared_lock lock(t.mu);
  auto it = t.statusMap.find(code);
  return it == t.statusMap.end() ? 500 : it->second;
}

std::map<ErrorCode, int, std::less<>> RegisteredErrorCodes() {
  StatusTable& t = Table();
  std::shared_lock lock(t.mu);
  return t.statusMap;
}

void MapErrorToHTTP(ResponseWriter& w, const std::optional<base::Error>& err) { mapError(w, nullptr, err); }

void MapErrorToHTTP(ResponseWriter& w, const Request& r, const std::optional<base::Error>& err) {
  mapError(w, &r, err);
}

}  // namespace tolm::gateway::core

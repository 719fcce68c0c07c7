#include "gateway/core/errors/mapper.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/json/record.h"
#include "base/log/logger.h"
#include "gateway/core/errors/codes.h"

namespace tolm::gateway::core {
namespace {

// Never in the status table: answered with 503 for a request whose own context ended before it was served (its
// client went away, or the stop's grace ran out).
constexpr char kCodeServiceUnavailable[] = "SERVICE_UNAVAILABLE";

struct StatusTable {
  explicit StatusTable(const std::map<ErrorCode, int, std::less<>>& core) : statusMap(core) {}

  std::shared_mutex mu;
  std::map<ErrorCode, int, std::less<>> statusMap;
};

// Built on first use with the core codes already inside, so no registration can ever run before them, whatever the
// order in which static objects of other units are initialised.
StatusTable& Table() {
  static StatusTable table(CoreErrorCodes());
  return table;
}

// Status line and header first; the body follows only when it could be written as JSON.
void writeJSON(ResponseWriter& w, int status, const ErrorResponse& body) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  auto json = base::json::Marshal(body);
  if (!json) return;
  json->push_back('\n');
  (void)w.Write(*json);  // a client that has gone away is not our concern here
}

}  // namespace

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

void MapErrorToHTTP(ResponseWriter& w, const std::optional<base::Error>& err) {
  if (err) {
    if (const AppError* app = err->As<AppError>()) {
      writeJSON(w, StatusForCode(app->Code),
                ErrorResponse{.Code = app->Code, .Message = app->Message, .Details = app->Details});
      return;
    }
  }
  // A cancelled context is no fault of the server's: the request was ended from outside before it was done.
  if (err && err->Is(base::kCanceled)) {
    base::log::Default().Warn("request ended before it was served", {base::log::Attr("error", *err)});
    writeJSON(w, 503, ErrorResponse{.Code = kCodeServiceUnavailable, .Message = "the request ended before it was served"});
    return;
  }
  base::log::Default().Error("unhandled error in HTTP mapper",
                             {err ? base::log::Attr("error", *err) : base::log::Attr("error", "<nil>")});
  writeJSON(w, 500, ErrorResponse{.Code = CodeInternalError, .Message = "an unexpected error occurred"});
}

}  // namespace tolm::gateway::core

// The process-wide code-to-status table and the one way every JSON error answer is written.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/pkg/httputil/request.h"
#include "gateway/core/pkg/httputil/response_writer.h"

namespace tolm::gateway::core {

// Merges the pairs into the table; a code registered again gets the new status.
void RegisterErrorCodes(const std::map<ErrorCode, int, std::less<>>& codes);

// The registered status, or 500 for a code without an entry (the empty code included).
int StatusForCode(std::string_view code);

// A copy of the whole table, for the API document's list of codes.
std::map<ErrorCode, int, std::less<>> RegisteredErrorCodes();

// Writes the whole answer for err: the first AppError found in its chain decides status and body; an error without
// one (or no error at all) is logged and answered with a fixed 500 body that reveals nothing of it.
void MapErrorToHTTP(ResponseWriter& w, const std::optional<base::Error>& err);
// The same for an error met while serving r. A cancellation in err's chain is the request's own when r's context
// has ended (its client went away, or the server cut it off) or the server has begun to stop: err then answers as
// RequestEndedError does, 503, instead of the fixed 500. Any other cancellation is a fault like any other error.
void MapErrorToHTTP(ResponseWriter& w, const Request& r, const std::optional<base::Error>& err);

// The error of a request that ended before it was served: SERVICE_UNAVAILABLE, with a fixed message.
const AppError& RequestEndedError();

// What MapErrorToHTTP writes for an application error, for the server's own answers outside any handler: the
// status, and the JSON body with its line feed (empty when the details have no JSON form).
struct ErrorAnswer {
  int status = 0;
  std::string body;
};
ErrorAnswer ErrorAnswerFor(const AppError& app);

}  // namespace tolm::gateway::core

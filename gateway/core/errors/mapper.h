// The process-wide code-to-status table and the one way every JSON error answer is written.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "gateway/core/errors/app_error.h"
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

}  // namespace tolm::gateway::core

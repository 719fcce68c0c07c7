// Cookies of a request, read with the standard cookie syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/core/pkg/httputil/request.h"

namespace tolm::gateway::core {

// Every valid name=value pair of every "Cookie" line, in order: pairs split at ';', names must be tokens, values
// lose one pair of surrounding double quotes and may then hold only printable ASCII other than '"', ';', '\' and
// controls; invalid pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& headers);

// The value of the first valid cookie with that exact name, or nullopt.
std::optional<std::string> CookieValue(const Headers& headers, std::string_view name);

}  // namespace tolm::gateway::core

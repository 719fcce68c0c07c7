// "host:port" addresses, with brackets around an IPv6 host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pellix::http {

std::string JoinHostPort(const std::string& host, const std::string& port);
// Fails on a missing or invalid port.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);
// A decimal port from 1 to 65535.
base::Result<uint16_t> ParsePort(std::string_view text);

}  // namespace pellix::http

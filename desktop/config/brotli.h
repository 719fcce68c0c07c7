// Brotli streams (RFC 7932) of the embedded console files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolm::desktop::config {

// Decodes one complete stream; an error for a damaged or truncated stream, or output beyond max_size.
base::Result<std::string> brotli_decode(std::span<const uint8_t> stream, size_t max_size = 64u << 20);

// Best compression; used when the asset table is generated and by tests.
std::vector<uint8_t> brotli_encode(std::string_view data);

}  // namespace tolm::desktop::config

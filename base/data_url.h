// "data:" URLs: the bytes they carry, base64 or percent-encoded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The payload of a "data:" URL (the media type in its header is not looked at). Payloads that would decode to more
// than max_bytes are refused before they are decoded: "data URL payload exceeds N bytes".
Result<std::string> DecodeDataURL(std::string_view url, size_t max_bytes);

}  // namespace base

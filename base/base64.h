// Base64 in the two alphabets the protocols use: standard with "=" padding, and URL-safe without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class Base64 { kStd, kRawURL };

std::string Base64Encode(std::string_view bytes, Base64 form = Base64::kStd);
// Strict: the alphabet of the form only, correct padding for kStd and none for kRawURL, no white space, and
// unused bits zero. A failure names the offset of the first bad byte: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Base64 form = Base64::kStd);

}  // namespace base

// Base-32 over a caller-given alphabet (RFC 4648's scheme: 5-bit groups, most significant bit first, padded to a
// multiple of eight characters). Only the encoding is needed: the codes it makes are shown to people and compared.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The RFC's own alphabet.
inline constexpr std::string_view kBase32StdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// `alphabet` must hold 32 characters; `padding` '\0' leaves the padding out.
std::string Base32Encode(std::string_view bytes, std::string_view alphabet, char padding = '=');

}  // namespace base

// UTF-8 text helpers of the shell: validity, lossy decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace tolm::desktop {

bool ValidUtf8(std::string_view s);
// Every byte that does not start a valid sequence becomes U+FFFD.
std::string LossyUtf8(std::string_view bytes);
// Unicode white space (the White_Space property) removed at the end / at both ends.
std::string_view TrimEndWhiteSpace(std::string_view s);
std::string_view TrimWhiteSpace(std::string_view s);
// The text as a JSON string, standard escapes.
std::string JsonString(std::string_view s);

}  // namespace tolm::desktop

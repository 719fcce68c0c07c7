// Content-type detection of bytes whose type nobody told us, by the signatures of the MIME Sniffing Standard: the
// rules for an unknown type with scriptable types allowed (HTML, XML, PDF), then images, audio and video,
// archives, and plain text when no binary byte is seen.
#pragma once

#include <string>
#include <string_view>

namespace base {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The MIME type of data, "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace base

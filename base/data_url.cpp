/*
 * Splits a data URL at its first comma and decodes the rest as base64 when the header contains
 * ";base64", otherwise as percent-encoded text. Both paths check the limit twice: by estimate
 * before decoding and by exact size afterwards.
 */
#include "base/data_url.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strconv.h"

namespace base {

Result<std::string> DecodeDataURL(std::string_view url, size_t max_bytes) {
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return Fail(Error::New("invalid data URL: missing comma separator"));
  // The "data:" prefix is optional. When present it lies before the comma, so the header has at
  // least the five characters cut off here.
  const std::string_view header = url.substr(0, comma).substr(url.starts_with("data:") ? 5 : 0);
  const std::string_view payload = url.substr(comma + 1);
  const auto too_big = [&] { return Fail(Error::New(fmt::format("data URL payload exceeds {} bytes", max_bytes))); };
  if (header.find(";base64") != std::string_view::npos) {
    std::string text;
    text.reserve(payload.size());
    for (char c : payload) {
      if (c != '\r' && c != '\n') text += c;
    }
    // Four characters give three bytes, and padding can take back two, hence the + 2. "YWJjZA=="
    // is estimated at 6 but decodes to 4, so a limit of 4 must let it through to the exact check.
    if (text.size() / 4 * 3 > max_bytes + 2) return too_big();
    auto bytes = Base64Decode(text);
    if (!bytes) return Fail(Error::Wrap("invalid base64 data URL payload", bytes.error()));
    if (bytes->size() > max_bytes) return too_big();
    return bytes;
  }
  // Each escape shrinks three characters to one byte, so the text bounds the result from above and below.
  if (payload.size() / 3 > max_bytes) return too_big();
  // With true, '+' becomes a space.
  auto bytes = PercentDecode(payload, true);
  if (!bytes) return Fail(Error::Wrap("invalid url-encoded data URL payload", bytes.error()));
  if (bytes->size() > max_bytes) return too_big();
  return bytes;
}

}  // namespace base

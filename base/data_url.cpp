#include "base/data_url.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(Error::New(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

Result<std::string> DecodeDataURL(std::string_view url, size_t max_bytes) {
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return Fail(Error::New("invalid data URL: missing comma separator"));
  const std::string_view header = url.substr(0, comma).substr(url.starts_with("data:") ? 5 : 0);
  const std::string_view payload = url.substr(comma + 1);
  const auto too_big = [&] { return Fail(Error::New(fmt::format("data URL payload exceeds {} bytes", max_bytes))); };
  if (header.find(";base64") != std::string_view::npos) {
    std::string text;
    text.reserve(payload.size());
    for (char c : payload) {
      if (c != '\r' && c != '\n') text += c;
    }
    if (text.size() / 4 * 3 > max_bytes + 2) return too_big();
    auto bytes = Base64Decode(text);
    if (!bytes) return Fail(Error::Wrap("invalid base64 data URL payload", bytes.error()));
    if (bytes->size() > max_bytes) return too_big();
    return bytes;
  }
  // Each escape shrinks three characters to one byte, so the text bounds the result from above and below.
  if (payload.size() / 3 > max_bytes) return too_big();
  auto bytes = QueryUnescape(payload);
  if (!bytes) return Fail(Error::Wrap("invalid url-encoded data URL payload", bytes.error()));
  if (bytes->size() > max_bytes) return too_big();
  return bytes;
}

}  // namespace base

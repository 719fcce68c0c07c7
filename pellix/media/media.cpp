/*
 * Builds transfer options from the client's current settings, and turns text into and out of the
 * forms that media URLs and HTTP headers use. The text helpers keep no state: parseRetryAfter
 * takes the current time as an argument and answers nullopt for a value it can't read.
 */
#include "pellix/media/media.h"

#include <fmt/format.h>

#include <cctype>

#include "base/base64.h"

namespace pellix::media {

Media::Media(Core& core, std::function<HostSettings()> settings)
    : core_(core),
      settings_(std::move(settings)),
      sleep_([](const base::Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); }) {}

// Calls settings_ anew each time, so a changed trust anchor reaches the next options built, while
// the pool in handles_ is shared between them.
TransferOptions Media::transferOptions() const {
  TransferOptions o;
  o.Handles = handles_;
  if (auto client = core_.mediaHTTPClient()) o.Transport = client->GetTransport();
  o.TrustAnchorPEM = settings_().TrustAnchorPEM;
  return o;
}

bool directPathIsSafe(std::string_view path) {
  for (char c : path) {
    // Where char is signed, bytes above 0x7f are negative and fail the first test; elsewhere they
    // fail the second.
    if (c < 0x21 || c > 0x7e || c == '#' || c == '\\') return false;
  }
  return true;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string URLBase64(ByteView data) {
  // The raw form has no padding: 32 bytes give 43 characters, and the loop below adds one.
  std::string out = base::Base64Encode(AsText(data), base::Base64::kRawURL);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT": the fixed-length form of HTTP dates.
std::optional<base::Time> ParseHTTPDate(std::string_view v) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[19] != ':' ||
      v[22] != ':' || v[25] != ' ' || v.substr(26) != "GMT") {
    return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) -> int {
    int x = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(v[i]))) return -1;
      x = x * 10 + (v[i] - '0');
    }
    return x;
  };
  size_t month = kMonths.find(v.substr(8, 3));
  // A match must start on a month's boundary: "Nov" is found at 30 and gives month 11, while "anF"
  // at 1 is refused.
  if (month == std::string_view::npos || month % 3 != 0) return std::nullopt;
  int day = num(5, 2), year = num(12, 4), hour = num(17, 2), min = num(20, 2), sec = num(23, 2);
  if (day < 0 || year < 0 || hour < 0 || min < 0 || sec < 0) return std::nullopt;
  auto t = base::Time::Date(year, static_cast<int>(month / 3) + 1, day, hour, min, sec, 0);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value, base::Time now) {
  if (value.empty()) return std::nullopt;
  // The limit of nine digits keeps stoll and the conversion to milliseconds from overflowing; a
  // longer number ends as nullopt.
  if (value.size() <= 9 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  if (auto when = ParseHTTPDate(value)) {
    auto d = when->Sub(now);
    if (d <= base::Duration::zero()) return std::chrono::milliseconds(0);
    // Rounded up, so that the wait doesn't end before the date.
    return std::chrono::ceil<std::chrono::milliseconds>(d);
  }
  return std::nullopt;
}

}  // namespace pellix::media

// The bytes behind a media URL of a send request: a "data:" URL, or an http(s) URL fetched with a GET.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolm::gateway::channel::whatsapp {

struct MediaDownloadLimits {
  int64_t max_bytes;  // a larger body is refused, by its announced length or while it arrives
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{300};
  long max_redirects = 5;
};

// Only http and https are fetched, also after a redirect; the caller's context ends the transfer early. A status
// other than 200 fails with "media download returned status N".
base::Result<std::string> downloadMediaFromURL(const base::Context& ctx, std::string_view url,
                                               const MediaDownloadLimits& limits);

}  // namespace tolm::gateway::channel::whatsapp

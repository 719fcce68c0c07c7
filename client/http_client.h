// The shared HTTP client of the local-service clients (libcurl): default headers sent on every request, and one GET
// that tells a failure to get an answer apart from a failure while reading the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolm::client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  uint16_t status = 0;
  Headers headers;
  std::string body;
  std::optional<base::Error> body_error;  // the answer came, but its body could not be read to its end
};

class HttpClient {
 public:
  explicit HttpClient(Headers default_headers = {});

  // Sends GET with the default headers and `headers`. An error when no answer came (bad URL, refused, reset,
  // no status within the bound). `bound` limits the whole exchange; absent means no limit.
  base::Result<HttpResponse> Get(const std::string& url, const Headers& headers,
                                 std::optional<std::chrono::milliseconds> bound = std::nullopt) const;

  const Headers& default_headers() const { return default_headers_; }

 private:
  Headers default_headers_;
};

}  // namespace tolm::client

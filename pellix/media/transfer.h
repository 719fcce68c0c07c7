// One HTTPS request to a media host through libcurl, over the client's media transport (direct, proxy or dialer),
// with the body streamed in or out in pieces. URLs carry credentials (the media connection's auth): they never go
// into an error text or a log line from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/http/http_client.h"
#include "pellix/media/file.h"

namespace pellix::media {

struct HTTPRequest {
  std::string Method = "GET";  // GET, POST or DELETE
  std::string URL;             // https only
  std::vector<std::pair<std::string, std::string>> Headers;
  Reader* Body = nullptr;  // POST: read to BodySize bytes
  uint64_t BodySize = 0;
};

struct HTTPResponse {
  int Status = 0;
  std::string RetryAfter;
  std::string Body;  // answers other than a streamed 200 (small: JSON or an error page), capped
};

// HTTP handles kept between transfers. A kept handle holds its connection to a media host open (when the host
// keeps it alive) and its TLS session, so that the next transfer skips the connect and the full handshake.
// Transfers through a caller's dialer never use it: those connections belong to the dialer.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool();

  // An idle handle, or a new one; nullptr when none can be made.
  void* Take();
  // Back for the next transfer, its options cleared; beyond the few kept it is closed.
  void Give(void* handle);

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;            // guards idle_
  std::vector<void*> idle_;  // CURL easy handles, owned
};

struct TransferOptions {
  std::shared_ptr<HandlePool> Handles;  // unset: a handle for this transfer alone
  http::Transport Transport;
  std::string TrustAnchorPEM;  // empty: the system's roots
  // Called with each piece of a 200 answer's body; an error ends the transfer with it. Unset: the body is kept.
  std::function<base::Status(ByteView)> OnBody;
  // Called once before the first piece of a 200 answer's body with its announced length, when it has one: a
  // collecting caller sizes its buffer once instead of growing it piece by piece.
  std::function<void(uint64_t)> OnLength;
  // 0: no ceiling. Checked against the announced length and while the body arrives.
  uint64_t MaxBodyBytes = 0;
};

// The answer, whatever its status. Transport failures are NetworkError-carrying errors; a cancelled context gives
// the context's error; an exceeded ceiling ErrMediaTooLarge.
base::Result<HTTPResponse> Perform(const base::Context& ctx, const HTTPRequest& req, const TransferOptions& opts);

}  // namespace pellix::media

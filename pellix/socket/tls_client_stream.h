// A TLS client session on a connected socket, opened and used with blocking calls bounded by the caller's context:
// the first hop of a dial through an https proxy. Once the tunnel is open the session is handed on whole, and the
// web socket carries on inside it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pellix/socket/byte_stream.h"
#include "pellix/socket/tcp_dial.h"
#include "pellix/socket/tunnel.h"

namespace pellix::socket {

class TLSClientStream final : public ByteStream {
 public:
  // Does not take `fd`: the caller keeps it open while the stream or its session is in use.
  TLSClientStream(int fd, const base::Context& ctx);

  // The server's certificate must chain to `trust_anchor_pem` (the system's roots when empty) and name
  // `server_name`, which is also sent as the server name unless it is an address. Failures carry NetworkError.
  base::Status Handshake(const std::string& server_name, const std::string& trust_anchor_pem);

  base::Status WriteAll(ByteView data) override;
  base::Status ReadExact(std::span<uint8_t> out) override;

  // The open session, for the stream that continues on the same socket; the stream is unusable afterwards.
  TLSSession Release() { return std::move(ssl_); }

 private:
  // Waits for what the last call on the session wants (`result` is its return value); fails on anything else.
  base::Status Await(int result, std::string_view what);

  FdStream waiter_;  // readiness of the socket, bounded by the context
  TLSSession ssl_;
};

}  // namespace pellix::socket

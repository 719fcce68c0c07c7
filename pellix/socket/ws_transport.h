// One web-socket connection (plain or TLS), driven on an Asio io_context. Every call but Dial must run on the thread
// of that io_context; one read and one write may be outstanding at a time, and the transport must outlive them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/socket/tunnel.h"

namespace pellix::socket {

// How the opening request is made: extra headers, and which certificates a wss endpoint must chain to.
struct DialOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // PEM trust anchors for wss; empty means the system's roots.
  std::string trust_anchor_pem;
  // Bound of the whole opening exchange when the context has no earlier deadline.
  std::chrono::seconds timeout{30};
  // Largest message the connection reads.
  size_t read_limit = 16u << 20;
  // When set, opens the connection to the URL's host and port in place of the direct connect (through a proxy,
  // or a dialer of the caller's), bounded by the context it is given. Runs on the dialling thread. When the tunnel
  // holds a TLS session (an https proxy), the web socket, and for wss its own TLS, run inside that session.
  std::function<base::Result<Tunnel>(const base::Context&, const std::string& host, const std::string& port)> connect;
};

class WsTransport {
 public:
  using ReadHandler = std::function<void(boost::system::error_code, bool binary)>;
  using DoneHandler = std::function<void(boost::system::error_code)>;

  virtual ~WsTransport() = default;
  virtual void AsyncRead(boost::beast::flat_buffer& buffer, ReadHandler handler) = 0;
  // One binary message; the caller keeps `message` alive until the handler runs.
  virtual void AsyncWrite(std::span<const uint8_t> message, DoneHandler handler) = 0;
  virtual void AsyncClose(uint16_t code, DoneHandler handler) = 0;
  // Ends the connection at once, without a closing handshake.
  virtual void Drop() = 0;
};

// Opens `url` (ws:// or wss://) with permessage-deflate offered (context takeover on both sides); the peer's
// compressed messages are inflated, our own go out uncompressed. Blocks the caller
// until the upgrade is done, the context ends or the timeout passes; the io_context must be running on another thread.
base::Result<std::unique_ptr<WsTransport>> Dial(boost::asio::io_context& ioc, const base::Context& ctx,
                                                const std::string& url, const DialOptions& options);

}  // namespace pellix::socket

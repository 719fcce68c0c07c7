// Blocking TCP connections bounded by the caller's context: how a dial reaches its first hop when a proxy or a
// dialer of the caller's stands between the client and the service. The web socket then runs over the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "pellix/socket/byte_stream.h"
#include "pellix/util/bytes.h"

namespace pellix::socket {

struct TCPDialOptions {
  // Bound of the connect step alone; the context may end it earlier.
  std::chrono::milliseconds connect_timeout{30'000};
  // Interval of TCP keep-alive probes; zero leaves keep-alive off.
  std::chrono::seconds keep_alive{0};
};

// A connected stream socket to the first address of host:port that accepts. Failures carry NetworkError.
base::Result<base::UniqueFd> DialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                                     const TCPDialOptions& options);

// Whole reads and writes on a connected socket, each bounded by the context (its end and its deadline). For the
// short exchanges that open a tunnel; the socket is left non-blocking.
class FdStream final : public ByteStream {
 public:
  FdStream(int fd, const base::Context& ctx);
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  base::Status WriteAll(ByteView data) override;
  base::Status ReadExact(std::span<uint8_t> out) override;
  // Waits until the socket is ready for `events` (poll flags), the context ends or its deadline passes.
  base::Status Wait(short events);

 private:

  int fd_;
  base::Context ctx_;
  base::UniqueFd wake_;  // an eventfd signalled when the context ends
  base::DoneRegistration done_;
};

}  // namespace pellix::socket

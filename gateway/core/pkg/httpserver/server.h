// The gateway's HTTP/1.1 server on Asio: keep-alive, bounded request head and body, time-outs on idle and slow
// clients, handlers run on worker threads (they may block) unless the blocking test clears them for the I/O thread,
// graceful shutdown that also ends open streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/pkg/httputil/handler.h"

namespace tolm::gateway::core::httpserver {

class WorkerPool;

struct ServerOptions {
  size_t body_limit = 64u << 20;         // bytes of one request body (413 above)
  // A body announced at large_body bytes or more (a chunked one counts as body_limit) is read only while the large
  // bodies held at once, from their read to their handler's end, stay within large_bodies; a larger one goes
  // alone. Others wait in arrival order, and one that waits a read_timeout is answered 503.
  size_t large_body = 64u << 10;
  size_t large_bodies = 64u << 20;
  uint32_t header_limit = 16u << 10;     // bytes of the request line and headers (431 above)
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);   // a whole request, or the idle keep-alive gap
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);  // one write to a client that does not read
  size_t io_threads = 2;
  size_t max_handler_threads = 512;
};

class Server {
 public:
  // Binds the loopback interfaces (127.0.0.1, and ::1 where the host has it) at the port ("0": an ephemeral one,
  // the same on both). Nothing is served until Serve.
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& port, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // "127.0.0.1:<port>".
  std::string Addr() const;

  // Starts accepting and serving with handler. Returns at once. A request for which may_block says false is served
  // on the I/O thread that read it; without a test every request goes to a worker thread.
  void Serve(Handler handler, BlockingTest may_block = {});
  // Stops accepting, ends open streams (their requests' shutdown context ends), closes idle connections and waits
  // for active requests to finish, at most until ctx ends (then its error is returned and the rest are cut off).
  base::Status Shutdown(const base::Context& ctx);

  class Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // sessions share it
  std::unique_ptr<WorkerPool> pool_;
  bool shut_down_ = false;
};

}  // namespace tolm::gateway::core::httpserver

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
  // The body budget: the bytes of large bodies held at once, from their read to their handler's end, stay within
  // large_bodies. A body announced below large_body bytes never claims any. One announced at large_body or more
  // claims its whole length (at most large_bodies, then it goes alone) once its first bytes have arrived; a chunked
  // one reads its first large_body bytes unclaimed and then claims in steps as it grows. A claim that does not fit
  // waits in arrival order, and one that waits a read_timeout is answered 503. A claim is a lease: while the body
  // arrives slower than body_lease_bytes per body_lease, the request keeps only what it has buffered and claims the
  // rest again when more arrives, behind those that wait.
  size_t large_body = 64u << 10;
  size_t large_bodies = 64u << 20;
  std::chrono::milliseconds body_lease = std::chrono::seconds(1);
  size_t body_lease_bytes = 1u << 20;
  uint32_t header_limit = 16u << 10;     // bytes of the request line and headers (431 above)
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);   // a whole request, or the idle keep-alive gap
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);  // one write to a client that does not read
  // While a handler runs for a client that closed its sending side (or sent its next request) and still holds its
  // socket, how often the server asks again whether that client is still there, once the first quicker looks found
  // it there.
  std::chrono::milliseconds peer_check = std::chrono::seconds(1);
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
  // on the I/O thread that read it; without a test every request goes to a worker thread. A request that announces
  // a body and for which from_head says true is served without reading that body.
  void Serve(Handler handler, BlockingTest may_block = {}, HeadTest from_head = {});
  // Stops accepting, ends open streams (their requests' shutdown context ends), closes idle connections, answers
  // 503 to every request still arriving (head or body) and closes its connection, and waits for the requests in
  // their handlers to finish, at most until ctx ends: then its error is returned, and each request still open is
  // answered 503 where nothing of its answer has gone out yet, or its connection is closed.
  base::Status Shutdown(const base::Context& ctx);

  class Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // sessions share it
  std::unique_ptr<WorkerPool> pool_;
  bool shut_down_ = false;
};

}  // namespace tolm::gateway::core::httpserver

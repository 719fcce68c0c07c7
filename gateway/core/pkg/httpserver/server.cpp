#include "gateway/core/pkg/httpserver/server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/log/logger.h"
#include "gateway/core/pkg/httpserver/server_impl.h"

namespace tolm::gateway::core::httpserver {

Server::Impl::Impl(ServerOptions opts)
    : options(opts), budget(opts.large_bodies), ioc(static_cast<int>(opts.io_threads)) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  shutdown_ctx = ctx;
  end_streams = cancel;
}

void Server::Impl::Register(Session* s) {
  std::lock_guard lock(mu);
  sessions.insert(s);
}

void Server::Impl::Unregister(Session* s) {
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  drained.notify_all();
}

void Server::Impl::Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(asio::make_strand(ioc), [this, self = shared_from_this(), &acceptor](
                                                     beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || closing) return;
      // Running out of descriptors and the like pass; anything else ends serving on this listener.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        return Accept(acceptor);
      }
      base::log::Default().Error("http server error", {{"error", base::Error::New(ec.message())}});
      return;
    }
    if (closing) return;
    std::make_shared<Session>(self, std::move(socket))->Start();
    Accept(acceptor);
  });
}

void Server::Impl::RunLoop() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      base::log::Default().Error("http: panic in connection", {{"panic", e.what()}});
    } catch (...) {
      base::log::Default().Error("http: panic in connection", {{"panic", "unknown exception"}});
    }
  }
}

Server::Server(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), pool_(std::make_unique<WorkerPool>(impl_->options.max_handler_threads)) {
  impl_->pool = pool_.get();
}

namespace {

base::Status Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Fail(base::Error::New("listen tcp " +
                                       (endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                                   : endpoint.address().to_string()) +
                                       ":" + std::to_string(endpoint.port()) + ": bind: " + ec.message()));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& port, ServerOptions options) {
  unsigned long number = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (number = std::stoul(port)) > 65535) {
    return base::Fail(base::Error::New("listen tcp: address " + port + ": invalid port"));
  }
  auto impl = std::make_shared<Impl>(options);
  // Loopback only: nothing authenticates callers unless an API key is configured.
  auto v4 = std::make_unique<tcp::acceptor>(impl->ioc);
  if (base::Status s = Bind(*v4, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(number)));
      !s) {
    return base::Fail(s.error());
  }
  const uint16_t bound = v4->local_endpoint().port();
  impl->acceptors.push_back(std::move(v4));
  auto v6 = std::make_unique<tcp::acceptor>(impl->ioc);
  if (Bind(*v6, tcp::endpoint(asio::ip::address_v6::loopback(), bound))) impl->acceptors.push_back(std::move(v6));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  if (!shut_down_) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(0));
    (void)Shutdown(ctx);
    cancel();
  }
}

int Server::Port() const { return impl_->acceptors.front()->local_endpoint().port(); }

std::string Server::Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

void Server::Serve(Handler handler, BlockingTest may_block, HeadTest from_head) {
  impl_->handler = std::move(handler);
  impl_->may_block = std::move(may_block);
  impl_->from_head = std::move(from_head);
  for (auto& acceptor : impl_->acceptors) impl_->Accept(*acceptor);
  for (size_t i = 0; i < impl_->options.io_threads; ++i) {
    impl_->io_threads.emplace_back([impl = impl_] { impl->RunLoop(); });
  }
}

base::Status Server::Shutdown(const base::Context& ctx) {
  shut_down_ = true;
  Impl& s = *impl_;
  s.closing = true;
  s.end_streams();
  asio::post(s.ioc, [impl = impl_] {
    for (auto& acceptor : impl->acceptors) {
      beast::error_code ec;
      acceptor->close(ec);
    }
  });
  // Idle connections close now, and requests still arriving are cut; busy ones close after their answer (they see
  // `closing`).
  auto for_each_session = [&](auto fn) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(s.mu);
      for (Session* p : s.sessions) {
        if (auto sp = p->weak_from_this().lock()) live.push_back(std::move(sp));
      }
    }
    for (auto& sp : live) fn(*sp);
  };
  for_each_session([](Session& x) { x.CutReading(); });
  base::Status result = base::Ok();
  {
    std::unique_lock lock(s.mu);
    while (!s.sessions.empty()) {
      if (s.io_threads.empty()) break;  // never served: nothing can drain
      if (ctx.Done()) break;
      s.drained.wait_for(lock, std::chrono::milliseconds(20));
      // Connections that went idle after the first pass close on this one.
      lock.unlock();
      for_each_session([](Session& x) { x.CutReading(); });
      lock.lock();
    }
    if (!s.sessions.empty() && !s.io_threads.empty()) result = base::Fail(*ctx.Err());
  }
  if (!result) {
    for_each_session([](Session& x) { x.ForceClose(); });
    std::unique_lock lock(s.mu);
    s.drained.wait_for(lock, std::chrono::seconds(1), [&] { return s.sessions.empty(); });
  }
  // Handlers still running finish on their own threads; the I/O loop stops once their writes have failed.
  s.work.reset();
  s.ioc.stop();
  for (std::thread& t : s.io_threads) t.join();
  s.io_threads.clear();
  // Handlers posted after the loop stopped hold their sessions (which hold this state): run them once, on closed
  // sockets, so nothing is kept alive by them.
  s.ioc.restart();
  s.ioc.poll();
  // From here on nothing runs the loop: handlers still running finish their connections on their own threads.
  s.loop_ended = true;
  s.budget.Clear();  // claims still waiting hold their sessions; nothing would admit them now
  return result;
}

}  // namespace tolm::gateway::core::httpserver

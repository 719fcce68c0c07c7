#include "pellix/socket/frame_socket.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <future>

namespace pellix::socket {

namespace asio = boost::asio;

// One open connection: its io_context and thread, the transport, and the queue that keeps writes in order.
struct FrameSocket::Conn {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io_thread;
  std::unique_ptr<WsTransport> ws;

  // A message to write, or (without one) the closing handshake with `close_code`; they share one queue because the
  // web socket allows only one of them at a time.
  struct Write {
    std::shared_ptr<const std::vector<uint8_t>> message;
    uint16_t close_code = 0;
    std::function<void(boost::system::error_code)> done;
  };
  std::deque<Write> writes;  // io thread only
  bool writing = false;      // io thread only

  void Enqueue(Write w) {
    if (!ws) {
      w.done(asio::error::not_connected);
      return;
    }
    writes.push_back(std::move(w));
    StartWrite();
  }

  void StartWrite() {
    if (writing || writes.empty()) return;
    writing = true;
    auto next = [this](boost::system::error_code ec) {
      writes.front().done(ec);
      writes.pop_front();
      writing = false;
      StartWrite();
    };
    if (writes.front().message) {
      ws->AsyncWrite(writes.front().message, next);
    } else {
      ws->AsyncClose(writes.front().close_code, next);
    }
  }

  // Stops the io thread once the transport is gone; safe from any thread but the io thread.
  void Shutdown() {
    // The work guard keeps the io thread running until the drop below has run on it.
    std::promise<void> dropped;
    auto f = dropped.get_future();
    asio::post(ioc, [this, &dropped] {
      if (ws) ws->Drop();
      dropped.set_value();
    });
    f.wait();
    work.reset();
    ioc.stop();
    if (io_thread.joinable() && io_thread.get_id() != std::this_thread::get_id()) io_thread.join();
    // Handlers that never ran still hold promises; complete them so no sender waits for ever.
    for (auto& w : writes) w.done(asio::error::operation_aborted);
    writes.clear();
  }
};

std::shared_ptr<FrameSocket> FrameSocket::New(log::LoggerPtr log) {
  return std::shared_ptr<FrameSocket>(new FrameSocket(std::move(log)));
}

FrameSocket::FrameSocket(log::LoggerPtr log) : log_(std::move(log)) {}

FrameSocket::~FrameSocket() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard g(state_mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Shutdown();
  if (cancel_) cancel_();
}

base::Status FrameSocket::Connect(const base::Context& ctx) {
  std::lock_guard g(lock_);
  {
    std::lock_guard s(state_mu_);
    if (conn_) return base::Fail(ErrSocketAlreadyOpen);
  }
  auto [cctx, cancel] = ctx.WithCancel();
  {
    std::lock_guard s(state_mu_);
    parent_ctx_ = ctx;
    cancel_ctx_ = cctx;
    cancel_ = cancel;
  }
  log_->Debugf("Dialing {}", URL);
  auto conn = std::make_shared<Conn>();
  conn->io_thread = std::thread([c = conn.get()] { c->ioc.run(); });
  auto ws = Dial(conn->ioc, ctx, URL, Options);
  if (!ws) {
    cancel();
    conn->Shutdown();
    base::Error joined = base::Error::Join({ErrDialFailed, ws.error()});
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", ErrDialFailed.Text(), ws.error().Text()), joined));
  }
  conn->ws = std::move(*ws);
  {
    std::lock_guard s(state_mu_);
    conn_ = conn;
    closed_ = false;
  }
  std::thread([self = shared_from_this(), conn] { self->ReadPump(conn); }).detach();
  return base::Ok();
}

bool FrameSocket::IsConnected() const {
  std::lock_guard s(state_mu_);
  return conn_ != nullptr;
}

base::Context FrameSocket::Context() const {
  std::lock_guard s(state_mu_);
  return cancel_ctx_;
}

void FrameSocket::SetOnDisconnect(DisconnectHandler handler) {
  std::lock_guard s(state_mu_);
  on_disconnect_ = std::move(handler);
}

Bytes FrameSocket::PendingHeader() const {
  std::lock_guard s(state_mu_);
  return header_pending_ ? Bytes(WAConnHeader.begin(), WAConnHeader.end()) : Bytes{};
}

base::Result<base::Chan<base::Status>> FrameSocket::StartSend(ByteView frame) {
  std::shared_ptr<Conn> conn;
  bool with_header = false;
  {
    std::lock_guard s(state_mu_);
    conn = conn_;
    if (!conn) return base::Fail(ErrSocketClosed);
    if (frame.size() >= FrameMaxSize) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{} (got {} bytes, max {} bytes)", ErrFrameTooLarge.Text(), frame.size(), FrameMaxSize),
          ErrFrameTooLarge));
    }
    // Cleared even when this write then fails: the header belongs in front of the first frame only.
    with_header = std::exchange(header_pending_, false);
  }
  auto message = std::make_shared<std::vector<uint8_t>>();
  message->reserve(frame.size() + 7);
  if (with_header) message->insert(message->end(), WAConnHeader.begin(), WAConnHeader.end());
  message->push_back(static_cast<uint8_t>(frame.size() >> 16));
  message->push_back(static_cast<uint8_t>(frame.size() >> 8));
  message->push_back(static_cast<uint8_t>(frame.size()));
  message->insert(message->end(), frame.begin(), frame.end());

  base::Chan<base::Status> result(1);
  auto done = [result](boost::system::error_code ec) {
    if (ec) {
      result.TrySend(base::Fail(base::Error::With(NetworkError{}, "failed to write to websocket: " + ec.message())));
    } else {
      result.TrySend(base::Ok());
    }
  };
  asio::post(conn->ioc, [conn, message, done] { conn->Enqueue({message, 0, done}); });
  return result;
}

base::Status FrameSocket::SendFrame(ByteView frame) {
  auto result = StartSend(frame);
  if (!result) return base::Fail(result.error());
  // The write is bounded by the socket's context: closing the socket ends the wait.
  auto r = result->Recv(Context());
  if (!r) return base::Fail(r.error());
  if (!r->has_value()) return base::Fail(ErrSocketClosed);
  return **r;
}

void FrameSocket::Close(uint16_t code) {
  std::lock_guard g(lock_);
  std::shared_ptr<Conn> conn;
  base::Context parent;
  base::CancelFunc cancel;
  DisconnectHandler handler;
  {
    std::lock_guard s(state_mu_);
    conn = std::move(conn_);
    if (!conn) return;
    parent = parent_ctx_;
    cancel = std::exchange(cancel_, nullptr);
    handler = on_disconnect_;
  }
  closed_ = true;
  if (code >= 1) {
    auto closed = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = closed->get_future();
    asio::post(conn->ioc, [conn, code, closed] {
      conn->Enqueue({nullptr, code, [closed](boost::system::error_code ec) { closed->set_value(ec); }});
    });
    // The service answers a close at once; a dead link must not hold the caller for long.
    if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      if (auto ec = f.get(); ec) log_->Warnf("Error sending close to websocket: {}", ec.message());
    } else {
      log_->Warnf("Error sending close to websocket: {}", "timed out waiting for the closing handshake");
    }
  }
  conn->Shutdown();
  if (cancel) cancel();
  if (handler) {
    bool remote = code == 0;
    std::thread([handler, parent, remote] { handler(parent, remote); }).detach();
  }
}

void FrameSocket::ReadPump(std::shared_ptr<Conn> conn) {
  log_->Debugf("Frame websocket read pump starting {}", static_cast<const void*>(this));
  base::Context ctx = Context();
  boost::beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    std::promise<std::pair<boost::system::error_code, bool>> got;
    auto f = got.get_future();
    asio::post(conn->ioc, [conn, &buffer, &got] {
      if (!conn->ws) {
        got.set_value({asio::error::not_connected, false});
        return;
      }
      conn->ws->AsyncRead(buffer, [&got](boost::system::error_code ec, bool binary) { got.set_value({ec, binary}); });
    });
    // The io thread stops only after the transport was dropped, which fails the read; wait for its answer.
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (conn->ioc.stopped()) break;
    }
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!closed_ && !ctx.Done()) log_->Errorf("Error reading from websocket: {}", "connection stopped");
      break;
    }
    auto [ec, binary] = f.get();
    if (ec) {
      if (!closed_ && !ctx.Done()) log_->Errorf("Error reading from websocket: {}", ec.message());
      break;
    }
    if (!binary) {
      log_->Warnf("Got unexpected websocket message type {}", 1);
      continue;
    }
    auto data = buffer.data();
    if (auto s = DeliverMessage(*conn, ByteView(static_cast<const uint8_t*>(data.data()), data.size())); !s) break;
  }
  log_->Debugf("Frame websocket read pump exiting {}", static_cast<const void*>(this));
  std::thread([self = shared_from_this()] { self->Close(0); }).detach();
}

bool FrameSocket::Deliver(Conn&, Bytes frame) {
  // Waits until the consumer takes the frame; ends with the socket so that a stopped consumer cannot hold us.
  return Frames.Send(Context(), std::move(frame)).has_value();
}

base::Status FrameSocket::DeliverMessage(Conn& conn, ByteView msg) {
  Bytes joined;
  if (!partial_header_.empty()) {
    joined = std::move(partial_header_);
    partial_header_.clear();
    joined.insert(joined.end(), msg.begin(), msg.end());
    msg = joined;
  }
  while (!msg.empty()) {
    if (assembling_) {
      size_t missing = incoming_length_ - received_length_;
      if (msg.size() >= missing) {
        std::memcpy(incoming_.data() + received_length_, msg.data(), missing);
        msg = msg.subspan(missing);
        assembling_ = false;
        incoming_length_ = received_length_ = 0;
        if (!Deliver(conn, std::move(incoming_))) return base::Fail(ErrSocketClosed);
        incoming_.clear();
        continue;
      }
      std::memcpy(incoming_.data() + received_length_, msg.data(), msg.size());
      received_length_ += msg.size();
      return base::Ok();
    }
    if (msg.size() < 3) {
      log_->Warnf("Received partial header (report if this happens often)");
      partial_header_.assign(msg.begin(), msg.end());
      return base::Ok();
    }
    size_t length = size_t{msg[0]} << 16 | size_t{msg[1]} << 8 | msg[2];
    msg = msg.subspan(3);
    if (msg.size() >= length) {
      if (!Deliver(conn, Bytes(msg.begin(), msg.begin() + length))) return base::Fail(ErrSocketClosed);
      msg = msg.subspan(length);
      continue;
    }
    incoming_.assign(length, 0);
    std::memcpy(incoming_.data(), msg.data(), msg.size());
    incoming_length_ = length;
    received_length_ = msg.size();
    assembling_ = true;
    return base::Ok();
  }
  return base::Ok();
}

}  // namespace pellix::socket

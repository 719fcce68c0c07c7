#include "pellix/socket/frame_socket.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>

namespace pellix::socket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Senders wait for room once this much waits to be written, so that a fast sender cannot grow the queue unbounded.
constexpr size_t kMaxQueuedBytes = 8u << 20;
// The service answers a close at once; a dead link must not hold the caller for long.
constexpr auto kCloseWait = std::chrono::seconds(5);
}  // namespace

struct FrameSocket::Hooks {
  std::mutex mu;  // guards both handlers and the unreported end
  std::shared_ptr<const DisconnectHandler> on_disconnect;
  // Given to connections opened later; an open connection keeps its own copy on its io thread.
  std::shared_ptr<const FrameHandler> on_frame;
  // An end that came while no disconnect handler was set: the one installed next hears of it. Without this, a
  // connection that ends between the handshake and the Noise socket taking over would never be reported.
  std::optional<std::pair<base::Context, bool>> unreported;

  void ReportDisconnect(const base::Context& ctx, bool remote) {
    std::shared_ptr<const DisconnectHandler> handler;
    {
      std::lock_guard g(mu);
      handler = on_disconnect;
      if (!handler) unreported.emplace(ctx, remote);
    }
    if (handler) (*handler)(ctx, remote);
  }
};

// One open connection: its io thread and transport, the read side (io thread only) and the write queue.
class FrameSocket::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(log::LoggerPtr log, std::shared_ptr<Hooks> hooks, const FrameQueue& frames, const void* owner,
       base::Context parent, base::Context ctx, base::CancelFunc cancel)
      : log_(std::move(log)),
        hooks_(std::move(hooks)),
        frames_(frames),
        owner_(owner),
        parent_ctx_(std::move(parent)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {
    io_thread_ = std::thread([this] {
      ioc_.run();
      // Set when the connection was let go on this very thread; the last reference goes once the loop is done.
      std::shared_ptr<Conn> last = std::move(keep_alive_);
    });
    io_id_ = io_thread_.get_id();
  }

  ~Conn() {
    if (!io_thread_.joinable()) return;
    if (OnIoThread()) {
      // Only reachable when a handler released the socket inline, which the contract forbids; the thread ends
      // right after this destructor, touching nothing of the connection.
      io_thread_.detach();
      return;
    }
    ioc_.stop();
    io_thread_.join();
  }

  asio::io_context& ioc() { return ioc_; }
  bool Ended() const { return ended_; }
  bool OnIoThread() const { return std::this_thread::get_id() == io_id_; }

  // Takes the opened transport and starts reading; `on_frame` may be null (frames then go to the queue).
  void Start(std::unique_ptr<WsTransport> ws, std::shared_ptr<const FrameHandler> on_frame) {
    asio::post(ioc_, [this, ws = std::move(ws), on_frame = std::move(on_frame)]() mutable {
      ws_ = std::move(ws);
      log_->Debugf("Frame websocket read pump starting {}", owner_);
      Install(std::move(on_frame));
      StartRead();
    });
  }

  void SetFrameHandler(std::shared_ptr<const FrameHandler> on_frame) {
    RunOnIo([this, on_frame = std::move(on_frame)]() mutable {
      Install(std::move(on_frame));
      StartRead();
    });
  }

  // A reader of the queue made room: move held frames in, and read on when all fit.
  void Resume() {
    RunOnIo([this] {
      if (ended_ || on_frame_) return;
      if (Hold()) StartRead();
    });
  }

  Bytes PendingHeader() {
    std::lock_guard g(write_mu_);
    return header_pending_ ? Bytes(WAConnHeader.begin(), WAConnHeader.end()) : Bytes{};
  }

  base::Status Send(const base::Context* ctx, Bytes message) {
    const size_t frame = message.size() - 7;
    message[4] = static_cast<uint8_t>(frame >> 16);
    message[5] = static_cast<uint8_t>(frame >> 8);
    message[6] = static_cast<uint8_t>(frame);
    const bool on_io = OnIoThread();
    base::DoneRegistration reg;
    if (ctx && !on_io) {
      reg = ctx->OnDone([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          std::lock_guard g(self->write_mu_);
          self->write_cv_.notify_all();
        }
      });
    }
    std::unique_lock g(write_mu_);
    auto room = [&] { return queued_bytes_ == 0 || queued_bytes_ + message.size() <= kMaxQueuedBytes; };
    // The io thread must never wait here: it is the one that makes room.
    if (!on_io) write_cv_.wait(g, [&] { return writes_closed_ || room() || (ctx && ctx->Done()); });
    if (writes_closed_) return base::Fail(ErrSocketClosed);
    if (!on_io && !room()) return base::Fail(*ctx->Err());
    size_t offset = 4;
    // Cleared even when this write then fails: the header belongs in front of the first frame only.
    if (std::exchange(header_pending_, false)) {
      std::memcpy(message.data(), WAConnHeader.data(), WAConnHeader.size());
      offset = 0;
    }
    queued_bytes_ += message.size() - offset;
    writes_.push_back(Write{std::move(message), offset, 0, nullptr});
    const bool wake = !std::exchange(writing_, true);
    g.unlock();
    if (wake) RunOnIo([this] { WriteNext(); });
    return base::Ok();
  }

  // Ends the connection from any thread: with a closing handshake for codes from 1, then the disconnect report on
  // the io thread, then the io thread stops and is joined (unless this is it). Acts once.
  void Close(uint16_t code) {
    if (closing_.exchange(true)) return;
    closed_ = true;
    remote_ = code == 0;
    if (OnIoThread()) {
      log_->Warnf("Frame socket closed on its own io thread; the thread ends without being joined");
      End(remote_);
      keep_alive_ = shared_from_this();
      ioc_.stop();
      return;
    }
    if (code >= 1 && !ended_) CloseHandshake(code);
    std::promise<void> ended;
    auto f = ended.get_future();
    asio::post(ioc_, [this, &ended] {
      End(remote_);
      ended.set_value();
    });
    f.wait();
    ioc_.stop();
    io_thread_.join();
  }

  void Abort() {
    RunOnIo([this] { End(true); });
  }

 private:
  // A message to write (from `offset` on), or (without one) the closing handshake with `close_code`; they share one
  // queue because the web socket allows only one of them at a time.
  struct Write {
    Bytes message;
    size_t offset = 0;
    uint16_t close_code = 0;
    std::function<void(error_code)> done;
  };

  template <class F>
  void RunOnIo(F&& f) {
    if (OnIoThread()) {
      f();
    } else {
      asio::post(ioc_, std::forward<F>(f));
    }
  }

  void CloseHandshake(uint16_t code) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto f = done->get_future();
    bool wake = false;
    {
      std::lock_guard g(write_mu_);
      if (writes_closed_) {
        done->set_value(asio::error::not_connected);
      } else {
        writes_.push_back(Write{{}, 0, code, [done](error_code ec) { done->set_value(ec); }});
        wake = !std::exchange(writing_, true);
      }
    }
    if (wake) asio::post(ioc_, [this] { WriteNext(); });
    if (f.wait_for(kCloseWait) == std::future_status::ready) {
      if (auto ec = f.get(); ec) log_->Warnf("Error sending close to websocket: {}", ec.message());
    } else {
      log_->Warnf("Error sending close to websocket: {}", "timed out waiting for the closing handshake");
    }
  }

  // Io thread. Writes the head of the queue; the io thread owns it until OnWritten.
  void WriteNext() {
    Write* w = nullptr;
    {
      std::lock_guard g(write_mu_);
      if (writes_.empty() || writes_closed_ || !ws_) {
        writing_ = false;
        return;
      }
      // A deque keeps its elements in place when others are added behind them.
      w = &writes_.front();
      head_in_flight_ = true;
    }
    if (w->close_code != 0) {
      ws_->AsyncClose(w->close_code, [this](error_code ec) { OnWritten(ec); });
    } else {
      ws_->AsyncWrite(std::span<const uint8_t>(w->message).subspan(w->offset), [this](error_code ec) { OnWritten(ec); });
    }
  }

  void OnWritten(error_code ec) {
    std::function<void(error_code)> done;
    bool is_close = false;
    {
      std::lock_guard g(write_mu_);
      Write& w = writes_.front();
      queued_bytes_ -= w.message.size() - std::min(w.offset, w.message.size());
      is_close = w.close_code != 0;
      done = std::move(w.done);
      writes_.pop_front();
      head_in_flight_ = false;
    }
    write_cv_.notify_all();
    if (done) done(ec);
    if (ec && !is_close) {
      if (!ended_ && !closed_) log_->Errorf("Error writing to websocket: {}", ec.message());
      End(true);
      return;
    }
    WriteNext();
  }

  void StartRead() {
    if (reading_ || ended_ || !ws_) return;
    reading_ = true;
    buffer_.clear();
    ws_->AsyncRead(buffer_, [this](error_code ec, bool binary) { OnRead(ec, binary); });
  }

  void OnRead(error_code ec, bool binary) {
    reading_ = false;
    if (ended_) return;
    if (ec) {
      if (!closed_ && !ctx_.Done()) log_->Errorf("Error reading from websocket: {}", ec.message());
      End(remote_);
      return;
    }
    if (!binary) {
      log_->Warnf("Got unexpected websocket message type {}", 1);
    } else {
      auto data = buffer_.data();
      if (!DeliverMessage(std::span<uint8_t>(static_cast<uint8_t*>(data.data()), data.size()))) return;
    }
    if (!on_frame_ && !Hold()) return;
    StartRead();
  }

  // Io thread, once: no more reads or writes, the disconnect report.
  void End(bool remote) {
    if (ended_.exchange(true)) return;
    std::vector<std::function<void(error_code)>> aborted;
    {
      std::lock_guard g(write_mu_);
      writes_closed_ = true;
      // The write under way keeps its buffer until its handler has run.
      size_t keep = head_in_flight_ ? 1 : 0;
      while (writes_.size() > keep) {
        if (writes_.back().done) aborted.push_back(std::move(writes_.back().done));
        writes_.pop_back();
      }
    }
    write_cv_.notify_all();
    for (auto& done : aborted) done(asio::error::operation_aborted);
    if (ws_) ws_->Drop();
    if (cancel_) cancel_();
    log_->Debugf("Frame websocket read pump exiting {}", owner_);
    hooks_->ReportDisconnect(parent_ctx_, remote);
  }

  void Install(std::shared_ptr<const FrameHandler> on_frame) {
    on_frame_ = std::move(on_frame);
    if (!on_frame_) return;
    // The frames held so far come first, in order. A handler may end the connection (and with it the owner of the
    // queue), so that is checked before the queue is touched again.
    while (!ended_) {
      auto f = frames_.TryPop();
      if (!f) break;
      if (!(*on_frame_)(*f)) return End(true);
    }
    while (!parked_.empty()) {
      Bytes f = std::move(parked_.front());
      parked_.pop_front();
      if (ended_ || !(*on_frame_)(f)) return End(true);
    }
    if (!ended_) (void)frames_.Unpause();
  }

  // Moves held frames into the queue while it has room; true when none is left.
  bool FlushParked() {
    while (!parked_.empty()) {
      if (!frames_.TryPush(parked_.front())) return false;
      parked_.pop_front();
    }
    return true;
  }

  // True when reading may go on; otherwise the queue is full and a reader's Recv will call Resume.
  bool Hold() {
    if (parked_.empty()) return true;
    frames_.Pause();
    if (!FlushParked()) return false;
    // Everything fit after all. A Recv that answered the pause meanwhile posts a Resume, which finds nothing to do.
    (void)frames_.Unpause();
    return true;
  }

  bool Deliver(std::span<uint8_t> frame) {
    if (on_frame_) {
      if ((*on_frame_)(frame)) return !ended_;
      End(true);
      return false;
    }
    if (parked_.empty() && frames_.TryPush(Bytes(frame.begin(), frame.end()))) return true;
    parked_.emplace_back(frame.begin(), frame.end());
    return true;
  }

  // Reassembly of frames from one binary message; false once the connection ended.
  bool DeliverMessage(std::span<uint8_t> msg) {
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
          Bytes frame = std::move(incoming_);
          incoming_.clear();
          if (!Deliver(frame)) return false;
          continue;
        }
        std::memcpy(incoming_.data() + received_length_, msg.data(), msg.size());
        received_length_ += msg.size();
        return true;
      }
      if (msg.size() < 3) {
        log_->Warnf("Received partial header (report if this happens often)");
        partial_header_.assign(msg.begin(), msg.end());
        return true;
      }
      size_t length = size_t{msg[0]} << 16 | size_t{msg[1]} << 8 | msg[2];
      msg = msg.subspan(3);
      if (msg.size() >= length) {
        // A frame whole inside the message is handed on as a view of the read buffer.
        if (!Deliver(msg.first(length))) return false;
        msg = msg.subspan(length);
        continue;
      }
      incoming_.assign(length, 0);
      std::memcpy(incoming_.data(), msg.data(), msg.size());
      incoming_length_ = length;
      received_length_ = msg.size();
      assembling_ = true;
      return true;
    }
    return true;
  }

  const log::LoggerPtr log_;
  const std::shared_ptr<Hooks> hooks_;
  const FrameQueue& frames_;  // the owner's; not used once the connection ended
  const void* owner_;         // for the log lines
  const base::Context parent_ctx_;
  const base::Context ctx_;
  const base::CancelFunc cancel_;

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<WsTransport> ws_;  // io thread only
  std::thread io_thread_;
  std::thread::id io_id_;
  std::shared_ptr<Conn> keep_alive_;  // io thread only

  std::atomic<bool> ended_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};  // Close ended it: no read-error log
  std::atomic<bool> remote_{true};   // the remote flag of the disconnect report

  // Read side, io thread only.
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  std::shared_ptr<const FrameHandler> on_frame_;
  std::deque<Bytes> parked_;  // frames waiting for room in the queue
  Bytes incoming_;
  size_t incoming_length_ = 0;
  size_t received_length_ = 0;
  bool assembling_ = false;
  Bytes partial_header_;

  std::mutex write_mu_;  // guards writes_ through header_pending_
  std::condition_variable write_cv_;
  std::deque<Write> writes_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;         // the io thread has been woken for the queue, or is writing it
  bool head_in_flight_ = false;  // the head of writes_ is being written
  bool writes_closed_ = false;
  bool header_pending_ = true;
};

std::shared_ptr<FrameSocket> FrameSocket::New(log::LoggerPtr log) {
  return std::shared_ptr<FrameSocket>(new FrameSocket(std::move(log)));
}

FrameSocket::FrameSocket(log::LoggerPtr log) : log_(std::move(log)), hooks_(std::make_shared<Hooks>()) {}

FrameSocket::~FrameSocket() {
  // Nothing reports to an owner that is going away.
  {
    std::lock_guard g(hooks_->mu);
    hooks_->on_disconnect = nullptr;
    hooks_->on_frame = nullptr;
  }
  Frames.OnRoom(nullptr);
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard s(state_mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close(0);
}

std::shared_ptr<FrameSocket::Conn> FrameSocket::CurrentConn() const {
  std::lock_guard s(state_mu_);
  return conn_;
}

base::Status FrameSocket::Connect(const base::Context& ctx) {
  std::lock_guard g(lock_);
  std::shared_ptr<Conn> old;
  {
    std::lock_guard s(state_mu_);
    if (conn_ && !conn_->Ended()) return base::Fail(ErrSocketAlreadyOpen);
    old = std::move(conn_);
  }
  if (old) old->Close(0);  // already ended: only its thread is left to join
  auto [cctx, cancel] = ctx.WithCancel();
  {
    std::lock_guard s(state_mu_);
    ctx_ = cctx;
  }
  log_->Debugf("Dialing {}", URL);
  auto conn = std::make_shared<Conn>(log_, hooks_, Frames, static_cast<const void*>(this), ctx, cctx, cancel);
  auto ws = Dial(conn->ioc(), ctx, URL, Options);
  if (!ws) {
    cancel();
    base::Error joined = base::Error::Join({ErrDialFailed, ws.error()});
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", ErrDialFailed.Text(), ws.error().Text()), joined));
  }
  std::shared_ptr<const FrameHandler> on_frame;
  {
    std::lock_guard h(hooks_->mu);
    on_frame = hooks_->on_frame;
  }
  Frames.OnRoom([weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->Resume();
  });
  conn->Start(std::move(*ws), std::move(on_frame));
  std::lock_guard s(state_mu_);
  conn_ = std::move(conn);
  return base::Ok();
}

bool FrameSocket::IsConnected() const {
  auto conn = CurrentConn();
  return conn && !conn->Ended();
}

base::Context FrameSocket::Context() const {
  std::lock_guard s(state_mu_);
  return ctx_;
}

void FrameSocket::SetOnDisconnect(DisconnectHandler handler) {
  std::optional<std::pair<base::Context, bool>> missed;
  std::shared_ptr<const DisconnectHandler> installed;
  {
    std::lock_guard g(hooks_->mu);
    installed = handler ? std::make_shared<const DisconnectHandler>(std::move(handler)) : nullptr;
    hooks_->on_disconnect = installed;
    if (installed) missed = std::exchange(hooks_->unreported, std::nullopt);
  }
  // On the caller's thread: the handler must not block there either.
  if (missed) (*installed)(missed->first, missed->second);
}

void FrameSocket::SetFrameHandler(FrameHandler handler) {
  auto shared = handler ? std::make_shared<const FrameHandler>(std::move(handler)) : nullptr;
  {
    std::lock_guard g(hooks_->mu);
    hooks_->on_frame = shared;
  }
  if (auto conn = CurrentConn()) conn->SetFrameHandler(std::move(shared));
}

Bytes FrameSocket::PendingHeader() const {
  if (auto conn = CurrentConn()) return conn->PendingHeader();
  return Bytes(WAConnHeader.begin(), WAConnHeader.end());
}

base::Status FrameSocket::CheckSize(size_t size) const {
  if (size >= FrameMaxSize) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} (got {} bytes, max {} bytes)", ErrFrameTooLarge.Text(), size, FrameMaxSize), ErrFrameTooLarge));
  }
  return base::Ok();
}

base::Status FrameSocket::Enqueue(const base::Context* ctx, Bytes message) {
  auto conn = CurrentConn();
  if (!conn) return base::Fail(ErrSocketClosed);
  return conn->Send(ctx, std::move(message));
}

base::Status FrameSocket::SendFrame(ByteView frame) {
  return SendFrameWith(Context(), frame.size(), [&](std::span<uint8_t> out) {
    if (!frame.empty()) std::memcpy(out.data(), frame.data(), frame.size());
    return base::Ok();
  });
}

void FrameSocket::Close(uint16_t code) {
  std::lock_guard g(lock_);
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard s(state_mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close(code);
}

void FrameSocket::Abort() {
  if (auto conn = CurrentConn()) conn->Abort();
}

}  // namespace pellix::socket
